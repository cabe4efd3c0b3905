/*
 * Holds one installable pump function behind a mutex; each pump takes a copy under the lock and
 * runs it unlocked.
 */
#include "platform/event_pump.h"

#include <mutex>

namespace borvel {

namespace {
// Built on first use, so a pump can be installed or run during static initialisation.
std::mutex& PumpMutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void()>& InstalledPump() {
  static std::function<void()> pump;
  return pump;
}
}  // namespace

void PumpWindowEventsOnce() {
  std::function<void()> pump;
  {
    std::lock_guard<std::mutex> guard(PumpMutex());
    pump = InstalledPump();
  }
  // Running outside the lock lets the pump itself call SetWindowEventPump without deadlocking.
  if (pump) pump();
}

std::function<void()> SetWindowEventPump(std::function<void()> pump) {
  std::lock_guard<std::mutex> guard(PumpMutex());
  std::function<void()> previous = std::move(InstalledPump());
  InstalledPump() = std::move(pump);
  return previous;
}

}  // namespace borvel
