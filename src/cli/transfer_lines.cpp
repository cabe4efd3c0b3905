/*
 * Keeps the main loop's view of each transfer. The engine's threads file end reports into
 * EndedTransfers and add or colour rows through WatchedRows, and each of these wakes the shared
 * WakeSignal. The main thread then calls RefreshLine, which copies a row's byte counts into its
 * TransferLine and decides whether the line has ended. TransferLine keeps a short trail of time
 * and byte samples, from which its speed and time left are worked out.
 */
#include "cli/transfer_lines.h"

#include <chrono>
#include "cli/progress_format.h"

namespace borvel::cli {

namespace {

// Speed is measured over about the last three seconds of samples; a span shorter than a quarter
// second gives no speed at all.
constexpr auto kSpeedWindow = std::chrono::seconds(3);
constexpr auto kShortestSpan = std::chrono::milliseconds(250);
// A row marked without an end report ends after this: reports come right after the marking.
constexpr auto kReportGrace = std::chrono::milliseconds(500);

double Seconds(SteadyTime::duration span) {
  return std::chrono::duration<double>(span).count();
}

}  // namespace

void EndedTransfers::Report(int32_t row, TransferState state, const std::string& reason) {
  {
    std::lock_guard guard(mutex_);
    // A second report for the same row replaces the first.
    ended_[row] = TransferEnd{state, reason};
  }
  // The wake comes after the lock is released, so a loop that calls Find at once does not wait on
  // this thread.
  if (wake_) wake_->Notify();
}

std::optional<TransferEnd> EndedTransfers::Find(int32_t row) const {
  std::lock_guard guard(mutex_);
  const auto found = ended_.find(row);
  if (found == ended_.end()) return std::nullopt;
  return found->second;
}

int32_t WatchedRows::AddRow() {
  const SteadyTime now = SteadyTime::clock::now();
  const int32_t row = MemoryListRows::AddRow();
  if (row >= 0) {
    std::lock_guard guard(mutex_);
    added_at_[row] = now;
  }
  // The wake happens even when the base refused the row and returned a negative number.
  wake_->Notify();
  return row;
}

bool WatchedRows::SetRowColours(int32_t row, std::optional<Rgb> background, std::optional<Rgb> text) {
  const bool done = MemoryListRows::SetRowColours(row, background, text);
  wake_->Notify();
  return done;
}

std::optional<SteadyTime> WatchedRows::AddedAt(int32_t row) const {
  std::lock_guard guard(mutex_);
  const auto found = added_at_.find(row);
  if (found == added_at_.end()) return std::nullopt;
  return found->second;
}

void TransferLine::Sample(SteadyTime now) {
  // A sample is added only when the byte count moved. When a transfer stalls, old samples fall out
  // of the window until only the last change is left, and its speed then reads 0.
  if (samples_.empty() || samples_.back().second != done) samples_.emplace_back(now, done);
  while (samples_.size() > 1 && now - samples_[1].first >= kSpeedWindow) samples_.pop_front();
}

double TransferLine::Speed(SteadyTime now) const {
  if (samples_.empty()) return -1;
  const auto& [since, bytes] = samples_.front();
  if (now - since < kShortestSpan) return -1;
  // For example, a front sample of 1,000,000 bytes taken 2 s ago, with done at 3,000,000, gives
  // 1,000,000 bytes per second.
  return static_cast<double>(done - bytes) / Seconds(now - since);
}

double TransferLine::SecondsLeft(SteadyTime now) const {
  const double speed = Speed(now);
  if (size < 0 || speed <= 0) return -1;
  // Bytes past the expected size count as none left, so the result is 0, never negative.
  return static_cast<double>(size > done ? size - done : 0) / speed;
}

double TransferLine::AverageSpeed() const {
  const double seconds = Seconds(ended_at - started);
  if (seconds <= 0 || size <= 0) return -1;
  return static_cast<double>(size) / seconds;
}

void EndLine(TransferLine& line, SteadyTime now, bool completed, const std::string& reason) {
  line.ended = true;
  line.completed = completed;
  line.reason = reason;
  line.ended_at = now;
  // A completed line shows all its bytes even when the last progress row it read lagged behind.
  if (completed && line.size >= 0) line.done = line.size;
}

bool RefreshLine(TransferLine& line, const MemoryListRows& rows, const EndedTransfers& ended, SteadyTime now,
                 bool from_row, bool final) {
  // An ended line is skipped, so a caller sees true at most once per line.
  if (line.ended) return false;
  const std::optional<MemoryListRows::Row> row = rows.RowAt(line.row);
  std::optional<Rgb> background;
  if (row) {
    auto cell = [&row](size_t column) {
      return column < row->cells.size() ? row->cells[column] : std::string();
    };
    if (from_row) {
      if (line.name.empty()) line.name = line.subject = cell(0);
      if (line.peer.empty()) line.peer = cell(1);
      if (const auto size = ParseSizeText(cell(2))) line.size = *size;
    }
    if (const auto done = ParseSizeText(cell(3))) line.done = *done;
    background = row->background;
  }
  line.Sample(now);

  // An end report wins over the row's colour and carries the engine's own reason.
  if (const std::optional<TransferEnd> report = ended.Find(line.row)) {
    EndLine(line, now, report->state == TransferState::Done, report->reason);
    return true;
  }
  if (background) {
    // The grace counts from the first refresh that saw the row coloured, not from the moment it
    // was coloured.
    if (!line.coloured_since) line.coloured_since = now;
    if (final || now - *line.coloured_since >= kReportGrace) {
      // Any colour other than kDoneBackground counts as a failure.
      const bool completed = *background == kDoneBackground;
      EndLine(line, now, completed, completed ? "" : "failed");
      return true;
    }
  }
  return false;
}

}  // namespace borvel::cli
