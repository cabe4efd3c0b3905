#pragma once
// Time: a monotonic seconds count for timeouts (a wall-clock change must not time a session out), and local
// date and time for log stamps and file names.
#include <cstdint>
#include <string>
#include "platform/wake_signal.h"

namespace borvel {

// Low 32 bits of a monotonic count of seconds. Differences are taken in 32-bit wrap-around arithmetic.
uint32_t MonotonicSeconds();
// The steady-clock instant at which MonotonicSeconds() first reaches `seconds` (for waits until a timeout).
SteadyTime InstantOfMonotonicSecond(uint32_t seconds);
// True when now - since, in 32-bit wrap-around arithmetic read as signed, is at least `timeout`.
bool SecondsElapsed(uint32_t since, int32_t timeout);

// Formats the current local date and time; the masks %yyyy %mm %dd %hh %ii %ss are replaced by four-digit year,
// month, day, hour (00-23), minutes and seconds, each two digits; all other text is kept.
std::string FormatLocalTime(const std::string& mask);

}  // namespace borvel
