#pragma once
// Texts of the progress lines: sizes read back from a row's size text, speeds, times left, and lines cut to
// the terminal's width.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace borvel::cli {

// Reads a size text as the progress rows show it ("1023 B", "1.50 KB", "12.34 MB", ...) back into bytes (to
// the text's precision). Empty for anything else.
std::optional<int64_t> ParseSizeText(std::string_view text);

std::string FormatRate(double bytes_per_second);  // "812 B/s", "1.5 KB/s", "105.2 MB/s"
std::string FormatDuration(double seconds);       // "0:07", "12:05", "1:02:03"; "--:--" when unknown

// The text with its control characters (C0, DEL and C1) written as "\xNN", so that a name coming from the
// network or the command line cannot move the cursor or recolour the terminal.
std::string PrintableText(std::string_view utf8);

// Columns the UTF-8 text takes on a terminal (wide characters count two).
int DisplayWidth(std::string_view utf8);
// The text cut to at most `width` columns, ending in "..." when cut.
std::string FitToWidth(const std::string& utf8, int width);

}  // namespace borvel::cli
