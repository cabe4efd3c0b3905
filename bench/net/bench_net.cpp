// The session layer's benchmark.
//  1. One client pushes 1 GiB over loopback into one connection session whose data hook appends to a file in
//     /tmp; beside it, socat receives the same push into a file. Wall and CPU time of the receiving side, and
//     the ratios. The pushing client is a separate process (this program with --push), the same for both.
//     socat is also run with a buffer of 1,024,000 bytes (its default is 8,192), for a fairer comparison.
//  2. The same gigabyte from a ClientSession to the Server, both ends in this process (the whole layer).
//  3. A server holding 1,000 idle connections: its CPU use over 10 s.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/client_session.h"
#include "net/server.h"
#include "platform/files.h"
#include "platform/tcp.h"

// Passed to posix_spawnp so that every spawned child gets this process's environment.
extern char** environ;

namespace borvel {
namespace {

using Clock = std::chrono::steady_clock;

// Defaults of the command line: a push of 2^30 bytes (1 GiB), three rounds per receiver, and 1,000
// idle connections watched for 10 s; main overrides each one from its flag.
struct Options {
  int64_t bytes = int64_t{1} << 30;
  int rounds = 3;
  int idle_connections = 1000;
  int idle_seconds = 10;
};

// One timed receive; ok turns true only when the children exited cleanly and the output file holds
// exactly the pushed byte count.
struct Measure {
  double wall = 0;  // seconds
  double cpu = 0;   // seconds, user + system, of the receiving side
  bool ok = false;
};

// Example: 2 s and 500,000 µs give 2.5.
double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}
// User plus system time; for a child reaped by wait4 this is that child's own usage, for
// RUSAGE_SELF it covers every thread of this process, the server's thread included.
double CpuOf(const rusage& usage) {
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}
double SelfCpu() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return CpuOf(usage);
}
// Uses the steady clock, so wall times do not move when the system clock is changed.
double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// An absolute path to this binary, so the pusher still starts after Run has changed the working
// directory.
std::string SelfPath() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

// posix_spawnp looks argv[0] up in PATH, which is how a bare "socat" is found; the pointers stay
// valid because arguments outlives the call, and the const_cast only fits the char* array the call
// takes. Returns -1 when the spawn fails.
pid_t Spawn(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Binding to port 0 lets the kernel pick a free loopback port; it is read back and the socket
// closed, leaving the port for socat to listen on.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  socklen_t length = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
  ::close(fd);
  return ntohs(at.sin_port);
}

// True once something listens on 127.0.0.1:port (read from /proc, so that no probe connection is made).
bool Listening(int port) {
  // Room for the pattern's 30 characters and its terminator.
  char wanted[32];
  // The port goes in as four uppercase hex digits, as the table writes it (port 8080 gives 1F90),
  // followed by an all-zero remote end and the state column.
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X 00000000:0000 0A", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // Any line that contains the pattern counts; the first match ends the search.
  while (std::getline(table, line)) {
    if (line.find(wanted) != std::string::npos) return true;
  }
  return false;
}

// Returns a connected descriptor or -1; SOCK_CLOEXEC keeps these descriptors out of processes
// spawned afterwards.
int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// --push PORT BYTES: the pushing client, in a process of its own.
int Push(int port, int64_t bytes) {
  // One 1 MiB buffer, filled once with a varying pattern and sent over and over; a 1 GiB push
  // takes at least 1,024 sends.
  std::vector<char> buffer(1 << 20);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<char>(i * 131 + (i >> 9));
  const int fd = ConnectLoopback(port);
  if (fd < 0) return 2;
  int64_t sent = 0;
  // send may take fewer bytes than offered, so sent advances by n and the next piece is sized from
  // what remains; MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. Exit
  // codes: 2 no connection, 3 a failed send, 0 done.
  while (sent < bytes) {
    const size_t piece =
        static_cast<size_t>(std::min<int64_t>(bytes - sent, static_cast<int64_t>(buffer.size())));
    const ssize_t n = ::send(fd, buffer.data(), piece, MSG_NOSIGNAL);
    if (n <= 0) return 3;
    sent += n;
  }
  ::close(fd);
  return 0;
}

// The child is this same binary, which main routes to Push before it parses any other flag.
pid_t StartPusher(int port, int64_t bytes) {
  return Spawn({SelfPath(), "--push", std::to_string(port), std::to_string(bytes)});
}

