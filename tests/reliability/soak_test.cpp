// Soak: two hundred transfers in a row, in one process (both engines) and between two borvel-cli processes,
// with no growth in threads, descriptors or resident memory.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>
#include "platform/files.h"
#include "reliability_kit.h"
#include "testkit/testkit.h"

namespace borvel::reliability {
namespace {

using namespace std::chrono_literals;
using testkit::TempDir;

constexpr int kTransfers = 200;
constexpr int kWarmUp = 20;

// The contents that the transfers cycle through: empty, tiny, below, at and above one piece.
const std::vector<size_t> kSizes = {0, 1, 1023, 524288, 1024000, 1500001};

// `count` source files named soak-FIRST.bin on, as hard links to one file per size (cheap to make).
std::vector<std::string> MakeSources(const std::string& folder, int first, int count) {
  std::vector<std::string> paths;
  for (size_t kind = 0; kind < kSizes.size(); ++kind) {
    const std::string original = folder + "size-" + std::to_string(kind);
    if (FileSizeOf(original) < 0) WriteSource(original, kSizes[kind], 40 + static_cast<uint32_t>(kind));
  }
  for (int i = first; i < first + count; ++i) {
    const std::string path = folder + "soak-" + std::to_string(i) + ".bin";
    const std::string original = folder + "size-" + std::to_string(i % kSizes.size());
    if (link(original.c_str(), path.c_str()) != 0) return {};
    paths.push_back(path);
  }
  return paths;
}

int CountIdentical(const std::vector<std::string>& sources, const std::string& folder) {
  int identical = 0;
  for (const std::string& source : sources) {
    const std::string received = folder + LastPathPart(source);
    if (FileSizeOf(received) >= 0 && testkit::ReadWholeFile(received) == testkit::ReadWholeFile(source)) {
      ++identical;
    } else {
      ADD_FAILURE() << received << " differs from " << source << ": " << FileSizeOf(received) << " bytes of "
                    << FileSizeOf(source);
    }
  }
  return identical;
}

// The lines of a borvel-cli output that report a failed transfer.
std::string FailureLines(const std::string& output) {
  std::string lines;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    if (line.find("failed") != std::string::npos) lines += line + "\n";
    start = end + 1;
  }
  return lines;
}

void ExpectNoGrowth(const Resources& before, const Resources& after, bool heap) {
  const std::string change = Describe(before) + " -> " + Describe(after);
  EXPECT_EQ(after.threads, before.threads) << change;
  EXPECT_EQ(after.descriptors, before.descriptors) << change;
  EXPECT_LT(after.resident_bytes - before.resident_bytes, 16 * 1024 * 1024) << change;
  // The rows of the transfers stay for the run (a few hundred bytes each); anything kept per transfer beyond
  // them would pass this.
  if (heap) {
    EXPECT_LT(after.heap_in_use - before.heap_in_use, 512 * 1024) << change;
  }
}

void RecordGrowth(const Resources& before, const Resources& after) {
  RecordFigure("threads_before", before.threads);
  RecordFigure("threads_after", after.threads);
  RecordFigure("descriptors_before", before.descriptors);
  RecordFigure("descriptors_after", after.descriptors);
  RecordFigure("resident_kb_before", before.resident_bytes / 1024);
  RecordFigure("resident_kb_after", after.resident_bytes / 1024);
}

TEST(Soak, TwoHundredTransfersInARowInOneProcess) {
  TempDir dir;
  const std::string sources_folder = dir.path() + "out/";
  const std::string folder = dir.path() + "Downloads/";
  ASSERT_TRUE(CreateDirectory(sources_folder) && CreateDirectory(folder));
  const std::vector<std::string> sources = MakeSources(sources_folder, 0, kTransfers);
  ASSERT_EQ(sources.size(), static_cast<size_t>(kTransfers));

  Receiver receiver(folder);
  ASSERT_TRUE(receiver.started());
  Sender sender;
  const auto settled = [&] { return receiver.SessionCount() == 0 && sender.SessionCount() == 0; };
  // One at a time: each starts when the one before has ended on both sides.
  const auto run = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      const int32_t row = sender.Send(sources[i], receiver.port());
      ASSERT_EQ(NameOf(WaitForOutcome(sender.rows(), row)), std::string("done")) << sources[i];
      ASSERT_EQ(NameOf(WaitForOutcome(receiver.rows(), i)), std::string("done")) << sources[i];
    }
    ASSERT_TRUE(testkit::WaitFor(settled, 30s));
  };

  run(0, kWarmUp);
  const Resources before = SampleResources();
  run(kWarmUp, kTransfers);
  const Resources after = WaitForSettled(before);

  ExpectNoGrowth(before, after, true);
  const int identical = CountIdentical(sources, folder);
  EXPECT_EQ(identical, kTransfers);
  RecordFigure("transfers_completed", identical);
  RecordGrowth(before, after);
  RecordFigure("heap_kb_before", before.heap_in_use / 1024);
  RecordFigure("heap_kb_after", after.heap_in_use / 1024);
}

