#include "net/server.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "net/session_log.h"
#include "platform/event_pump.h"
#include "platform/message_box.h"

namespace borvel {

namespace {

using Guard = std::lock_guard<RecursiveLock>;

constexpr auto kTurnPause = std::chrono::milliseconds(250);

// " Host 192.168.1.20 on port 50123" for a session's lines (the caller holds the lock).
std::string HostPart(const ConnectionSession* session) {
  return " Host " + DottedAddress(session->peer_address) + " on port " + std::to_string(session->peer_port);
}

// The same for the connection of the event being handled.
std::string EventHostPart(const Server* server) {
  return " Host " + server->event_address_text + " on port " + std::to_string(server->event_port);
}

void ClearWorkingFields(Server* server) {
  server->event_connection.reset();
  server->event_port = 0;
  server->event_address_text.clear();
  server->event_address = 0;
  server->event_session = nullptr;
  server->event = 0;
}

// Walks the list from the oldest session and leaves the cursor on the one that has `connection`.
ConnectionSession* FindSessionByConnection(Server* server, const std::shared_ptr<TcpConnection>& connection) {
  ObjectList<ConnectionSession>* sessions = server->sessions.get();
  if (!ObjectListFirst(sessions)) return nullptr;
  do {
    ConnectionSession* session = ObjectListCurrent(sessions);
    if (session && session->connection == connection) return session;
  } while (ObjectListNext(sessions));
  return nullptr;
}

// Puts the cursor on `session` (the lock was released since it was found) and frees it with its buffers.
void RemoveSession(Server* server, ConnectionSession* session) {
  ReleaseSendBuffer(session);
  ReleaseReceiveBuffer(session);
  ObjectList<ConnectionSession>* sessions = server->sessions.get();
  if (!ObjectListFirst(sessions)) return;
  do {
    if (ObjectListCurrent(sessions) == session) {
      ObjectListRemoveCurrent(sessions, 1);
      return;
    }
  } while (ObjectListNext(sessions));
}

// Tells the session's thread to end and waits until it has (no lock held).
void CloseSessionThread(ConnectionSession* session) {
  if (session->thread->StillRunning()) RequestSessionClose(session);
  session->thread->WaitUntilEnded();
}

void HandleConnected(Server* server) {
  {
    Guard guard(*server->lock);
    WriteServerLog(server, "...[CONN]" + EventHostPart(server));
  }
  std::unique_ptr<ConnectionSession> session = CreateConnectionSession(
      server->event_connection, server->event_address, server->event_port, server->timeout, server->lock,
      server->log_file.get(), server->receive_limit, server->timeout_hook, server->data_hook,
      server->sent_hook, server->exceeded_hook);
  if (!session) {
    Guard guard(*server->lock);
    WriteServerLog(server, "...[ERROR] Failed creating session for host " + server->event_address_text +
                               " on port " + std::to_string(server->event_port));
    server->event_connection->Close();
    return;
  }
  {
    Guard guard(*server->lock);
    server->event_session = session.get();
  }
  const int32_t kept = server->accept_hook ? server->accept_hook(server, session.get()) : 1;
  if (kept == 1) {
    Guard guard(*server->lock);
    ObjectListAppend(server->sessions.get(), std::move(session));
    return;
  }
  {
    Guard guard(*server->lock);
    WriteServerLog(server, "...[CONN REF]" + EventHostPart(server));
  }
  CloseSessionThread(session.get());
  Guard guard(*server->lock);
  ReleaseSendBuffer(session.get());
  ReleaseReceiveBuffer(session.get());
  session->connection->Close();
  session.reset();
}

void HandleDataWaiting(Server* server) {
  Guard guard(*server->lock);
  server->event_session = FindSessionByConnection(server, server->event_connection);
  if (server->event_session) MarkDataPending(server->event_session);
}

// The peer has gone and the platform has closed the connection. What the session read before the end is
// handed to the data hook before the disconnect is logged, and the disconnect hook runs once the session's
// thread has ended, so that no hook of the session runs beside it or after it.
void HandleDisconnected(Server* server) {
  ConnectionSession* session = nullptr;
  {
    Guard guard(*server->lock);
    session = server->event_session = FindSessionByConnection(server, server->event_connection);
  }
  if (!session) return;
  while (session->thread->StillRunning()) {
    {
      Guard guard(*server->lock);
      if (session->data_pending == 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    Guard guard(*server->lock);
    WriteServerLog(server, "...[DISC]" + HostPart(session));
  }
  CloseSessionThread(session);
  if (server->disconnect_hook) server->disconnect_hook(server, session);
  Guard guard(*server->lock);
  RemoveSession(server, session);
}

void SweepTimedOutSessions(Server* server) {
  ObjectList<ConnectionSession>* sessions = server->sessions.get();
  {
    Guard guard(*server->lock);
    if (!ObjectListFirst(sessions)) return;
  }
  while (true) {
    ConnectionSession* session = nullptr;
    {
      Guard guard(*server->lock);
      session = ObjectListCurrent(sessions);
    }
    if (session && SessionTimedOut(session)) {
      {
        Guard guard(*server->lock);
        WriteServerLog(server,
                       "...[TIMED OUT: " + std::to_string(session->timeout) + "s]" + HostPart(session));
      }
      session->thread->WaitUntilEnded();  // it ends by itself on the same timeout
      Guard guard(*server->lock);
      session->connection->Close();
      RemoveSession(server, session);
      if (sessions->count <= 0 || !sessions->cursor) return;
    } else {
      Guard guard(*server->lock);
      if (!ObjectListNext(sessions)) return;
    }
  }
}

// The server is stopping: every session, oldest first, is closed, then reported to the disconnect hook.
void DisconnectAllSessions(Server* server) {
  ObjectList<ConnectionSession>* sessions = server->sessions.get();
  // Every session is told to close first, so that their threads end side by side rather than one after the
  // other; each is then logged, waited for and handed to the disconnect hook in order, oldest first.
  {
    Guard guard(*server->lock);
    for (bool more = ObjectListFirst(sessions); more; more = ObjectListNext(sessions)) {
      if (ConnectionSession* session = ObjectListCurrent(sessions)) SetSessionCloseFlag(session);
    }
  }
  while (true) {
    ConnectionSession* session = nullptr;
    {
      Guard guard(*server->lock);
      if (!ObjectListFirst(sessions)) return;
      session = ObjectListCurrent(sessions);
      if (session) WriteServerLog(server, "...[AUTO DISC]" + HostPart(session));
    }
    if (session) {
      CloseSessionThread(session);
      if (server->disconnect_hook) server->disconnect_hook(server, session);
    }
    Guard guard(*server->lock);
    ObjectListFirst(sessions);
    if (session) {
      session->connection->Close();
      ReleaseSendBuffer(session);
      ReleaseReceiveBuffer(session);
    }
    ObjectListRemoveCurrent(sessions, 1);
  }
}

void ShutDown(Server* server) {
  DisconnectAllSessions(server);
  Guard guard(*server->lock);
  server->listener.reset();
  server->sessions.reset();
  WriteServerLog(server, "..." + server->name + " stopped");
  server->log_file.reset();
  server->port = 0;
  server->name.clear();
  server->timeout = 0;
  ClearWorkingFields(server);
  server->accept_hook = nullptr;
  server->disconnect_hook = nullptr;
  server->exceeded_hook = nullptr;
  server->timeout_hook = nullptr;
  server->data_hook = nullptr;
  server->sent_hook = nullptr;
}

void ServerThread(Server* server) {
  while (true) {
    int32_t event = 0;
    {
      Guard guard(*server->lock);
      ClearWorkingFields(server);
      ServerEvent polled = server->listener->Poll();
      server->event = event = static_cast<int32_t>(polled.kind);
      if (event != 0) server->event_connection = std::move(polled.connection);
      if (event != 0 && event != 4 && server->event_connection) {
        server->event_port = server->event_connection->PeerPort();
        server->event_address = server->event_connection->PeerAddress();
        server->event_address_text = DottedAddress(server->event_address);
      }
    }
    switch (event) {
      case 0:
        SweepTimedOutSessions(server);
        server->listener->WaitForEvent(std::chrono::steady_clock::now() + kTurnPause, server->wake);
        break;
      case 1:
        HandleConnected(server);
        break;
      case 2:
        HandleDataWaiting(server);
        break;
      case 4:
        HandleDisconnected(server);
        break;
      default:
        break;
    }
    Guard guard(*server->lock);
    if (server->stop_flag == 1) break;
  }
  ShutDown(server);
}

}  // namespace

std::unique_ptr<Server> CreateServer(int32_t port, int32_t timeout, const std::string& name,
                                     int32_t initialise_network, RecursiveLock* lock, int32_t receive_limit,
                                     AcceptHook accept_hook, DisconnectHook disconnect_hook,
                                     SessionTimeoutHook timeout_hook, SessionDataHook data_hook,
                                     SessionSentHook sent_hook, SessionExceededHook exceeded_hook) {
  const std::string name_copy = name;
  if (!lock) return nullptr;
  std::unique_ptr<Server> server;
  {
    Guard guard(*lock);
    server = std::make_unique<Server>();
    server->log_file = OpenSessionLog(name_copy);
  }
  // The failure path: the message (if any) is shown without the lock, then what was made is released.
  auto fail = [&](const std::string& message) -> std::unique_ptr<Server> {
    if (!message.empty()) ShowMessageBox("Error", message);
    Guard guard(*lock);
    server->log_file.reset();
    server->listener.reset();
    server->sessions.reset();
    server.reset();
    return nullptr;
  };
  if (initialise_network == 1 && !StartNetworkLibrary()) return fail("Cannot initialize network lib.");
  {
    Guard guard(*lock);
    server->listener = TcpListener::Listen(port);
  }
  if (!server->listener) return fail("Server port " + std::to_string(port) + " already used.");
  {
    Guard guard(*lock);
    server->sessions = ObjectListNew<ConnectionSession>();
  }
  if (!server->sessions) return fail("Cannot create sessions lists.");

  Guard guard(*lock);
  server->port = server->listener->Port();
  server->name = name_copy;
  server->timeout = timeout;
  server->lock = lock;
  server->receive_limit = receive_limit;
  server->accept_hook = std::move(accept_hook);
  server->disconnect_hook = std::move(disconnect_hook);
  server->exceeded_hook = std::move(exceeded_hook);
  server->timeout_hook = std::move(timeout_hook);
  server->data_hook = std::move(data_hook);
  server->sent_hook = std::move(sent_hook);
  server->stop_flag = 0;
  ClearWorkingFields(server.get());
  WriteServerLog(server.get(), "..." + server->name + " started");
  Server* running = server.get();
  server->thread = Thread::Start([running] { ServerThread(running); });
  if (!server->thread) return fail("");
  return server;
}

int32_t RequestServerStop(Server* server) {
  if (!server || !server->lock) return 0;
  LockPolling(*server->lock, [] {
    PumpWindowEventsOnce();
    std::this_thread::yield();
  });
  std::lock_guard<RecursiveLock> guard(*server->lock, std::adopt_lock);
  if (!server->thread || !server->thread->StillRunning()) return 0;
  server->stop_flag = 1;
  server->wake.Notify();
  return 1;
}

bool WriteServerLog(Server* server, const std::string& text) {
  return server && WriteLogLine(server->log_file.get(), text);
}

}  // namespace borvel
