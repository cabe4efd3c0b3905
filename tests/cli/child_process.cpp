/*
 * Starts a program as a child with fork and execve, sending its standard output to a file or a
 * pseudo-terminal and its standard error to a file, both in a temporary folder the ChildProcess
 * owns. Start builds every argument and environment array before forking. WaitExit polls waitpid
 * and keeps the first status it gets. Signal and the destructor check that status, so a reaped pid
 * is never signalled or waited for again. With a terminal, output is gathered only when
 * DrainTerminal reads the nonblocking master side, which WaitExit, Output and WaitForOutput call.
 */
#include "child_process.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace borvel::testkit {

// An empty BORVEL_CLI counts as unset, so the build's own path is used.
std::string CliProgramPath() {
  const char* chosen = std::getenv("BORVEL_CLI");
  return chosen != nullptr && *chosen != '\0' ? std::string(chosen) : std::string(BORVEL_CLI_PATH);
}

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv,
                                                  const Options& options) {
  auto child = std::make_unique<ChildProcess>();
  child->outputs_ = std::make_unique<TempDir>();
  const std::string out_path = child->outputs_->path() + "stdout";
  const std::string err_path = child->outputs_->path() + "stderr";

  // Everything the child needs is made before fork: after it, only async-signal-safe calls.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> environment_texts;
  for (char** entry = environ; *entry != nullptr; ++entry) environment_texts.emplace_back(*entry);
  // Inherited entries are not removed, so a name given in options appears twice in the child's
  // environment.
  environment_texts.insert(environment_texts.end(), options.environment.begin(), options.environment.end());
  std::vector<char*> environment;
  for (std::string& text : environment_texts) environment.push_back(text.data());
  environment.push_back(nullptr);

  int terminal_slave = -1;
  if (options.terminal) {
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 30;
    if (openpty(&child->terminal_fd_, &terminal_slave, nullptr, nullptr, &size) != 0) return nullptr;
    // Nonblocking, so DrainTerminal's read returns at once when nothing is pending instead of
    // stalling the test.
    fcntl(child->terminal_fd_, F_SETFL, O_NONBLOCK);
    fcntl(child->terminal_fd_, F_SETFD, FD_CLOEXEC);
  }

  const pid_t pid = fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    // Exit code 126 marks a failure while setting up the child, 127 a failed execve.
    if (!options.folder.empty() && chdir(options.folder.c_str()) != 0) _exit(126);
    const int null_in = open("/dev/null", O_RDONLY);
    const int out =
        terminal_slave >= 0 ? terminal_slave : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (null_in < 0 || out < 0 || err < 0) _exit(126);
    dup2(null_in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    // Signals the test process may block or ignore are given back their defaults.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    execve(args[0], args.data(), environment.data());
    _exit(127);
  }
  // The parent drops its copy of the slave so that, once the child exits, reads on the master fail
  // with EIO instead of waiting.
  if (terminal_slave >= 0) close(terminal_slave);
  child->pid_ = pid;
  return child;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int status = 0;
    // Retried when a signal interrupts the wait, so the killed child is always reaped.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (terminal_fd_ >= 0) close(terminal_fd_);
}

void ChildProcess::Signal(int signal_number) {
  if (pid_ > 0 && !status_) kill(pid_, signal_number);
}

std::optional<int> ChildProcess::WaitExit(std::chrono::milliseconds limit) {
  WaitFor(
      [this] {
        DrainTerminal();
        if (status_) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          // A child ended by SIGKILL (9) is recorded as 128 + 9 = 137.
          status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return status_.has_value();
      },
      limit);
  // A last drain keeps output the child wrote just before exiting, even when the loop stopped on
  // the deadline.
  DrainTerminal();
  return status_;
}

void ChildProcess::DrainTerminal() {
  if (terminal_fd_ < 0) return;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(terminal_fd_, buffer, sizeof buffer);
    if (got <= 0) return;  // nothing now, or the child's side is closed (EIO)
    terminal_output_.append(buffer, static_cast<size_t>(got));
  }
}

std::string ChildProcess::Output() {
  if (terminal_fd_ >= 0) {
    DrainTerminal();
    return terminal_output_;
  }
  // The file is read again on each call, so the result holds everything written so far.
  return ReadWholeFile(outputs_->path() + "stdout");
}

std::string ChildProcess::Errors() {
  return ReadWholeFile(outputs_->path() + "stderr");
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  return WaitFor([&] { return Output().find(text) != std::string::npos; }, limit);
}

}  // namespace borvel::testkit
