// The receiving side against raw-socket senders: headers in pieces, refusals, names, sizes, a full disk and
// the inactivity timeout.
#include <errno.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "platform/files.h"
#include "transfer_rig.h"

namespace borvel::transfer_test {
namespace {

using testkit::RawPeer;
using testkit::ReadWholeFile;

// Tests drive the receiving side of a TransferRig through RawPeer connections that write headers
// and data by hand and read back the four-byte replies. Each test starts a rig, checks that its
// server runs, and waits for log lines such as "[END REC DATA: n]" to know a block was handed over
// before it asserts on replies, download rows and their colours, the reasons in received_ended,
// and the files in the downloads folder. FinishAndCollect proves the receiver sent nothing more,
// and CountEntries counts what landed in a folder. SmallDisk mounts a 1 MiB tmpfs so that writing
// can fail, and the timeout test runs a rig that ends sessions after one second of silence.
int CountEntries(const std::string& folder) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) count += entry.path().empty() ? 0 : 1;
  return count;
}

// Ends the conversation from the sender's side and returns every byte the receiver sent on it.
std::string FinishAndCollect(RawPeer& peer) {
  // Closing only the write half ends the stream towards the receiver while its replies can still
  // be read; ReadUntilClosed then returns whatever arrived until the receiver closed its side.
  peer.ShutdownWrite();
  return peer.ReadUntilClosed();
}

TEST(Receiving, AnExistingFileIsRefusedAndLeftUntouched) {
  TransferRig rig;
  ASSERT_TRUE(rig.ServerRunning());
  // The file is written before anyone connects, so the header finds the name already taken.
  ASSERT_TRUE(testkit::WriteWholeFile(rig.downloads() + "keep.txt", "original"));

  RawPeer peer = RawPeer::Connect(rig.port());
  ASSERT_TRUE(peer.SendAll(HeaderFor("keep.txt", 10)));
  EXPECT_EQ(peer.ReadExactly(4), Reply(ReplyExists));
  // The wait for the log line makes sure these 10 bytes were handed over before the test checks
  // that no reply came for them.
  ASSERT_TRUE(peer.SendAll("0123456789"));  // a sender that goes on regardless is ignored
  ASSERT_TRUE(rig.WaitForLog("[END REC DATA: 10]"));
  EXPECT_EQ(FinishAndCollect(peer), "");

  const int32_t row = rig.WaitForDownloadRow("keep.txt");
  // A fresh rig has no rows yet, so the refused transfer takes row 0.
  ASSERT_EQ(row, 0);
  EXPECT_EQ(ColourOf(*rig.downloads_rows, row), RowColour::Failed);
  // The received column stays at "0 B" because no byte was stored.
  EXPECT_EQ(rig.downloads_rows->RowAt(row)->cells,
            (std::vector<std::string>{"keep.txt", "127.0.0.1", "10 B", "0 B"}));
  EXPECT_EQ(ReadWholeFile(rig.downloads() + "keep.txt"), "original");
  EXPECT_EQ(rig.CountInLog(" ask to transfer keep.txt of 10 Bytes \r\n"), 1);
  EXPECT_EQ(rig.CountInLog("......File keep.txt already exists\r\n"), 1);
  EXPECT_EQ(rig.CountInLog("Waiting data"), 0);
  const Ended ended = rig.received_ended.WaitFor(row);
  EXPECT_EQ(ended.state, TransferState::Failed);
  EXPECT_EQ(ended.reason, "the file already exists");
  EXPECT_TRUE(rig.WaitForLog("[DISC]"));
  EXPECT_EQ(rig.received_ended.CountFor(row), 1);  // the disconnect marks it again, but reports nothing new
}

