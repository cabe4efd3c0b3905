/*
 * Gives each test a Server on a port the system picks, with its session log written into a
 * temporary folder that is the current folder for the test. StartServer fills each hook a test
 * leaves empty with one that writes to the shared Recorder. It always installs timeout and
 * exceeded hooks that record too, so tests check recorded events and log lines side by side.
 * TearDown stops the server and waits for its thread before the members are destroyed.
 */
#pragma once
// A Server on a free loopback port, its log in a fresh folder, and hooks that record what they see.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/net_test_support.h"
#include "net/server.h"
#include "net/session_log.h"
#include "platform/tcp.h"

namespace borvel::nettest {

class ServerFixture : public ::testing::Test {
 protected:
  static constexpr const char* kName = "NetTest";

  void SetUp() override { StartNetworkLibrary(); }
  void TearDown() override { StopServer(); }

  // Starts the server; hooks left empty record their calls (the accept hook keeps every session).
  void StartServer(int32_t timeout = 600, int32_t receive_limit = 1024000, AcceptHook accept = {},
                   SessionDataHook data = {}, SessionSentHook sent = {}, DisconnectHook disconnect = {}) {
    if (!accept) {
      accept = [this](Server*, ConnectionSession*) {
        recorder.Add("accept");
        return 1;
      };
    }
    if (!data) {
      data = [this](ConnectionSession*, const uint8_t* bytes, int32_t length) {
        recorder.AddData("data", bytes, length);
      };
    }
    if (!sent) sent = [this](ConnectionSession*) { recorder.Add("sent"); };
    if (!disconnect) {
      disconnect = [this](Server*, ConnectionSession* session) {
        recorder.Add("disconnect " + std::to_string(session->peer_port));
      };
    }
    // Port 0 lets the listener take any free port, which is then read back from server->port. The
    // fixture's lock is handed to the server, so test code that takes the same lock keeps clear of
    // it.
    server = CreateServer(
        0, timeout, kName, 1, &lock, receive_limit, accept, disconnect,
        [this](ConnectionSession*) { recorder.Add("timeout"); }, data, sent,
        [this](ConnectionSession*) { recorder.Add("exceeded"); });
    // ASSERT in a void helper only returns from StartServer, so the calling test goes on unless it
    // checks for a fatal failure.
    ASSERT_TRUE(server);
    ASSERT_GT(server->port, 0);
  }

  // Returns at once when no server exists, so a test that already stopped and reset it can let
  // TearDown call this again.
  void StopServer() {
    if (!server) return;
    RequestServerStop(server.get());
    server->thread->WaitUntilEnded();
    server.reset();
  }

  std::string LogPath() const { return dir.path() + SessionLogFileName(kName); }
  std::vector<std::string> Log() const { return LogTexts(LogPath()); }
  bool WaitForLogLine(const std::string& text) {
    return testkit::WaitFor([&] { return Contains(Log(), text); });
  }
  static std::string HostText(int port) { return " Host 127.0.0.1 on port " + std::to_string(port); }

  testkit::RawPeer Connect() { return testkit::RawPeer::Connect(server->port); }

  // Declared before here, so the folder exists when InFolder enters it. It is destroyed after
  // here, so the previous folder is restored before the temporary one is removed.
  testkit::TempDir dir;
  InFolder here{dir.path()};
  RecursiveLock lock;
  Recorder recorder;
  std::unique_ptr<Server> server;
};

}  // namespace borvel::nettest
