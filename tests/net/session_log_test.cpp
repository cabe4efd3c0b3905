/*
 * Tests of the session log: its file name, stamped CR LF lines in UTF-8 that reach the disk at
 * once, appending to an existing log, and escaping of peer text. Each file test runs inside a
 * temporary folder entered with InFolder, because the log is opened in the current folder.
 */
#include <gtest/gtest.h>

#include "net/net_test_support.h"
#include "net/session_log.h"
#include "platform/clock.h"

namespace borvel {
namespace {

using nettest::InFolder;
using nettest::LogTexts;

TEST(SessionLogTest, NameCarriesTheServersNameAndTodaysDate) {
  const std::string before = FormatLocalTime("%yyyy-%mm-%dd");
  const std::string name = SessionLogFileName("BorvelServer");
  const std::string after = FormatLocalTime("%yyyy-%mm-%dd");
  // The date is read both before and after the name is built, so a test running across midnight
  // matches one of them.
  EXPECT_TRUE(name == "BorvelServer(" + before + ").log" || name == "BorvelServer(" + after + ").log")
      << name;
  // "BorvelServer(" is 13 characters, so the dashes after the four-digit year and the two-digit
  // month fall at indexes 17 and 20.
  ASSERT_EQ(name.size(), std::string("BorvelServer(2011-03-07).log").size());
  EXPECT_EQ(name[17], '-');
  EXPECT_EQ(name[20], '-');
}

TEST(SessionLogTest, LinesAreStampedUtf8WithCrLfAndOnDiskAtOnce) {
  testkit::TempDir dir;
  InFolder here(dir.path());
  std::unique_ptr<File> log = OpenSessionLog("LogTest");
  ASSERT_TRUE(log);
  const std::string path = dir.path() + SessionLogFileName("LogTest");

  ASSERT_TRUE(WriteLogLine(log.get(), "...first"));
  // Readable by another reader before the log is closed.
  EXPECT_EQ(LogTexts(path), std::vector<std::string>({"...first"}));
  ASSERT_TRUE(WriteLogLine(log.get(), "...Grüße \xE2\x82\xAC"));
  const std::string bytes = testkit::ReadWholeFile(path);
  // Each stamp is 8 bytes. The first text runs from 8 for 10 bytes, and the second starts at 8 +
  // 10 + 8 = 26.
  ASSERT_EQ(bytes.size(), 2 * 8 + std::string("...first\r\n...Grüße \xE2\x82\xAC\r\n").size());
  EXPECT_TRUE(nettest::HasStamp(bytes));
  EXPECT_EQ(bytes.substr(8, 10), "...first\r\n");
  EXPECT_EQ(bytes.substr(26), "...Grüße \xE2\x82\xAC\r\n");
  EXPECT_NE(bytes.substr(0, 3), "\xEF\xBB\xBF");  // no byte-order mark

  EXPECT_FALSE(WriteLogLine(nullptr, "...nowhere"));
}

TEST(SessionLogTest, AnExistingLogIsAppendedToNeverTruncated) {
  testkit::TempDir dir;
  InFolder here(dir.path());
  const std::string path = dir.path() + SessionLogFileName("LogTest");
  // The earlier line is written by hand with a stamp, so LogTexts must parse a line this log did
  // not write.
  ASSERT_TRUE(testkit::WriteWholeFile(path, "09h07:05...earlier\r\n"));
  {
    std::unique_ptr<File> log = OpenSessionLog("LogTest");
    ASSERT_TRUE(log);
    ASSERT_TRUE(WriteLogLine(log.get(), "...later"));
  }
  std::unique_ptr<File> again = OpenSessionLog("LogTest");
  ASSERT_TRUE(WriteLogLine(again.get(), "...latest"));
  EXPECT_EQ(LogTexts(path), std::vector<std::string>({"...earlier", "...later", "...latest"}));
}

TEST(SessionLogTest, ControlCharactersOfPeerTextAreEscaped) {
  const struct {
    std::string text, escaped;
  } cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"a\r\n09h00:00...[CONN] forged", "a\\x0D\\x0A09h00:00...[CONN] forged"},
      {std::string("nul\0tab\tdel\x7F", 12), "nul\\x00tab\\x09del\\x7F"},
      {"Grüße €", "Grüße €"},
  };
  // CR and LF are escaped, so peer text cannot start a new stamped line. The NUL case needs the
  // explicit length of 12, or the literal would end at the NUL byte; non-ASCII text is left as it
  // is.
  for (const auto& c : cases) EXPECT_EQ(EscapeForLog(c.text), c.escaped);
}

}  // namespace
}  // namespace borvel
