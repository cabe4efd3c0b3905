/*
 * Runs one outgoing TCP session on its own thread. CreateClientSession connects without the shared
 * lock, fills the record under it and starts ClientSessionThread. The thread then loops: a receive
 * burst when the connection has data waiting, otherwise a send phase for the queued block, then a
 * wait on the wake signal and the socket until the timeout instant. Each step holds the lock only
 * around its own reads and writes of the record and calls the hooks with it released. At the end
 * the thread calls the timeout and disconnect hooks, closes the connection, releases both buffers
 * and marks itself finished for the reaper.
 */
#include "net/client_session.h"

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

// " Client 7 connected to host on port 50002", the end of every line of a client session (lock held).
std::string ClientPart(const ClientSession* session) {
  return " Client " + std::to_string(session->connection_number) + " connected to " +
         EscapeForLog(session->host) + " on port " + std::to_string(session->port);
}

// The instant at which the timeout can next fall due, counted on monotonic seconds: last activity
// at second 1000 with a 30-second timeout gives second 1030. The caller holds the lock.
SteadyTime TimeoutInstant(const ClientSession* session) {
  return InstantOfMonotonicSecond(session->last_activity + static_cast<uint32_t>(session->timeout));
}

bool TimedOutLocked(const ClientSession* session) {
  return SecondsElapsed(session->last_activity, session->timeout);
}

// The peer has closed or reset the connection and nothing it sent is left to read: the session ends as if its
// close flag were set (the caller holds the lock).
bool NoticePeerGone(ClientSession* session) {
  // False when the flag is already set, when there is no connection, or when the peer is still
  // there; true only when this call sets the flag.
  if (session->close_flag == 1 || !session->connection || !session->connection->PeerGone()) return false;
  session->close_flag = 1;
  return true;
}

// Reads the connection one piece at a time into the growing buffer. It then hands everything read
// to the exceeded and data hooks and empties the buffer.
void RunReceiveBurst(ClientSession* session) {
  {
    Guard guard(*session->lock);
    session->last_activity = MonotonicSeconds();
    WriteClientLog(session, "...[BEGIN REC DATA]" + ClientPart(session));
    session->received = 0;
    session->last_receive = 0;
    session->receive_buffer.Allocate(kSessionPieceSize);  // when it fails, the burst ends with nothing
  }
  while (true) {
    Guard guard(*session->lock);
    // The connection is null once the thread has closed it. A buffer that cannot grow ends the
    // burst with what it already holds.
    if (!session->connection || !MakeRoomForPiece(session->receive_buffer, session->received)) break;
    session->last_receive =
        session->connection->Receive(session->receive_buffer.data() + session->received, kSessionPieceSize);
    session->last_activity = MonotonicSeconds();
    // A negative result adds nothing, and because it is not a full piece it also ends the burst
    // below.
    if (session->last_receive > 0) session->received += session->last_receive;
    // Only a read that filled a whole piece can leave more behind, so any shorter read ends the
    // burst: reads of 1,024,000 and then 300 bytes give 1,024,300 and stop. Passing the limit
    // stops it too, but the bytes already read are still handed on.
    if (session->last_receive != kSessionPieceSize || session->received > session->receive_limit ||
        session->close_flag == 1 || TimedOutLocked(session)) {
      break;
    }
  }

  // The count and the buffer address are copied under the lock so that the hooks can run without
  // it. The buffer is released only after the hooks return.
  bool exceeded = false;
  int32_t received = 0;
  const uint8_t* data = nullptr;
  {
    Guard guard(*session->lock);
    received = session->received;
    data = session->receive_buffer.data();
    exceeded = received > session->receive_limit;
    if (exceeded) {
      WriteClientLog(session, "...[REC DATA EXCEEDED: " + std::to_string(session->receive_limit) + "] " +
                                  ClientPart(session));
    }
  }
  // The exceeded hook runs before the data hook. An empty burst calls no data hook.
  if (exceeded && session->exceeded_hook) session->exceeded_hook(session);
  if (session->data_hook && received != 0) session->data_hook(session, data, received);
  Guard guard(*session->lock);
  WriteClientLog(session, "...[END REC DATA: " + std::to_string(received) + "]" + ClientPart(session));
  session->last_receive = 0;
  session->received = 0;
  ReleaseClientReceiveBuffer(session);
}

