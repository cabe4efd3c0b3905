/*
 * Fetches an http URL over IPv4 with time limits, and keeps the address of the external address
 * page. ParseHttpAddress splits the URL into host, port and path; Connect resolves the host and
 * tries each address under the send deadline; HttpGet then sends the request and collects the
 * answer until the peer closes, the answer time ends, kHttpAnswerKeep bytes arrive or the enough
 * callback accepts it. Sockets are owned by SocketHandle, so every early return closes them. The
 * page address comes from the override set by SetExternalAddressPage, else the environment
 * variable, else the default.
 */
#include "platform/http_get.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

namespace borvel {

namespace {

using Clock = std::chrono::steady_clock;

class SocketHandle {
 public:
  // Owns the descriptor; release hands it over so the destructor will not close it.
  explicit SocketHandle(int fd) : fd_(fd) {}
  ~SocketHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Lets a unique_ptr free the getaddrinfo list on every return path.
struct AddrinfoRelease {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// Only ASCII letters are folded, so the comparison does not depend on the locale.
char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (AsciiLower(text[i]) != AsciiLower(prefix[i])) return false;
  }
  return true;
}

// Names under the special-use domain "invalid" never resolve; they are not looked up (RFC 6761, 6.4).
bool IsReservedInvalidName(std::string_view host) {
  // A trailing dot is dropped first: "a.invalid." is tested as "a.invalid".
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  constexpr std::string_view kInvalid = "invalid";
  if (host.size() < kInvalid.size()) return false;
  const std::string_view tail = host.substr(host.size() - kInvalid.size());
  if (!StartsWithNoCase(tail, kInvalid)) return false;
  // "a.invalid" and "invalid" match; "notinvalid" does not, since the byte before the tail is not
  // a dot.
  return host.size() == kInvalid.size() || host[host.size() - kInvalid.size() - 1] == '.';
}

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped to 0 through 2^30 so poll gets a non-negative int; a past deadline gives 0 and poll
  // returns at once.
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Waits for `events` on `fd` until the deadline; the poll's revents, or 0 when the time ran out.
short WaitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd watched{fd, events, 0};
    const int ready = ::poll(&watched, 1, RemainingMs(deadline));
    if (ready > 0) return watched.revents;
    if (ready == 0) return 0;
    // An interrupted poll retries with the time recomputed; other failures report POLLERR as if
    // the socket failed.
    if (errno != EINTR) return POLLERR;
  }
}

// A connected non-blocking socket to one of the host's IPv4 addresses, or -1.
int Connect(const HttpAddress& address, Clock::time_point deadline) {
  if (IsReservedInvalidName(address.host)) return -1;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  const std::string port = std::to_string(address.port);
  if (getaddrinfo(address.host.c_str(), port.c_str(), &hints, &raw) != 0 || raw == nullptr) return -1;
  const std::unique_ptr<addrinfo, AddrinfoRelease> list(raw);
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Each address gets a fresh socket; a failed one is closed by SocketHandle when the loop
    // continues.
    if (fd < 0) return -1;
    SocketHandle socket(fd);
    if (::connect(fd, entry->ai_addr, entry->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) continue;
      if ((WaitFor(fd, POLLOUT, deadline) & POLLOUT) == 0) {
        // Without POLLOUT, an expired deadline ends the search; an early error moves on to the
        // next address.
        if (Clock::now() >= deadline) return -1;
        continue;
      }
      int error = 0;
      socklen_t length = sizeof error;
      // A writable socket may still have failed to connect; SO_ERROR tells which.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) continue;
    }
    return socket.release();
  }
  return -1;
}

}  // namespace

std::optional<HttpAddress> ParseHttpAddress(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!StartsWithNoCase(url, kScheme)) return std::nullopt;
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    // Spaces, control bytes and DEL make the URL invalid, so none can reach the request line.
    if (byte <= 0x20 || byte == 0x7f) return std::nullopt;
  }
  std::string_view rest = url.substr(kScheme.size());
  if (const auto fragment = rest.find('#'); fragment != std::string_view::npos)
    rest = rest.substr(0, fragment);
  const std::size_t host_end = std::min(rest.find_first_of("/?"), rest.size());
  std::string_view authority = rest.substr(0, host_end);
  std::string_view path = rest.substr(host_end);
  HttpAddress address;
  if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    const std::string_view digits = authority.substr(colon + 1);
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    int32_t port = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    address.port = port;
    authority = authority.substr(0, colon);
  }
  // User information before an '@' is refused.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  address.host = std::string(authority);
  if (path.empty()) {
    address.path = "/";
  } else if (path.front() == '?') {
    // A query with no path gets a leading "/" so the request line stays valid.
    address.path = "/" + std::string(path);
  } else {
    address.path = std::string(path);
  }
  return address;
}

std::string HttpGetRequest(const HttpAddress& address) {
  return "GET " + address.path + " HTTP/1.1\r\nAccept: */*\r\nHost: " + address.host + "\r\n\r\n";
}

std::optional<std::string> HttpGet(std::string_view url, const HttpGetLimits& limits,
                                   const HttpAnswerEnough& enough) {
  const std::optional<HttpAddress> address = ParseHttpAddress(url);
  if (!address) return std::nullopt;

  // Connecting and sending share the send limit.
  const auto send_deadline = Clock::now() + limits.send_limit;
  const int fd = Connect(*address, send_deadline);
  if (fd < 0) return std::nullopt;
  const SocketHandle socket(fd);

  const std::string request = HttpGetRequest(*address);
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t count =
        ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count > 0) {
      sent += static_cast<std::size_t>(count);
      continue;
    }
    if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return std::nullopt;
    if (Clock::now() >= send_deadline) return std::nullopt;
    // Tried again once the socket takes data, at the latest after the retry pause.
    WaitFor(fd, POLLOUT, std::min(send_deadline, Clock::now() + limits.send_retry));
  }

  // The answer limit starts only after the whole request was sent.
  const auto answer_deadline = Clock::now() + limits.answer_limit;
  std::string answer;
  char buffer[kHttpAnswerKeep];
  while (answer.size() < kHttpAnswerKeep) {
    const short ready = WaitFor(fd, POLLIN, answer_deadline);
    if (ready == 0) break;  // the answer wait has ended
    // Reads no more than the room left, so the answer never exceeds kHttpAnswerKeep bytes.
    const ssize_t count = ::recv(fd, buffer, kHttpAnswerKeep - answer.size(), MSG_DONTWAIT);
    if (count > 0) {
      answer.append(buffer, static_cast<std::size_t>(count));
      if (enough && enough(answer)) break;
      continue;
    }
    if (count == 0) break;  // the peer closed
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    break;  // reset or failed: keep what arrived
  }
  // Any bytes that arrived are returned even when the read ended early; no bytes at all counts as
  // failure.
  if (answer.empty()) return std::nullopt;
  return answer;
}

namespace {
std::mutex page_mutex;
std::string page_override;
}  // namespace

std::string ExternalAddressPage() {
  {
    const std::lock_guard lock(page_mutex);
    // An override set by SetExternalAddressPage takes precedence over the environment.
    if (!page_override.empty()) return page_override;
  }
  const char* from_environment = std::getenv(kExternalAddressPageVariable);
  if (from_environment != nullptr && *from_environment != '\0') return from_environment;
  return kDefaultExternalAddressPage;
}

// An empty page clears the override, so the environment or the default applies again.
std::string SetExternalAddressPage(std::string page) {
  const std::lock_guard lock(page_mutex);
  std::string previous = std::move(page_override);
  page_override = std::move(page);
  return previous;
}

}  // namespace borvel
