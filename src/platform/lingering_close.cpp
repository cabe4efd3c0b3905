#include "platform/lingering_close.h"

#include <pthread.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "platform/wake_signal.h"

namespace borvel {

namespace {

using Clock = std::chrono::steady_clock;

class LingeringCloser {
 public:
  LingeringCloser() : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)) {}

  ~LingeringCloser() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stopping_ = true;
      exit_deadline_ = Clock::now() + std::chrono::seconds(10);
    }
    wake_.Notify();
    if (thread_.joinable()) thread_.join();
    for (const auto& [fd, state] : lingering_) ::close(fd);
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
  }

  void Adopt(int fd, std::chrono::milliseconds limit) {
    std::lock_guard<std::mutex> guard(mutex_);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    if (epoll_fd_ < 0 || stopping_ || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
      ::close(fd);
      return;
    }
    lingering_[fd] = Lingering{Clock::now() + limit, Clock::now()};
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { Run(); });
      // Named before Adopt returns, so that a census of the threads tells this helper from the program's own.
      ::pthread_setname_np(thread_.native_handle(), "borvel-linger");
    }
    wake_.Notify();
  }

 private:
  struct Lingering {
    SteadyTime deadline;
    SteadyTime last_heard;  // when the peer last sent something
  };

  // Reads and drops what is waiting; true when the peer has closed (or the connection failed).
  static bool DrainUntilEnd(int fd, Lingering& state) {
    char sink[65536];
    while (true) {
      const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n > 0) {
        state.last_heard = Clock::now();
        continue;
      }
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
  }

  // At exit, a connection needs no more time when the peer has acknowledged all we sent and has been quiet for
  // a while: an idle peer sends nothing that could be answered with a reset.
  static bool QuietAtExit(int fd, const Lingering& state, SteadyTime now) {
    int unacknowledged = 0;
    if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0) return true;
    return unacknowledged == 0 && now - state.last_heard >= std::chrono::milliseconds(300);
  }

  void CloseLocked(int fd) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    lingering_.erase(fd);
  }

  void Run() {
    while (true) {
      SteadyTime next;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto now = Clock::now();
        for (auto it = lingering_.begin(); it != lingering_.end();) {
          const int fd = it->first;
          Lingering& state = it->second;
          ++it;
          const bool ended = DrainUntilEnd(fd, state);
          if (ended || state.deadline <= now || (stopping_ && QuietAtExit(fd, state, now))) CloseLocked(fd);
        }
        if (stopping_ && (lingering_.empty() || now >= exit_deadline_)) return;
        next = now + std::chrono::seconds(60);
        for (const auto& [fd, state] : lingering_) next = std::min(next, state.deadline);
        if (stopping_) next = std::min({next, exit_deadline_, now + std::chrono::milliseconds(100)});
      }
      // The epoll descriptor becomes readable when any lingering connection has something to read or ends.
      wake_.WaitUntil(next, epoll_fd_, SocketWait::Readable);
    }
  }

  std::mutex mutex_;
  int epoll_fd_ = -1;
  std::map<int, Lingering> lingering_;
  WakeSignal wake_;
  bool stopping_ = false;
  SteadyTime exit_deadline_{};
  std::thread thread_;
};

LingeringCloser& Closer() {
  static LingeringCloser closer;
  return closer;
}

}  // namespace

void CloseWhenPeerHasClosed(int fd, std::chrono::milliseconds limit) {
  if (fd < 0) return;
  Closer().Adopt(fd, limit);
}

}  // namespace borvel
