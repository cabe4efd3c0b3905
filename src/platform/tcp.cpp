/*
 * Implements TCP over IPv4 on nonblocking sockets, with one epoll set per listener. Listen creates
 * the listening socket and the epoll set, registering the listener under tag 0. TcpPoller::Poll
 * fetches ready tags into a queue and turns one tag per call into an event: tag 0 accepts, and any
 * other tag is the number of a connection, whose socket is peeked. A connection's reports are
 * one-shot: Poll marks it reported, and its next Receive re-arms it. The listener owns the poller,
 * each accepted connection holds it weakly, and the poller maps numbers to connections weakly, so
 * either side may outlive the other.
 */
#include "platform/tcp.h"

#include "platform/lingering_close.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <deque>
#include <unordered_map>

namespace borvel {

namespace {

// Connection numbers start at 1, so a tag of 0 in epoll data can only be the listening socket.
constexpr uint64_t kListenerTag = 0;

// The atomic increment gives every connection a distinct number even when connections are created
// on several threads; relaxed order is enough because only the value matters.
uint64_t NextConnectionNumber() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void TuneConnection(int fd) {
  const int on = 1;
  // Replies are 4 bytes: without this, a reply can wait for the acknowledgement of the one before it.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

// The listener's readiness bookkeeping, shared with the connections it accepted so that a receive can re-arm
// the connection's readiness report.
class TcpPoller {
 public:
  // Takes over both descriptors; the destructor closes them when the last shared owner (the
  // listener, or a connection briefly locking its weak pointer) lets go.
  TcpPoller(int epoll_fd, int listen_fd) : epoll_fd_(epoll_fd), listen_fd_(listen_fd) {}
  ~TcpPoller() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
  }

  ServerEvent Poll(const std::shared_ptr<TcpPoller>& self);
  // WaitForEvent needs this: tags already fetched from epoll are not reported by epoll again, so
  // waiting on the descriptor could miss them.
  bool HasQueuedEvents() {
    std::lock_guard<std::mutex> guard(poll_mutex_);
    return !ready_.empty();
  }
  int EpollDescriptor() const { return epoll_fd_; }

  // Asks for one more readiness report of the connection (reports are one-shot).
  void Arm(int fd, uint64_t number) {
    // EPOLL_CTL_MOD re-enables a one-shot registration that has fired; a failure is ignored.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = number;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event);
  }
  // Called without the connection's mutex held (lock order: poll, connection, map).
  void Forget(int fd, uint64_t number) {
    // A descriptor of -1 skips the epoll removal but still erases the map entry.
    if (fd >= 0) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard<std::mutex> guard(map_mutex_);
    connections_.erase(number);
  }

 private:
  std::shared_ptr<TcpConnection> Accept(const std::shared_ptr<TcpPoller>& self);
  // An entry whose connection has already been destroyed is erased here and reported as null, so
  // Poll skips its tag.
  std::shared_ptr<TcpConnection> Find(uint64_t number) {
    std::lock_guard<std::mutex> guard(map_mutex_);
    auto found = connections_.find(number);
    if (found == connections_.end()) return nullptr;
    auto connection = found->second.lock();
    if (!connection) connections_.erase(found);
    return connection;
  }

  std::mutex poll_mutex_;  // the ready queue; Poll callers
  std::mutex map_mutex_;   // the connection map
  int epoll_fd_ = -1;
  int listen_fd_ = -1;
  // One epoll_wait returns up to 64 tags; the rest stay here for later Poll calls.
  std::deque<uint64_t> ready_;  // tags fetched from epoll, not yet handed out
  std::unordered_map<uint64_t, std::weak_ptr<TcpConnection>> connections_;
};

TcpConnection::TcpConnection(Key, int fd, uint32_t peer_address, int32_t peer_port)
    : fd_(fd), peer_address_(peer_address), peer_port_(peer_port), number_(NextConnectionNumber()) {}

TcpConnection::~TcpConnection() { Close(); }

int32_t TcpConnection::Receive(void* buffer, int32_t count) {
  std::lock_guard<std::mutex> guard(mutex_);
  // A count of zero or less reads nothing and reports -1.
  if (fd_ < 0 || count <= 0) return -1;
  ssize_t n;
  do {
    n = ::recv(fd_, buffer, static_cast<size_t>(count), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // The re-arm happens whatever recv returned: after a report the one-shot registration stays
  // disabled, so without it the connection would never be reported again.
  if (reported_) {
    reported_ = false;
    if (auto poller = poller_.lock()) poller->Arm(fd_, number_);
  }
  if (n == 0) peer_closed_ = true;
  return n < 0 ? -1 : static_cast<int32_t>(n);
}

int32_t TcpConnection::Send(const void* buffer, int32_t count) {
  std::lock_guard<std::mutex> guard(mutex_);
  // A count of 0 is allowed and sends nothing; MSG_NOSIGNAL makes a send to a closed peer fail
  // instead of raising SIGPIPE.
  if (fd_ < 0 || count < 0) return -1;
  ssize_t n;
  do {
    n = ::send(fd_, buffer, static_cast<size_t>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<int32_t>(n);
}

bool TcpConnection::DataWaiting() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (fd_ < 0) return false;
  char byte;
  return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

bool TcpConnection::PeerGone() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (fd_ < 0) return true;
  char byte;
  // Peeking one byte leaves the data for Receive; 0 means an orderly end with nothing left to
  // read, and any error other than "would block" or an interrupt (such as a reset) also counts as
  // gone.
  const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

void TcpConnection::Close() {
  int fd;
  {
    // Taking the descriptor and setting -1 under the mutex makes a second Close return at the next
    // check; the rest runs without the mutex, keeping the lock order.
    std::lock_guard<std::mutex> guard(mutex_);
    fd = fd_;
    fd_ = -1;
  }
  if (fd < 0) return;
  // Leaving epoll before the descriptor is closed keeps its number from being reported again.
  if (auto poller = poller_.lock()) poller->Forget(fd, number_);
  ::shutdown(fd, SHUT_WR);
  CloseWhenPeerHasClosed(fd);
}

bool TcpConnection::IsClosed() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return fd_ < 0;
}

int TcpConnection::Descriptor() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return fd_;
}

std::shared_ptr<TcpConnection> TcpPoller::Accept(const std::shared_ptr<TcpPoller>& self) {
  sockaddr_in from{};
  socklen_t length = sizeof from;
  // The peer's address and port arrive in network order and are converted for the connection
  // record.
  const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&from), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return nullptr;
  TuneConnection(fd);
  auto connection = std::make_shared<TcpConnection>(TcpConnection::Key{}, fd, ntohl(from.sin_addr.s_addr),
                                                    static_cast<int32_t>(ntohs(from.sin_port)));
  connection->poller_ = self;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.u64 = connection->number_;
  // On failure the only shared pointer is dropped, so the connection's destructor runs Close on
  // the descriptor.
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) return nullptr;  // closed by the destructor
  std::lock_guard<std::mutex> guard(map_mutex_);
  connections_[connection->number_] = connection;
  return connection;
}

// Never waits (epoll timeout 0); the loop skips tags that give no event: a failed accept, an
// unknown or closed connection, or readiness with nothing to read, which is re-armed. Example: the
// peer sends 10 bytes and then closes; Poll reports DataWaiting and is silent until Receive takes
// the 10 bytes and re-arms, then the peek returns 0 and Poll reports Disconnected.
ServerEvent TcpPoller::Poll(const std::shared_ptr<TcpPoller>& self) {
  std::lock_guard<std::mutex> guard(poll_mutex_);
  while (true) {
    if (ready_.empty()) {
      epoll_event events[64];
      const int n = ::epoll_wait(epoll_fd_, events, 64, 0);
      if (n <= 0) return {};
      for (int i = 0; i < n; ++i) ready_.push_back(events[i].data.u64);
    }
    const uint64_t tag = ready_.front();
    ready_.pop_front();
    if (tag == kListenerTag) {
      if (auto connection = Accept(self)) return {ServerEventKind::Connected, connection};
      continue;
    }
    std::shared_ptr<TcpConnection> connection = Find(tag);
    if (!connection) continue;
    // Holding the connection's mutex keeps Close and Receive from changing the descriptor during
    // the peek.
    std::unique_lock<std::mutex> connection_guard(connection->mutex_);
    if (connection->fd_ < 0) continue;
    char byte;
    const ssize_t n = ::recv(connection->fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      // Tells the next Receive to re-arm; until then this connection gets no further reports.
      connection->reported_ = true;
      return {ServerEventKind::DataWaiting, connection};
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      Arm(connection->fd_, connection->number_);
      continue;
    }
    // End of the stream with nothing left to read, or a reset: the platform closes and forgets it.
    const int fd = connection->fd_;
    // With the descriptor set to -1 first, a later Close on this object returns early instead of
    // closing the number a second time.
    connection->fd_ = -1;
    connection_guard.unlock();
    Forget(fd, tag);
    ::close(fd);
    return {ServerEventKind::Disconnected, connection};
  }
}

std::unique_ptr<TcpListener> TcpListener::Listen(int32_t port) {
  // Port 0 lets the system choose; getsockname then reads back the port actually bound.
  if (port < 0 || port > 65535) return nullptr;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  const int on = 1;
  // Lets a restarted program listen again while old connections linger in TIME_WAIT; a port that another
  // socket listens on is still refused.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_ANY);
  at.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof at;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
    ::close(fd);
    return nullptr;
  }
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) {
    ::close(fd);
    return nullptr;
  }
  epoll_event event{};
  // The listener is registered without EPOLLONESHOT, so pending connections keep being reported
  // until they are all accepted.
  event.events = EPOLLIN;
  event.data.u64 = kListenerTag;
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
    ::close(epoll_fd);
    ::close(fd);
    return nullptr;
  }
  auto listener = std::make_unique<TcpListener>(Key{});
  listener->poller_ = std::make_shared<TcpPoller>(epoll_fd, fd);
  listener->port_ = ntohs(at.sin_port);
  return listener;
}