TEST(Receiving, AHeaderInThreeBlocksDrawsOneAnswer) {
  TransferRig rig;
  ASSERT_TRUE(rig.ServerRunning());
  const std::string header = HeaderFor("three.txt", 5);
  RawPeer peer = RawPeer::Connect(rig.port());
  // HeaderFor plus 76 data bytes makes the 600-byte block of the next test, so a header is 524
  // bytes: here it is sent as 100, 400 and the remaining 24 bytes.
  ASSERT_TRUE(peer.SendAll(header.substr(0, 100)));
  // Each wait lets a piece be handed over on its own before the next one is sent.
  ASSERT_TRUE(rig.WaitForLog("[END REC DATA: 100]"));
  ASSERT_TRUE(peer.SendAll(header.substr(100, 400)));
  ASSERT_TRUE(rig.WaitForLog("[END REC DATA: 400]"));
  // While the header is incomplete, no row exists yet.
  EXPECT_EQ(rig.downloads_rows->RowCount(), 0);
  ASSERT_TRUE(peer.SendAll(header.substr(500)));
  EXPECT_EQ(peer.ReadExactly(4), Reply(ReplyReady));
  ASSERT_TRUE(peer.SendAll("hello"));
  EXPECT_EQ(peer.ReadExactly(4), Reply(ReplyStored));

  const int32_t row = rig.WaitForDownloadRow("three.txt");
  EXPECT_TRUE(rig.WaitForDownloadColour(row, RowColour::Done));
  EXPECT_EQ(ReadWholeFile(rig.downloads() + "three.txt"), "hello");
  EXPECT_EQ(FinishAndCollect(peer), "");  // nothing more was ever sent
  EXPECT_EQ(rig.downloads_rows->RowCount(), 1);
}

TEST(Receiving, AFirstBlockLongerThanAHeaderEndsTheSessionWithoutRowOrReply) {
  TransferRig rig;
  ASSERT_TRUE(rig.ServerRunning());
  RawPeer peer = RawPeer::Connect(rig.port());
  // The 76 extra bytes make one 600-byte block, more than a header, which the receiver drops
  // without a reply.
  ASSERT_TRUE(peer.SendAll(HeaderFor("six-hundred.bin", 76) + std::string(76, 'd')));
  ASSERT_TRUE(rig.WaitForLog("[END REC DATA: 600]"));
  EXPECT_EQ(FinishAndCollect(peer), "");
  EXPECT_EQ(rig.downloads_rows->RowCount(), 0);
  // Besides no row, no file was created either.
  EXPECT_EQ(CountEntries(rig.downloads()), 0);
  EXPECT_EQ(rig.CountInLog("ask to transfer"), 0);
}

