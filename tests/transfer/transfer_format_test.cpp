// The bytes of the conversation and the texts and colours of the progress rows.
#include "transfer/transfer_format.h"

#include <gtest/gtest.h>

#include <cstring>

namespace borvel {
namespace {

// A header with a name area written unit by unit, a raw name length and a size.
TransferHeader RawHeader(const std::u16string& units, int32_t name_length, int64_t size) {
  // Starting from an all-zero header means unwritten units read as NUL; units past 256 are dropped
  // because the name area is 512 bytes.
  TransferHeader header{};
  for (size_t i = 0; i < units.size() && i < 256; ++i) {
    // Each UTF-16 unit is stored low byte first, e.g. u'\xD83D' puts 0x3D at 2*i and 0xD8 at
    // 2*i+1.
    header[2 * i] = static_cast<uint8_t>(units[i] & 0xFF);
    header[2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
  }
  // The name length is written verbatim at bytes 512..515 through an unsigned cast, so negative
  // lengths such as -6 keep their bit pattern and reach the reader unclamped.
  for (int i = 0; i < 4; ++i)
    header[512 + i] = static_cast<uint8_t>(static_cast<uint32_t>(name_length) >> (8 * i));
  // The size fills bytes 516..523, low byte first; -1 becomes eight 0xFF bytes.
  for (int i = 0; i < 8; ++i) header[516 + i] = static_cast<uint8_t>(static_cast<uint64_t>(size) >> (8 * i));
  return header;
}

// Reads the raw field as written, before any clamping the reader applies.
int32_t NameLengthField(const TransferHeader& header) {
  int32_t value;
  std::memcpy(&value, header.data() + 512, 4);  // the test machine is little-endian, like the wire
  return value;
}

// Below 1024 a count prints as whole bytes; above, it is divided by 1024 per unit with two
// decimals, e.g. 5000000 / 1048576 = 4.768 gives "4.77 MB". A value one below a boundary rounds to
// "1024.00" of the smaller unit, TB is the largest unit (3 << 50 is 3072.00 TB), and negative
// counts stay in bytes.
TEST(SizeText, MatchesTheTable) {
  const struct {
    int64_t count;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1024000, "1000.00 KB"},
      {(int64_t{1} << 20) - 1, "1024.00 KB"},
      {1048576, "1.00 MB"},
      {5000000, "4.77 MB"},
      {(int64_t{1} << 30) - 1, "1024.00 MB"},
      {int64_t{1} << 30, "1.00 GB"},
      {int64_t{5} << 30, "5.00 GB"},
      {int64_t{1} << 40, "1.00 TB"},
      {int64_t{3} << 50, "3072.00 TB"},
      {-1, "-1 B"},
      {-2, "-2 B"},
      {-5000000, "-5000000 B"},
  };
  // Streaming the count names the failing case.
  for (const auto& c : cases) EXPECT_EQ(SizeText(c.count), c.text) << c.count;
}

TEST(TransferHeader, LaysOutNameLengthAndSize) {
  // Every byte of this size differs, so the byte order shows in the header.
  const TransferHeader header = BuildTransferHeader("ab", 0x0102030405060708);
  // 512 name bytes, 4 length bytes and 8 size bytes.
  EXPECT_EQ(header.size(), 524u);
  EXPECT_EQ(header[0], 'a');
  EXPECT_EQ(header[1], 0);
  EXPECT_EQ(header[2], 'b');
  EXPECT_EQ(header[3], 0);
  for (int i = 4; i < 512; ++i) ASSERT_EQ(header[i], 0) << i;
  // The field counts bytes: "ab" is two UTF-16 units, so 4.
  EXPECT_EQ(NameLengthField(header), 4);
  const uint8_t size_bytes[] = {8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(std::memcmp(header.data() + 516, size_bytes, 8), 0);

  const HeaderContents read = ReadTransferHeader(header.data());
  EXPECT_EQ(read.name, "ab");
  EXPECT_EQ(read.size, 0x0102030405060708);
  EXPECT_TRUE(read.name_well_formed);
}

TEST(TransferHeader, RoundTripsNamesAndSizes) {
  const struct {
    std::string name;
    int64_t size;
    // UTF-16 units expected; the header's length field must be twice this.
    int32_t units;
  } cases[] = {
      {"file.txt", 0, 8},
      {"", 1, 0},
      {"caf\xC3\xA9 \xE6\x96\x87.bin", -1, 10},               // two-byte and three-byte UTF-8, one unit each
      {"\xF0\x9F\x98\x80.png", -2, 6},                        // a surrogate pair: two units
      {std::string(255, 'n'), int64_t{5} << 32, 255},         // the longest name a file system gives
      {"x\xF0\x9F\x98\x80" + std::string(253, 'y'), 7, 256},  // fills the area exactly
  };
  for (const auto& c : cases) {
    const TransferHeader header = BuildTransferHeader(c.name, c.size);
    EXPECT_EQ(NameLengthField(header), c.units * 2) << c.name;
    const HeaderContents read = ReadTransferHeader(header.data());
    EXPECT_EQ(read.name, c.name);
    EXPECT_EQ(read.size, c.size);
    EXPECT_EQ(read.name_code_units, c.units);
    EXPECT_EQ(Utf16Length(c.name), c.units);
  }
}

// 255 units take bytes 0..509, so the last 'q' sits at 508 with a zero high byte and 510..511 stay
// zero.
TEST(TransferHeader, NameOf255UnitsLeavesTwoZeroBytes) {
  const TransferHeader header = BuildTransferHeader(std::string(255, 'q'), 9);
  EXPECT_EQ(NameLengthField(header), 510);
  EXPECT_EQ(header[509], 0);
  EXPECT_EQ(header[508], 'q');
  EXPECT_EQ(header[510], 0);
  EXPECT_EQ(header[511], 0);
}

TEST(TransferHeader, SurrogatePairCountsAsFourBytes) {
  const TransferHeader header = BuildTransferHeader("\xF0\x9F\x98\x80", 1);  // U+1F600
  EXPECT_EQ(NameLengthField(header), 4);
  EXPECT_EQ(header[0], 0x3D);  // D83D
  EXPECT_EQ(header[1], 0xD8);
  EXPECT_EQ(header[2], 0x00);  // DE00
  EXPECT_EQ(header[3], 0xDE);
}

// A 300-unit name is cut to 256 units (512 bytes), so it cannot overwrite the length at 512 or the
// size at 516.
TEST(TransferHeader, NeverWritesPastTheNameArea) {
  const TransferHeader header = BuildTransferHeader(std::string(300, 'z'), 42);
  EXPECT_EQ(NameLengthField(header), 512);
  EXPECT_EQ(ReadTransferHeader(header.data()).size, 42);
  EXPECT_EQ(ReadTransferHeader(header.data()).name, std::string(256, 'z'));
}

// The reader stops at the first NUL unit, at the 256-unit area, or at `name_length` taken as a
// unit count, whichever comes first; zero or negative gives an empty name. For example, u"abcdef"
// with 2 yields "ab" and the full area with 255 yields 255 units.
TEST(TransferHeader, ReadingStopsAtTheCapTheNulOrTheArea) {
  const std::u16string full(256, u'w');
  const struct {
    std::u16string units;
    int32_t name_length;
    std::string expected;
  } cases[] = {
      {u"abc", 0, ""},   // length 0: empty
      {u"abc", -6, ""},  // negative counts as 0
      {u"abc", INT32_MIN, ""},
      {u"abcdef", 2, "ab"},  // the length caps a count of units
      {u"abc", 6, "abc"},    // the NUL ends it first
      {u"abc", 1000, "abc"},
      {full, 256, std::string(256, 'w')},  // no NUL: exactly the area
      {full, 512, std::string(256, 'w')},
      {full, INT32_MAX, std::string(256, 'w')},
      {full, 255, std::string(255, 'w')},
  };
  for (const auto& c : cases) {
    // The size stays 3 in every case, showing that the name length never disturbs it.
    const TransferHeader header = RawHeader(c.units, c.name_length, 3);
    const HeaderContents read = ReadTransferHeader(header.data());
    EXPECT_EQ(read.name, c.expected) << c.name_length;
    EXPECT_EQ(read.size, 3);
  }
}

TEST(TransferHeader, UnpairedSurrogateIsReported) {
  const struct {
    std::u16string units;
    bool well_formed;
  } cases[] = {
      {u"a\xD83D", false},     {u"\xDE00z", false}, {u"\xDE00\xD83D", false},  // reversed pair
      {u"\xD83D\xDE00", true}, {u"\xFFFD", true},  // a real replacement character is a fine name
  };
  for (const auto& c : cases) {
    // A length of 512 leaves only the NUL after the units to bound the name.
    const TransferHeader header = RawHeader(c.units, 512, 0);
    const HeaderContents read = ReadTransferHeader(header.data());
    EXPECT_EQ(read.name_well_formed, c.well_formed);
    // The raw units come back unchanged even when the name is not well formed.
    EXPECT_EQ(ReadHeaderNameUnits(header.data()), c.units);
  }
}

TEST(TransferReply, EncodesLittleEndianAndDecodesAnyValue) {
  // These replies fit in the low byte with the other three bytes zero.
  for (int32_t reply : {0, 1, 2}) {
    const auto bytes = EncodeTransferReply(reply);
    EXPECT_EQ(bytes[0], reply);
    EXPECT_EQ(bytes[1] | bytes[2] | bytes[3], 0);
    EXPECT_EQ(DecodeTransferReply(bytes.data()), reply);
  }
  const uint8_t seven[] = {7, 0, 0, 0};
  const uint8_t minus_one[] = {0xFF, 0xFF, 0xFF, 0xFF};
  // Little-endian {2,0,0,1} is 0x01000002, so all four bytes count.
  const uint8_t big[] = {2, 0, 0, 1};
  EXPECT_EQ(DecodeTransferReply(seven), 7);
  // All 0xFF decodes to -1, so the reply is signed.
  EXPECT_EQ(DecodeTransferReply(minus_one), -1);
  EXPECT_EQ(DecodeTransferReply(big), 0x01000002);
}

// Done sets a green background and no text colour; failed sets a red background and white text.
// Marking an existing row returns true even when repeated; a null list or a missing row gives
// false.
TEST(ProgressRows, MarkingsSetTheWholeRowsColours) {
  MemoryListRows rows;
  const int32_t done = rows.AddRow();
  const int32_t failed = rows.AddRow();
  const int32_t untouched = rows.AddRow();
  EXPECT_TRUE(MarkRowDone(&rows, done));
  EXPECT_TRUE(MarkRowFailed(&rows, failed));
  EXPECT_TRUE(MarkRowFailed(&rows, failed));  // again: nothing changes

  EXPECT_EQ(rows.RowAt(done)->background, (Rgb{0, 255, 0}));
  EXPECT_FALSE(rows.RowAt(done)->text.has_value());
  EXPECT_EQ(rows.RowAt(failed)->background, (Rgb{255, 0, 0}));
  EXPECT_EQ(rows.RowAt(failed)->text, (Rgb{255, 255, 255}));
  EXPECT_FALSE(rows.RowAt(untouched)->background.has_value());

  EXPECT_FALSE(MarkRowDone(nullptr, 0));
  EXPECT_FALSE(MarkRowFailed(&rows, 99));
}

TEST(TextConversion, MalformedUtf8BecomesReplacementCharacters) {
  EXPECT_EQ(Utf8ToUtf16("a\xFF"
                        "b"),
            u"a\xFFFD"
            u"b");
  // A truncated lead byte yields one replacement, while the overlong and encoded-surrogate forms
  // below yield one per byte.
  EXPECT_EQ(Utf8ToUtf16("\xC3"), u"\xFFFD");                      // cut short
  EXPECT_EQ(Utf8ToUtf16("\xC0\xAF"), u"\xFFFD\xFFFD");            // overlong
  EXPECT_EQ(Utf8ToUtf16("\xED\xA0\x80"), u"\xFFFD\xFFFD\xFFFD");  // an encoded surrogate
  // A four-byte sequence is two UTF-16 units.
  EXPECT_EQ(Utf16Length("\xF0\x9F\x98\x80"), 2);
}

}  // namespace
}  // namespace borvel
