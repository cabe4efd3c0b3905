/*
 * Builds the texts of borvel-cli's progress lines. Sizes and rates use binary units (1 KB is 1024
 * bytes) from the kUnits table, which ParseSizeText also uses to read a size text back into bytes.
 * PrintableText works byte by byte, while DisplayWidth and FitToWidth decode characters with
 * mbrtowc and wcwidth, so their column counts follow the current LC_CTYPE locale.
 */
#include "cli/progress_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cwchar>

namespace borvel::cli {

namespace {

struct Unit {
  std::string_view name;
  double scale;
};
// Kept in ascending order: FormatRate takes the last unit not larger than the rate.
constexpr Unit kUnits[] = {{"KB", 1024.0}, {"MB", 1048576.0}, {"GB", 1073741824.0}, {"TB", 1099511627776.0}};

// One character of UTF-8: its length in bytes and its width in columns.
struct Character {
  size_t bytes = 1;
  int width = 1;
};

// Invalid or incomplete bytes and NUL count as one byte of one column, so every scan advances; a
// character wcwidth rejects also counts one column.
Character NextCharacter(std::string_view text, size_t at) {
  std::mbstate_t state{};
  wchar_t wide = 0;
  const size_t length = std::mbrtowc(&wide, text.data() + at, text.size() - at, &state);
  if (length == 0 || length == static_cast<size_t>(-1) || length == static_cast<size_t>(-2)) return {1, 1};
  const int width = wcwidth(wide);
  return {length, width < 0 ? 1 : width};
}

}  // namespace

// "1023 B" is read as a whole number; other units are scaled and rounded: "12.34 MB" is 12.34 ×
// 1048576 = 12939427.84, so 12939428.
std::optional<int64_t> ParseSizeText(std::string_view text) {
  const auto space = text.find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  const std::string_view number = text.substr(0, space);
  const std::string_view unit = text.substr(space + 1);
  if (unit == "B") {
    int64_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
  }
  for (const Unit& candidate : kUnits) {
    if (unit != candidate.name) continue;
    double value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size() || value < 0) return std::nullopt;
    return static_cast<int64_t>(std::llround(value * candidate.scale));
  }
  return std::nullopt;
}

std::string FormatRate(double bytes_per_second) {
  if (!std::isfinite(bytes_per_second) || bytes_per_second < 0) return "--";
  char text[32];
  // Below 1024 the rate is whole bytes; above, 1536 gives "1.5 KB/s", and rates past a TB stay in
  // TB.
  if (bytes_per_second < 1024) {
    std::snprintf(text, sizeof text, "%.0f B/s", bytes_per_second);
    return text;
  }
  const Unit* unit = &kUnits[0];
  for (const Unit& candidate : kUnits) {
    if (bytes_per_second >= candidate.scale) unit = &candidate;
  }
  std::snprintf(text, sizeof text, "%.1f %.*s/s", bytes_per_second / unit->scale,
                static_cast<int>(unit->name.size()), unit->name.data());
  return text;
}

std::string FormatDuration(double seconds) {
  // 359999 is 99:59:59; seconds are rounded up, so 6.2 shows "0:07" and 3723 shows "1:02:03".
  if (!std::isfinite(seconds) || seconds < 0 || seconds > 359999) return "--:--";
  const auto whole = static_cast<int64_t>(std::ceil(seconds));
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%d:%02d:%02d", static_cast<int>(whole / 3600),
                  static_cast<int>(whole / 60 % 60), static_cast<int>(whole % 60));
  } else {
    std::snprintf(text, sizeof text, "%d:%02d", static_cast<int>(whole / 60), static_cast<int>(whole % 60));
  }
  return text;
}

std::string PrintableText(std::string_view utf8) {
  std::string text;
  text.reserve(utf8.size());
  auto escape = [&text](unsigned value) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02X", value);
    text += hex;
  };
  // Bytes from 0x80 on, other than the C1 pairs, are copied as they are, invalid UTF-8 included.
  for (size_t at = 0; at < utf8.size(); ++at) {
    const auto byte = static_cast<unsigned char>(utf8[at]);
    if (byte < 0x20 || byte == 0x7F) {
      escape(byte);
    } else if (byte == 0xC2 && at + 1 < utf8.size() && static_cast<unsigned char>(utf8[at + 1]) >= 0x80 &&
               static_cast<unsigned char>(utf8[at + 1]) <= 0x9F) {
      // U+0080..U+009F are the pairs C2 80..C2 9F; only the second byte is shown, so C2 9B becomes
      // "\x9B".
      escape(static_cast<unsigned char>(utf8[++at]));  // U+0080..U+009F
    } else {
      text += static_cast<char>(byte);
    }
  }
  return text;
}

int DisplayWidth(std::string_view utf8) {
  int width = 0;
  for (size_t at = 0; at < utf8.size();) {
    const Character c = NextCharacter(utf8, at);
    width += c.width;
    at += c.bytes;
  }
  return width;
}

// Example: width 10 and a 14-column text leave room 7, so up to 7 columns are kept, then "..."; a
// wide character that would cross room stops the cut a column early.
std::string FitToWidth(const std::string& utf8, int width) {
  if (DisplayWidth(utf8) <= width) return utf8;
  constexpr std::string_view kEllipsis = "...";
  const int room = width - static_cast<int>(kEllipsis.size());
  // Width 3 or less gives only part of the ellipsis: width 2 gives "..", zero or less gives the
  // empty text.
  if (room <= 0) return std::string(kEllipsis.substr(0, width > 0 ? width : 0));
  int used = 0;
  size_t at = 0;
  while (at < utf8.size()) {
    const Character c = NextCharacter(utf8, at);
    if (used + c.width > room) break;
    used += c.width;
    at += c.bytes;
  }
  return utf8.substr(0, at) + std::string(kEllipsis);
}

}  // namespace borvel::cli