TEST(Receiving, AnnouncedSizesAreHeldToTheByte) {
  TransferRig rig;
  ASSERT_TRUE(rig.ServerRunning());
  struct Case {
    const char* name;
    int64_t size;
    std::vector<std::string> blocks;  // each sent once the previous one has been handed over
    std::string expected_replies;
    RowColour colour;
    const char* on_disk;  // nullptr: no file
  };
  // The expected replies are one for the header, then one for each block that was accepted.
  const std::string ready = Reply(ReplyReady), stored = Reply(ReplyStored);
  // exact.bin is stored in two blocks. An 11-byte block against a size of 10 is refused and leaves
  // no file. A second block that runs past the size keeps only the first "01234". A size of 0
  // completes at once and ignores data sent after it. Negative sizes fail and write nothing.
  const Case cases[] = {
      {"exact.bin", 10, {"01234", "56789"}, ready + stored + stored, RowColour::Done, "0123456789"},
      {"one-block-too-long.bin", 10, {"0123456789A"}, ready, RowColour::Failed, nullptr},
      {"last-block-too-long.bin", 10, {"01234", "567890"}, ready + stored, RowColour::Failed, "01234"},
      {"empty.bin", 0, {}, ready, RowColour::Done, ""},
      {"empty-with-data.bin", 0, {"x"}, ready, RowColour::Done, ""},
      {"minus-one.bin", -1, {}, ready, RowColour::Failed, nullptr},
      {"minus-two.bin", -2, {"x"}, ready, RowColour::Failed, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer = RawPeer::Connect(rig.port());
    ASSERT_TRUE(peer.SendAll(HeaderFor(c.name, c.size)));
    std::string replies = peer.ReadExactly(4);
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      const std::string& block = c.blocks[i];
      // Earlier cases leave the same log line for blocks of the same size (five bytes recurs), so
      // the count is taken first and the wait expects one more.
      const int ends = rig.CountInLog("[END REC DATA: " + std::to_string(block.size()) + "]");
      ASSERT_TRUE(peer.SendAll(block));
      ASSERT_TRUE(rig.WaitForLog("[END REC DATA: " + std::to_string(block.size()) + "]", ends + 1));
      // Like a sender, wait for the answer to a block before sending the next one.
      if (i + 1 < c.blocks.size()) replies += peer.ReadExactly(4);
    }
    // The answers still due, then anything else the receiver might send before the connection ends.
    if (replies.size() < c.expected_replies.size())
      replies += peer.ReadExactly(c.expected_replies.size() - replies.size());
    // Collecting after the due replies catches any extra reply that the expected string does not
    // contain.
    replies += FinishAndCollect(peer);
    EXPECT_EQ(replies, c.expected_replies);
    const int32_t row = rig.WaitForDownloadRow(c.name);
    EXPECT_TRUE(rig.WaitForDownloadColour(row, c.colour)) << ColourName(ColourOf(*rig.downloads_rows, row));
    if (c.on_disk) {
      EXPECT_EQ(ReadWholeFile(rig.downloads() + c.name), c.on_disk);
    } else {
      // FileSizeOf returns -1 here, meaning no file was created for this name.
      EXPECT_EQ(FileSizeOf(rig.downloads() + c.name), -1);
    }
  }
  EXPECT_EQ(rig.CountInLog("......File exact.bin completely received\r\n"), 1);
  EXPECT_EQ(rig.CountInLog("......File empty.bin completely received\r\n"), 1);
  // The three are exact.bin, empty.bin and empty-with-data.bin, the cases that turned green.
  EXPECT_EQ(rig.CountInLog("completely received"), 3);
  EXPECT_EQ(rig.CountInLog(" ask to transfer minus-one.bin of -1 Bytes \r\n"), 1);
  // The row shows the announced negative size as it came, "-2 B".
  EXPECT_EQ(rig.downloads_rows->CellText(rig.WaitForDownloadRow("minus-two.bin"), 2), "-2 B");
}

TEST(Receiving, ADirectoryPartOfTheNameIsDropped) {
  TransferRig rig;
  ASSERT_TRUE(rig.ServerRunning());
  const struct {
    std::string sent;
    std::string stored;
  } cases[] = {{"..\\x", "x"}, {"../../y", "y"}, {"sub/dir\\z", "z"}, {"/etc/passwd-copy", "passwd-copy"}};
  for (const auto& c : cases) {
    RawPeer peer = RawPeer::Connect(rig.port());
    ASSERT_TRUE(peer.SendAll(HeaderFor(c.sent, 3)));
    ASSERT_EQ(peer.ReadExactly(4), Reply(ReplyReady)) << c.sent;
    ASSERT_TRUE(peer.SendAll("abc"));
    EXPECT_EQ(peer.ReadExactly(4), Reply(ReplyStored)) << c.sent;
    const int32_t row = rig.WaitForDownloadRow(c.stored);
    EXPECT_TRUE(rig.WaitForDownloadColour(row, RowColour::Done)) << c.sent;
    EXPECT_EQ(ReadWholeFile(rig.downloads() + c.stored), "abc");
  }
  EXPECT_EQ(CountEntries(rig.downloads()), 4);
  // Neither the rig root nor its parent gained a file from the ".." names.
  EXPECT_FALSE(std::filesystem::exists(rig.root() + "x"));
  EXPECT_FALSE(std::filesystem::exists(rig.root() + "../y"));
}

