// The window program under load: `borvel` on the offscreen platform in a network namespace of its own (so
// that its fixed port is free), a thousand idle connections held open to it, a file sent with borvel-cli from
// another namespace, and a close request that it still answers at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <thread>
#include "platform/files.h"
#include "reliability_kit.h"
#include "testkit/testkit.h"

namespace borvel::reliability {
namespace {

using namespace std::chrono_literals;
using testkit::RawPeer;
using testkit::TempDir;

// Two namespaces joined by a veth pair, made by tests/testkit/netns-hosts; removed at destruction.
class NamespacePair {
 public:
  explicit NamespacePair(const std::string& work) : prefix_("rel" + std::to_string(getpid() % 100000)) {
    const std::string output = work + "netns.out";
    const std::unique_ptr<Process> up = Process::Start({NetnsHostsPath(), "up", prefix_}, work, output);
    const std::optional<int> status = up ? up->WaitForExit(60s) : std::nullopt;
    const std::string text = testkit::ReadWholeFile(output);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      error_ = text.empty() ? std::string("netns-hosts failed") : text;
      return;
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      const size_t equals = line.find('=');
      if (equals != std::string::npos) values_[line.substr(0, equals)] = line.substr(equals + 1);
    }
    made_ = true;
  }
  ~NamespacePair() {
    if (!made_) return;
    const TempDir scratch;
    const std::unique_ptr<Process> down =
        Process::Start({NetnsHostsPath(), "down", prefix_}, scratch.path(), scratch.path() + "down.out");
    if (down) down->WaitForExit(60s);
  }
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  bool made() const { return made_; }
  const std::string& error() const { return error_; }
  std::string Value(const std::string& key) const {
    const auto found = values_.find(key);
    return found == values_.end() ? std::string() : found->second;
  }

 private:
  std::string prefix_;
  bool made_ = false;
  std::string error_;
  std::map<std::string, std::string> values_;
};

// Runs `work` on a thread that has joined the network namespace `name`: the sockets it makes live there.
bool InNamespace(const std::string& name, const std::function<void()>& work) {
  bool joined = false;
  std::thread thread([&] {
    const int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    joined = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (joined) work();
  });
  thread.join();
  return joined;
}

// The other side has closed or reset the connection (checked without waiting).
bool PeerHasClosed(const RawPeer& peer) {
  pollfd entry{peer.fd(), POLLIN | POLLRDHUP, 0};
  if (poll(&entry, 1, 0) <= 0) return false;
  if (entry.revents & (POLLHUP | POLLRDHUP | POLLERR)) return true;
  char byte = 0;
  return recv(peer.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

TEST(Window, AnswersWithAThousandIdleConnectionsHeld) {
  const std::string program = WindowProgramPath();
  if (program.empty() || access(program.c_str(), X_OK) != 0) {
    RELIABILITY_SKIP("the window program borvel is not part of this build");
  }
  TempDir dir;
  NamespacePair hosts(dir.path());
  if (!hosts.made()) RELIABILITY_SKIP("no network namespaces here: " + hosts.error());
  const std::string a_ns = hosts.Value("A_NS"), b_ns = hosts.Value("B_NS"), b_ip = hosts.Value("B_IP");

  // The program keeps its Downloads folder beside its file: it runs from a copy in the test's folder.
  const std::string home = dir.path() + "borvel/";
  ASSERT_TRUE(CreateDirectory(home));
  std::error_code error;
  std::filesystem::copy_file(program, home + "borvel", error);
  ASSERT_FALSE(error) << error.message();
  const std::unique_ptr<Process> window =
      Process::Start({"ip", "netns", "exec", b_ns, "env", "QT_QPA_PLATFORM=offscreen", home + "borvel"}, home,
                     dir.path() + "window.out");
  ASSERT_TRUE(window);
  const pid_t pid = window->pid();  // `ip netns exec` and `env` replace themselves with the program

  // Waits until it listens, then opens the idle connections from the other namespace.
  constexpr int kIdle = 1000;
  std::vector<RawPeer> idle;
  bool listening = false;
  ASSERT_TRUE(InNamespace(a_ns, [&] {
    listening = testkit::WaitFor([&] { return RawPeer::Connect(kTransferPort, b_ip).valid(); }, 30s);
    for (int i = 0; listening && i < kIdle; ++i) {
      RawPeer peer = RawPeer::Connect(kTransferPort, b_ip);
      if (!peer.valid()) break;
      idle.push_back(std::move(peer));
    }
  }));
  ASSERT_TRUE(listening) << "borvel did not start listening: " << window->Output();
  ASSERT_EQ(idle.size(), static_cast<size_t>(kIdle));
  // One session thread per connection shows that it holds them all.
  ASSERT_TRUE(testkit::WaitFor([&] { return SampleResources(pid).threads > kIdle; }, 60s))
      << Describe(SampleResources(pid));
  const Resources held = SampleResources(pid);

  // A file sent from the other namespace arrives whole.
  const std::string source = dir.path() + "through.bin";
  ASSERT_TRUE(WriteSource(source, 5 * 1024 * 1024 + 17, 70));
  const std::unique_ptr<Process> sender =
      Process::Start({"ip", "netns", "exec", a_ns, CliPath(), "send", b_ip, "--", source}, dir.path(),
                     dir.path() + "send.out");
  ASSERT_TRUE(sender);
  const std::optional<int> sent = sender->WaitForExit(60s);
  EXPECT_TRUE(sent && WIFEXITED(*sent) && WEXITSTATUS(*sent) == 0) << sender->Output();
  EXPECT_EQ(testkit::ReadWholeFile(home + "Downloads/through.bin"), testkit::ReadWholeFile(source));

  // It still answers a close request at once, and ends as it should with every connection still open.
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(window->Signal(SIGTERM));
  const std::optional<int> status = window->WaitForExit(30s);
  const auto close_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
  ASSERT_TRUE(status) << "borvel did not close within 30 s";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << window->Output();
  int closed = 0;
  testkit::WaitFor(
      [&] {
        closed = 0;
        for (const RawPeer& peer : idle) closed += PeerHasClosed(peer) ? 1 : 0;
        return closed == kIdle;
      },
      10s);
  EXPECT_EQ(closed, kIdle) << "connections left open by the closed program";

  RecordFigure("connections_held", kIdle);
  RecordFigure("threads_while_held", held.threads);
  RecordFigure("transfers_completed", 1);
  RecordFigure("close_ms", close_ms);
}

}  // namespace
}  // namespace borvel::reliability
