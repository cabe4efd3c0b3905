#pragma once
// Helpers shared by the tests: waits with deadlines, temporary folders, raw loopback peers, files.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace borvel::testkit {

// Calls `condition` until it holds or `limit` has passed; true when it held. Never a fixed sleep to pass.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A fresh folder under the temporary directory, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }  // ends in "/"
 private:
  std::string path_;
};

std::string ReadWholeFile(const std::string& path);
bool WriteWholeFile(const std::string& path, const std::string& bytes);
std::string PatternBytes(size_t count, uint32_t seed = 1);  // reproducible non-trivial content

// A plain blocking TCP peer on loopback, for playing the other side of a conversation byte by byte.
class RawPeer {
 public:
  RawPeer() = default;
  explicit RawPeer(int fd) : fd_(fd) {}
  RawPeer(RawPeer&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RawPeer& operator=(RawPeer&& other) noexcept;
  ~RawPeer();

  static RawPeer Connect(int port, const std::string& address = "127.0.0.1");  // invalid() on failure
  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool SendAll(const std::string& bytes);
  // Reads exactly `count` bytes within `limit`; returns what arrived (shorter on end, failure or deadline).
  std::string ReadExactly(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads until the peer closes or `limit`; returns everything.
  std::string ReadUntilClosed(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True when the peer has closed (end of stream, or reset) within `limit`.
  bool WaitForClose(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void ShutdownWrite();
  void Reset();  // closes with a reset (SO_LINGER 0)
  void Close();

 private:
  int fd_ = -1;
};

// A blocking listener on loopback for tests that play the receiving side by hand.
class RawListener {
 public:
  RawListener();  // listens on 127.0.0.1 on a free port
  ~RawListener();
  int port() const { return port_; }
  RawPeer Accept(std::chrono::milliseconds limit = std::chrono::seconds(10));
 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port on loopback where nothing listens (bound briefly, then released).
int UnusedPort();

}  // namespace borvel::testkit