TEST(Receiving, NamesThatAreNoPlainFileNameAreRefusedWhileOtherTransfersGoOn) {
  TransferRig rig;
  ASSERT_TRUE(rig.ServerRunning());
  // A healthy transfer is under way through all the refusals.
  RawPeer healthy = RawPeer::Connect(rig.port());
  ASSERT_TRUE(healthy.SendAll(HeaderFor("healthy.bin", 10)));
  ASSERT_EQ(healthy.ReadExactly(4), Reply(ReplyReady));
  ASSERT_TRUE(healthy.SendAll("01234"));
  ASSERT_EQ(healthy.ReadExactly(4), Reply(ReplyStored));

  const struct {
    std::u16string units;
    int32_t name_length;  // -1: the true length
    const char* shown;    // in the row
  } cases[] = {
      {u"", -1, ""},
      {u"abc", 0, ""},
      {u".", -1, "."},
      {u"..", -1, ".."},
      {u"dir/..", -1, ".."},
      {u"trailing/", -1, ""},
      {std::u16string(256, u'n'), 512, nullptr},
      {u"a\x01"
       u"b",
       -1,
       "a\x01"
       "b"},
      {u"line\nforged", -1, "line\nforged"},
      {u"tab\t", -1, "tab\t"},
      {u"del\x7f", -1, "del\x7f"},
      {u"half\xD800", -1, "half\xEF\xBF\xBD"},
      {u"\xDC00low", -1, "\xEF\xBF\xBDlow"},
  };
  for (const auto& c : cases) {
    // The case with no shown text is the 256-unit name, which the row shows as 256 'n' characters.
    const std::string shown = c.shown ? c.shown : std::string(256, 'n');
    SCOPED_TRACE(shown);
    // Rows are appended, so the count before connecting is the index the refused row will get; the
    // healthy transfer holds row 0.
    const int32_t refused = rig.downloads_rows->RowCount();
    RawPeer peer = RawPeer::Connect(rig.port());
    ASSERT_TRUE(peer.SendAll(RawHeader(c.units, 3, c.name_length)));
    // A refused name draws the same reply code as an existing file.
    EXPECT_EQ(peer.ReadExactly(4), Reply(ReplyExists));
    ASSERT_TRUE(testkit::WaitFor([&] { return rig.downloads_rows->RowCount() > refused; }));
    // The row keeps control characters exactly as sent; only the log escapes them.
    EXPECT_EQ(rig.downloads_rows->CellText(refused, 0), shown);
    EXPECT_EQ(ColourOf(*rig.downloads_rows, refused), RowColour::Failed);
    EXPECT_EQ(rig.received_ended.WaitFor(refused).reason, "the file name is not allowed");
  }
  ASSERT_TRUE(healthy.SendAll("56789"));
  EXPECT_EQ(healthy.ReadExactly(4), Reply(ReplyStored));
  // Row 0 is the healthy transfer, finished after all the refusals.
  EXPECT_TRUE(rig.WaitForDownloadColour(0, RowColour::Done));
  EXPECT_EQ(ReadWholeFile(rig.downloads() + "healthy.bin"), "0123456789");
  EXPECT_EQ(CountEntries(rig.downloads()), 1);  // nothing else was written

  // The log names every refusal on one line each: control characters are escaped, none reaches the file.
  const std::string log = rig.Log();
  // One "is not allowed" line for each of the 13 cases.
  EXPECT_EQ(rig.CountInLog(" is not allowed\r\n"), static_cast<int>(std::size(cases)));
  // The newline in the name appears in the log as "\x0A", so it cannot start a forged line.
  EXPECT_EQ(rig.CountInLog("......File name line\\x0Aforged is not allowed\r\n"), 1);
  EXPECT_EQ(rig.CountInLog("......File name a\\x01b is not allowed\r\n"), 1);
  // Scans the whole log: every CR must be followed by LF, and no other control byte may appear.
  for (size_t i = 0; i < log.size(); ++i) {
    const auto byte = static_cast<unsigned char>(log[i]);
    if (byte == '\r') {
      ASSERT_EQ(log[i + 1], '\n') << "at " << i;
      ++i;
    } else {
      ASSERT_FALSE(byte < 0x20 || byte == 0x7f) << "control byte " << int(byte) << " at " << i;
    }
  }
}

