#pragma once
// The wait of a worker thread's loop: it ends at its deadline, or as soon as the thread has something to do
// (Notify from another thread, or readiness of a socket the thread watches). Idle threads cost no wake-ups.
#include <chrono>
#include <optional>

namespace borvel {

using SteadyTime = std::chrono::steady_clock::time_point;

enum class SocketWait { None, Readable, Writable, ReadableOrWritable };

class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Wakes the waiter (now, or at once on its next wait). Callable from any thread, also with locks held.
  void Notify();
  // Waits until notified, until `fd` is ready for `what`, or until the deadline. A pending notification is
  // consumed. Returns true when woken by a notification or readiness, false at the deadline.
  bool WaitUntil(SteadyTime deadline, int fd = -1, SocketWait what = SocketWait::None);

 private:
  int event_fd_ = -1;
};

}  // namespace borvel
