// Load on one receiver: a thousand idle connections, fifty transfers at once, and thousands of connections
// opened and dropped, with the process's threads, descriptors and memory counted before and after.
#include <gtest/gtest.h>
#include <poll.h>

#include <functional>
#include <string>
#include <vector>
#include "platform/files.h"
#include "reliability_kit.h"
#include "testkit/testkit.h"

namespace borvel::reliability {
namespace {

using namespace std::chrono_literals;
using testkit::RawPeer;
using testkit::TempDir;

// True when nothing can be read from the peer and it has not been closed.
bool StillOpenAndQuiet(const RawPeer& peer) {
  pollfd entry{peer.fd(), POLLIN, 0};
  return poll(&entry, 1, 0) == 0;
}

TEST(Load, AThousandIdleConnectionsStillLetATransferThrough) {
  TempDir dir;
  const std::string folder = dir.path() + "Downloads/";
  ASSERT_TRUE(CreateDirectory(folder));
  Receiver receiver(folder);
  ASSERT_TRUE(receiver.started());

  // Half of the idle peers never send a byte; the other half stop in the middle of a header.
  constexpr int kIdle = 1000;
  const std::string partial_header = HeaderBytes("never-finished.bin", 1000).substr(0, 100);
  std::vector<RawPeer> idle;
  for (int i = 0; i < kIdle; ++i) {
    RawPeer peer = RawPeer::Connect(receiver.port());
    ASSERT_TRUE(peer.valid()) << "connection " << i;
    if (i % 2 == 1) {
      ASSERT_TRUE(peer.SendAll(partial_header));
    }
    idle.push_back(std::move(peer));
  }
  ASSERT_TRUE(testkit::WaitFor([&] { return receiver.SessionCount() == kIdle; }, 60s))
      << receiver.SessionCount() << " sessions held";
  const Resources held = SampleResources();

  const std::string source = dir.path() + "through.bin";
  ASSERT_TRUE(WriteSource(source, 3 * kChunkSize + 12345, 7));
  Sender sender;
  const int32_t row = sender.Send(source, receiver.port());
  EXPECT_EQ(NameOf(WaitForOutcome(sender.rows(), row)), std::string("done"));
  ASSERT_EQ(receiver.rows().RowCount(), 1) << "an idle connection made a row";
  EXPECT_EQ(NameOf(WaitForOutcome(receiver.rows(), 0)), std::string("done"));
  EXPECT_EQ(testkit::ReadWholeFile(folder + "through.bin"), testkit::ReadWholeFile(source));

  // The transfer took none of the idle connections with it.
  EXPECT_EQ(receiver.SessionCount(), kIdle);
  int quiet = 0;
  for (const RawPeer& peer : idle) quiet += StillOpenAndQuiet(peer) ? 1 : 0;
  EXPECT_EQ(quiet, kIdle) << "idle connections answered or closed by the receiver";

  RecordFigure("connections_held", kIdle);
  RecordFigure("threads_while_held", held.threads);
  RecordFigure("transfers_completed", 1);

  // Dropping them frees every session.
  idle.clear();
  EXPECT_TRUE(testkit::WaitFor([&] { return receiver.SessionCount() == 0; }, 60s)) << receiver.SessionCount();
}

TEST(Load, FiftyTransfersAtOnceAllArriveByteForByte) {
  TempDir dir;
  const std::string folder = dir.path() + "Downloads/";
  ASSERT_TRUE(CreateDirectory(folder));
  Receiver receiver(folder);
  ASSERT_TRUE(receiver.started());

  // The sizes around the header, the piece and the piece boundaries, and a spread of others.
  constexpr int kTransfers = 50;
  std::vector<size_t> sizes = {0, 1, 523, 524, 525, 1023999, 1024000, 1024001, 2048000, 3 * 1024000 + 7};
  for (size_t i = sizes.size(); i < kTransfers; ++i) sizes.push_back((i * 7919 * 31) % 1500000 + i);

  std::vector<std::string> sources;
  int64_t total_bytes = 0;
  for (int i = 0; i < kTransfers; ++i) {
    sources.push_back(dir.path() + "at-once-" + std::to_string(i) + ".bin");
    ASSERT_TRUE(WriteSource(sources.back(), sizes[i], 100 + i));
    total_bytes += static_cast<int64_t>(sizes[i]);
  }

  Sender sender;
  std::vector<int32_t> rows;
  {
    // Started under the lock, so that all fifty headers go out together once it is free.
    std::lock_guard guard(sender.lock());
    for (const std::string& source : sources) rows.push_back(sender.Send(source, receiver.port()));
  }
  for (int i = 0; i < kTransfers; ++i) {
    EXPECT_EQ(NameOf(WaitForOutcome(sender.rows(), rows[i])), std::string("done")) << sources[i];
  }
  ASSERT_TRUE(testkit::WaitFor([&] { return receiver.rows().RowCount() == kTransfers; }));
  for (int row = 0; row < kTransfers; ++row) {
    EXPECT_EQ(NameOf(WaitForOutcome(receiver.rows(), row)), std::string("done"))
        << receiver.rows().CellText(row, 0);
  }
  int identical = 0;
  for (int i = 0; i < kTransfers; ++i) {
    const std::string received = folder + LastPathPart(sources[i]);
    const bool same = FileSizeOf(received) == static_cast<int64_t>(sizes[i]) &&
                      testkit::ReadWholeFile(received) == testkit::ReadWholeFile(sources[i]);
    EXPECT_TRUE(same) << received;
    identical += same ? 1 : 0;
  }
  RecordFigure("transfers_completed", identical);
  RecordFigure("bytes_compared", total_bytes);
}

// What one dropped connection does before it goes.
struct ChurnStep {
  const char* what;
  std::function<void(RawPeer&, int)> act;
};

const std::vector<ChurnStep>& ChurnSteps() {
  static const std::vector<ChurnStep> steps = {
      {"closed at once", [](RawPeer& peer, int) { peer.Close(); }},
      {"reset at once", [](RawPeer& peer, int) { peer.Reset(); }},
      {"half a header, then closed",
       [](RawPeer& peer, int i) {
         peer.SendAll(HeaderBytes("half-" + std::to_string(i), 10).substr(0, 262));
         peer.Close();
       }},
      {"more than a header before the answer",
       [](RawPeer& peer, int i) {
         peer.SendAll(HeaderBytes("over-" + std::to_string(i), 100) + std::string(76, 'g'));
         peer.Close();
       }},
      {"half of a file, then gone",
       [](RawPeer& peer, int i) {
         peer.SendAll(HeaderBytes("part-" + std::to_string(i), 10000));
         peer.ReadExactly(4);
         peer.SendAll(testkit::PatternBytes(5000, i));
         peer.ShutdownWrite();
         peer.ReadUntilClosed();
       }},
      {"a whole small file, then closed",
       [](RawPeer& peer, int i) {
         peer.SendAll(HeaderBytes("whole-" + std::to_string(i), 1000));
         peer.ReadExactly(4);
         peer.SendAll(testkit::PatternBytes(1000, i));
         peer.ShutdownWrite();
         peer.ReadUntilClosed();
       }},
  };
  return steps;
}

// Opens `count` connections one after the other, each doing one of the steps in turn; numbers from `first`.
void Churn(int32_t port, int first, int count) {
  for (int i = first; i < first + count; ++i) {
    RawPeer peer = RawPeer::Connect(port);
    ASSERT_TRUE(peer.valid()) << "connection " << i;
    ChurnSteps()[i % ChurnSteps().size()].act(peer, i);
  }
}

TEST(Load, ConnectionsOpenedAndDroppedLeaveNothingBehind) {
  TempDir dir;
  const std::string folder = dir.path() + "Downloads/";
  ASSERT_TRUE(CreateDirectory(folder));
  TallyRows rows;  // keeps no text, so that the rows of the run do not count as growth
  Receiver receiver(folder, kTransferTimeoutSeconds, &rows);
  ASSERT_TRUE(receiver.started());
  const auto all_freed = [&] { return receiver.SessionCount() == 0; };

  // A first round lets the allocator and the server reach their working size.
  constexpr int kWarmUp = 300;
  constexpr int kDropped = 2000;
  Churn(receiver.port(), 0, kWarmUp);
  ASSERT_TRUE(testkit::WaitFor(all_freed, 60s));
  const Resources before = SampleResources();

  Churn(receiver.port(), kWarmUp, kDropped);
  ASSERT_TRUE(testkit::WaitFor(all_freed, 60s)) << receiver.SessionCount() << " sessions left";
  const Resources after = WaitForSettled(before);

  EXPECT_EQ(after.threads, before.threads) << Describe(before) << " -> " << Describe(after);
  EXPECT_EQ(after.descriptors, before.descriptors) << Describe(before) << " -> " << Describe(after);
  // Nothing is kept per connection: a leak of even a quarter kilobyte each would pass 512 KB.
  EXPECT_LT(after.heap_in_use - before.heap_in_use, 512 * 1024)
      << Describe(before) << " -> " << Describe(after);
  EXPECT_LT(after.resident_bytes - before.resident_bytes, 16 * 1024 * 1024)
      << Describe(before) << " -> " << Describe(after);

  // Every connection had the outcome of its kind: a row only for a complete header, green only for a whole
  // file, the partial files kept, and nothing else in the folder.
  const auto connections_of_kind = [](int kind) {
    int count = 0;
    for (int i = 0; i < kWarmUp + kDropped; ++i)
      count += i % static_cast<int>(ChurnSteps().size()) == kind ? 1 : 0;
    return count;
  };
  const int partial_files = connections_of_kind(4);  // "half of a file, then gone"
  const int whole_files = connections_of_kind(5);    // "a whole small file, then closed"
  EXPECT_EQ(rows.RowCount(), partial_files + whole_files);
  EXPECT_EQ(rows.Count(RowOutcome::Failed), partial_files);
  EXPECT_EQ(rows.Count(RowOutcome::Done), whole_files);
  // The files hold exactly the bytes their connection sent (the pattern numbered like the connection).
  const auto holds = [&](const std::string& name, const std::string& prefix, size_t size) {
    if (name.rfind(prefix, 0) != 0) return false;
    const auto number = static_cast<uint32_t>(std::stoul(name.substr(prefix.size())));
    return testkit::ReadWholeFile(folder + name) == testkit::PatternBytes(size, number);
  };
  int partial = 0, whole = 0, other = 0;
  for (const std::string& name : FolderEntries(folder)) {
    if (holds(name, "part-", 5000)) {
      ++partial;
    } else if (holds(name, "whole-", 1000)) {
      ++whole;
    } else {
      ++other;
    }
  }
  EXPECT_EQ(partial, partial_files);
  EXPECT_EQ(whole, whole_files);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"Downloads"});

  RecordFigure("connections_dropped", kDropped + kWarmUp);
  RecordFigure("connections_measured", kDropped);
  RecordFigure("transfers_completed", whole);
  RecordFigure("threads_before", before.threads);
  RecordFigure("threads_after", after.threads);
  RecordFigure("descriptors_before", before.descriptors);
  RecordFigure("descriptors_after", after.descriptors);
  RecordFigure("resident_kb_before", before.resident_bytes / 1024);
  RecordFigure("resident_kb_after", after.resident_bytes / 1024);
  RecordFigure("heap_kb_before", before.heap_in_use / 1024);
  RecordFigure("heap_kb_after", after.heap_in_use / 1024);
}

}  // namespace
}  // namespace borvel::reliability
