#pragma once
// One outgoing TCP connection with a thread of its own: it drains the connection in receive bursts handed to
// the data hook, sends the queued block in pieces of at most 1,024,000 bytes, and at its end calls the
// disconnect hook and closes the connection.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include "platform/byte_buffer.h"
#include "platform/files.h"
#include "platform/lock.h"
#include "platform/tcp.h"
#include "platform/thread.h"
#include "platform/wake_signal.h"

namespace borvel {

struct ClientSession;
using ClientTimeoutHook = std::function<void(ClientSession*)>;
using ClientDataHook = std::function<void(ClientSession*, const uint8_t* data, int32_t length)>;
using ClientSentHook = std::function<void(ClientSession*)>;
using ClientDisconnectHook = std::function<void(ClientSession*)>;
using ClientExceededHook = std::function<void(ClientSession*)>;

// Every field is guarded by `lock` (the lock shared by all client sessions).
struct ClientSession {
  std::shared_ptr<TcpConnection> connection;  // null once the thread has closed it
  std::string host;
  int32_t port = 0;
  int32_t last_receive = 0;
  int32_t received = 0;
  ByteBuffer receive_buffer;
  int32_t send_length = 0;
  int32_t sent = 0;
  int32_t last_send = 0;
  ByteBuffer send_buffer;
  int32_t receive_limit = 0;
  uint32_t last_activity = 0;
  int32_t timeout = 0;
  int32_t close_flag = 0;
  RecursiveLock* lock = nullptr;
  File* log_file = nullptr;
  std::unique_ptr<Thread> thread;
  void* user_data = nullptr;
  ClientTimeoutHook timeout_hook;
  ClientDataHook data_hook;
  ClientSentHook sent_hook;
  ClientDisconnectHook disconnect_hook;
  ClientExceededHook exceeded_hook;
  uint64_t connection_number = 0;  // for log lines, kept after the connection is closed
  WakeSignal wake;
  WakeSignal* reaper_wake = nullptr;  // set by the session list; notified when the thread has ended
  // Set by the thread as its last step, just before it notifies the reaper: the thread is about to end.
  std::atomic<bool> thread_finished{false};
};

// Connects (at most `connect_limit`; `between` is called while it waits) and starts the thread; null when the
// host cannot be reached or the thread cannot start. May be called with the lock already held.
std::unique_ptr<ClientSession> CreateClientSession(
    const std::string& host, int32_t port, int32_t timeout, RecursiveLock* lock, int32_t initialise_network,
    File* log_file, int32_t receive_limit, void* user_data, ClientTimeoutHook timeout_hook,
    ClientDataHook data_hook, ClientSentHook sent_hook, ClientDisconnectHook disconnect_hook,
    ClientExceededHook exceeded_hook, std::chrono::milliseconds connect_limit = std::chrono::seconds(10),
    const std::function<void()>& between = {});

bool QueueClientSend(ClientSession* session, const uint8_t* block, int64_t block_size,
                     int32_t length);                                  // caller holds the lock
bool ClientTimedOut(ClientSession* session);                           // takes the lock
bool ClientDataWaiting(ClientSession* session);                        // takes the lock
bool WriteClientLog(ClientSession* session, const std::string& text);  // caller holds the lock
bool ReleaseClientSendBuffer(ClientSession* session);                  // caller holds the lock
bool ReleaseClientReceiveBuffer(ClientSession* session);               // caller holds the lock
// Sets the close flag and wakes the thread; the caller holds the lock (hooks and the session list use this).
void SetClientCloseFlag(ClientSession* session);

}  // namespace borvel