// True only when the child exited normally with status 0; a signal, a nonzero status or a failed
// wait4 all give false. usage, when given, receives the child's CPU time.
bool WaitChild(pid_t pid, rusage* usage = nullptr) {
  int status = 0;
  rusage ignored{};
  if (::wait4(pid, &status, 0, usage ? usage : &ignored) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// socat with its default buffer of 8,192 bytes, or with `buffer` bytes (-b).
Measure ReceiveWithSocat(const std::string& folder, int64_t bytes, int buffer = 0) {
  const int port = FreePort();
  const std::string out = folder + "socat.bin";
  std::vector<std::string> command = {"socat", "-u"};
  if (buffer > 0) command.insert(command.end(), {"-b", std::to_string(buffer)});
  command.push_back("TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr");
  command.push_back("CREATE:" + out);
  // -u copies in one direction only, from the listening socket into the created file.
  const pid_t socat = Spawn(command);
  if (socat < 0) return {};
  // The pusher must not start before socat listens, or its connect fails; after 10 s without a
  // listener it starts anyway and the round fails through the pusher's exit code.
  const auto listening_deadline = Clock::now() + std::chrono::seconds(10);
  while (!Listening(port) && Clock::now() < listening_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Measure measure;
  // The clock starts only once socat is listening, so socat's start-up stays out of the wall time.
  const auto start = Clock::now();
  const pid_t pusher = StartPusher(port, bytes);
  rusage usage{};
  // socat exits after the pusher closes its end, so waiting for socat ends the timing; its rusage
  // is socat's CPU alone, the receiving side.
  const bool socat_ok = WaitChild(socat, &usage);
  measure.wall = Since(start);
  measure.cpu = CpuOf(usage);
  measure.ok = WaitChild(pusher) && socat_ok && FileSizeOf(out) == bytes;
  DeleteFile(out);
  return measure;
}

// Counts what the data hook has written and wakes the waiter once everything is in.
class Arrivals {
 public:
  // expected is the byte total at which the waiter is released.
  explicit Arrivals(int64_t expected) : expected_(expected) {}
  void Add(int64_t count) {
    // fetch_add returns the total before this add, so adding count gives the new total; every add
    // at or past expected notifies again, which is harmless.
    if (total_.fetch_add(count) + count >= expected_) {
      // Notifying under the mutex closes the gap between Wait's predicate check and its sleep, so
      // the last Add cannot be missed.
      std::lock_guard<std::mutex> guard(mutex_);
      done_.notify_all();
    }
  }
  bool Wait(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> guard(mutex_);
    // False when the limit passes before expected bytes have arrived.
    return done_.wait_for(guard, limit, [&] { return total_.load() >= expected_; });
  }

 private:
  const int64_t expected_;
  std::atomic<int64_t> total_{0};
  std::mutex mutex_;
  std::condition_variable done_;
};

// The data hook writes each burst to out before counting it, so Arrivals reaches expected only
// after the last byte is written; lock, out and arrivals are captured by reference and must
// outlive the server.
std::unique_ptr<Server> StartFileServer(RecursiveLock& lock, File& out, Arrivals& arrivals) {
  return CreateServer(0, 600, "BenchServer", 1, &lock, 1024000, {}, {}, {},
                      [&](ConnectionSession*, const uint8_t* data, int32_t length) {
                        out.Write(data, length);
                        arrivals.Add(length);
                      },
                      {}, {});
}

// Stop is requested, then the server's thread is joined before the Server is destroyed, so no hook
// runs against a freed object.
void StopServer(std::unique_ptr<Server>& server) {
  RequestServerStop(server.get());
  server->thread->WaitUntilEnded();
  server.reset();
}

Measure ReceiveWithServer(const std::string& folder, int64_t bytes) {
  const std::string path = folder + "server.bin";
  std::unique_ptr<File> out = File::CreateNew(path);
  if (!out) return {};
  RecursiveLock lock;
  Arrivals arrivals(bytes);
  std::unique_ptr<Server> server = StartFileServer(lock, *out, arrivals);
  if (!server) return {};
  Measure measure;
  // CPU here is this whole process, nearly all of it the server's thread since this thread only
  // waits; the pusher is a separate process and is not counted.
  const double cpu_before = SelfCpu();
  const auto start = Clock::now();
  const pid_t pusher = StartPusher(server->port, bytes);
  const bool arrived = arrivals.Wait(std::chrono::seconds(600));
  measure.wall = Since(start);
  measure.cpu = SelfCpu() - cpu_before;
  measure.ok = WaitChild(pusher) && arrived && FileSizeOf(path) == bytes;
  // The server stops before out is closed, because the data hook writes through out.
  StopServer(server);
  out.reset();
  DeleteFile(path);
  return measure;
}

// Both ends in this process: a ClientSession queues piece after piece from its sent hook.
Measure SessionToServer(const std::string& folder, int64_t bytes) {
  const std::string path = folder + "sessions.bin";
  std::unique_ptr<File> out = File::CreateNew(path);
  if (!out) return {};
  RecursiveLock server_lock, client_lock;
  Arrivals arrivals(bytes);
  std::unique_ptr<Server> server = StartFileServer(server_lock, *out, arrivals);
  if (!server) return {};
  std::vector<uint8_t> piece(1024000);
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(i * 7);
  int64_t queued = 0;
  // Called once directly and then from the client's sent hook; queued is shared between those
  // calls, so it is read and advanced under client_lock, and only when QueueClientSend accepts the
  // piece.
  auto queue_next = [&](ClientSession* session) {
    std::lock_guard<RecursiveLock> guard(client_lock);
    // Example with 1 GiB: 1,048 full pieces of 1,024,000 bytes make 1,073,152,000, the 1,049th
    // piece is 589,824 bytes, and after it length is 0 and nothing more is queued.
    const auto length = static_cast<int32_t>(std::min<int64_t>(bytes - queued, 1024000));
    if (length > 0 && QueueClientSend(session, piece.data(), static_cast<int64_t>(piece.size()), length)) {
      queued += length;
    }
  };
  Measure measure;
  // CPU is read before the client is created, so the work of both ends in this process is counted.
  const double cpu_before = SelfCpu();
  const auto start = Clock::now();
  std::unique_ptr<ClientSession> client = CreateClientSession(
      "127.0.0.1", server->port, 600, &client_lock, 1, nullptr, 1024000, nullptr, {}, {}, queue_next, {}, {});
  if (!client) {
    StopServer(server);
    return {};
  }
  // The first piece is queued by hand; the sent hook queues each one after it.
  queue_next(client.get());
  const bool arrived = arrivals.Wait(std::chrono::seconds(600));
  measure.wall = Since(start);
  measure.cpu = SelfCpu() - cpu_before;
  {
    // The close flag is set under the client's lock, then the client's thread is joined.
    std::lock_guard<RecursiveLock> guard(client_lock);
    SetClientCloseFlag(client.get());
  }
  client->thread->WaitUntilEnded();
  // No pusher process here, so ok rests on the arrival count and the file's size alone.
  measure.ok = arrived && FileSizeOf(path) == bytes;
  StopServer(server);
  out.reset();
  DeleteFile(path);
  return measure;
}

struct IdleResult {
  int sessions = 0;
  double wall = 0, cpu = 0;
};

IdleResult IdleConnections(int connections, int seconds) {
  IdleResult result;
  RecursiveLock lock;
  std::unique_ptr<Server> server =
      CreateServer(0, 600, "BenchIdle", 1, &lock, 1024000, {}, {}, {}, {}, {}, {});
  if (!server) return result;
  std::vector<int> peers;
  // Only descriptors that connected are kept, so peers may hold fewer than connections; the wait
  // below compares against peers.size().
  for (int i = 0; i < connections; ++i) {
    const int fd = ConnectLoopback(server->port);
    if (fd >= 0) peers.push_back(fd);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  // Polls the server's session count every 10 ms under its lock for up to 60 s until every peer
  // has a session; the last count read is the one reported.
  while (Clock::now() < deadline) {
    {
      std::lock_guard<RecursiveLock> guard(lock);
      result.sessions = server->sessions->count;
    }
    if (result.sessions >= static_cast<int>(peers.size())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the accepting settle
  // CPU of the whole process across a plain sleep: what the server burns while every connection
  // stays silent.
  const double cpu_before = SelfCpu();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  result.wall = Since(start);
  result.cpu = SelfCpu() - cpu_before;
  StopServer(server);
  for (const int fd : peers) ::close(fd);
  return result;
}

// Sorts a copy; for an even count it takes the upper of the two middle values, so 1, 2, 3, 4 gives
// 3; empty gives 0.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// One receiver's results over all rounds; ok stays true only if every round was ok.
struct Row {
  std::vector<double> wall, cpu;
  bool ok = true;
  void Add(const Measure& measure) {
    wall.push_back(measure.wall);
    cpu.push_back(measure.cpu);
    ok = ok && measure.ok;
  }
};

// MB/s uses decimal megabytes: 1 GiB in 2 s prints 537.
void PrintRow(const char* name, const Row& row, int64_t bytes) {
  const double wall = Median(row.wall), cpu = Median(row.cpu);
  std::printf("  %-34s %8.3f %8.3f %9.0f   %s\n", name, wall, cpu, static_cast<double>(bytes) / 1e6 / wall,
              row.ok ? "" : "FAILED (bytes missing)");
}

int Run(const Options& options) {
  StartNetworkLibrary();
  // mkdtemp replaces the X characters in place, so pattern then names the new folder.
  char pattern[] = "/tmp/borvel-bench-net-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::string folder = std::string(pattern) + "/";
  if (::chdir(folder.c_str()) != 0) return 1;  // the server's session log goes here

  Row socat, socat_large, server, sessions;
  // Every round runs all four measurements in turn; each row collects one value per round for its
  // median.
  for (int round = 0; round < options.rounds; ++round) {
    socat.Add(ReceiveWithSocat(folder, options.bytes));
    socat_large.Add(ReceiveWithSocat(folder, options.bytes, 1024000));
    server.Add(ReceiveWithServer(folder, options.bytes));
    sessions.Add(SessionToServer(folder, options.bytes));
  }
  std::printf("\nPush of %.2f GiB over loopback into a file (median of %d rounds)\n",
              static_cast<double>(options.bytes) / static_cast<double>(int64_t{1} << 30), options.rounds);
  std::printf("  %-34s %8s %8s %9s\n", "receiver", "wall s", "cpu s", "MB/s");
  PrintRow("socat -u TCP-LISTEN -> file", socat, options.bytes);
  PrintRow("socat -b 1024000 (for comparison)", socat_large, options.bytes);
  PrintRow("Server + ConnectionSession", server, options.bytes);
  // Both ratios compare with socat at its default buffer; met is printed only when wall is at most
  // 1.5 and CPU at most 3 times socat's.
  const double wall_ratio = Median(server.wall) / Median(socat.wall);
  const double cpu_ratio = Median(server.cpu) / Median(socat.cpu);
  std::printf("  %-34s %8.2f %8.2f             (targets: wall <= 1.5, cpu <= 3)  %s\n",
              "ratio Server / socat", wall_ratio, cpu_ratio,
              wall_ratio <= 1.5 && cpu_ratio <= 3 ? "met" : "NOT MET");
  std::printf("  %-34s %8.3f %8.3f %9.0f   %s\n", "ClientSession -> Server (1 process)",
              Median(sessions.wall), Median(sessions.cpu),
              static_cast<double>(options.bytes) / 1e6 / Median(sessions.wall),
              sessions.ok ? "(cpu: both ends)" : "FAILED (bytes missing)");
  std::printf("  %-34s %8.2f %8.2f\n", "ratio Server / socat -b 1024000",
              Median(server.wall) / Median(socat_large.wall), Median(server.cpu) / Median(socat_large.cpu));

  const IdleResult idle = IdleConnections(options.idle_connections, options.idle_seconds);
  // Share of one core: 0.1 s of CPU over 10 s of wall is 1%; a zero wall, from a server that did
  // not start, prints 0.
  const double percent = idle.wall > 0 ? 100.0 * idle.cpu / idle.wall : 0;
  std::printf("\nServer holding %d idle connections (%d sessions) for %.1f s\n", options.idle_connections,
              idle.sessions, idle.wall);
  // met also needs a session for every requested connection.
  std::printf("  cpu %.3f s = %.2f%% of one core   (target < 2%%)  %s\n\n", idle.cpu, percent,
              percent < 2 && idle.sessions == options.idle_connections ? "met" : "NOT MET");

  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  // Exit status 0 needs every push row ok; the idle result changes only what is printed.
  return socat.ok && socat_large.ok && server.ok && sessions.ok ? 0 : 1;
}

}  // namespace
}  // namespace borvel

int main(int argc, char** argv) {
  // A push child is recognised by exactly three arguments after the program name.
  if (argc == 4 && std::strcmp(argv[1], "--push") == 0)
    return borvel::Push(std::atoi(argv[2]), std::atoll(argv[3]));
  borvel::Options options;
  // Flags come in name-value pairs; a last name without a value is ignored, and atoll gives 0 for
  // text that is not a number.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const long long value = std::atoll(argv[i + 1]);
    if (name == "--bytes")
      options.bytes = value;
    else if (name == "--rounds")
      options.rounds = static_cast<int>(value);
    else if (name == "--idle")
      options.idle_connections = static_cast<int>(value);
    else if (name == "--idle-seconds")
      options.idle_seconds = static_cast<int>(value);
    else {
      // Any other name prints the usage and exits with 2.
      std::fprintf(stderr, "usage: bench_net [--bytes N] [--rounds N] [--idle N] [--idle-seconds N]\n");
      return 2;
    }
  }
  return borvel::Run(options);
}
