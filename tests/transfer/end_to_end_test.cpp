// Both sides of the engine over loopback: files arrive byte for byte, rows and log tell the story, and a
// program that quits during a transfer leaves red rows and the partial file.
#include <gtest/gtest.h>

#include <condition_variable>

#include "platform/files.h"
#include "transfer_rig.h"

namespace borvel::transfer_test {
namespace {

using testkit::ReadWholeFile;

TEST(EndToEnd, FilesOfEverySizeArriveWholeAndBothRowsTurnGreen) {
  TransferRig rig;
  ASSERT_TRUE(rig.ServerRunning());
  const size_t sizes[] = {0, 1, 1023, 1024000, 1024001, 5000000};

  // All at once: each transfer has its own connection, and they must not disturb one another.
  std::vector<std::pair<std::string, int32_t>> started;
  for (size_t size : sizes) {
    const std::string name = "file-" + std::to_string(size) + ".bin";
    const std::string path = rig.MakeSource(name, size, static_cast<uint32_t>(size) + 7);
    started.emplace_back(path, rig.Send(path));
  }

  for (size_t i = 0; i < std::size(sizes); ++i) {
    const auto& [path, upload_row] = started[i];
    const auto size = static_cast<int64_t>(sizes[i]);
    const std::string name = LastPathPart(path);
    SCOPED_TRACE(name);
    ASSERT_GE(upload_row, 0);
    EXPECT_TRUE(rig.WaitForUploadColour(upload_row, RowColour::Done))
        << ColourName(ColourOf(rig.uploads_rows, upload_row));
    const int32_t download_row = rig.WaitForDownloadRow(name);
    ASSERT_GE(download_row, 0);
    EXPECT_TRUE(rig.WaitForDownloadColour(download_row, RowColour::Done))
        << ColourName(ColourOf(*rig.downloads_rows, download_row));

    EXPECT_EQ(ReadWholeFile(rig.downloads() + name), ReadWholeFile(path));
    EXPECT_EQ(FileSizeOf(rig.downloads() + name), size);

    const auto upload = rig.uploads_rows.RowAt(upload_row);
    EXPECT_EQ(upload->cells, (std::vector<std::string>{path, "127.0.0.1", SizeText(size), SizeText(size)}));
    const auto download = rig.downloads_rows->RowAt(download_row);
    EXPECT_EQ(download->cells, (std::vector<std::string>{name, "127.0.0.1", SizeText(size), SizeText(size)}));

    EXPECT_EQ(rig.sent_ended.WaitFor(upload_row).state, TransferState::Done);
    EXPECT_EQ(rig.received_ended.WaitFor(download_row).state, TransferState::Done);
    EXPECT_EQ(rig.CountInLog(" ask to transfer " + name + " of " + std::to_string(size) + " Bytes \r\n"), 1);
    EXPECT_EQ(rig.CountInLog("......Waiting data for file " + name + "\r\n"), 1);
    EXPECT_EQ(rig.CountInLog("......File " + name + " completely received\r\n"), 1);
  }
  EXPECT_EQ(rig.downloads_rows->RowCount(), static_cast<int32_t>(std::size(sizes)));

  // The "ask to transfer" line names the peer as the session saw it: address and the sender's own port.
  const std::string log = rig.Log();
  const size_t ask = log.find("......127.0.0.1 on port ");
  ASSERT_NE(ask, std::string::npos);
  EXPECT_GT(std::stoi(log.substr(ask + 24)), 0);

  // A second run of the same file to the same receiver is refused: the file exists now.
  const int32_t again = rig.Send(started[2].first);
  EXPECT_TRUE(rig.WaitForUploadColour(again, RowColour::Failed));
  EXPECT_EQ(rig.sent_ended.WaitFor(again).reason, "the receiver refused: the file already exists");
  EXPECT_EQ(ReadWholeFile(rig.downloads() + LastPathPart(started[2].first)), ReadWholeFile(started[2].first));
}

// A downloads list that holds the receiver inside its first progress write of big.bin until the test lets it
// go: the test uses the pause to freeze the sender (it takes the lock every client session needs).
class PausingRows : public MemoryListRows {
 public:
  bool SetCellText(int32_t row, int32_t column, const std::string& text) override {
    const bool result = MemoryListRows::SetCellText(row, column, text);
    if (column == 3 && text != "0 B" && CellText(row, 0) == "big.bin") {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!paused_once_) {
        paused_once_ = true;
        paused_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !paused_; });
      }
    }
    return result;
  }
  bool WaitUntilPaused() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return paused_; });
  }
  void Resume() {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool paused_once_ = false;
  bool paused_ = false;
};

TEST(EndToEnd, QuittingDuringATransferTurnsEveryUnfinishedRowRedAndKeepsThePartialFile) {
  PausingRows downloads_rows;
  TransferRig rig(kTransferTimeoutSeconds, "", &downloads_rows);
  ASSERT_TRUE(rig.ServerRunning());
  // Far more than the pieces and socket buffers that can be under way once the sender is frozen.
  constexpr size_t kSize = 64u << 20;
  const std::string path = rig.MakeSource("big.bin", kSize);
  const std::string finished_path = rig.MakeSource("small.bin", 5000);
  const int32_t finished = rig.Send(finished_path);
  ASSERT_TRUE(rig.WaitForUploadColour(finished, RowColour::Done));
  const int32_t upload_row = rig.Send(path);

  ASSERT_TRUE(downloads_rows.WaitUntilPaused());
  rig.client_lock.lock();  // every step of every client session waits now
  downloads_rows.Resume();

  rig.StopServer();  // the program closes: the server first ...
  rig.client_lock.unlock();
  rig.StopSessionList();  // ... then every client session

  const int32_t download_row = rig.WaitForDownloadRow("big.bin");
  ASSERT_GE(download_row, 0);
  EXPECT_EQ(ColourOf(downloads_rows, download_row), RowColour::Failed);
  EXPECT_EQ(ColourOf(rig.uploads_rows, upload_row), RowColour::Failed);
  EXPECT_EQ(rig.received_ended.WaitFor(download_row).state, TransferState::Failed);
  EXPECT_EQ(rig.sent_ended.WaitFor(upload_row).state, TransferState::Failed);
  // What finished before stays finished.
  EXPECT_EQ(ColourOf(rig.uploads_rows, finished), RowColour::Done);
  EXPECT_EQ(ColourOf(downloads_rows, rig.WaitForDownloadRow("small.bin")), RowColour::Done);

  const std::string partial = ReadWholeFile(rig.downloads() + "big.bin");
  EXPECT_GT(partial.size(), 0u);
  EXPECT_LT(partial.size(), kSize);
  EXPECT_EQ(partial, testkit::PatternBytes(kSize).substr(0, partial.size()));
  EXPECT_EQ(rig.CountInLog("......File big.bin completely received"), 0);
}

}  // namespace
}  // namespace borvel::transfer_test
