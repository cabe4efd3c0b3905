// The sending side against raw-socket receivers that answer in their own way, and against sources and hosts
// that let it down.
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "transfer_rig.h"

namespace borvel::transfer_test {
namespace {

using testkit::RawListener;
using testkit::RawPeer;
using testkit::ReadWholeFile;

// Reads the header a sender sends first and checks it names `name` and `size`.
void ExpectHeader(RawPeer& peer, const std::string& name, int64_t size) {
  const std::string header = peer.ReadExactly(kTransferHeaderSize);
  ASSERT_EQ(header.size(), static_cast<size_t>(kTransferHeaderSize));
  const HeaderContents contents = ReadTransferHeader(reinterpret_cast<const uint8_t*>(header.data()));
  EXPECT_EQ(contents.name, name);
  EXPECT_EQ(contents.size, size);
}

TEST(Sending, AReceiverThatAnswersEveryBlockAndJoinsRepliesGetsTheFileInOrder) {
  TransferRig rig;
  RawListener listener;
  constexpr size_t kSize = 3500000;  // three whole pieces and a short one
  const std::string path = rig.MakeSource("chatty.bin", kSize, 5);
  const int32_t row = rig.Send(path, listener.port());
  RawPeer peer = listener.Accept();
  ASSERT_TRUE(peer.valid());
  ExpectHeader(peer, "chatty.bin", kSize);

  // The answer to the header arrives in two parts; replies are a byte stream.
  ASSERT_TRUE(peer.SendAll(Reply(ReplyReady).substr(0, 1)));
  ASSERT_TRUE(peer.SendAll(Reply(ReplyReady).substr(1)));
  std::string received;
  int blocks = 0;
  while (received.size() < kSize) {
    const std::string block = ReadSome(peer, 1 << 20);
    ASSERT_FALSE(block.empty()) << "the sender stopped after " << received.size();
    received += block;
    // Every block is answered; the first answer is doubled into one write.
    ASSERT_TRUE(peer.SendAll(++blocks == 1 ? Reply(ReplyStored) + Reply(ReplyStored) : Reply(ReplyStored)));
  }
  EXPECT_TRUE(peer.WaitForClose());  // the sender closes once an answer finds nothing left
  EXPECT_EQ(received.size(), kSize);
  EXPECT_TRUE(received == ReadWholeFile(path)) << "the bytes differ";
  EXPECT_TRUE(rig.WaitForUploadColour(row, RowColour::Done));
  EXPECT_EQ(rig.uploads_rows.CellText(row, 3), SizeText(kSize));
  EXPECT_EQ(rig.sent_ended.WaitFor(row).state, TransferState::Done);
}

TEST(Sending, WrongAnswersFailTheTransferAndCloseTheConnection) {
  TransferRig rig;
  const struct {
    const char* name;
    std::vector<int32_t> replies;  // after the header; the first piece is read before the second reply
    const char* reason;
  } cases[] = {
      {"exists.bin", {ReplyExists}, "the receiver refused: the file already exists"},
      {"seven.bin", {7}, "the receiver gave a wrong answer"},
      {"stored-first.bin", {ReplyStored}, "the receiver gave a wrong answer"},
      {"ready-twice.bin", {ReplyReady, ReplyReady}, "the receiver gave a wrong answer"},
      {"exists-later.bin", {ReplyReady, ReplyExists}, "the receiver gave a wrong answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawListener listener;
    const std::string path = rig.MakeSource(c.name, 2000000);
    const int32_t row = rig.Send(path, listener.port());
    RawPeer peer = listener.Accept();
    ASSERT_TRUE(peer.valid());
    ExpectHeader(peer, c.name, 2000000);
    std::string received;
    for (size_t i = 0; i < c.replies.size(); ++i) {
      if (i > 0) received += peer.ReadExactly(kChunkSize);
      ASSERT_TRUE(peer.SendAll(Reply(c.replies[i])));
    }
    received += peer.ReadUntilClosed();  // the sender closes, and sends nothing more before it
    EXPECT_EQ(received.size(), c.replies.size() > 1 ? static_cast<size_t>(kChunkSize) : 0u);
    EXPECT_TRUE(rig.WaitForUploadColour(row, RowColour::Failed));
    EXPECT_EQ(rig.sent_ended.WaitFor(row).reason, c.reason);
    EXPECT_EQ(rig.sent_ended.CountFor(row), 1);
  }
}

TEST(Sending, ASourceThatShrinksOrVanishesFailsWithoutSendingStaleBytes) {
  TransferRig rig;
  constexpr size_t kSize = 3000000;
  const struct {
    const char* name;
    bool remove;  // else shrink
  } cases[] = {{"vanishes.bin", true}, {"shrinks.bin", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawListener listener;
    const std::string path = rig.MakeSource(c.name, kSize, 9);
    const std::string original = ReadWholeFile(path);
    const int32_t row = rig.Send(path, listener.port());
    RawPeer peer = listener.Accept();
    ExpectHeader(peer, c.name, kSize);
    ASSERT_TRUE(peer.SendAll(Reply(ReplyReady)));
    std::string received = peer.ReadExactly(kChunkSize);
    ASSERT_EQ(received.size(), static_cast<size_t>(kChunkSize));
    if (c.remove) {
      ASSERT_EQ(::unlink(path.c_str()), 0);
    } else {
      ASSERT_EQ(::truncate(path.c_str(), 1500000), 0);
    }
    ASSERT_TRUE(peer.SendAll(Reply(ReplyStored)));
    // At most the piece that was read before the change goes out; then the connection ends.
    received += peer.ReadUntilClosed();
    EXPECT_LT(received.size(), kSize);
    EXPECT_TRUE(received == original.substr(0, received.size())) << "stale or foreign bytes were sent";
    EXPECT_TRUE(rig.WaitForUploadColour(row, RowColour::Failed));
    EXPECT_EQ(rig.sent_ended.WaitFor(row).reason, "the file could not be read");
  }
}

TEST(Sending, TransfersThatCannotStartFailAtOnce) {
  TransferRig rig;
  // Nobody listens.
  const std::string path = rig.MakeSource("nowhere.bin", 10);
  const int32_t unreachable = rig.Send(path, testkit::UnusedPort());
  EXPECT_EQ(ColourOf(rig.uploads_rows, unreachable), RowColour::Failed);
  EXPECT_EQ(rig.uploads_rows.RowAt(unreachable)->cells,
            (std::vector<std::string>{path, "127.0.0.1", "10 B", "0 B"}));
  EXPECT_EQ(rig.sent_ended.WaitFor(unreachable).reason, "the host could not be reached");

  // A name the header cannot carry (no file system gives one; the path need not exist).
  const std::string long_path = rig.SourcePath(std::string(256, 'L'));
  const int32_t too_long = rig.Send(long_path);
  EXPECT_EQ(ColourOf(rig.uploads_rows, too_long), RowColour::Failed);
  EXPECT_EQ(rig.sent_ended.WaitFor(too_long).reason, "the file name is too long");
  EXPECT_EQ(rig.CountInLog("[CONN]"), 0);

  // The longest name there is goes through.
  const std::string longest = std::string(254, 'x') + "\xC3\xA9";  // 255 code units, 256 bytes in UTF-8
  const std::string longest_ascii = std::string(255, 'y');
  const int32_t fits = rig.Send(rig.MakeSource(longest_ascii, 3));
  EXPECT_TRUE(rig.WaitForUploadColour(fits, RowColour::Done));
  EXPECT_EQ(ReadWholeFile(rig.downloads() + longest_ascii), testkit::PatternBytes(3));
  EXPECT_EQ(Utf16Length(longest), 255);
}

TEST(Sending, AMissingSourceStillAnnouncesItselfAndFailsOnTheAnswer) {
  TransferRig rig;
  RawListener listener;
  const std::string path = rig.SourcePath("gone.bin");
  const int32_t row = rig.Send(path, listener.port());
  EXPECT_EQ(rig.uploads_rows.CellText(row, 2), "-1 B");
  RawPeer peer = listener.Accept();
  ExpectHeader(peer, "gone.bin", -1);
  ASSERT_TRUE(peer.SendAll(Reply(ReplyReady)));
  EXPECT_EQ(peer.ReadUntilClosed(), "");
  EXPECT_TRUE(rig.WaitForUploadColour(row, RowColour::Failed));
  EXPECT_EQ(rig.sent_ended.WaitFor(row).reason, "the file could not be read");
}

TEST(Sending, AReceiverThatFallsSilentOrGoesAwayEndsTheTransfer) {
  TransferRig rig;
  rig.sending.timeout_seconds = 1;
  // Silent after the header.
  RawListener silent_listener;
  const int32_t silent = rig.Send(rig.MakeSource("silent.bin", 100), silent_listener.port());
  RawPeer silent_peer = silent_listener.Accept();
  ExpectHeader(silent_peer, "silent.bin", 100);

  // Gone half-way: the sender notices the closed connection instead of waiting for the timeout.
  rig.sending.timeout_seconds = kTransferTimeoutSeconds;
  RawListener gone_listener;
  const int32_t gone = rig.Send(rig.MakeSource("gone.bin", 2000000), gone_listener.port());
  RawPeer gone_peer = gone_listener.Accept();
  ExpectHeader(gone_peer, "gone.bin", 2000000);
  ASSERT_TRUE(gone_peer.SendAll(Reply(ReplyReady)));
  ASSERT_EQ(gone_peer.ReadExactly(1000).size(), 1000u);
  gone_peer.Close();

  EXPECT_TRUE(rig.WaitForUploadColour(gone, RowColour::Failed));
  EXPECT_EQ(rig.sent_ended.WaitFor(gone).reason, "the connection ended before the file was complete");
  EXPECT_TRUE(rig.WaitForUploadColour(silent, RowColour::Failed));
  EXPECT_EQ(rig.sent_ended.WaitFor(silent).reason, "the receiver stopped answering");
}

}  // namespace
}  // namespace borvel::transfer_test
