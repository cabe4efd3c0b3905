/*
 * Implements the helpers declared in testkit.h with plain POSIX calls: a polling wait, a
 * self-removing temporary folder, whole-file reads and writes, reproducible byte patterns, and
 * blocking loopback TCP sockets. RawPeer owns at most one descriptor, with -1 meaning none. Moving
 * a RawPeer hands the descriptor over and leaves -1 behind, so only one object closes it. The read
 * helpers share one shape: work out the time left to a single deadline, poll for readability, then
 * recv. They stop on the deadline, a poll failure, end of stream or an error, and return what
 * arrived so far. RawListener and UnusedPort both bind loopback port 0 and ask the kernel which
 * port it chose.
 */
#include "testkit/testkit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace borvel::testkit {

using Clock = std::chrono::steady_clock;

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto pause = std::chrono::microseconds(100);
  while (true) {
    if (condition()) return true;
    // The condition is checked once more after the deadline, so a condition that came true during
    // the last sleep still counts.
    if (Clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(pause);
    // Pauses double from 100 µs up to a 5 ms cap (100, 200, 400 … 3200, then 5000 µs), so quick
    // conditions are seen early without spinning on slow ones.
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/borvel-test-XXXXXX";
  // mkdtemp rewrites the trailing XXXXXX in place, so the pattern is copied into a writable,
  // NUL-terminated buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // On failure path_ stays empty, and the destructor takes that as nothing to remove.
  if (mkdtemp(buffer.data())) path_ = std::string(buffer.data()) + "/";
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  // Full owner rights are given first, so a test that made the folder read-only does not stop
  // remove_all. Errors are only collected, so nothing throws from the destructor.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
  std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened yields an empty string.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // True only if both the open and the write succeeded; the file is truncated first, so empty
  // bytes leave an empty file.
  return static_cast<bool>(out);
}

std::string PatternBytes(size_t count, uint32_t seed) {
  std::string bytes(count, '\0');
  // The seed is spread by a multiplicative hash plus one; seed 0 starts from state 1.
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < count; ++i) {
    state = state * 1664525u + 1013904223u;
    // Each step of a 32-bit linear congruential generator keeps only its top byte, because the low
    // bits of such a generator cycle quickly. Unsigned wraparound makes the output the same for
    // the same seed and count.
    bytes[i] = static_cast<char>(state >> 24);
  }
  return bytes;
}

RawPeer& RawPeer::operator=(RawPeer&& other) noexcept {
  // A self-move is skipped so the object does not close the descriptor it would keep.
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

RawPeer::~RawPeer() { Close(); }

RawPeer RawPeer::Connect(int port, const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return RawPeer();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  // A blocking connect returns once the handshake completes or is refused. On refusal the socket
  // is closed and an invalid peer returned.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return RawPeer();
  }
  return RawPeer(fd);
}

bool RawPeer::SendAll(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, so the loop advances by what it took. MSG_NOSIGNAL
    // turns a write to a closed peer into an error instead of SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string RawPeer::ReadExactly(size_t count, std::chrono::milliseconds limit) {
  std::string bytes;
  const auto deadline = Clock::now() + limit;
  std::vector<char> buffer(64 * 1024);
  while (bytes.size() < count) {
    // The time left is recomputed each turn so all arrivals share one deadline. Truncation to
    // milliseconds makes under 1 ms count as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    // It never asks for more than is still missing, so bytes beyond count stay queued for later
    // reads.
    ssize_t n = ::recv(fd_, buffer.data(), std::min(buffer.size(), count - bytes.size()), 0);
    if (n <= 0) break;
    bytes.append(buffer.data(), static_cast<size_t>(n));
  }
  return bytes;
}

std::string RawPeer::ReadUntilClosed(std::chrono::milliseconds limit) {
  std::string bytes;
  const auto deadline = Clock::now() + limit;
  std::vector<char> buffer(64 * 1024);
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    // Whole buffers are read because there is no target size.
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    bytes.append(buffer.data(), static_cast<size_t>(n));
  }
  return bytes;
}

bool RawPeer::WaitForClose(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  char buffer[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // Data is discarded; recv returning 0 (orderly close) or an error such as a reset both mean
    // closed.
    if (n <= 0) return true;
  }
}

void RawPeer::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void RawPeer::Reset() {
  if (fd_ < 0) return;
  // Linger on with zero seconds makes close drop unsent data and send a reset instead of a normal
  // FIN.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

void RawPeer::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Setting -1 makes a second Close, or the destructor after Close, do nothing.
  fd_ = -1;
}

RawListener::RawListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  // Binding port 0 lets the kernel pick a free port, which getsockname then reads back into port_.
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at);
  ::listen(fd_, 64);
  socklen_t length = sizeof at;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length);
  port_ = ntohs(at.sin_port);
}

RawListener::~RawListener() {
  if (fd_ >= 0) ::close(fd_);
}

RawPeer RawListener::Accept(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  // A timeout or a poll failure yields an invalid peer.
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return RawPeer();
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  return fd >= 0 ? RawPeer(fd) : RawPeer();
}

// Nothing keeps the port after close, so it is free when returned but not reserved.
int UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  socklen_t length = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
  ::close(fd);
  return ntohs(at.sin_port);
}

}  // namespace borvel::testkit