TEST(Receiving, ANameBeingReceivedCountsAsExisting) {
  TransferRig rig;
  ASSERT_TRUE(rig.ServerRunning());
  RawPeer first = RawPeer::Connect(rig.port());
  ASSERT_TRUE(first.SendAll(HeaderFor("same.bin", 10)));
  ASSERT_EQ(first.ReadExactly(4), Reply(ReplyReady));
  ASSERT_TRUE(first.SendAll("first"));
  ASSERT_EQ(first.ReadExactly(4), Reply(ReplyStored));

  RawPeer second = RawPeer::Connect(rig.port());
  ASSERT_TRUE(second.SendAll(HeaderFor("same.bin", 10)));
  // The first transfer has not finished, yet its name already counts as taken for a second sender.
  EXPECT_EQ(second.ReadExactly(4), Reply(ReplyExists));
  // The second sender's data is ignored, and FinishAndCollect shows that no reply followed it.
  ASSERT_TRUE(second.SendAll("SECOND"));
  EXPECT_EQ(FinishAndCollect(second), "");

  ASSERT_TRUE(first.SendAll("-half"));
  EXPECT_EQ(first.ReadExactly(4), Reply(ReplyStored));
  EXPECT_TRUE(rig.WaitForDownloadColour(0, RowColour::Done));
  // Row 1 belongs to the refused second sender.
  EXPECT_EQ(ColourOf(*rig.downloads_rows, 1), RowColour::Failed);
  EXPECT_EQ(ReadWholeFile(rig.downloads() + "same.bin"), "first-half");

  // Once it has arrived, the file itself is what makes the name taken.
  RawPeer third = RawPeer::Connect(rig.port());
  ASSERT_TRUE(third.SendAll(HeaderFor("same.bin", 10)));
  EXPECT_EQ(third.ReadExactly(4), Reply(ReplyExists));
  // Two refusals were logged: the second sender and the third.
  EXPECT_EQ(rig.CountInLog("......File same.bin already exists\r\n"), 2);
}

// A small file system mounted for one test, unmounted after it.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& folder) : folder_(folder) {
    // The tmpfs is limited to 1 MiB; mounting needs privileges, so a failure keeps the errno text
    // for the skip message.
    mounted_ = ::mount("borvel-test", folder.c_str(), "tmpfs", 0, "size=1m") == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    // MNT_DETACH detaches the mount even if something still holds it open.
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string folder_;
  bool mounted_ = false;
  std::string error_;
};

TEST(Receiving, AFullDiskFailsTheTransferAndNeverShowsAShortFileAsDone) {
  testkit::TempDir mount_point;
  SmallDisk disk(mount_point.path());
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (" << disk.error() << ")";
  {
    // The rig receives into the small mounted folder instead of its own downloads folder.
    TransferRig rig(kTransferTimeoutSeconds, mount_point.path());
    ASSERT_TRUE(rig.ServerRunning());
    // 5,000,000 bytes cannot fit into the 1 MiB tmpfs.
    const std::string path = rig.MakeSource("too-big.bin", 5000000);
    const int32_t upload = rig.Send(path);
    const int32_t row = rig.WaitForDownloadRow("too-big.bin");
    ASSERT_GE(row, 0);
    EXPECT_TRUE(rig.WaitForDownloadColour(row, RowColour::Failed));
    EXPECT_EQ(rig.received_ended.WaitFor(row).reason, "the file could not be written");
    // Whatever was written stays shorter than the announced size.
    EXPECT_LT(FileSizeOf(mount_point.path() + "too-big.bin"), 5000000);
    EXPECT_EQ(rig.CountInLog("completely received"), 0);

    // The sender is left waiting for an answer that never comes; closing the program ends it in red.
    rig.StopServer();
    EXPECT_TRUE(rig.WaitForUploadColour(upload, RowColour::Failed));
    EXPECT_EQ(ColourOf(*rig.downloads_rows, row), RowColour::Failed);
  }
}

