#pragma once
// The listening half of the session layer: a TCP listener, its daily session log, the accepted sessions and
// one ServerThread that handles one network event per turn.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include "frame/object_list.h"
#include "net/connection_session.h"
#include "platform/files.h"
#include "platform/lock.h"
#include "platform/tcp.h"
#include "platform/thread.h"
#include "platform/wake_signal.h"

namespace borvel {

struct Server;
using AcceptHook = std::function<int32_t(Server*, ConnectionSession*)>;  // exactly 1 keeps the session
using DisconnectHook = std::function<void(Server*, ConnectionSession*)>;

struct Server {
  std::unique_ptr<TcpListener> listener;
  int32_t port = 0;
  std::string name;
  std::unique_ptr<ObjectList<ConnectionSession>> sessions;  // oldest first
  int32_t timeout = 0;
  std::unique_ptr<File> log_file;
  std::unique_ptr<Thread> thread;
  RecursiveLock* lock = nullptr;
  int32_t receive_limit = 0;
  int32_t stop_flag = 0;
  // Working fields of the ServerThread, cleared at the start of every turn.
  std::shared_ptr<TcpConnection> event_connection;
  int32_t event_port = 0;
  std::string event_address_text;
  uint32_t event_address = 0;
  ConnectionSession* event_session = nullptr;
  int32_t event = 0;
  AcceptHook accept_hook;
  DisconnectHook disconnect_hook;
  SessionExceededHook exceeded_hook;
  SessionTimeoutHook timeout_hook;
  SessionDataHook data_hook;
  SessionSentHook sent_hook;
  WakeSignal wake;  // wakes the ServerThread (stop request)
};

// port 0 listens on a free port (tests); the chosen one is stored in `port`.
std::unique_ptr<Server> CreateServer(int32_t port, int32_t timeout, const std::string& name,
                                     int32_t initialise_network, RecursiveLock* lock, int32_t receive_limit,
                                     AcceptHook accept_hook, DisconnectHook disconnect_hook,
                                     SessionTimeoutHook timeout_hook, SessionDataHook data_hook,
                                     SessionSentHook sent_hook, SessionExceededHook exceeded_hook);
int32_t RequestServerStop(Server* server);
bool WriteServerLog(Server* server, const std::string& text);  // caller holds the lock

}  // namespace borvel
