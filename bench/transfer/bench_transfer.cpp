// The transfer engine's benchmark, both sides of it over loopback with real files:
//  1. One file of 1 GiB sent end to end (StartFileTransfer to a receiving Server in a child process), wall
//  time
//     and CPU time of both sides, beside socat sending the same file to a file; the ratios.
//  2. Eight transfers of 128 MiB at once to one receiver: aggregate throughput, beside eight socat pairs.
//  3. Peak memory (resident set) of the receiving process, for 1 GiB and for 128 MiB: it must not grow with
//  the
//     file's size.
// Files live in one folder (default /dev/shm, a memory file system, so that the disk does not set the pace;
// --dir picks another). Every figure is the median of --rounds runs.
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/server.h"
#include "net/session_list.h"
#include "platform/files.h"
#include "platform/list_rows.h"
#include "transfer/receiving.h"
#include "transfer/sending.h"

// Passed to posix_spawnp so that every spawned child gets this process's environment.
extern char** environ;

namespace borvel {
namespace {

using Clock = std::chrono::steady_clock;

// Defaults: files in /dev/shm, one 1 GiB file, eight parallel files of 128 MiB each, three rounds.
struct Options {
  std::string dir = "/dev/shm";
  int64_t size = int64_t{1} << 30;
  int parallel = 8;
  int64_t parallel_size = int64_t{128} << 20;
  int rounds = 3;
};

// receiver_rss is filled only by engine runs; socat runs leave it 0.
struct Measure {
  double wall = 0;        // seconds
  double cpu = 0;         // seconds, user + system, both sides
  long receiver_rss = 0;  // KiB, peak resident set of the receiving process
  bool ok = false;
};

// Example: 1 s and 250,000 µs give 1.25.
double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}
double CpuOf(const rusage& usage) {
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}
// Covers every thread of this process, so in RunEngine it holds the whole sending side.
double SelfCpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return CpuOf(usage);
}
double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Counts the ends reported by one side of the engine.
struct EndCounter {
  std::mutex mutex;
  std::condition_variable changed;
  int done = 0;
  int failed = 0;
  std::string last_reason;
  // Any state other than Done counts as failed; last_reason keeps the most recent nonempty reason
  // for the failure message.
  void Add(TransferState state, const std::string& reason) {
    std::lock_guard<std::mutex> guard(mutex);
    (state == TransferState::Done ? done : failed) += 1;
    if (!reason.empty()) last_reason = reason;
    changed.notify_all();
  }
  // False when the limit passes first; callers go on regardless and check the counts afterwards.
  bool WaitForTotal(int total, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, [&] { return done + failed >= total; });
  }
};

// Loops over short writes; a zero or negative return ends it with false.
bool WriteAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool MakeSource(const std::string& path, int64_t size, uint32_t seed) {
  // A file already at the wanted size is reused without being rewritten.
  if (FileSizeOf(path) == size) return true;
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0) return false;
  // An 8 MiB block of 2,097,152 words, refilled before every write from a linear congruential
  // generator, so consecutive blocks differ and each seed gives its own content.
  std::vector<uint32_t> block((8 << 20) / 4);
  uint32_t state = seed * 2654435761u + 1;
  bool ok = true;
  for (int64_t done = 0; ok && done < size;) {
    for (uint32_t& word : block) word = state = state * 1664525u + 1013904223u;
    // The last write is cut to what remains: a 10 MiB file is one 8 MiB write and one of 2 MiB.
    const auto n =
        static_cast<size_t>(std::min<int64_t>(size - done, static_cast<int64_t>(block.size() * 4)));
    ok = WriteAll(fd, block.data(), n);
    done += static_cast<int64_t>(n);
  }
  ::close(fd);
  return ok;
}

// The peak resident set of this process in KiB (VmHWM), or 0.
int64_t PeakResidentKiB() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return 0;
  char line[256];
  int64_t peak = 0;
  while (std::fgets(line, sizeof line, status)) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) peak = std::strtoll(line + 6, nullptr, 10);
  }
  std::fclose(status);
  return peak;
}

