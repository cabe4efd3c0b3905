#pragma once
// What borvel-cli shows of each transfer: a line per transfer, refreshed from the engine's progress row, and
// the end reports that the engine's observer hands over from its threads.
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include "platform/list_rows.h"
#include "platform/wake_signal.h"
#include "transfer/transfer_format.h"

namespace borvel::cli {

struct TransferEnd {
  TransferState state = TransferState::Failed;
  std::string reason;
};

// The end reports of the engine, by row. Report is the engine's on_transfer_ended observer: it is called on
// the engine's threads (under the engine's lock) and wakes the main loop.
class EndedTransfers {
 public:
  explicit EndedTransfers(WakeSignal* wake) : wake_(wake) {}
  void Report(int32_t row, TransferState state, const std::string& reason);
  std::optional<TransferEnd> Find(int32_t row) const;

 private:
  mutable std::mutex mutex_;
  std::map<int32_t, TransferEnd> ended_;
  WakeSignal* wake_;
};

// Progress rows that wake the main loop when a row is added or marked, and remember when each row was added.
class WatchedRows : public MemoryListRows {
 public:
  explicit WatchedRows(WakeSignal* wake) : wake_(wake) {}
  int32_t AddRow() override;
  bool SetRowColours(int32_t row, std::optional<Rgb> background, std::optional<Rgb> text) override;
  std::optional<SteadyTime> AddedAt(int32_t row) const;

 private:
  WakeSignal* wake_;
  mutable std::mutex mutex_;
  std::map<int32_t, SteadyTime> added_at_;
};

struct TransferLine {
  int32_t row = -1;        // its progress row; -1 for a transfer that never got one
  std::string name;        // shown on the progress line
  std::string subject;     // named in messages: the path given (sending) or the name received
  std::string peer;        // the other side
  int64_t size = -1;       // bytes, -1 while unknown
  int64_t done = 0;        // bytes sent or stored so far
  bool announced = false;  // its start has been shown
  bool ended = false;
  bool completed = false;
  std::string reason;  // why it failed
  SteadyTime started{};
  SteadyTime ended_at{};
  std::optional<SteadyTime> coloured_since;  // its row was marked, and no report has come yet

  void Sample(SteadyTime now);
  double Speed(SteadyTime now) const;        // bytes per second over the last seconds; -1 while unknown
  double SecondsLeft(SteadyTime now) const;  // -1 while unknown
  double AverageSpeed() const;               // of an ended transfer, over its whole time

 private:
  std::deque<std::pair<SteadyTime, int64_t>> samples_;
};

// Reads the line's row: bytes done, and the size and name too when `from_row` (the receiving side learns
// them from the row). Ends the line when the engine reported the end of its row; a row marked done or failed
// without a report ends it after a short grace, or at once when `final` (the engine has stopped).
// True when the line ended in this call.
bool RefreshLine(TransferLine& line, const MemoryListRows& rows, const EndedTransfers& ended, SteadyTime now,
                 bool from_row, bool final);

// Ends a line that the engine never ended (it stopped first, or the transfer never started).
void EndLine(TransferLine& line, SteadyTime now, bool completed, const std::string& reason);

}  // namespace borvel::cli