// Sends the queued block from offset `sent` until it has all gone, the session closes or it times
// out. After each piece, data that has arrived is drained by a receive burst.
void RunSendPhase(ClientSession* session) {
  {
    Guard guard(*session->lock);
    if (session->send_length != 0) {
      WriteClientLog(session, "...[BEGIN SEND DATA: " + std::to_string(session->send_length) + "]" +
                                  ClientPart(session));
    }
  }
  while (true) {
    bool completed = false;
    bool refused = false;
    {
      Guard guard(*session->lock);
      if (session->send_length != 0 && session->connection) {
        const int32_t remaining = session->send_length - session->sent;
        // Each piece is capped at kSessionPieceSize: a 2,500,000-byte block goes out as 1,024,000,
        // 1,024,000 and 452,000 bytes, and only the last piece, which equals `remaining`,
        // completes the block.
        session->last_send = session->connection->Send(session->send_buffer.data() + session->sent,
                                                       std::min(remaining, kSessionPieceSize));
        if (session->last_send >= 0 && session->last_send == remaining) {
          session->sent += session->last_send;
          session->last_activity = MonotonicSeconds();
          session->send_length = 0;
          WriteClientLog(session,
                         "...[END SEND DATA: " + std::to_string(session->sent) + "]" + ClientPart(session));
          ReleaseClientSendBuffer(session);
          completed = true;
        } else if (session->last_send >= 0) {
          session->last_activity = MonotonicSeconds();
          session->sent += session->last_send;
        } else {
          refused = true;
        }
      }
    }
    // The sent hook runs without the lock, once per block, when the whole block has gone.
    if (completed && session->sent_hook) session->sent_hook(session);
    if (ClientDataWaiting(session)) RunReceiveBurst(session);

    SteadyTime deadline;
    int descriptor = -1;
    {
      Guard guard(*session->lock);
      // A refused send may mean the peer has gone. In that case the close flag is set, and the
      // check below ends the loop.
      if (refused) NoticePeerGone(session);
      // Leaving on timeout or close while bytes are still unsent still releases the send buffer
      // after the loop.
      if (TimedOutLocked(session) || session->close_flag == 1 || session->send_length == 0) break;
      deadline = TimeoutInstant(session);
      if (session->connection) descriptor = session->connection->Descriptor();
    }
    // The system took nothing: wait until it can take more, data arrives, or there is something else to do.
    if (refused) session->wake.WaitUntil(deadline, descriptor, SocketWait::ReadableOrWritable);
  }
  Guard guard(*session->lock);
  ReleaseClientSendBuffer(session);
}

void ClientSessionThread(ClientSession* session) {
  { Guard creation_complete(*session->lock); }
  // The empty guard above blocks until the creating call releases the lock, so the loop starts
  // only once the record, thread handle included, has been filled.
  while (true) {
    if (ClientDataWaiting(session)) {
      RunReceiveBurst(session);
    } else if (!ClientTimedOut(session)) {
      RunSendPhase(session);
    }
    bool idle = false;
    SteadyTime deadline;
    int descriptor = -1;
    {
      Guard guard(*session->lock);
      if (session->close_flag == 1 || TimedOutLocked(session)) break;
      // Nothing waits to be read: a peer that has gone ends the session (it has had everything it sent).
      if (session->send_length == 0 && NoticePeerGone(session)) break;
      // Only a session with nothing queued waits; with bytes still to send, the loop goes straight
      // back to the send phase.
      idle = session->send_length == 0;
      deadline = TimeoutInstant(session);
      if (session->connection) descriptor = session->connection->Descriptor();
    }
    // The wait ends at the timeout instant, when the socket becomes readable, or when the wake
    // signal is notified, for example by SetClientCloseFlag.
    if (idle) session->wake.WaitUntil(deadline, descriptor, SocketWait::Readable);
  }

  if (ClientTimedOut(session)) {
    {
      Guard guard(*session->lock);
      WriteClientLog(session,
                     "...[TIMED OUT: " + std::to_string(session->timeout) + "s] " + ClientPart(session));
    }
    if (session->timeout_hook) session->timeout_hook(session);
  }
  {
    Guard guard(*session->lock);
    WriteClientLog(session, "...[DISC]" + ClientPart(session));
  }
  // The disconnect hook still sees the open connection. It is closed and dropped only after the
  // hook returns, and from then on ClientDataWaiting reports false.
  if (session->disconnect_hook) session->disconnect_hook(session);
  {
    Guard guard(*session->lock);
    if (session->connection) session->connection->Close();
    session->connection.reset();
  }
  {
    Guard guard(*session->lock);
    ReleaseClientSendBuffer(session);
  }
  Guard guard(*session->lock);
  ReleaseClientReceiveBuffer(session);
  // The release store makes every write above visible to a thread that reads the flag with acquire
  // ordering. The reaper is notified after it, with the lock still held.
  session->thread_finished.store(true, std::memory_order_release);
  if (session->reaper_wake) session->reaper_wake->Notify();
}

}  // namespace