// The receiving side, in a process of its own (this program started again with --receive): it reports its
// port, receives `expected` transfers into `downloads`, reports how many arrived whole, and exits.
[[noreturn]] void RunReceiver(const std::string& downloads, int expected, int report_fd) {
  RecursiveLock server_lock;
  MemoryListRows rows;
  EndCounter ends;
  ReceivingContext context;
  context.downloads = &rows;
  context.download_directory = downloads;
  context.server_lock = &server_lock;
  context.on_transfer_ended = [&](int32_t, TransferState state, const std::string& reason) {
    ends.Add(state, reason);
  };
  std::unique_ptr<Server> server = CreateReceivingServer(&context, 0);
  // The port is written first even on failure, as 0, so the parent's first read is always answered
  // before this process exits with 1.
  const int32_t port = server ? server->port : 0;
  WriteAll(report_fd, &port, sizeof port);
  if (!server) ::_exit(1);
  // Waits up to 600 s for the expected number of ends, then reports how many of them were Done.
  ends.WaitForTotal(expected, std::chrono::seconds(600));
  int32_t done;
  {
    std::lock_guard<std::mutex> guard(ends.mutex);
    done = ends.done;
  }
  // Port as int32, done count as int32, peak as int64: the order RunEngine reads them in.
  WriteAll(report_fd, &done, sizeof done);
  // The peak is read before the server stops, while every download it handled is still counted in
  // it.
  const int64_t peak = PeakResidentKiB();
  WriteAll(report_fd, &peak, sizeof peak);
  RequestServerStop(server.get());
  server->thread->WaitUntilEnded();
  ::_exit(0);
}

// Loops over short reads; end of file or an error gives false, which is how a receiver that exited
// without reporting shows up.
bool ReadAll(int fd, void* data, size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, bytes, size);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Removes the folder with all it holds and creates it again empty; errors are swallowed.
void ClearFolder(const std::string& folder) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  std::filesystem::create_directories(folder, ignored);
}

