// Faults: a sender or a receiver killed in the middle of a transfer, a download folder that cannot be
// written, a full disk, peers that stop reading or fall silent, and peers that send garbage. In every case
// the transfer ends with a clear outcome, nothing that was stored is lost, nothing is written outside the
// download folder, and the program goes on to complete the next transfer.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include "platform/files.h"
#include "reliability_kit.h"
#include "testkit/testkit.h"

namespace borvel::reliability {
namespace {

using namespace std::chrono_literals;
using testkit::RawListener;
using testkit::RawPeer;
using testkit::TempDir;

constexpr size_t kBigFile = 64 * 1024 * 1024;  // large enough that a kill always lands in the middle
constexpr int32_t kShortTimeout = 2;           // seconds, for the peers that fall silent
const std::string kDone = "done";
const std::string kFailed = "failed";

std::string MakeFolder(const std::string& path) {
  return CreateDirectory(path) ? path : std::string();
}

bool ExitedWith(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

bool KilledBy(const std::optional<int>& status, int signal_number) {
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == signal_number;
}

// Sends `path` with a borvel-cli process and waits for it to end; its exit code (-1 when it did not end).
int SendWithCli(const std::string& path, int32_t port, const std::string& work) {
  const std::unique_ptr<Process> sender = Process::Start(
      {CliPath(), "send", "127.0.0.1:" + std::to_string(port), "--", path}, work, work + "send.out");
  if (!sender) return -1;
  const std::optional<int> status = sender->WaitForExit(60s);
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// The row of a MemoryListRows whose "File name" is `name`; -1 when there is none.
int32_t RowNamed(const MemoryListRows& rows, const std::string& name) {
  for (int32_t row = 0; row < rows.RowCount(); ++row) {
    if (rows.CellText(row, 0) == name) return row;
  }
  return -1;
}

void RecordFault(const std::string& what) {
  RecordNote("fault", what);
  RecordFigure("faults_survived", 1);
}

void RecordInput(const std::string& what) {
  RecordNote("input", what);
  RecordFigure("inputs_tried", 1);
}

TEST(Faults, SenderKilledInTheMiddleOfATransfer) {
  TempDir dir;
  const std::string folder = MakeFolder(dir.path() + "Downloads/");
  const std::string source = dir.path() + "big.bin";
  ASSERT_TRUE(!folder.empty() && WriteSource(source, kBigFile, 3));

  // The receiver kills the sending process as soon as it has stored the first block.
  WatchedRows rows;
  std::atomic<pid_t> victim{0};
  std::atomic<bool> killed{false};
  rows.Watch([&](int32_t, int32_t column, const std::string& text) {
    if (column != 3 || text == "0 B" || killed.load()) return;
    testkit::WaitFor([&] { return victim.load() != 0; }, 10s);
    if (!killed.exchange(true)) kill(victim.load(), SIGKILL);
  });
  Receiver receiver(folder, kTransferTimeoutSeconds, &rows);
  ASSERT_TRUE(receiver.started());

  const std::unique_ptr<Process> sender =
      Process::Start({CliPath(), "send", "127.0.0.1:" + std::to_string(receiver.port()), "--", source},
                     dir.path(), dir.path() + "send.out");
  ASSERT_TRUE(sender);
  victim = sender->pid();
  EXPECT_TRUE(KilledBy(sender->WaitForExit(30s), SIGKILL))
      << "the sender was not killed: " << sender->Output();

  // The receiver's row turns red, and the bytes it stored stay, exactly as they were sent.
  EXPECT_EQ(NameOf(WaitForOutcome(rows, 0, 30s)), kFailed);
  const std::string kept = folder + "big.bin";
  const int64_t kept_size = FileSizeOf(kept);
  EXPECT_GT(kept_size, 0);
  EXPECT_LT(kept_size, static_cast<int64_t>(kBigFile));
  EXPECT_TRUE(IsPrefixOf(kept, testkit::ReadWholeFile(source)));
  EXPECT_EQ(rows.CellText(0, 3), SizeText(kept_size));
  EXPECT_TRUE(testkit::WaitFor([&] { return receiver.SessionCount() == 0; }));

  // A second attempt is refused rather than writing over what was kept; the next file goes through.
  EXPECT_EQ(SendWithCli(source, receiver.port(), dir.path()), 1);
  EXPECT_EQ(FileSizeOf(kept), kept_size);
  const std::string next = dir.path() + "next.bin";
  ASSERT_TRUE(WriteSource(next, 300000, 4));
  EXPECT_EQ(SendWithCli(next, receiver.port(), dir.path()), 0);
  EXPECT_EQ(testkit::ReadWholeFile(folder + "next.bin"), testkit::ReadWholeFile(next));
  EXPECT_EQ(NameOf(OutcomeOf(rows, RowNamed(rows, "next.bin"))), kDone);

  RecordFault("the sender killed in the middle of a transfer");
  RecordFigure("transfers_completed", 1);
}

TEST(Faults, ReceiverKilledInTheMiddleOfATransfer) {
  TempDir dir;
  const std::string folder = MakeFolder(dir.path() + "Downloads/");
  const std::string source = dir.path() + "big.bin";
  ASSERT_TRUE(!folder.empty() && WriteSource(source, kBigFile, 5));
  CliReceiver receiver = StartCliReceiver(folder, dir.path(), dir.path() + "receive.out");
  ASSERT_GT(receiver.port, 0) << receiver.process->Output();

  // The sender kills the receiving process once a few pieces have been acknowledged. Its inactivity timeout
  // is the usual ten minutes: the row must turn red because the connection died, not because time ran out.
  WatchedRows uploads;
  std::atomic<int> progress{0};
  const pid_t victim = receiver.process->pid();
  uploads.Watch([&](int32_t, int32_t column, const std::string& text) {
    if (column == 3 && text != "0 B" && ++progress == 3) kill(victim, SIGKILL);
  });
  Sender sender(kTransferTimeoutSeconds, &uploads);
  const int32_t row = sender.Send(source, receiver.port);
  EXPECT_EQ(NameOf(WaitForOutcome(uploads, row, 30s)), kFailed);
  EXPECT_TRUE(KilledBy(receiver.process->WaitForExit(10s), SIGKILL));
  EXPECT_TRUE(testkit::WaitFor([&] { return sender.SessionCount() == 0; }));

  // What the receiver stored before it died is kept, as it was sent.
  const int64_t kept_size = FileSizeOf(folder + "big.bin");
  EXPECT_GT(kept_size, 0);
  EXPECT_LT(kept_size, static_cast<int64_t>(kBigFile));
  EXPECT_TRUE(IsPrefixOf(folder + "big.bin", testkit::ReadWholeFile(source)));

  // The sender goes on: a new receiver gets the next file.
  const std::string folder2 = MakeFolder(dir.path() + "Downloads2/");
  CliReceiver again = StartCliReceiver(folder2, dir.path(), dir.path() + "receive2.out");
  ASSERT_GT(again.port, 0) << again.process->Output();
  const std::string next = dir.path() + "next.bin";
  ASSERT_TRUE(WriteSource(next, 2500000, 6));
  const int32_t next_row = sender.Send(next, again.port);
  EXPECT_EQ(NameOf(WaitForOutcome(uploads, next_row)), kDone);
  EXPECT_TRUE(testkit::WaitFor(
      [&] { return testkit::ReadWholeFile(folder2 + "next.bin") == testkit::ReadWholeFile(next); }));

  RecordFault("the receiver killed in the middle of a transfer");
  RecordFigure("transfers_completed", 1);
}

TEST(Faults, DownloadFolderThatCannotBeWritten) {
  // Root writes through any permission: the receiver then runs as an unprivileged user.
  std::vector<std::string> as_user;
  if (geteuid() == 0) {
    if (access("/usr/bin/setpriv", X_OK) != 0) RELIABILITY_SKIP("setpriv is missing: cannot drop root");
    as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  TempDir dir;
  const std::string folder = MakeFolder(dir.path() + "Downloads/");
  const std::string work = MakeFolder(dir.path() + "work/");  // the receiver's session log
  ASSERT_TRUE(!folder.empty() && !work.empty());
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(work.c_str(), 0777), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0555), 0);

  CliReceiver receiver = StartCliReceiver(folder, work, dir.path() + "receive.out", as_user);
  if (receiver.port == 0) {
    RELIABILITY_SKIP("borvel-cli cannot run as an unprivileged user here (" + CliPath() +
                     " not reachable?): " + receiver.process->Output());
  }

  // The refusal shows as a red row on both sides; the receiver creates nothing.
  const std::string refused = dir.path() + "refused.bin";
  ASSERT_TRUE(WriteSource(refused, 300000, 8));
  Sender sender(kShortTimeout);
  const int32_t row = sender.Send(refused, receiver.port);
  EXPECT_EQ(NameOf(WaitForOutcome(sender.rows(), row, 30s)), kFailed);
  EXPECT_TRUE(receiver.process->WaitForLine("receiving refused.bin from 127.0.0.1 failed"))
      << receiver.process->Output();
  EXPECT_TRUE(FolderEntries(folder).empty());

  // Once the folder can be written, the receiver takes the same name and the next one.
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  const std::string after = dir.path() + "after.bin";
  ASSERT_TRUE(WriteSource(after, 1500000, 9));
  for (const std::string& path : {refused, after}) {
    const int32_t next_row = sender.Send(path, receiver.port);
    EXPECT_EQ(NameOf(WaitForOutcome(sender.rows(), next_row)), kDone) << path;
    EXPECT_TRUE(testkit::WaitFor([&] {
      return testkit::ReadWholeFile(folder + LastPathPart(path)) == testkit::ReadWholeFile(path);
    })) << path;
  }
  ASSERT_TRUE(receiver.process->Signal(SIGTERM));
  EXPECT_TRUE(ExitedWith(receiver.process->WaitForExit(30s), 0)) << receiver.process->Output();

  RecordFault("a download folder that cannot be written");
  RecordFigure("transfers_completed", 2);
}

// A small tmpfs mounted for one test, unmounted at its end.
class SmallDisk {
 public:
  SmallDisk(const std::string& path, const std::string& size) : path_(path) {
    mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

TEST(Faults, DiskFull) {
  TempDir dir;
  const std::string mount_point = MakeFolder(dir.path() + "disk");
  ASSERT_FALSE(mount_point.empty());
  SmallDisk disk(mount_point, "4m");
  if (!disk.mounted()) RELIABILITY_SKIP("cannot mount a small tmpfs here: " + disk.error());
  const std::string folder = MakeFolder(mount_point + "/Downloads/");
  const std::string ballast = mount_point + "/ballast";
  ASSERT_TRUE(!folder.empty() && WriteSource(ballast, 1024 * 1024, 10));

  Receiver receiver(folder);
  ASSERT_TRUE(receiver.started());
  Sender sender(kShortTimeout);  // the receiver answers nothing to a block it could not store

  // The disk fills in the middle of the file: red on both sides, the stored part kept as it was sent.
  const std::string big = dir.path() + "too-big.bin";
  ASSERT_TRUE(WriteSource(big, 6 * 1024 * 1024, 11));
  const int32_t row = sender.Send(big, receiver.port());
  EXPECT_EQ(NameOf(WaitForOutcome(receiver.rows(), 0, 30s)), kFailed);
  EXPECT_EQ(NameOf(WaitForOutcome(sender.rows(), row, 30s)), kFailed);
  const int64_t kept_size = FileSizeOf(folder + "too-big.bin");
  EXPECT_GT(kept_size, 0);
  EXPECT_LT(kept_size, 4 * 1024 * 1024);
  EXPECT_TRUE(IsPrefixOf(folder + "too-big.bin", testkit::ReadWholeFile(big)));

  // Once there is room again, the next file arrives whole and the partial one is still there.
  ASSERT_TRUE(DeleteFile(ballast));
  const std::string fits = dir.path() + "fits.bin";
  ASSERT_TRUE(WriteSource(fits, 500000, 12));
  const int32_t next_row = sender.Send(fits, receiver.port());
  EXPECT_EQ(NameOf(WaitForOutcome(sender.rows(), next_row)), kDone);
  EXPECT_EQ(NameOf(WaitForOutcome(receiver.rows(), 1)), kDone);
  EXPECT_EQ(testkit::ReadWholeFile(folder + "fits.bin"), testkit::ReadWholeFile(fits));
  EXPECT_EQ(FileSizeOf(folder + "too-big.bin"), kept_size);

  receiver.Stop();
  RecordFault("the disk full in the middle of a file");
  RecordFigure("transfers_completed", 1);
}

// A receiver played by hand that stops taking part at some point of the conversation.
struct StalledReceiver {
  const char* what;
  std::function<void(RawPeer&)> act;  // after the connection is accepted
};

TEST(Faults, ReceiversThatStopReadingOrAnswering) {
  const std::vector<StalledReceiver> stalls = {
      {"accepts and never reads", [](RawPeer&) {}},
      {"reads the header and never answers", [](RawPeer& peer) { peer.ReadExactly(kTransferHeaderSize); }},
      {"answers the header and never reads again",
       [](RawPeer& peer) {
         peer.ReadExactly(kTransferHeaderSize);
         peer.SendAll(ReplyBytes(ReplyReady));
       }},
      {"stores one piece and never reads again",
       [](RawPeer& peer) {
         peer.ReadExactly(kTransferHeaderSize);
         peer.SendAll(ReplyBytes(ReplyReady));
         peer.ReadExactly(kChunkSize);
         peer.SendAll(ReplyBytes(ReplyStored));
       }},
  };
  TempDir dir;
  const std::string folder = MakeFolder(dir.path() + "Downloads/");
  const std::string stalled_source = dir.path() + "stalled.bin";
  ASSERT_TRUE(!folder.empty() && WriteSource(stalled_source, 16 * 1024 * 1024, 13));
  Receiver receiver(folder);
  ASSERT_TRUE(receiver.started());
  Sender sender(kShortTimeout);

  // The stalled transfers and three healthy ones run side by side.
  std::vector<std::unique_ptr<RawListener>> listeners;
  std::vector<int32_t> stalled_rows;
  for (size_t i = 0; i < stalls.size(); ++i) {
    listeners.push_back(std::make_unique<RawListener>());
    stalled_rows.push_back(sender.Send(stalled_source, listeners.back()->port()));
  }
  std::vector<std::string> healthy;
  std::vector<int32_t> healthy_rows;
  for (int i = 0; i < 3; ++i) {
    healthy.push_back(dir.path() + "healthy-" + std::to_string(i) + ".bin");
    ASSERT_TRUE(WriteSource(healthy.back(), 2500000, 20 + i));
    healthy_rows.push_back(sender.Send(healthy.back(), receiver.port()));
  }
  std::vector<RawPeer> peers;  // held open until the end
  for (size_t i = 0; i < stalls.size(); ++i) {
    peers.push_back(listeners[i]->Accept());
    ASSERT_TRUE(peers.back().valid()) << stalls[i].what;
    stalls[i].act(peers.back());
  }

  for (size_t i = 0; i < stalls.size(); ++i) {
    EXPECT_EQ(NameOf(WaitForOutcome(sender.rows(), stalled_rows[i], 30s)), kFailed) << stalls[i].what;
  }
  for (size_t i = 0; i < healthy.size(); ++i) {
    EXPECT_EQ(NameOf(WaitForOutcome(sender.rows(), healthy_rows[i])), kDone) << healthy[i];
    EXPECT_TRUE(testkit::WaitFor([&] {
      return testkit::ReadWholeFile(folder + LastPathPart(healthy[i])) == testkit::ReadWholeFile(healthy[i]);
    }));
  }
  // Nothing hangs: every session ends, and each stalled peer sees its connection closed.
  EXPECT_TRUE(testkit::WaitFor([&] { return sender.SessionCount() == 0; }, 30s)) << sender.SessionCount();
  for (size_t i = 0; i < peers.size(); ++i) {
    EXPECT_TRUE(peers[i].WaitForClose(30s)) << stalls[i].what;
  }

  for (const StalledReceiver& stall : stalls) RecordFault(std::string("a receiver that ") + stall.what);
  RecordFigure("transfers_completed", static_cast<int64_t>(healthy.size()));
}

// A sender played by hand that falls silent at some point of the conversation.
struct SilentSender {
  const char* what;
  std::function<void(RawPeer&)> act;
  std::string name;                 // the name of its row; empty when the header was never complete
  std::optional<std::string> kept;  // what must stay in the download folder under that name
};

TEST(Faults, SendersThatFallSilent) {
  const std::string data = testkit::PatternBytes(3000, 30);
  const std::vector<SilentSender> silences = {
      {"connects and never sends", [](RawPeer&) {}, "", std::nullopt},
      {"sends half a header", [](RawPeer& peer) { peer.SendAll(HeaderBytes("half.bin", 10).substr(0, 200)); },
       "", std::nullopt},
      {"sends a header and no data",
       [](RawPeer& peer) {
         peer.SendAll(HeaderBytes("nodata.bin", 5000));
         peer.ReadExactly(4);
       },
       "nodata.bin", std::nullopt},
      {"sends part of the file",
       [&](RawPeer& peer) {
         peer.SendAll(HeaderBytes("part.bin", 5000));
         peer.ReadExactly(4);
         peer.SendAll(data);
         peer.ReadExactly(4);
       },
       "part.bin", data},
  };
  TempDir dir;
  const std::string folder = MakeFolder(dir.path() + "Downloads/");
  ASSERT_FALSE(folder.empty());
  Receiver receiver(folder, kShortTimeout);
  ASSERT_TRUE(receiver.started());

  std::vector<RawPeer> peers;
  for (const SilentSender& silence : silences) {
    peers.push_back(RawPeer::Connect(receiver.port()));
    ASSERT_TRUE(peers.back().valid());
    silence.act(peers.back());
  }
  // The receiver ends each of them at its timeout, and meanwhile takes a healthy transfer.
  const std::string healthy = dir.path() + "healthy.bin";
  ASSERT_TRUE(WriteSource(healthy, 2500000, 31));
  Sender sender;
  EXPECT_EQ(NameOf(WaitForOutcome(sender.rows(), sender.Send(healthy, receiver.port()))), kDone);
  for (size_t i = 0; i < peers.size(); ++i) EXPECT_TRUE(peers[i].WaitForClose(30s)) << silences[i].what;
  EXPECT_TRUE(testkit::WaitFor([&] { return receiver.SessionCount() == 0; }, 30s)) << receiver.SessionCount();

  std::vector<std::string> expected_files = {"healthy.bin"};
  int32_t expected_rows = 1;
  for (const SilentSender& silence : silences) {
    if (silence.name.empty()) continue;
    ++expected_rows;
    EXPECT_EQ(NameOf(OutcomeOf(receiver.rows(), RowNamed(receiver.rows(), silence.name))), kFailed)
        << silence.what;
    if (silence.kept) {
      EXPECT_EQ(testkit::ReadWholeFile(folder + silence.name), *silence.kept) << silence.what;
      expected_files.push_back(silence.name);
    }
  }
  std::sort(expected_files.begin(), expected_files.end());
  EXPECT_EQ(receiver.rows().RowCount(), expected_rows);
  EXPECT_EQ(FolderEntries(folder), expected_files);
  EXPECT_EQ(testkit::ReadWholeFile(folder + "healthy.bin"), testkit::ReadWholeFile(healthy));

  for (const SilentSender& silence : silences) RecordFault(std::string("a sender that ") + silence.what);
  RecordFigure("transfers_completed", 1);
}

// A sender played by hand whose bytes are wrong somewhere; what the receiver must show and keep afterwards.
struct BadSender {
  const char* what;
  std::function<void(RawPeer&)> talk;  // the whole conversation; the connection is closed after it
  std::string file;                    // the name under which something may be stored
  const char* row;                     // "done" or "failed"; null when no row may be added
  std::optional<std::string> kept;     // what must be stored under `file`; empty: nothing
};

// Sends a header, and the data when the receiver accepts it; then closes its side and waits for the end.
std::function<void(RawPeer&)> Offer(const std::string& name, const std::string& data) {
  return [name, data](RawPeer& peer) {
    peer.SendAll(HeaderBytes(name, static_cast<int64_t>(data.size())));
    if (peer.ReadExactly(4) == ReplyBytes(ReplyReady)) peer.SendAll(data);
    peer.ShutdownWrite();
    peer.ReadUntilClosed(10s);
  };
}

TEST(Faults, SendersThatSendGarbage) {
  TempDir dir;
  const std::string folder = MakeFolder(dir.path() + "Downloads/");
  ASSERT_TRUE(!folder.empty() && testkit::WriteWholeFile(folder + "exists.bin", "keep me"));
  Receiver receiver(folder);
  ASSERT_TRUE(receiver.started());
  const std::string garbage = testkit::PatternBytes(5000, 50);
  const std::string data = testkit::PatternBytes(1000, 51);
  const std::string outside = dir.path() + "outside.bin";  // an absolute name that points out of the folder

  std::string long_header(kTransferHeaderSize, '\0');  // 256 code units without an end, a length of 2^31-1
  for (int i = 0; i < 256; ++i) long_header[2 * i] = 'A';
  long_header[512] = '\xff', long_header[513] = '\xff', long_header[514] = '\xff', long_header[515] = '\x7f';
  long_header[516] = 10;

  const std::vector<BadSender> cases = {
      {"garbage joined to the header",
       [&](RawPeer& peer) { peer.SendAll(HeaderBytes("joined.bin", 1000) + garbage.substr(0, 500)); },
       "joined.bin", nullptr, std::nullopt},
      {"more than the announced size after the answer",
       [&](RawPeer& peer) {
         peer.SendAll(HeaderBytes("over.bin", 1000));
         peer.ReadExactly(4);
         peer.SendAll(garbage);
       },
       "over.bin", "failed", std::nullopt},
      {"a negative size, then data",
       [&](RawPeer& peer) {
         peer.SendAll(HeaderBytes("negative.bin", -1));
         peer.ReadExactly(4);
         peer.SendAll(garbage.substr(0, 100));
       },
       "negative.bin", "failed", std::nullopt},
      {"a name without an end and a length of 2^31-1, then data",
       [&](RawPeer& peer) {
         peer.SendAll(long_header);
         peer.ReadExactly(4);
         peer.SendAll(garbage.substr(0, 10));
       },
       std::string(256, 'A'), "failed", std::nullopt},
      {"garbage after the file was complete",
       [&](RawPeer& peer) {
         peer.SendAll(HeaderBytes("complete.bin", 1000));
         peer.ReadExactly(4);
         peer.SendAll(data);
         testkit::WaitFor([&] {
           return OutcomeOf(receiver.rows(), RowNamed(receiver.rows(), "complete.bin")) == RowOutcome::Done;
         });
         peer.SendAll(garbage.substr(0, 100));
       },
       "complete.bin", "done", data},
      {"data after a refusal",
       [&](RawPeer& peer) {
         peer.SendAll(HeaderBytes("exists.bin", 10));
         peer.ReadExactly(4);
         peer.SendAll(garbage.substr(0, 10));
       },
       "exists.bin", "failed", "keep me"},
      // Names that try to leave the folder are cut to their last part; names that are no file name are
      // refused.
      {"a name climbing out with /", Offer("../../escape-a", data), "escape-a", "done", data},
      {"a name climbing out with \\", Offer("..\\..\\escape-b", data), "escape-b", "done", data},
      {"an absolute name", Offer(outside, data), "outside.bin", "done", data},
      {"the name ..", Offer("..", data), "..", "failed", std::nullopt},
      {"the name .", Offer(".", data), ".", "failed", std::nullopt},
      {"an empty name", Offer("", data), "", "failed", std::nullopt},
      {"a name ending in a separator", Offer("escape-c/", data), "", "failed", std::nullopt},
      {"a name that forges a log line", Offer("x\r\n00:00:00...[CONN] forged", data),
       "x\r\n00:00:00...[CONN] forged", "failed", std::nullopt},
  };

  for (const BadSender& bad : cases) {
    const int32_t rows_before = receiver.rows().RowCount();
    {
      RawPeer peer = RawPeer::Connect(receiver.port());
      ASSERT_TRUE(peer.valid()) << bad.what;
      bad.talk(peer);
    }
    ASSERT_TRUE(testkit::WaitFor([&] { return receiver.SessionCount() == 0; })) << bad.what;
    if (bad.row) {
      ASSERT_EQ(receiver.rows().RowCount(), rows_before + 1) << bad.what;
      EXPECT_EQ(receiver.rows().CellText(rows_before, 0), bad.file) << bad.what;
      EXPECT_EQ(NameOf(WaitForOutcome(receiver.rows(), rows_before)), std::string(bad.row)) << bad.what;
    } else {
      EXPECT_EQ(receiver.rows().RowCount(), rows_before) << bad.what;
    }
    if (bad.kept) {
      EXPECT_EQ(testkit::ReadWholeFile(folder + bad.file), *bad.kept) << bad.what;
    } else if (!bad.file.empty() && bad.file != "." && bad.file != "..") {
      EXPECT_EQ(FileSizeOf(folder + bad.file), -1) << bad.what;
    }
  }

  // Nothing was written outside the folder, and inside it only what was accepted.
  EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"Downloads"});
  EXPECT_EQ(FolderEntries(folder),
            (std::vector<std::string>{"complete.bin", "escape-a", "escape-b", "exists.bin", "outside.bin"}));
  // The receiver goes on.
  const std::string healthy = dir.path() + "healthy.bin";
  ASSERT_TRUE(WriteSource(healthy, 1500000, 52));
  Sender sender;
  EXPECT_EQ(NameOf(WaitForOutcome(sender.rows(), sender.Send(healthy, receiver.port()))), kDone);
  EXPECT_EQ(testkit::ReadWholeFile(folder + "healthy.bin"), testkit::ReadWholeFile(healthy));
  ASSERT_TRUE(DeleteFile(folder + "healthy.bin"));

  for (const BadSender& bad : cases) RecordInput(std::string("from a sender: ") + bad.what);
  RecordFigure("transfers_completed", 5);
}

// A receiver played by hand whose answers are wrong.
struct BadReceiver {
  const char* what;
  std::function<void(RawPeer&)> answer;  // after the header has been read
};

TEST(Faults, ReceiversThatAnswerGarbage) {
  const std::vector<BadReceiver> cases = {
      {"an answer that is no reply", [](RawPeer& peer) { peer.SendAll(ReplyBytes(99)); }},
      {"a stored reply before any data", [](RawPeer& peer) { peer.SendAll(ReplyBytes(ReplyStored)); }},
      {"two ready replies at once",
       [](RawPeer& peer) { peer.SendAll(ReplyBytes(ReplyReady) + ReplyBytes(ReplyReady)); }},
      {"a flood of bytes instead of an answer",
       [](RawPeer& peer) { peer.SendAll(testkit::PatternBytes(2 * 1024 * 1024, 60)); }},
      {"half a reply, then gone",
       [](RawPeer& peer) {
         peer.SendAll(ReplyBytes(ReplyReady).substr(0, 2));
         peer.Close();
       }},
  };
  TempDir dir;
  const std::string source = dir.path() + "answered.bin";
  ASSERT_TRUE(WriteSource(source, 3 * 1024 * 1024, 61));
  // The usual ten-minute timeout: each of these must end at once, on the answer itself.
  Sender sender;
  std::vector<std::unique_ptr<RawListener>> listeners;
  std::vector<int32_t> rows;
  for (size_t i = 0; i < cases.size(); ++i) {
    listeners.push_back(std::make_unique<RawListener>());
    rows.push_back(sender.Send(source, listeners.back()->port()));
  }
  std::vector<RawPeer> peers;
  for (size_t i = 0; i < cases.size(); ++i) {
    peers.push_back(listeners[i]->Accept());
    ASSERT_TRUE(peers.back().valid()) << cases[i].what;
    ASSERT_EQ(peers.back().ReadExactly(kTransferHeaderSize).size(), static_cast<size_t>(kTransferHeaderSize));
    cases[i].answer(peers.back());
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(NameOf(WaitForOutcome(sender.rows(), rows[i], 30s)), kFailed) << cases[i].what;
  }
  EXPECT_TRUE(testkit::WaitFor([&] { return sender.SessionCount() == 0; })) << sender.SessionCount();

  for (const BadReceiver& bad : cases) RecordInput(std::string("from a receiver: ") + bad.what);
}

}  // namespace
}  // namespace borvel::reliability