TEST(Receiving, SessionsThatEndByTheTimeoutReleaseTheirTransfer) {
  TransferRig rig(1);  // one second of silence ends a session
  ASSERT_TRUE(rig.ServerRunning());

  // Refused for overrunning its size: the session's thread ends at once, and the sweep removes it later
  // without calling any hook.
  RawPeer overrun = RawPeer::Connect(rig.port());
  // This sender announces 4 bytes and sends 5, overrunning its size.
  ASSERT_TRUE(overrun.SendAll(HeaderFor("overrun.bin", 4)));
  ASSERT_EQ(overrun.ReadExactly(4), Reply(ReplyReady));
  ASSERT_TRUE(overrun.SendAll("12345"));
  // Silent half-way: its own thread times out and calls the timeout hook.
  RawPeer silent = RawPeer::Connect(rig.port());
  ASSERT_TRUE(silent.SendAll(HeaderFor("silent.bin", 4)));
  ASSERT_EQ(silent.ReadExactly(4), Reply(ReplyReady));
  ASSERT_TRUE(silent.SendAll("12"));
  ASSERT_EQ(silent.ReadExactly(4), Reply(ReplyStored));
  // Complete, then silent: stays green.
  RawPeer complete = RawPeer::Connect(rig.port());
  ASSERT_TRUE(complete.SendAll(HeaderFor("complete.bin", 4)));
  ASSERT_EQ(complete.ReadExactly(4), Reply(ReplyReady));
  ASSERT_TRUE(complete.SendAll("1234"));
  ASSERT_EQ(complete.ReadExactly(4), Reply(ReplyStored));

  // Waits until the one-second timeout line has appeared three times before looking at the rows.
  ASSERT_TRUE(rig.WaitForLog("[TIMED OUT: 1s]", 3));
  const int32_t overrun_row = rig.WaitForDownloadRow("overrun.bin");
  const int32_t silent_row = rig.WaitForDownloadRow("silent.bin");
  const int32_t complete_row = rig.WaitForDownloadRow("complete.bin");
  EXPECT_EQ(ColourOf(*rig.downloads_rows, overrun_row), RowColour::Failed);
  EXPECT_EQ(ColourOf(*rig.downloads_rows, silent_row), RowColour::Failed);
  EXPECT_EQ(ColourOf(*rig.downloads_rows, complete_row), RowColour::Done);
  EXPECT_EQ(rig.received_ended.WaitFor(overrun_row).reason, "the sender sent more than the announced size");
  EXPECT_EQ(rig.received_ended.WaitFor(silent_row).reason, "the sender stopped sending");
  // The timeout after completion adds no second report for the finished transfer.
  EXPECT_EQ(rig.received_ended.CountFor(complete_row), 1);
  EXPECT_EQ(ReadWholeFile(rig.downloads() + "silent.bin"), "12");  // the partial file stays
  // The overrunning transfer left no file behind.
  EXPECT_EQ(FileSizeOf(rig.downloads() + "overrun.bin"), -1);

  // Names are free again once their sessions are gone; the partial file still takes its name.
  RawPeer again = RawPeer::Connect(rig.port());
  // With no file and no session left, the name overrun.bin is accepted again.
  ASSERT_TRUE(again.SendAll(HeaderFor("overrun.bin", 1)));
  EXPECT_EQ(again.ReadExactly(4), Reply(ReplyReady));
  RawPeer partial = RawPeer::Connect(rig.port());
  // The partial "12" file still holds the name silent.bin, so it is refused.
  ASSERT_TRUE(partial.SendAll(HeaderFor("silent.bin", 1)));
  EXPECT_EQ(partial.ReadExactly(4), Reply(ReplyExists));
}

}  // namespace
}  // namespace borvel::transfer_test
