/*
 * Encodes and decodes the fixed-size transfer header and the 4-byte replies, converts names
 * between UTF-8 and the header's little-endian UTF-16, formats byte counts for the progress lists
 * and colours finished or failed rows. BuildTransferHeader and ReadTransferHeader mirror each
 * other: the name's code units fill the first 512 bytes, a 32-bit length sits at 512 and a 64-bit
 * size at 516, all little-endian. Utf16Length counts units the way Utf8ToUtf16 produces them, so a
 * name checked with it gets exactly that many units in the header.
 */
#include "transfer/transfer_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace borvel {

namespace {

// Each UTF-16 code unit takes two bytes, so the area holds this many units; a longer name is cut
// to this many.
constexpr int32_t kNameAreaUnits = kHeaderNameAreaSize / 2;  // 256
// Both fields follow the 512-byte name area; the size ends at 516 + 8 = 524, the whole header.
constexpr int32_t kNameLengthOffset = 512;
constexpr int32_t kFileSizeOffset = 516;
constexpr char32_t kReplacement = 0xFFFD;

// Writes the lowest byte first, so 0x01020304 becomes 04 03 02 01; the Get functions reverse this,
// so the wire order does not depend on the machine's.
void PutLe32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

void PutLe64(uint8_t* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetLe32(const uint8_t* in) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(in[i]) << (8 * i);
  return value;
}

uint64_t GetLe64(const uint8_t* in) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
  return value;
}

// Decodes one UTF-8 sequence at `text[i]`, advancing `i`; malformed input gives U+FFFD and skips one byte.
char32_t NextCodePoint(std::string_view text, size_t& i) {
  const auto byte = [&](size_t at) { return static_cast<uint8_t>(text[at]); };
  const uint8_t lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  int extra = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // The lead byte's top bits give the number of continuation bytes and the smallest value that
  // length may encode, so an overlong form such as C0 80 for U+0000 is caught by the range check
  // below.
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, value = lead & 0x07, minimum = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // The last continuation byte sits at i + extra, so the whole sequence must lie inside the text;
  // a sequence cut off at the end yields U+FFFD one byte at a time.
  if (i + extra >= text.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k <= extra; ++k) {
    const uint8_t next = byte(i + k);
    if ((next & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    value = (value << 6) | (next & 0x3F);
  }
  // Values above U+10FFFF and the surrogate range D800 to DFFF are rejected here, and like every
  // other rejection they yield U+FFFD and consume one byte.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += extra + 1;
  return value;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string units;
  units.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const char32_t cp = NextCodePoint(utf8, i);
    // A value above U+FFFF is split into a surrogate pair: U+1F600 leaves 0xF600 after subtracting
    // 0x10000, giving 0xD83D and then 0xDE00.
    if (cp >= 0x10000) {
      units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(cp));
    }
  }
  return units;
}

std::string Utf16ToUtf8(std::u16string_view units, bool* well_formed) {
  std::string out;
  // A single unit needs at most three UTF-8 bytes and a pair of units needs four, so this
  // reservation always suffices.
  out.reserve(units.size() * 3);
  bool ok = true;
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      ok = false;
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, unit);
    }
  }
  if (well_formed) *well_formed = ok;
  return out;
}

int32_t Utf16Length(const std::string& utf8) {
  int32_t count = 0;
  // Two units for a code point above U+FFFF, one for any other code point and one for each
  // malformed byte.
  for (size_t i = 0; i < utf8.size();) count += NextCodePoint(utf8, i) >= 0x10000 ? 2 : 1;
  return count;
}

TransferHeader BuildTransferHeader(const std::string& name, int64_t size) {
  TransferHeader header{};
  const std::u16string units = Utf8ToUtf16(name);
  // The remaining name bytes stay zero from the value-initialised header, and that zero is what
  // ends the name when it is read back.
  const int32_t written = std::min<int32_t>(static_cast<int32_t>(units.size()), kNameAreaUnits);
  for (int32_t i = 0; i < written; ++i) {
    header[2 * i] = static_cast<uint8_t>(units[i] & 0xFF);
    header[2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
  }
  // The length is stored in bytes: "a.txt" has 5 units, so 10 is written.
  PutLe32(header.data() + kNameLengthOffset, static_cast<uint32_t>(written * 2));
  PutLe64(header.data() + kFileSizeOffset, static_cast<uint64_t>(size));
  return header;
}

std::u16string ReadHeaderNameUnits(const uint8_t* header) {
  std::u16string units;
  if (!header) return units;
  // The stored number limits how many units are read, clamped to 0..256; a value with the top bit
  // set turns negative and gives an empty name. A zero unit ends the name sooner, so for "a.txt"
  // the stored 10 still yields 5 units.
  const auto cap = static_cast<int32_t>(GetLe32(header + kNameLengthOffset));
  const int32_t limit = std::min(std::max(cap, 0), kNameAreaUnits);
  for (int32_t i = 0; i < limit; ++i) {
    const auto unit = static_cast<char16_t>(header[2 * i] | (header[2 * i + 1] << 8));
    if (unit == 0) break;
    units.push_back(unit);
  }
  return units;
}

HeaderContents ReadTransferHeader(const uint8_t* header) {
  HeaderContents contents;
  if (!header) return contents;
  const std::u16string units = ReadHeaderNameUnits(header);
  contents.name = Utf16ToUtf8(units, &contents.name_well_formed);
  contents.name_code_units = static_cast<int32_t>(units.size());
  contents.size = static_cast<int64_t>(GetLe64(header + kFileSizeOffset));
  return contents;
}

std::array<uint8_t, kTransferReplySize> EncodeTransferReply(int32_t reply) {
  std::array<uint8_t, kTransferReplySize> bytes{};
  PutLe32(bytes.data(), static_cast<uint32_t>(reply));
  return bytes;
}

int32_t DecodeTransferReply(const uint8_t* four_bytes) {
  // A null pointer decodes to -1, which matches none of ReplyExists, ReplyReady or ReplyStored.
  return four_bytes ? static_cast<int32_t>(GetLe32(four_bytes)) : -1;
}

std::string SizeText(int64_t count) {
  struct Unit {
    int64_t divisor;
    const char* name;
  };
  // Units run largest first, so the first divisor not above the count wins: 1536 gives "1.50 KB",
  // 1048576 gives "1.00 MB", and 1023 or any negative count falls through to plain bytes such as
  // "1023 B".
  static constexpr Unit kUnits[] = {
      {int64_t{1} << 40, "TB"}, {int64_t{1} << 30, "GB"}, {int64_t{1} << 20, "MB"}, {int64_t{1} << 10, "KB"}};
  for (const Unit& unit : kUnits) {
    if (count >= unit.divisor) {
      char text[64];
      std::snprintf(text, sizeof text, "%.2f %s",
                    static_cast<double>(count) / static_cast<double>(unit.divisor), unit.name);
      return text;
    }
  }
  return std::to_string(count) + " B";
}

bool MarkRowDone(ListRows* list, int32_t row) {
  // A done row gets a green background and keeps its text colour; a null list gives false without
  // touching anything.
  return list && list->SetRowColours(row, kDoneBackground, std::nullopt);
}

bool MarkRowFailed(ListRows* list, int32_t row) {
  return list && list->SetRowColours(row, kFailedBackground, kFailedText);
}

}  // namespace borvel
