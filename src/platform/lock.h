#pragma once
// The program's locks are recursive: a thread that holds one may take it again.
#include <functional>
#include <mutex>

namespace borvel {

using RecursiveLock = std::recursive_mutex;

// Takes `lock` with try-locks only, calling `between` after each failed try (a window poll, or a short pause).
void LockPolling(RecursiveLock& lock, const std::function<void()>& between);

}  // namespace borvel
