#pragma once
// Whenever the main thread waits (for a lock, a thread, a connection, a child program), it alternates its test
// with one poll of the window system that does not wait and drops the event obtained, so that windows keep
// painting. Without a window system the pump does nothing.
#include <functional>

namespace borvel {

// One poll of the window system, without waiting; its event is dropped. Does nothing when called on a thread
// other than the window system's.
void PumpWindowEventsOnce();
// Installs the window system's pump (empty: none) and returns the previous one.
std::function<void()> SetWindowEventPump(std::function<void()> pump);

}  // namespace borvel
