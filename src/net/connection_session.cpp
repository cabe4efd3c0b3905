/*
 * Runs one accepted TCP connection on its own thread, driven from outside: another caller reports
 * incoming data through MarkDataPending, which sets data_pending and wakes the thread. The thread
 * runs a receive burst while data is pending, otherwise a send phase for the queued block, and
 * sleeps on the wake signal until the timeout instant when neither has work. Hooks are called with
 * the shared lock released. At its end the thread calls the timeout hook if the session timed out
 * and releases both buffers; it neither closes the connection nor calls a disconnect hook.
 */
#include "net/connection_session.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "net/burst_buffer.h"
#include "net/session_buffers.h"
#include "net/session_log.h"
#include "platform/clock.h"

namespace borvel {

namespace {

using Guard = std::lock_guard<RecursiveLock>;

// " Host 192.168.1.20 on port 50123", the end of every line of a session. The caller holds the lock.
std::string HostPart(const ConnectionSession* session) {
  return " Host " + DottedAddress(session->peer_address) + " on port " + std::to_string(session->peer_port);
}

// MarkDataPending sets this flag, and the end of each receive burst clears it unless more data was
// marked meanwhile.
bool DataPending(ConnectionSession* session) {
  Guard guard(*session->lock);
  return session->data_pending == 1;
}

// When the session's own timeout can be due (the caller holds the lock).
SteadyTime TimeoutInstant(const ConnectionSession* session) {
  return InstantOfMonotonicSecond(session->last_activity + static_cast<uint32_t>(session->timeout));
}

// A short read does not end this burst. Reading goes on until Receive returns a negative value,
// the limit is passed, the close flag is set or the session times out.
void RunReceiveBurst(ConnectionSession* session) {
  {
    Guard guard(*session->lock);
    session->last_activity = MonotonicSeconds();
    WriteSessionLog(session, "...[BEGIN REC DATA]" + HostPart(session));
    session->received = 0;
    session->last_receive = 0;
    session->receive_buffer.Allocate(kSessionPieceSize);  // when it fails, the burst ends with nothing
  }
  while (true) {
    bool leave = false;
    bool peer_closed = false;
    {
      Guard guard(*session->lock);
      if (!MakeRoomForPiece(session->receive_buffer, session->received)) break;
      session->last_receive =
          session->connection->Receive(session->receive_buffer.data() + session->received, kSessionPieceSize);
      // Only a read that brought bytes counts as activity, so a peer that stays closed lets the
      // timeout run out.
      if (session->last_receive > 0) {
        session->last_activity = MonotonicSeconds();
        session->received += session->last_receive;
      }
      // A zero-byte read is taken as the peer having closed, and it does not end the burst by
      // itself.
      peer_closed = session->last_receive == 0;
      leave = session->last_receive < 0 || session->received > session->receive_limit ||
              session->close_flag == 1 || SecondsElapsed(session->last_activity, session->timeout);
    }
    if (leave) break;
    // The peer has closed and everything has been read: the server is about to report it gone, which ends the
    // burst. Pause briefly instead of spinning meanwhile.
    if (peer_closed) session->wake.WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
  }

  bool exceeded = false;
  int32_t received = 0;
  const uint8_t* data = nullptr;
  {
    Guard guard(*session->lock);
    received = session->received;
    data = session->receive_buffer.data();
    exceeded = received > session->receive_limit;
    if (exceeded) {
      WriteSessionLog(session, "...[REC DATA EXCEEDED: " + std::to_string(session->receive_limit) + "]" +
                                   HostPart(session));
    }
  }
  // The exceeded hook runs first, then the data hook with everything read, both without the lock.
  // An empty burst calls no data hook.
  if (exceeded && session->exceeded_hook) session->exceeded_hook(session);
  if (session->data_hook && received != 0) session->data_hook(session, data, received);
  {
    Guard guard(*session->lock);
    WriteSessionLog(session, "...[END REC DATA: " + std::to_string(received) + "]" + HostPart(session));
    // Data reported while this burst ran, and not read by it, is drained by the next burst.
    const bool again = session->data_marked_again == 1 && session->connection->DataWaiting();
    // When a second MarkDataPending came during the burst, data_marked_again is 1. If the
    // connection still has data, data_pending stays 1 and the thread runs another burst at once;
    // otherwise both flags end at 0.
    session->data_marked_again = 0;
    session->data_pending = again ? 1 : 0;
    ReleaseReceiveBuffer(session);
  }
}

// Sends the queued block from offset `sent` in pieces of at most kSessionPieceSize, running
// pending receive bursts between pieces. It stops when the block has gone, the session closes or
// it times out.
void RunSendPhase(ConnectionSession* session) {
  {
    Guard guard(*session->lock);
    if (session->send_length != 0) {
      WriteSessionLog(
          session, "...[BEGIN SEND DATA: " + std::to_string(session->send_length) + "]" + HostPart(session));
    }
  }
  while (true) {
    bool completed = false;
    bool refused = false;
    {
      Guard guard(*session->lock);
      if (session->send_length != 0) {
        const int32_t remaining = session->send_length - session->sent;
        session->last_send = session->connection->Send(session->send_buffer.data() + session->sent,
                                                       std::min(remaining, kSessionPieceSize));
        // Only a send that takes the whole remainder completes the block: 1,500,000 bytes go out
        // as 1,024,000 and then 476,000, and the END line reports 1,500,000.
        if (session->last_send >= 0 && session->last_send == remaining) {
          session->sent += session->last_send;
          session->last_activity = MonotonicSeconds();
          session->send_length = 0;
          WriteSessionLog(session,
                          "...[END SEND DATA: " + std::to_string(session->sent) + "]" + HostPart(session));
          ReleaseSendBuffer(session);
          completed = true;
        } else if (session->last_send >= 0) {
          session->last_activity = MonotonicSeconds();
          session->sent += session->last_send;
        } else {
          refused = true;
        }
      }
    }
    // The sent hook runs once per completed block, without the lock.
    if (completed && session->sent_hook) session->sent_hook(session);
    if (DataPending(session)) RunReceiveBurst(session);

    SteadyTime deadline;
    int descriptor = -1;
    {
      Guard guard(*session->lock);
      if (SecondsElapsed(session->last_activity, session->timeout) || session->close_flag == 1 ||
          session->send_length == 0) {
        break;
      }
      deadline = TimeoutInstant(session);
      // When the peer has gone, the descriptor stays -1, so the wait below ends only at the
      // deadline or on a notify.
      if (refused && !session->connection->PeerGone()) descriptor = session->connection->Descriptor();
    }
    // The system took nothing: wait until it can take more, or until there is something else to do. A peer
    // that has gone is waited out until the server reports it (or the timeout) instead of spinning on it.
    if (refused) session->wake.WaitUntil(deadline, descriptor, SocketWait::Writable);
  }
  // The send buffer is released on every exit, including one with bytes still unsent.
  Guard guard(*session->lock);
  ReleaseSendBuffer(session);
}

// The first guard waits until CreateConnectionSession, which holds the lock while it starts this
// thread, has returned the filled record.
void ConnectionSessionThread(ConnectionSession* session) {
  { Guard creation_complete(*session->lock); }
  while (true) {
    if (DataPending(session)) {
      RunReceiveBurst(session);
    } else if (!SessionTimedOut(session)) {
      RunSendPhase(session);
    }
    bool idle = false;
    SteadyTime deadline;
    {
      Guard guard(*session->lock);
      if (session->close_flag == 1 || SecondsElapsed(session->last_activity, session->timeout)) break;
      // The thread is idle only when nothing is pending and nothing is queued. The wait has no
      // descriptor, so only a notify (from MarkDataPending, for example) or the deadline ends it.
      idle = session->data_pending == 0 && session->send_length == 0;
      deadline = TimeoutInstant(session);
    }
    if (idle) session->wake.WaitUntil(deadline);
  }
  // The timeout hook runs without the lock.
  if (SessionTimedOut(session) && session->timeout_hook) session->timeout_hook(session);
  {
    Guard guard(*session->lock);
    ReleaseSendBuffer(session);
  }
  Guard guard(*session->lock);
  ReleaseReceiveBuffer(session);
}

}  // namespace

// Fills the record and starts its thread while holding the lock. A null lock, a null connection or
// a thread that cannot start gives null.
std::unique_ptr<ConnectionSession> CreateConnectionSession(
    std::shared_ptr<TcpConnection> connection, uint32_t peer_address, int32_t peer_port, int32_t timeout,
    RecursiveLock* lock, File* log_file, int32_t receive_limit, SessionTimeoutHook timeout_hook,
    SessionDataHook data_hook, SessionSentHook sent_hook, SessionExceededHook exceeded_hook) {
  if (!lock || !connection) return nullptr;
  Guard guard(*lock);
  auto session = std::make_unique<ConnectionSession>();
  session->connection = std::move(connection);
  session->peer_address = peer_address;
  session->peer_port = peer_port;
  session->receive_limit = receive_limit;
  session->last_activity = MonotonicSeconds();
  session->lock = lock;
  session->log_file = log_file;
  session->timeout = timeout;
  session->timeout_hook = std::move(timeout_hook);
  session->data_hook = std::move(data_hook);
  session->sent_hook = std::move(sent_hook);
  session->exceeded_hook = std::move(exceeded_hook);
  ConnectionSession* running = session.get();
  session->thread = Thread::Start([running] { ConnectionSessionThread(running); });
  if (!session->thread) return nullptr;
  return session;
}

bool QueueSessionSend(ConnectionSession* session, const uint8_t* block, int64_t block_size, int32_t length) {
  return session_buffers::QueueBlock(session, block, block_size, length);
}

// Returns 1 after setting the close flag under the lock, and 0 for a null session.
int32_t RequestSessionClose(ConnectionSession* session) {
  if (!session) return 0;
  Guard guard(*session->lock);
  SetSessionCloseFlag(session);
  return 1;
}

// Takes no lock itself. The first mark sets data_pending, counts as activity, wakes the thread and
// returns true. A mark made while one is already pending only sets data_marked_again and returns
// false, so the running burst checks for more data at its end.
bool MarkDataPending(ConnectionSession* session) {
  if (!session) return false;
  if (session->data_pending == 1) {
    session->data_marked_again = 1;
    return false;
  }
  session->data_pending = 1;
  session->last_activity = MonotonicSeconds();
  session->wake.Notify();
  return true;
}

bool SessionTimedOut(ConnectionSession* session) {
  if (!session) return false;
  Guard guard(*session->lock);
  return SecondsElapsed(session->last_activity, session->timeout);
}

bool WriteSessionLog(ConnectionSession* session, const std::string& text) {
  return session && WriteLogLine(session->log_file, text);
}

bool ReleaseSendBuffer(ConnectionSession* session) {
  return session_buffers::ReleaseSend(session);
}

bool ReleaseReceiveBuffer(ConnectionSession* session) {
  return session_buffers::ReleaseReceive(session);
}

void SetSessionCloseFlag(ConnectionSession* session) {
  session_buffers::SetCloseFlag(session);
}

}  // namespace borvel
