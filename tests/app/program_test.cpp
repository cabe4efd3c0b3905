// The real borvel program as a process: the display check, the Downloads folder beside the program file, one
// copy per port, and the exit code 0 after a signal. Message boxes are read from the file named by
// BORVEL_TEST_MESSAGE_LOG; the display size is set with BORVEL_DISPLAY_SIZE. Tests that need port 50002 run
// the program on a test host in a network namespace of their own (skipped where namespaces cannot be made).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/testkit.h"

namespace borvel {
namespace {

using testkit::WaitFor;
namespace fs = std::filesystem;

// A child process with its own environment and working folder.
class Program {
 public:
  Program(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
          const std::string& cwd) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (!env.count(name) && name != "BORVEL_TEST_MESSAGE_LOG" && name != "BORVEL_DISPLAY_SIZE") {
        environment.push_back(entry);
      }
    }
    for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
    std::vector<char*> args, envs;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (std::string& e : environment) envs.push_back(e.data());
    envs.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      if (chdir(cwd.c_str()) != 0) _exit(126);
      execve(args[0], args.data(), envs.data());
      _exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Running() { return !Exited(); }
  bool Exited() {
    if (status_) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_.has_value();
  }
  // The exit code once the process has ended within the limit; -1 when it is still running or was killed.
  int WaitForExit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (!WaitFor([&] { return Exited(); }, limit)) return -1;
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
  }
  void Signal(int number) { kill(pid_, number); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A copy of the program in a fresh folder, run from another folder.
class ProgramCopy {
 public:
  ProgramCopy() {
    fs::create_directories(bin());
    fs::create_directories(cwd());
    fs::copy_file(BORVEL_PROGRAM, program());
  }
  std::string bin() const { return dir_.path() + "bin/"; }
  std::string cwd() const { return dir_.path() + "cwd/"; }
  std::string program() const { return bin() + "borvel"; }
  std::string messages() const { return dir_.path() + "messages.txt"; }
  std::string ReadMessages() const { return testkit::ReadWholeFile(messages()); }

 private:
  testkit::TempDir dir_;
};

TEST(Program, TooSmallADisplayShowsInvalidResolutionAndExitsWithZero) {
  for (const char* size : {"724x500", "725x499", "300x200"}) {
    SCOPED_TRACE(size);
    ProgramCopy copy;
    Program program({copy.program()},
                    {{"QT_QPA_PLATFORM", "offscreen"},
                     {"BORVEL_DISPLAY_SIZE", size},
                     {"BORVEL_TEST_MESSAGE_LOG", copy.messages()}},
                    copy.cwd());
    EXPECT_EQ(program.WaitForExit(), 0);
    EXPECT_EQ(
        copy.ReadMessages(),
        "Invalid resolution\tYou must have at least a resolution of 725x500.\\rPlease change it and restart "
        "the program.\n");
    // The Downloads folder is made beside the program file before the check, whatever the working folder.
    EXPECT_TRUE(fs::is_directory(copy.bin() + "Downloads"));
    EXPECT_FALSE(fs::exists(copy.cwd() + "Downloads"));
  }
}

TEST(Program, ASignalEndsAMessageBoxThatNobodyCanCloseWithExitCodeZero) {
  for (int number : {SIGTERM, SIGINT}) {
    ProgramCopy copy;
    // No message log: the box is really shown, on a platform where nobody can press OK.
    Program program({copy.program()}, {{"QT_QPA_PLATFORM", "offscreen"}, {"BORVEL_DISPLAY_SIZE", "724x500"}},
                    copy.cwd());
    // The folder is made after the signal handling is in place.
    ASSERT_TRUE(WaitFor([&] { return fs::is_directory(copy.bin() + "Downloads"); }));
    EXPECT_TRUE(program.Running());
    program.Signal(number);
    EXPECT_EQ(program.WaitForExit(), 0) << number;
  }
}

// Two test hosts in network namespaces (A is used here), made by the project's netns-hosts script.
class TestHosts {
 public:
  TestHosts() {
    prefix_ = "bvap" + std::to_string(getpid() % 10000);
    const std::string command = std::string(BORVEL_NETNS_HOSTS) + " up " + prefix_ + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return;
    char line[512];
    while (fgets(line, sizeof line, pipe)) {
      std::string text(line);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      output_ += text + "\n";
      const auto equals = text.find('=');
      if (equals != std::string::npos) values_[text.substr(0, equals)] = text.substr(equals + 1);
    }
    const int status = pclose(pipe);
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~TestHosts() {
    const std::string command = std::string(BORVEL_NETNS_HOSTS) + " down " + prefix_ + " >/dev/null 2>&1";
    [[maybe_unused]] const int ignored = std::system(command.c_str());
  }
  int exit_code() const { return exit_code_; }
  const std::string& output() const { return output_; }
  std::string Value(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? std::string() : it->second;
  }

 private:
  std::string prefix_;
  std::string output_;
  std::map<std::string, std::string> values_;
  int exit_code_ = -1;
};

// True when something accepts a connection on 127.0.0.1:`port` inside the namespace (checked from a thread
// that enters the namespace; the rest of the test process stays where it is).
bool ListeningIn(const std::string& ns, int port) {
  bool accepted = false;
  std::thread([&] {
    const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const bool entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (entered) accepted = testkit::RawPeer::Connect(port).valid();
  }).join();
  return accepted;
}

TEST(Program, StartsListensAndASecondCopyReportsThePortAndEndsWhileTheFirstRunsOn) {
  TestHosts hosts;
  if (hosts.exit_code() == 3) GTEST_SKIP() << "network namespaces cannot be made here: " << hosts.output();
  ASSERT_EQ(hosts.exit_code(), 0) << hosts.output();
  const std::string ns = hosts.Value("A_NS");

  ProgramCopy first;
  Program one({"/usr/sbin/ip", "netns", "exec", ns, first.program()},
              {{"QT_QPA_PLATFORM", "offscreen"},
               {"BORVEL_DISPLAY_SIZE", "725x500"},
               {"BORVEL_TEST_MESSAGE_LOG", first.messages()}},
              first.cwd());
  ASSERT_TRUE(WaitFor([&] { return ListeningIn(ns, 50002) || one.Exited(); }, std::chrono::seconds(20)));
  ASSERT_TRUE(one.Running()) << first.ReadMessages();

  ProgramCopy second;
  Program two({"/usr/sbin/ip", "netns", "exec", ns, second.program()},
              {{"QT_QPA_PLATFORM", "offscreen"}, {"BORVEL_TEST_MESSAGE_LOG", second.messages()}},
              second.cwd());
  EXPECT_EQ(two.WaitForExit(), 0);
  EXPECT_EQ(second.ReadMessages(), "Error\tServer port 50002 already used.\n");

  EXPECT_TRUE(one.Running());
  EXPECT_TRUE(ListeningIn(ns, 50002));
  one.Signal(SIGTERM);
  EXPECT_EQ(one.WaitForExit(), 0);
  EXPECT_FALSE(ListeningIn(ns, 50002));
  EXPECT_EQ(first.ReadMessages(), "");
}

TEST(Program, SigintAndSigtermCloseTheRunningProgramWithExitCodeZero) {
  TestHosts hosts;
  if (hosts.exit_code() == 3) GTEST_SKIP() << "network namespaces cannot be made here: " << hosts.output();
  ASSERT_EQ(hosts.exit_code(), 0) << hosts.output();
  const std::string ns = hosts.Value("A_NS");
  for (int number : {SIGINT, SIGTERM}) {
    ProgramCopy copy;
    Program program({"/usr/sbin/ip", "netns", "exec", ns, copy.program()},
                    {{"QT_QPA_PLATFORM", "offscreen"}, {"BORVEL_TEST_MESSAGE_LOG", copy.messages()}},
                    copy.cwd());
    ASSERT_TRUE(
        WaitFor([&] { return ListeningIn(ns, 50002) || program.Exited(); }, std::chrono::seconds(20)));
    // A connection in the middle of a transfer header: the teardown has a session to stop.
    testkit::RawPeer peer;
    std::thread([&] {
      const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0 && setns(fd, CLONE_NEWNET) == 0) peer = testkit::RawPeer::Connect(50002);
      if (fd >= 0) close(fd);
    }).join();
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(peer.SendAll("half a header"));
    program.Signal(number);
    EXPECT_EQ(program.WaitForExit(), 0) << number;
    EXPECT_TRUE(peer.WaitForClose());
    EXPECT_EQ(copy.ReadMessages(), "");
  }
}

}  // namespace
}  // namespace borvel
