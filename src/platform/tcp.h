#pragma once
// TCP over IPv4. Receive and send never wait, on accepted and on outgoing connections alike.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include "platform/wake_signal.h"

namespace borvel {

class TcpPoller;

// One TCP connection. Its identity is the object: after the platform has closed it, it still compares equal
// to itself, and Receive and Send on it fail.
class TcpConnection {
 public:
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Bytes received (> 0); 0 when the peer has closed its side and nothing is left to read; -1 when nothing is
  // waiting, or the connection failed or is closed. On an accepted connection, a call also tells the listener
  // that the session has received, so that data still waiting is reported by its next polls.
  int32_t Receive(void* buffer, int32_t count);
  // Bytes the system took (may be fewer than count); -1 when it takes nothing now, or on failure.
  int32_t Send(const void* buffer, int32_t count);
  // At least one byte is waiting to be read.
  bool DataWaiting();
  // The peer has closed or reset the connection, and nothing that it sent before is left to read.
  bool PeerGone();
  // Closes without losing what was sent: the sending direction is ended first, so the peer reads every byte
  // we sent before it sees the end. Safe to call more than once.
  void Close();
  bool IsClosed() const;

  uint32_t PeerAddress() const { return peer_address_; }  // host byte order: 127.0.0.1 is 0x7f000001
  int32_t PeerPort() const { return peer_port_; }
  uint64_t Number() const { return number_; }  // unique per process, in order of creation
  // The descriptor for readiness waits, or -1 once closed.
  int Descriptor() const;

 private:
  friend class TcpListener;
  friend class TcpPoller;
  friend std::shared_ptr<TcpConnection> ConnectTcp(const std::string&, int32_t, std::chrono::milliseconds,
                                                   const std::function<void()>&);
  struct Key {
    explicit Key() = default;
  };

 public:
  TcpConnection(Key, int fd, uint32_t peer_address, int32_t peer_port);

 private:  // the peer has gone: release without the graceful steps

  mutable std::mutex mutex_;
  int fd_ = -1;
  uint32_t peer_address_ = 0;
  int32_t peer_port_ = 0;
  uint64_t number_ = 0;
  std::weak_ptr<TcpPoller> poller_;  // set on accepted connections
  bool reported_ = false;            // readiness reported to the server, not yet received from
  bool peer_closed_ = false;         // a receive has seen the end of the peer's data
};

// What one poll of a listener reports. The numbers are those of the server's event field.
enum class ServerEventKind : int32_t { None = 0, Connected = 1, DataWaiting = 2, Disconnected = 4 };

struct ServerEvent {
  ServerEventKind kind = ServerEventKind::None;
  std::shared_ptr<TcpConnection> connection;  // the new, the ready or the (already closed) gone connection
};

// A listener on all IPv4 addresses of the computer, with a poll that reports one event per call.
// "Data waiting" is reported while unread data exists, but not again for a connection until its session has
// received from it; "disconnected" only once everything that came before the end could be read, after which the
// platform has closed the connection.
class TcpListener {
 public:
  // Listens on `port` (0 picks a free port); null when the port cannot be listened on.
  static std::unique_ptr<TcpListener> Listen(int32_t port);
  ~TcpListener();  // stops listening; accepted connections stay open until they are closed
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  ServerEvent Poll();  // never waits
  // Waits until a poll may have an event, until `signal` is notified, or until the deadline.
  void WaitForEvent(SteadyTime deadline, WakeSignal& signal);
  int32_t Port() const { return port_; }

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  explicit TcpListener(Key) {}

 private:
  std::shared_ptr<TcpPoller> poller_;
  int32_t port_ = 0;
};

// Starts what networking needs (SIGPIPE ignored, descriptor limit raised). Idempotent; true when ready.
bool StartNetworkLibrary();

// Connects to a dotted IPv4 address, or a name resolved to its first IPv4 address. Returns null when the host
// cannot be resolved or reached, or when `limit` has passed; `between` (if set) is called between checks while
// the attempt is under way, so that a window can keep painting.
std::shared_ptr<TcpConnection> ConnectTcp(const std::string& host, int32_t port,
                                          std::chrono::milliseconds limit = std::chrono::seconds(10),
                                          const std::function<void()>& between = {});

// Dotted decimal text of a host-order IPv4 address.
std::string DottedAddress(uint32_t address);

}  // namespace borvel
