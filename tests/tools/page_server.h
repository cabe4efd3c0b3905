#pragma once
// An HTTP page server on 127.0.0.1 that plays an IP-echo page for the fetch tests: it accepts connections,
// reads each request up to its empty line, records it, and then answers as its script says.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testkit/testkit.h"

namespace borvel::testkit {

class PageServer {
 public:
  enum class Ending {
    Close,                  // closes the connection after the answer
    HoldUntilClientCloses,  // keeps it open (as an HTTP/1.1 server does) until the client closes it
    NeverAnswer,            // writes nothing and keeps the connection open
  };
  struct Script {
    std::vector<std::string> writes;  // each sent on its own, with a short gap between them
    Ending ending = Ending::Close;
  };

  explicit PageServer(Script script);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  int port() const { return listener_.port(); }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string Url(const std::string& path = "/") const;
  std::vector<std::string> Requests() const;
  // For Ending::HoldUntilClientCloses: the client closed its side while the server still held the connection.
  bool ClientClosedFirst() const { return client_closed_first_.load(); }

 private:
  void Serve();
  void Answer(RawPeer& peer);
  bool Stopping() const { return stop_.load(); }

  Script script_;
  RawListener listener_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> client_closed_first_{false};
  std::thread thread_;
};

}  // namespace borvel::testkit
