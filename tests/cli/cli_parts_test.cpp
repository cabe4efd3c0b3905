// The texts and parses of borvel-cli that its process tests do not pin down case by case.
#include <gtest/gtest.h>
#include <clocale>
#include <cmath>
#include "cli/cli_args.h"
#include "cli/progress_format.h"
#include "transfer/transfer_format.h"

namespace borvel::cli {
namespace {

// Each case pairs a text with the Destination it should give, or nullopt for a refusal, with 6000
// passed as the default port; the cases accept ports 1 through 65535 and expect refusals for 0,
// 65536, an empty port, stray letters, a plus sign, an empty host, an empty text and a text with
// several colons.
TEST(CliParts, DestinationsTakeAnOptionalPort) {
  struct Case {
    std::string text;
    std::optional<Destination> expected;
  };
  const Case cases[] = {
      {"alice-pc", Destination{"alice-pc", 6000}},  // the default port given
      {"10.1.2.3:50002", Destination{"10.1.2.3", 50002}},
      {"host:1", Destination{"host", 1}},
      {"host:65535", Destination{"host", 65535}},
      {"host:0", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:", std::nullopt},
      {"host:12x", std::nullopt},
      {"host:+12", std::nullopt},
      {":5000", std::nullopt},
      {"", std::nullopt},
      {"fe80::1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const DestinationParse parse = ParseDestination(c.text, 6000);
    // ASSERT rather than EXPECT, so a parse that failed unexpectedly never reaches the dereference
    // of destination below.
    ASSERT_EQ(parse.destination.has_value(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(parse.destination->host, c.expected->host);
      EXPECT_EQ(parse.destination->port, c.expected->port);
    } else {
      // A refusal must always come with a message for the user.
      EXPECT_FALSE(parse.error.empty());
    }
  }
  // Label leaves the port out only when it equals kTransferPort; both checks pass only if
  // kTransferPort is not 6000.
  EXPECT_EQ((Destination{"a", kTransferPort}.Label()), "a");
  EXPECT_EQ((Destination{"a", 6000}.Label()), "a:6000");
}

TEST(CliParts, SizeTextReadsBackWithinItsPrecision) {
  for (const int64_t value : {int64_t{0}, int64_t{1}, int64_t{1023}, int64_t{1024}, int64_t{1536},
                              int64_t{1024000}, int64_t{1048575}, int64_t{1048576}, int64_t{123456789},
                              int64_t{1} << 30, (int64_t{5} << 40) + 12345}) {
    SCOPED_TRACE(value);
    const auto parsed = ParseSizeText(SizeText(value));
    ASSERT_TRUE(parsed.has_value());
    // Allowed error is value/200, about half a percent: 123456789 may come back off by up to
    // 617283, while anything under 200 must come back exactly because the integer division gives
    // 0.
    EXPECT_LE(std::llabs(*parsed - value), std::max<int64_t>(0, value / 200));
  }
  // "-1 B" reads back as -1, yet "-2.00 MB" is refused; a number without a unit, a unit without a
  // space and the PB unit are refused too.
  EXPECT_EQ(ParseSizeText("-1 B"), -1);
  for (const char* text : {"", "B", "12", "1.5 PB", "x KB", "1.5KB", "-2.00 MB"}) {
    EXPECT_FALSE(ParseSizeText(text).has_value()) << text;
  }
}

TEST(CliParts, RatesAndTimesLeft) {
  // Below 1024 the rate is whole bytes; from there it uses 1024-based units with one decimal, so
  // 1536 gives 1.5 KB/s; a negative rate shows as "--".
  EXPECT_EQ(FormatRate(812), "812 B/s");
  EXPECT_EQ(FormatRate(1536), "1.5 KB/s");
  EXPECT_EQ(FormatRate(110.3 * 1048576), "110.3 MB/s");
  EXPECT_EQ(FormatRate(-1), "--");
  // Partial seconds round up (6.2 gives 0:07); 725 is 12 min 5 s, and 3723 is past an hour so
  // hours are added; negative or NaN times show as dashes.
  EXPECT_EQ(FormatDuration(6.2), "0:07");
  EXPECT_EQ(FormatDuration(725), "12:05");
  EXPECT_EQ(FormatDuration(3723), "1:02:03");
  EXPECT_EQ(FormatDuration(-1), "--:--");
  EXPECT_EQ(FormatDuration(NAN), "--:--");
}

TEST(CliParts, NamesCannotSteerTheTerminal) {
  EXPECT_EQ(PrintableText("plain name.txt"), "plain name.txt");
  // ESC, LF, CR and DEL become \xHH with upper-case hex; the C1 CSI, two bytes in UTF-8, becomes a
  // single \x9B, while valid UTF-8 such as é is left as it is.
  EXPECT_EQ(PrintableText("a\x1b[2Jb"), "a\\x1B[2Jb");
  EXPECT_EQ(PrintableText("line\nbreak\r\x7f"), "line\\x0Abreak\\x0D\\x7F");
  EXPECT_EQ(PrintableText("c1\xc2\x9b"
                          "31m"),
            "c1\\x9B31m");  // U+009B, the one-byte CSI
  EXPECT_EQ(PrintableText("caf\xc3\xa9"), "caf\xc3\xa9");
}

TEST(CliParts, LinesAreCutToTheTerminalWidth) {
  // Sets the character type to UTF-8 so that multibyte characters are read as single characters
  // when widths are counted.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  EXPECT_EQ(FitToWidth("short", 10), "short");
  // Ten columns hold seven characters plus the three dots.
  EXPECT_EQ(FitToWidth("a rather long line", 10), "a rathe...");
  // Five two-column characters take ten columns; with eight allowed, two of them (4) plus "..."
  // (3) give 7, since a third would overflow.
  EXPECT_EQ(DisplayWidth(FitToWidth("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe6\x97\xa5\xe6\x9c\xac", 8)), 7);
  EXPECT_LE(DisplayWidth(FitToWidth("caf\xc3\xa9 caf\xc3\xa9", 6)), 6);
}

}  // namespace
}  // namespace borvel::cli
