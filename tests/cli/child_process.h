#pragma once
// A program run as a child process by a test: its standard output and error are kept (in files, or from a
// pseudo-terminal), it can be signalled, and its end is waited for with a deadline.
#include <sys/types.h>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "testkit/testkit.h"

namespace borvel::testkit {

// The borvel-cli under test: $BORVEL_CLI when set (e.g. a build with sanitizers), else the one of this build.
std::string CliProgramPath();

class ChildProcess {
 public:
  struct Options {
    std::string folder;                    // working folder; empty: the test's
    std::vector<std::string> environment;  // "NAME=value" entries added to the test's environment
    bool terminal = false;                 // standard output is a pseudo-terminal (100 x 30)
  };

  // argv[0] is the program's path. Null when it cannot be started.
  static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv, const Options& options);
  static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv) { return Start(argv, {}); }
  ~ChildProcess();           // a child still running is killed
  ChildProcess() = default;  // use Start
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int signal_number);
  // The exit status, or 128 + the signal that ended it; empty when it is still running at the deadline.
  std::optional<int> WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(60));
  std::string Output();  // standard output so far
  std::string Errors();  // standard error so far
  // Waits until standard output holds `text`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  void DrainTerminal();

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::unique_ptr<TempDir> outputs_;
  int terminal_fd_ = -1;
  std::string terminal_output_;
};

}  // namespace borvel::testkit
