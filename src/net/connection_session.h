#pragma once
// The server side of one accepted TCP connection: a record and a thread that drains the connection in receive
// bursts handed to the data hook, and sends the queued block in pieces of at most 1,024,000 bytes.
#include <cstdint>
#include <functional>
#include <memory>
#include "platform/byte_buffer.h"
#include "platform/files.h"
#include "platform/lock.h"
#include "platform/tcp.h"
#include "platform/thread.h"
#include "platform/wake_signal.h"

namespace borvel {

inline constexpr int32_t kSessionPieceSize = 1024000;

struct ConnectionSession;
using SessionTimeoutHook = std::function<void(ConnectionSession*)>;
using SessionDataHook = std::function<void(ConnectionSession*, const uint8_t* data, int32_t length)>;
using SessionSentHook = std::function<void(ConnectionSession*)>;
using SessionExceededHook = std::function<void(ConnectionSession*)>;

// Every field is guarded by `lock` (the server's lock, shared by all its sessions).
struct ConnectionSession {
  std::shared_ptr<TcpConnection> connection;
  uint32_t peer_address = 0;  // host byte order
  int32_t peer_port = 0;
  int32_t data_pending = 0;
  int32_t last_receive = 0;
  int32_t received = 0;
  ByteBuffer receive_buffer;
  int32_t send_length = 0;  // 0: nothing queued
  int32_t sent = 0;
  int32_t last_send = 0;
  ByteBuffer send_buffer;
  int32_t receive_limit = 0;
  uint32_t last_activity = 0;  // MonotonicSeconds()
  int32_t timeout = 0;         // seconds
  int32_t close_flag = 0;
  RecursiveLock* lock = nullptr;
  File* log_file = nullptr;  // the server's log, or null
  std::unique_ptr<Thread> thread;
  void* user_data = nullptr;  // the hooks' owner's; never read or freed here
  SessionTimeoutHook timeout_hook;
  SessionSentHook sent_hook;
  SessionDataHook data_hook;
  SessionExceededHook exceeded_hook;
  WakeSignal wake;  // wakes the session's thread: data pending, a queued block, the close flag
  // Set by MarkDataPending when data is reported while a burst is under way: the burst's end then keeps the
  // session marked if data is still waiting, so that data reported during a burst is never left unread.
  int32_t data_marked_again = 0;
};

std::unique_ptr<ConnectionSession> CreateConnectionSession(
    std::shared_ptr<TcpConnection> connection, uint32_t peer_address, int32_t peer_port, int32_t timeout,
    RecursiveLock* lock, File* log_file, int32_t receive_limit, SessionTimeoutHook timeout_hook,
    SessionDataHook data_hook, SessionSentHook sent_hook, SessionExceededHook exceeded_hook);

bool QueueSessionSend(ConnectionSession* session, const uint8_t* block, int64_t block_size,
                      int32_t length);                                      // caller holds the lock
int32_t RequestSessionClose(ConnectionSession* session);                    // takes the lock
bool MarkDataPending(ConnectionSession* session);                           // caller holds the lock
bool SessionTimedOut(ConnectionSession* session);                           // takes the lock
bool WriteSessionLog(ConnectionSession* session, const std::string& text);  // caller holds the lock
bool ReleaseSendBuffer(ConnectionSession* session);                         // caller holds the lock
bool ReleaseReceiveBuffer(ConnectionSession* session);                      // caller holds the lock
// Sets the close flag and wakes the thread; the caller holds the lock (hooks use this).
void SetSessionCloseFlag(ConnectionSession* session);

}  // namespace borvel