TEST(Soak, TwoHundredTransfersInARowBetweenTwoProcesses) {
  TempDir dir;
  const std::string sources_folder = dir.path() + "out/";
  const std::string folder = dir.path() + "Downloads/";
  ASSERT_TRUE(CreateDirectory(sources_folder) && CreateDirectory(folder));
  CliReceiver receiver = StartCliReceiver(folder, dir.path(), dir.path() + "receiver.out");
  ASSERT_GT(receiver.port, 0) << receiver.process->Output();
  const pid_t pid = receiver.process->pid();

  // borvel-cli send, one transfer at a time; it ends when every transfer has ended.
  const auto send = [&](const std::vector<std::string>& files) {
    std::vector<std::string> argv = {
        CliPath(), "send", "--jobs", "1", "--quiet", "127.0.0.1:" + std::to_string(receiver.port), "--"};
    argv.insert(argv.end(), files.begin(), files.end());
    const std::unique_ptr<Process> sender = Process::Start(argv, dir.path(), dir.path() + "sender.out");
    ASSERT_TRUE(sender);
    const std::optional<int> status = sender->WaitForExit(120s);
    ASSERT_TRUE(status) << "the sender did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << sender->Output();
  };

  const std::vector<std::string> warm_up = MakeSources(sources_folder, 0, kWarmUp);
  const std::vector<std::string> soak = MakeSources(sources_folder, kWarmUp, kTransfers);
  ASSERT_EQ(soak.size(), static_cast<size_t>(kTransfers));
  const Resources started = SampleResources(pid);
  send(warm_up);
  // The receiver frees a transfer's session once the sender has gone: wait for it to be back where it
  // started.
  const Resources before = WaitForSettled(started, 10s, pid);
  EXPECT_EQ(before.threads, started.threads) << Describe(started) << " -> " << Describe(before);
  send(soak);
  const Resources after = WaitForSettled(before, 30s, pid);

  ExpectNoGrowth(before, after, false);
  const int identical = CountIdentical(soak, folder);
  EXPECT_EQ(identical, kTransfers);
  EXPECT_EQ(CountIdentical(warm_up, folder), kWarmUp);
  if (HasFailure()) {
    const std::string output = receiver.process->Output();
    ADD_FAILURE() << "the receiver's failures:\n" << FailureLines(output);
  }
  RecordFigure("transfers_completed", identical + kWarmUp);
  RecordGrowth(before, after);

  ASSERT_TRUE(receiver.process->Signal(SIGTERM));
  const std::optional<int> status = receiver.process->WaitForExit(30s);
  ASSERT_TRUE(status) << "the receiver did not stop";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << receiver.process->Output();
}

}  // namespace
}  // namespace borvel::reliability
