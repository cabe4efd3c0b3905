/*
 * Tests of the platform helpers the session layer relies on: file sizes, opening modes, line
 * writing and seeking, program and temporary paths, local-time masks, elapsed seconds on a
 * monotonic clock, and a thread that reports when its body has ended.
 */
#include <gtest/gtest.h>

#include <regex>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/thread.h"
#include "testkit/testkit.h"

namespace borvel {
namespace {

TEST(FilesTest, SizesOpensAndLines) {
  testkit::TempDir dir;
  const std::string path = dir.path() + "a.txt";
  EXPECT_EQ(FileSizeOf(path), -1);
  // FileSizeOf returns -1 for a missing path and -2 for a folder.
  EXPECT_EQ(FileSizeOf(dir.path()), -2);
  EXPECT_EQ(File::OpenReadOnly(path), nullptr);
  EXPECT_EQ(File::OpenReadOnly(dir.path()), nullptr);  // a folder is not a file

  auto file = File::OpenReadWrite(path);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->WriteLine("héllo"));
  // "héllo" is 6 bytes in UTF-8, since the accented letter takes two, and CR LF makes 8.
  EXPECT_EQ(file->Length(), 8);
  file.reset();
  EXPECT_EQ(testkit::ReadWholeFile(path), "héllo\r\n");

  EXPECT_EQ(File::CreateNew(path), nullptr);  // never replaces a file
  file = File::OpenReadWrite(path);           // never truncates
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->SeekToEnd());
  EXPECT_EQ(file->Write("x", 1), 1);
  ASSERT_TRUE(file->Seek(1));
  char buffer[4] = {};
  // Seek(1) skips the h, so the three bytes read are the accented letter's two bytes and the 'l'.
  EXPECT_EQ(file->Read(buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "\xc3\xa9l");
  // The appended "x" brings the 8 bytes to 9, which shows OpenReadWrite kept the old content.
  EXPECT_EQ(FileSizeOf(path), 9);
  EXPECT_TRUE(DeleteFile(path));
  EXPECT_FALSE(DeleteFile(path));
}

TEST(FilesTest, Paths) {
  const std::string directory = ProgramDirectory();
  ASSERT_FALSE(directory.empty());
  EXPECT_EQ(directory.back(), '/');
  EXPECT_EQ(ProgramPath().rfind(directory, 0), 0u);
  EXPECT_EQ(TempDirectory().back(), '/');
  testkit::TempDir dir;
  EXPECT_TRUE(CreateDirectory(dir.path() + "sub"));
  EXPECT_TRUE(CreateDirectory(dir.path() + "sub"));  // already there
  EXPECT_EQ(LastPathPart("a/b\\c"), "c");
  EXPECT_EQ(LastPathPart("plain"), "plain");
}

TEST(ClockTest, MasksAndWrapAround) {
  EXPECT_TRUE(std::regex_match(FormatLocalTime("%yyyy-%mm-%dd"), std::regex(R"(\d{4}-\d\d-\d\d)")));
  EXPECT_TRUE(std::regex_match(FormatLocalTime("%hhh%ii:%ss..."), std::regex(R"(\d\dh\d\d:\d\d\.\.\.)")));
  const uint32_t now = MonotonicSeconds();
  EXPECT_TRUE(SecondsElapsed(now, 0));
  EXPECT_FALSE(SecondsElapsed(now, 5));
  // A start exactly 5 seconds back counts as elapsed for 5, so the test is at least, not more
  // than.
  EXPECT_TRUE(SecondsElapsed(now - 5, 5));
  EXPECT_FALSE(SecondsElapsed(now + 3, 1));  // "last activity" in the future: not elapsed
}

TEST(ThreadTest, StillRunningTurnsFalseWhenTheBodyEnds) {
  std::atomic<bool> release{false};
  auto thread = Thread::Start([&] {
    while (!release) std::this_thread::yield();
  });
  ASSERT_TRUE(thread);
  EXPECT_TRUE(thread->StillRunning());
  release = true;
  int between_calls = 0;
  thread->WaitUntilEnded([&] { ++between_calls; });
  EXPECT_FALSE(thread->StillRunning());
}

}  // namespace
}  // namespace borvel
