/*
 * Sleeps in poll on an eventfd, plus one socket if one is given, until another thread writes to
 * the eventfd, the socket becomes ready, or the deadline passes. Each write adds to the eventfd's
 * counter and one read resets it, so several Notify calls before a wait produce a single wake.
 */
#include "platform/wake_signal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace borvel {

// If eventfd fails, the descriptor stays -1: Notify then does nothing, and WaitUntil watches only
// the socket.
WakeSignal::WakeSignal() { event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

WakeSignal::~WakeSignal() {
  if (event_fd_ >= 0) ::close(event_fd_);
}

void WakeSignal::Notify() {
  const uint64_t one = 1;
  if (event_fd_ >= 0) (void)!::write(event_fd_, &one, sizeof one);
}

bool WakeSignal::WaitUntil(SteadyTime deadline, int fd, SocketWait what) {
  pollfd watched[2];
  nfds_t count = 0;
  if (event_fd_ >= 0) watched[count++] = pollfd{event_fd_, POLLIN, 0};
  if (fd >= 0 && what != SocketWait::None) {
    short events = 0;
    if (what == SocketWait::Readable || what == SocketWait::ReadableOrWritable) events |= POLLIN;
    if (what == SocketWait::Writable || what == SocketWait::ReadableOrWritable) events |= POLLOUT;
    watched[count++] = pollfd{fd, events, 0};
  }
  while (true) {
    const auto left = deadline - std::chrono::steady_clock::now();
    // Rounded up, so 0.3 ms left waits 1 ms instead of 0, which would spin.
    auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    if (left_ms < 0) left_ms = 0;
    // Capped at one hour to fit poll's int timeout; later deadlines are reached by looping.
    if (left_ms > 3600 * 1000) left_ms = 3600 * 1000;
    const int ready = ::poll(watched, count, static_cast<int>(left_ms));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      if (std::chrono::steady_clock::now() < deadline && ready == 0) continue;  // woke a little early
      return false;
    }
    // When it is present, the eventfd is always watched[0].
    if (event_fd_ >= 0 && (watched[0].revents & POLLIN)) {
      uint64_t value = 0;
      (void)!::read(event_fd_, &value, sizeof value);
    }
    return true;
  }
}

}  // namespace borvel
