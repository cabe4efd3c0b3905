/*
 * Retries try_lock until it succeeds, calling `between` after each failure; with no `between` it
 * spins.
 */
#include "platform/lock.h"

namespace borvel {

void LockPolling(RecursiveLock& lock, const std::function<void()>& between) {
  while (!lock.try_lock()) {
    if (between) between();
  }
}

}  // namespace borvel
