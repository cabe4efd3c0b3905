#include "page_server.h"

#include <poll.h>
#include <sys/socket.h>

namespace borvel::testkit {

namespace {

constexpr auto kSlice = std::chrono::milliseconds(50);

// Reads up to and including the empty line that ends a request, or until the peer stops sending.
std::string ReadRequest(RawPeer& peer) {
  std::string request;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (request.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    const std::string piece = peer.ReadExactly(1, kSlice);
    if (piece.empty()) {
      pollfd p{peer.fd(), POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) break;  // readable but nothing read: the peer has gone
      continue;
    }
    request += piece;
  }
  return request;
}

}  // namespace

PageServer::PageServer(Script script) : script_(std::move(script)), thread_([this] { Serve(); }) {}

PageServer::~PageServer() {
  stop_ = true;
  thread_.join();
}

std::string PageServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

std::vector<std::string> PageServer::Requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

void PageServer::Serve() {
  while (!Stopping()) {
    RawPeer peer = listener_.Accept(kSlice);
    if (peer.valid()) Answer(peer);
  }
}

void PageServer::Answer(RawPeer& peer) {
  const std::string request = ReadRequest(peer);
  {
    const std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  if (script_.ending == Ending::NeverAnswer) {
    while (!Stopping() && !peer.WaitForClose(kSlice)) {
    }
    return;
  }
  for (std::size_t i = 0; i < script_.writes.size(); ++i) {
    // The gap lets the client take the first part on its own; the outcome must not depend on it.
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!peer.SendAll(script_.writes[i])) return;
  }
  if (script_.ending == Ending::HoldUntilClientCloses) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Stopping() && std::chrono::steady_clock::now() < deadline) {
      if (peer.WaitForClose(kSlice)) {
        client_closed_first_ = true;
        return;
      }
    }
    return;
  }
  peer.ShutdownWrite();
  peer.WaitForClose(std::chrono::seconds(2));
}

}  // namespace borvel::testkit
