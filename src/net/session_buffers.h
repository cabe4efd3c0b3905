#pragma once
// The queued block and the burst buffer work the same way on accepted and on outgoing connections; these are
// the shared steps, for both session records (same field names). The caller holds the session's lock.
#include <cstdint>
#include <cstring>
#include "platform/clock.h"

namespace borvel::session_buffers {

// Copies `length` bytes of `block` as the session's one queued block and wakes its thread; false, with
// nothing changed, when a block is already queued, the arguments are refused or memory cannot be had.
template <typename Session>
bool QueueBlock(Session* session, const uint8_t* block, int64_t block_size, int32_t length) {
  if (!session || !block || length <= 0 || block_size < length || session->send_length != 0) return false;
  if (!session->send_buffer.Allocate(length)) return false;
  std::memcpy(session->send_buffer.data(), block, static_cast<size_t>(length));
  session->send_length = length;
  session->sent = 0;
  session->last_send = 0;
  session->last_activity = MonotonicSeconds();
  session->wake.Notify();
  return true;
}

template <typename Session>
bool ReleaseSend(Session* session) {
  if (!session) return false;
  if (!session->send_buffer.empty()) {
    session->send_buffer.Release();
    session->send_length = 0;
    session->sent = 0;
    session->last_send = 0;
  }
  return true;
}

template <typename Session>
bool ReleaseReceive(Session* session) {
  if (!session) return false;
  if (!session->receive_buffer.empty()) {
    session->receive_buffer.Release();
    session->received = 0;
    session->last_receive = 0;
  }
  return true;
}

// Sets the close flag and wakes the session's thread.
template <typename Session>
void SetCloseFlag(Session* session) {
  if (!session) return;
  session->close_flag = 1;
  session->wake.Notify();
}

}  // namespace borvel::session_buffers
