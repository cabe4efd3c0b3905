#pragma once
// Client sessions under test: a shared client lock, a client log in a fresh folder, hooks that record what
// they see, and a teardown that ends every session still running before it is freed.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/client_session.h"
#include "net/net_test_support.h"
#include "net/session_log.h"

namespace borvel::nettest {

struct ClientHooks {
  ClientTimeoutHook timeout;
  ClientDataHook data;
  ClientSentHook sent;
  ClientDisconnectHook disconnect;
  ClientExceededHook exceeded;
};

class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    StartNetworkLibrary();
    log = File::OpenReadWrite(LogPath());
    ASSERT_TRUE(log);
  }
  void TearDown() override {
    for (auto& session : sessions) EndSession(session.get());
    sessions.clear();
  }

  // Hooks left empty record their calls.
  ClientHooks Recording(ClientHooks hooks = {}) {
    if (!hooks.timeout) hooks.timeout = [this](ClientSession*) { recorder.Add("timeout"); };
    if (!hooks.data) {
      hooks.data = [this](ClientSession*, const uint8_t* bytes, int32_t length) {
        recorder.AddData("data", bytes, length);
      };
    }
    if (!hooks.sent) hooks.sent = [this](ClientSession*) { recorder.Add("sent"); };
    if (!hooks.disconnect) hooks.disconnect = [this](ClientSession*) { recorder.Add("disconnect"); };
    if (!hooks.exceeded) hooks.exceeded = [this](ClientSession*) { recorder.Add("exceeded"); };
    return hooks;
  }

  std::unique_ptr<ClientSession> Create(int port, ClientHooks hooks, int32_t timeout = 600,
                                        int32_t receive_limit = 1024000) {
    return CreateClientSession("127.0.0.1", port, timeout, &lock, 1, log.get(), receive_limit, &user_data,
                               hooks.timeout, hooks.data, hooks.sent, hooks.disconnect, hooks.exceeded);
  }

  // Creates a session kept by the fixture (ended and freed at teardown).
  ClientSession* Keep(std::unique_ptr<ClientSession> session) {
    sessions.push_back(std::move(session));
    return sessions.back().get();
  }

  void EndSession(ClientSession* session) {
    if (!session) return;
    {
      std::lock_guard<RecursiveLock> guard(lock);
      SetClientCloseFlag(session);
    }
    session->thread->WaitUntilEnded();
  }

  bool Ended(ClientSession* session) { return !session->thread->StillRunning(); }

  // " Client 7 connected to 127.0.0.1 on port 50002"
  std::string ClientText(ClientSession* session, int port) {
    std::lock_guard<RecursiveLock> guard(lock);
    return " Client " + std::to_string(session->connection_number) + " connected to 127.0.0.1 on port " +
           std::to_string(port);
  }

  std::string LogPath() const { return dir.path() + "client.log"; }
  std::vector<std::string> Log() const { return LogTexts(LogPath()); }

  testkit::TempDir dir;
  RecursiveLock lock;
  std::unique_ptr<File> log;
  Recorder recorder;
  int user_data = 0;
  std::vector<std::unique_ptr<ClientSession>> sessions;
};

}  // namespace borvel::nettest
