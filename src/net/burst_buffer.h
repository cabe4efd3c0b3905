#pragma once
// The growing buffer of a receive burst: every receive is offered a whole piece of free room. The buffer
// grows geometrically so that a long burst costs few reallocations, and never past what a 32-bit count can
// hold.
#include <algorithm>
#include <cstdint>
#include <limits>
#include "net/connection_session.h"
#include "platform/byte_buffer.h"

namespace borvel {

// Makes room for one more piece after `received` bytes; false when the buffer cannot be had or grown (the
// burst then ends with what it holds) or when the count would overflow.
inline bool MakeRoomForPiece(ByteBuffer& buffer, int32_t received) {
  constexpr int64_t kLargest = std::numeric_limits<int32_t>::max();
  const int64_t needed = static_cast<int64_t>(received) + kSessionPieceSize;
  if (needed > kLargest) return false;
  if (buffer.size() >= needed) return true;
  if (buffer.empty()) return buffer.Allocate(std::max<int64_t>(needed, kSessionPieceSize));
  const int64_t grown = std::min(std::max(needed, buffer.size() * 2), kLargest);
  return buffer.Resize(grown) || buffer.Resize(needed);
}

}  // namespace borvel