// Returns the child's pid, or -1 when posix_spawnp fails; the child inherits the environment and
// every open descriptor without close-on-exec.
pid_t Spawn(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Sends every source to a fresh receiving process; both sides are this engine.
Measure RunEngine(const Options& options, const std::vector<std::string>& sources) {
  Measure measure;
  const std::string downloads = options.dir + "/borvel-bench/Downloads/";
  ClearFolder(downloads);
  int pipe_fds[2];
  // The pipe lacks close-on-exec, so the receiver inherits it and is told the write end's number
  // on its command line.
  if (::pipe(pipe_fds) != 0) return measure;
  // A fresh process, so that its peak memory is its own and not the image of this one.
  const pid_t child = Spawn({"/proc/self/exe", "--receive", downloads, std::to_string(sources.size()),
                             std::to_string(pipe_fds[1])});
  ::close(pipe_fds[1]);
  // With this process's copy of the write end closed, the receiver's exit closes the last one, so
  // a missing report makes ReadAll return false instead of blocking.
  int32_t port = 0;
  // A port of 0 means the receiving server did not start; the child is reaped before the failed
  // measure is returned.
  if (child < 0 || !ReadAll(pipe_fds[0], &port, sizeof port) || port == 0) {
    ::close(pipe_fds[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    return measure;
  }

  RecursiveLock client_lock, list_lock;
  MemoryListRows uploads;
  EndCounter ends;
  std::unique_ptr<SessionList> list = CreateSessionList(&list_lock);
  SendingContext context;
  context.uploads = &uploads;
  context.client_lock = &client_lock;
  context.session_list = list.get();
  context.port = port;
  context.on_transfer_ended = [&](int32_t, TransferState state, const std::string& reason) {
    ends.Add(state, reason);
  };

  // Sending CPU runs from just before the transfers start until the session list's thread has
  // ended.
  const double cpu_before = SelfCpu();
  const auto start = Clock::now();
  // Every transfer is started from this thread before any wait, so in the parallel case all of
  // them run together.
  for (const std::string& source : sources) StartFileTransfer(&context, source, "127.0.0.1");
  ends.WaitForTotal(static_cast<int>(sources.size()), std::chrono::seconds(600));
  int32_t received_whole = 0;
  int64_t receiver_peak = 0;
  // The receiver reports only after it has seen every end, so the wall time stops at the
  // receiver's count, not the sender's.
  const bool reported = ReadAll(pipe_fds[0], &received_whole, sizeof received_whole) &&
                        ReadAll(pipe_fds[0], &receiver_peak, sizeof receiver_peak);
  measure.wall = Since(start);
  ::close(pipe_fds[0]);
  // The session list's thread is joined before the sender's CPU is read, so its shutdown is
  // counted too.
  RequestSessionListStop(list.get());
  list->thread->WaitUntilEnded();
  const double sender_cpu = SelfCpu() - cpu_before;

  int status = 0;
  rusage child_usage{};
  ::wait4(child, &status, 0, &child_usage);
  measure.cpu = sender_cpu + CpuOf(child_usage);
  measure.receiver_rss = static_cast<long>(receiver_peak);
  // ok needs the report, no failed end on the sending side and every transfer Done on the
  // receiving side.
  measure.ok = reported && ends.failed == 0 && received_whole == static_cast<int32_t>(sources.size());
  if (!measure.ok) std::fprintf(stderr, "engine run failed: %s\n", ends.last_reason.c_str());
  // Each download sits under the source's last path part and must match the source's size.
  for (const std::string& source : sources) {
    if (FileSizeOf(downloads + LastPathPart(source)) != FileSizeOf(source)) measure.ok = false;
  }
  ClearFolder(downloads);
  return measure;
}

// Port 0 lets the kernel pick a free loopback port; the socket is closed so that a socat receiver
// can bind it.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// socat's own default block of 8,192 bytes meets Nagle and delayed acknowledgements on loopback and runs at a
// fraction of the pipe's speed; the comparison gives socat blocks of the engine's piece size instead.
constexpr const char* kSocatBlock = "1048576";

// The same files through socat: one listening socat per file writing it out, one socat sending it.
Measure RunSocat(const Options& options, const std::vector<std::string>& sources) {
  Measure measure;
  const std::string downloads = options.dir + "/borvel-bench/socat/";
  ClearFolder(downloads);
  std::vector<pid_t> receivers, senders;
  std::vector<int> ports;
  // One listening socat per source, each on its own port, writing a file named after the source.
  for (const std::string& source : sources) {
    const int port = FreePort();
    ports.push_back(port);
    receivers.push_back(Spawn({"socat", "-u", "-b", kSocatBlock,
                               "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                               "OPEN:" + downloads + LastPathPart(source) + ",creat,trunc"}));
  }
  // Timing starts once the receivers are spawned, without waiting for them to listen;
  // retry=100,interval=0.01 makes each sender retry its connect up to 100 times, 10 ms apart.
  const auto start = Clock::now();
  for (size_t i = 0; i < sources.size(); ++i) {
    senders.push_back(Spawn({"socat", "-u", "-b", kSocatBlock, "OPEN:" + sources[i],
                             "TCP:127.0.0.1:" + std::to_string(ports[i]) + ",retry=100,interval=0.01"}));
  }
  bool ok = true;
  double cpu = 0;
  // Senders are reaped first, then receivers, and the CPU of every child is summed; a failed spawn
  // or any nonzero status, from exit or signal, fails the run.
  for (pid_t pid : senders) {
    int status = 0;
    rusage usage{};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) < 0 || status != 0) ok = false;
    cpu += CpuOf(usage);
  }
  for (pid_t pid : receivers) {
    int status = 0;
    rusage usage{};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) < 0 || status != 0) ok = false;
    cpu += CpuOf(usage);
  }
  // Wall time ends only after every receiver has exited.
  measure.wall = Since(start);
  measure.cpu = cpu;
  for (const std::string& source : sources) {
    if (FileSizeOf(downloads + LastPathPart(source)) != FileSizeOf(source)) ok = false;
  }
  measure.ok = ok;
  ClearFolder(downloads);
  return measure;
}

// Each field's median is taken on its own, so wall, cpu and receiver_rss may come from different
// runs; ok needs every run ok.
Measure Median(std::vector<Measure> runs) {
  Measure result;
  if (runs.empty()) return result;
  // field is a pointer to a Measure member; values go through double so that the long receiver_rss
  // shares the same code.
  auto middle = [&](auto field) {
    std::vector<double> values;
    for (const Measure& m : runs) values.push_back(static_cast<double>(m.*field));
    std::sort(values.begin(), values.end());
    // Upper middle for an even count: 2, 4, 6, 8 gives 6.
    return values[values.size() / 2];
  };
  result.wall = middle(&Measure::wall);
  result.cpu = middle(&Measure::cpu);
  result.receiver_rss = static_cast<long>(middle(&Measure::receiver_rss));
  result.ok = std::all_of(runs.begin(), runs.end(), [](const Measure& m) { return m.ok; });
  return result;
}

void PrintComparison(const char* title, int64_t total_bytes, const Measure& engine, const Measure& socat) {
  // MiB/s is binary: 1 GiB in 2 s prints 512.0; receiver RSS turns KiB into MiB.
  const double mib = static_cast<double>(total_bytes) / (1 << 20);
  std::printf("\n%s\n", title);
  std::printf("  %-8s %9s %9s %12s %14s %s\n", "", "wall s", "cpu s", "MiB/s", "receiver RSS", "");
  std::printf("  %-8s %9.3f %9.3f %12.1f %10.1f MiB %s\n", "borvel", engine.wall, engine.cpu,
              mib / engine.wall, static_cast<double>(engine.receiver_rss) / 1024,
              engine.ok ? "" : "(FAILED)");
  std::printf("  %-8s %9.3f %9.3f %12.1f %14s %s\n", "socat", socat.wall, socat.cpu, mib / socat.wall, "-",
              socat.ok ? "" : "(FAILED)");
  std::printf("  %-8s %9.2f %9.2f   (borvel / socat; targets: wall <= 1.5, cpu <= 3)\n", "ratio",
              engine.wall / socat.wall, engine.cpu / socat.cpu);
}

int Main(int argc, char** argv) {
  // A receiver child is recognised by exactly four arguments after the program name; RunReceiver
  // never returns.
  if (argc == 5 && std::string(argv[1]) == "--receive")
    RunReceiver(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  Options options;
  // Each flag takes the next argument as its value; stoll and stoi throw on text that is not a
  // number, and rounds below 1 become 1.
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool has_value = i + 1 < argc;
    if (argument == "--dir" && has_value) {
      options.dir = argv[++i];
    } else if (argument == "--size" && has_value) {
      options.size = std::stoll(argv[++i]);
    } else if (argument == "--parallel" && has_value) {
      options.parallel = std::stoi(argv[++i]);
    } else if (argument == "--parallel-size" && has_value) {
      options.parallel_size = std::stoll(argv[++i]);
    } else if (argument == "--rounds" && has_value) {
      options.rounds = std::max(1, std::stoi(argv[++i]));
    } else {
      std::fprintf(
          stderr,
          "usage: %s [--dir FOLDER] [--size BYTES] [--parallel N] [--parallel-size BYTES] [--rounds N]\n",
          argv[0]);
      // An unknown flag or a flag without its value ends with the usage and status 2.
      return 2;
    }
  }
  const std::string root = options.dir + "/borvel-bench/";
  std::filesystem::create_directories(root + "sources");
  if (::chdir(root.c_str()) != 0) return 1;  // the receiver's session log goes here
  std::printf("Borvel transfer benchmark: loopback, files in %s, median of %d rounds, socat -b 1048576\n",
              options.dir.c_str(), options.rounds);

  const std::string big = root + "sources/one.bin";
  std::vector<std::string> parallel_sources;
  // The big file uses seed 1 and part i seed 10 + i, so every source has its own content; once a
  // write fails, made stays false and later parts are not written.
  bool made = MakeSource(big, options.size, 1);
  for (int i = 0; i < options.parallel; ++i) {
    parallel_sources.push_back(root + "sources/part-" + std::to_string(i) + ".bin");
    made = made && MakeSource(parallel_sources.back(), options.parallel_size, 10 + i);
  }
  if (!made) {
    std::fprintf(stderr, "cannot write the source files in %s\n", options.dir.c_str());
    return 1;
  }

  std::vector<Measure> engine_one, socat_one, engine_many, socat_many, engine_small;
  // Each round runs the five measurements in turn; engine_small sends the first part alone, giving
  // the receiver's peak for one 128 MiB file beside the 1 GiB figure.
  for (int round = 0; round < options.rounds; ++round) {
    engine_one.push_back(RunEngine(options, {big}));
    socat_one.push_back(RunSocat(options, {big}));
    engine_many.push_back(RunEngine(options, parallel_sources));
    socat_many.push_back(RunSocat(options, parallel_sources));
    engine_small.push_back(RunEngine(options, {parallel_sources.front()}));
  }
  char title[160];
  std::snprintf(title, sizeof title,
                "One file of %.0f MiB end to end:", static_cast<double>(options.size) / (1 << 20));
  PrintComparison(title, options.size, Median(engine_one), Median(socat_one));
  std::snprintf(title, sizeof title,
                "%d transfers of %.0f MiB at once to one receiver (aggregate):", options.parallel,
                static_cast<double>(options.parallel_size) / (1 << 20));
  // Total bytes of the parallel case: 8 × 128 MiB = 1 GiB.
  PrintComparison(title, options.parallel_size * options.parallel, Median(engine_many), Median(socat_many));
  const Measure small = Median(engine_small);
  std::printf("\nPeak memory of the receiving process: %.1f MiB for %.0f MiB, %.1f MiB for %.0f MiB\n",
              static_cast<double>(Median(engine_one).receiver_rss) / 1024,
              static_cast<double>(options.size) / (1 << 20), static_cast<double>(small.receiver_rss) / 1024,
              static_cast<double>(options.parallel_size) / (1 << 20));

  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  // The exit status reflects only the engine's runs; a socat failure shows in the table alone.
  const bool all_ok = Median(engine_one).ok && Median(engine_many).ok && small.ok;
  return all_ok ? 0 : 1;
}

}  // namespace
}  // namespace borvel

int main(int argc, char** argv) {
  return borvel::Main(argc, argv);
}