// A null lock or a failed connection returns null before the lock is taken. A thread that cannot
// start closes the new connection and gives null.
std::unique_ptr<ClientSession> CreateClientSession(
    const std::string& host, int32_t port, int32_t timeout, RecursiveLock* lock, int32_t initialise_network,
    File* log_file, int32_t receive_limit, void* user_data, ClientTimeoutHook timeout_hook,
    ClientDataHook data_hook, ClientSentHook sent_hook, ClientDisconnectHook disconnect_hook,
    ClientExceededHook exceeded_hook, std::chrono::milliseconds connect_limit,
    const std::function<void()>& between) {
  const std::string host_copy = host;
  if (!lock) return nullptr;
  // Only the value 1 starts the network library; any other value skips it.
  if (initialise_network == 1) StartNetworkLibrary();
  // The record is not shared until its thread starts, so the connection is made without taking the lock: a
  // slow host must not hold up every other client session.
  std::shared_ptr<TcpConnection> connection = ConnectTcp(host_copy, port, connect_limit, between);
  if (!connection) return nullptr;

  Guard guard(*lock);
  auto session = std::make_unique<ClientSession>();
  session->connection = std::move(connection);
  session->connection_number = session->connection->Number();
  session->host = host_copy;
  session->port = port;
  session->receive_limit = receive_limit;
  session->last_activity = MonotonicSeconds();
  session->timeout = timeout;
  session->lock = lock;
  session->log_file = log_file;
  session->user_data = user_data;
  session->timeout_hook = std::move(timeout_hook);
  session->data_hook = std::move(data_hook);
  session->sent_hook = std::move(sent_hook);
  session->disconnect_hook = std::move(disconnect_hook);
  session->exceeded_hook = std::move(exceeded_hook);
  ClientSession* running = session.get();
  // The thread gets a raw pointer to the record, so the record has to outlive the thread, which
  // uses it until thread_finished is set.
  session->thread = Thread::Start([running] { ClientSessionThread(running); });
  if (!session->thread) {
    session->connection->Close();
    return nullptr;
  }
  return session;
}

bool QueueClientSend(ClientSession* session, const uint8_t* block, int64_t block_size, int32_t length) {
  return session_buffers::QueueBlock(session, block, block_size, length);
}

bool ClientTimedOut(ClientSession* session) {
  if (!session) return false;
  Guard guard(*session->lock);
  return TimedOutLocked(session);
}

// False for a null session, and false after the thread has closed the connection.
bool ClientDataWaiting(ClientSession* session) {
  if (!session) return false;
  Guard guard(*session->lock);
  return session->connection && session->connection->DataWaiting();
}

bool WriteClientLog(ClientSession* session, const std::string& text) {
  return session && WriteLogLine(session->log_file, text);
}

bool ReleaseClientSendBuffer(ClientSession* session) {
  return session_buffers::ReleaseSend(session);
}

bool ReleaseClientReceiveBuffer(ClientSession* session) {
  return session_buffers::ReleaseReceive(session);
}

void SetClientCloseFlag(ClientSession* session) {
  session_buffers::SetCloseFlag(session);
}

}  // namespace borvel
