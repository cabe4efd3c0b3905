#pragma once
// Ctrl+C and SIGTERM as a readable descriptor: the signals are blocked and read from a signalfd by the main
// loop, so no handler and no global state are needed. Install before any thread starts: threads inherit the
// blocked set, so the signals reach only the descriptor.
#include <memory>

namespace borvel::cli {

class StopSignals {
 public:
  // Also ignores SIGPIPE: a closed peer or pipe is a failed write, not the end of the program. Null on
  // failure.
  static std::unique_ptr<StopSignals> Install();
  explicit StopSignals(int fd) : fd_(fd) {}  // takes ownership of a signalfd
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  int fd() const { return fd_; }  // readable while a stop signal is pending
  int Take();                     // the number of a pending stop signal (consumed), or 0; never waits

 private:
  int fd_ = -1;
};

}  // namespace borvel::cli
