/*
 * Turns the steady clock into a 32-bit seconds count for timeouts, maps such a count back to a
 * steady-clock instant for timed waits, and fills date and time masks from the local wall clock.
 */
#include "platform/clock.h"

#include <ctime>

namespace borvel {

uint32_t MonotonicSeconds() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

SteadyTime InstantOfMonotonicSecond(uint32_t seconds) {
  const uint32_t now = MonotonicSeconds();
  // The unsigned difference wraps, and reading it as signed lets a second just behind now give a
  // negative lead; with now 5 and seconds 3, ahead is -2.
  const int32_t ahead = static_cast<int32_t>(seconds - now);
  const auto now_count = std::chrono::steady_clock::now().time_since_epoch();
  // Truncated to whole seconds like MonotonicSeconds, so the result is the start of that second
  // rather than now plus a fraction.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(now_count);
  return SteadyTime(whole + std::chrono::seconds(ahead));
}

bool SecondsElapsed(uint32_t since, int32_t timeout) {
  // The wrap-around survives: with since 0xFFFFFFF0 and now 0x10 the difference reads as 32.
  return static_cast<int32_t>(MonotonicSeconds() - since) >= timeout;
}

namespace {
std::string TwoDigits(int value) {
  std::string text = std::to_string(value);
  return text.size() < 2 ? "0" + text : text;
}

void ReplaceAll(std::string& text, const std::string& mask, const std::string& value) {
  // Searching resumes after the inserted value, so replaced text is never searched again.
  for (size_t at = text.find(mask); at != std::string::npos; at = text.find(mask, at + value.size())) {
    text.replace(at, mask.size(), value);
  }
}
}  // namespace

std::string FormatLocalTime(const std::string& mask) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string text = mask;
  std::string year = std::to_string(local.tm_year + 1900);
  while (year.size() < 4) year = "0" + year;
  ReplaceAll(text, "%yyyy", year);
  ReplaceAll(text, "%mm", TwoDigits(local.tm_mon + 1));
  ReplaceAll(text, "%dd", TwoDigits(local.tm_mday));
  ReplaceAll(text, "%hh", TwoDigits(local.tm_hour));
  ReplaceAll(text, "%ii", TwoDigits(local.tm_min));
  ReplaceAll(text, "%ss", TwoDigits(local.tm_sec));
  return text;
}

}  // namespace borvel
