/*
 * Turns SIGINT and SIGTERM into a readable descriptor. Install blocks both signals for the calling
 * thread and opens a non-blocking signalfd on that set; Take then drains one pending signal per
 * call and never waits.
 */
#include "cli/stop_signals.h"

#include <sys/signalfd.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

namespace borvel::cli {

std::unique_ptr<StopSignals> StopSignals::Install() {
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stop_set;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGINT);
  sigaddset(&stop_set, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &stop_set, nullptr) != 0) return nullptr;
  const int fd = signalfd(-1, &stop_set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<StopSignals>(fd);
}

StopSignals::~StopSignals() {
  if (fd_ >= 0) close(fd_);
}

int StopSignals::Take() {
  signalfd_siginfo info{};
  for (;;) {
    const ssize_t got = read(fd_, &info, sizeof info);
    if (got == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
    // A read cut short by some other signal is retried; an empty descriptor or any other error
    // gives 0.
    if (got < 0 && errno == EINTR) continue;
    return 0;
  }
}

}  // namespace borvel::cli
