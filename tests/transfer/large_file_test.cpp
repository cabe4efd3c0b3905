// A file larger than 4 GiB end to end: sizes and offsets past 32 bits survive the header, the pieces and the
// size texts. The source is sparse, with distinct bytes at the start, around 4 GiB and at the end.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "platform/files.h"
#include "transfer_rig.h"

namespace borvel::transfer_test {
namespace {

constexpr int64_t kSize = (int64_t{4} << 30) + 3234567;

bool WriteAt(int fd, int64_t offset, const std::string& bytes) {
  return ::pwrite(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
}

// Compares two files block by block; the offset of the first difference, or -1 when they are equal.
int64_t FirstDifference(const std::string& a, const std::string& b) {
  const int fa = ::open(a.c_str(), O_RDONLY);
  const int fb = ::open(b.c_str(), O_RDONLY);
  if (fa < 0 || fb < 0) return 0;
  std::vector<char> ba(8 << 20), bb(8 << 20);
  int64_t offset = 0;
  int64_t result = -1;
  while (true) {
    const ssize_t na = ::read(fa, ba.data(), ba.size());
    const ssize_t nb = ::read(fb, bb.data(), bb.size());
    if (na != nb || na < 0) {
      result = offset;
      break;
    }
    if (na == 0) break;
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) {
      result = offset;
      break;
    }
    offset += na;
  }
  ::close(fa);
  ::close(fb);
  return result;
}

TEST(LargeFile, MoreThanFourGibibytesArriveByteForByte) {
#ifdef BORVEL_UNDER_SANITIZER
  GTEST_SKIP() << "moving 4 GiB takes too long under the sanitizers; the plain build runs this test";
#endif
  TransferRig rig;
  ASSERT_TRUE(rig.ServerRunning());
  const std::string path = rig.SourcePath("huge.bin");
  {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    ASSERT_TRUE(WriteAt(fd, 0, testkit::PatternBytes(3000000, 1)));
    ASSERT_TRUE(WriteAt(fd, (int64_t{4} << 30) - 1500000, testkit::PatternBytes(3000000, 2)));
    ASSERT_TRUE(WriteAt(fd, kSize - 777777, testkit::PatternBytes(777777, 3)));
    ::close(fd);
  }
  ASSERT_EQ(FileSizeOf(path), kSize);

  const int32_t upload = rig.Send(path);
  EXPECT_TRUE(rig.WaitForUploadColour(upload, RowColour::Done, std::chrono::minutes(8)))
      << ColourName(ColourOf(rig.uploads_rows, upload)) << " " << rig.sent_ended.WaitFor(upload, {}).reason;
  const int32_t download = rig.WaitForDownloadRow("huge.bin");
  ASSERT_GE(download, 0);
  EXPECT_TRUE(rig.WaitForDownloadColour(download, RowColour::Done, std::chrono::minutes(2)));

  EXPECT_EQ(rig.uploads_rows.CellText(upload, 2), "4.00 GB");
  EXPECT_EQ(rig.uploads_rows.CellText(upload, 3), "4.00 GB");
  EXPECT_EQ(rig.downloads_rows->CellText(download, 3), "4.00 GB");
  EXPECT_EQ(rig.CountInLog(" ask to transfer huge.bin of " + std::to_string(kSize) + " Bytes \r\n"), 1);
  EXPECT_EQ(rig.CountInLog("......File huge.bin completely received\r\n"), 1);
  EXPECT_EQ(FileSizeOf(rig.downloads() + "huge.bin"), kSize);
  EXPECT_EQ(FirstDifference(path, rig.downloads() + "huge.bin"), -1);
}

}  // namespace
}  // namespace borvel::transfer_test