TcpListener::~TcpListener() = default;

// The poller gets its own shared pointer so that accepted connections can keep a weak reference to
// it.
ServerEvent TcpListener::Poll() { return poller_->Poll(poller_); }

void TcpListener::WaitForEvent(SteadyTime deadline, WakeSignal& signal) {
  if (poller_->HasQueuedEvents()) return;
  // The epoll descriptor becomes readable when any descriptor registered in it is ready.
  signal.WaitUntil(deadline, poller_->EpollDescriptor(), SocketWait::Readable);
}

bool StartNetworkLibrary() {
  // A function-local static runs the set-up once even with several threads; the soft descriptor
  // limit is raised to the hard limit.
  static const bool started = [] {
    std::signal(SIGPIPE, SIG_IGN);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    return true;
  }();
  return started;
}

namespace {
// Names under the special-use domain "invalid" never resolve, and are not looked up (RFC 6761, 6.4).
bool IsInvalidDomain(const std::string& host) {
  std::string lower;
  // Lowercases ASCII and drops trailing dots, so "Host.INVALID." becomes "host.invalid"; the
  // length test needs a label in front of ".invalid".
  for (char c : host) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  while (!lower.empty() && lower.back() == '.') lower.pop_back();
  return lower == "invalid" || (lower.size() > 8 && lower.compare(lower.size() - 8, 8, ".invalid") == 0);
}

bool ResolveIPv4(const std::string& host, in_addr& address) {
  if (host.empty()) return false;
  // A dotted literal never reaches the resolver; for names only the first result is used.
  if (::inet_pton(AF_INET, host.c_str(), &address) == 1) return true;
  if (IsInvalidDomain(host)) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return true;
}
}  // namespace

std::shared_ptr<TcpConnection> ConnectTcp(const std::string& host, int32_t port, std::chrono::milliseconds limit,
                                          const std::function<void()>& between) {
  if (port <= 0 || port > 65535) return nullptr;
  in_addr address{};
  if (!ResolveIPv4(host, address)) return nullptr;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = address;
  to.sin_port = htons(static_cast<uint16_t>(port));
  // Created before connect so that every failed return below destroys it, and its destructor
  // closes the socket.
  auto connection = std::make_shared<TcpConnection>(TcpConnection::Key{}, fd, ntohl(address.s_addr), port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS) return nullptr;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      pollfd watched{fd, POLLOUT, 0};
      // Short 10 ms slices when `between` is set keep the window painting; the deadline is checked
      // only after each slice, so the attempt can run past `limit` by up to a slice plus one call
      // of `between`.
      const int slice = between ? 10 : 100;
      const int ready = ::poll(&watched, 1, slice);
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) return nullptr;
      if (std::chrono::steady_clock::now() >= deadline) return nullptr;
      if (between) between();
    }
    int error = 0;
    socklen_t length = sizeof error;
    // Writability only says the attempt has ended; SO_ERROR tells whether it succeeded.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return nullptr;
  }
  TuneConnection(fd);
  return connection;
}

std::string DottedAddress(uint32_t address) {
  return std::to_string((address >> 24) & 0xff) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

}  // namespace borvel
