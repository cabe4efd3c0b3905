#pragma once
// What borvel-cli prints. On a terminal: a line per running transfer, redrawn in place a few times a second,
// with a permanent line printed above them as each transfer ends. Elsewhere (logs, pipes): one line when a
// transfer starts and one when it ends. Quiet: failures only. Failures always go to standard error.
#include <string>
#include <vector>
#include "cli/transfer_lines.h"

namespace borvel::cli {

enum class OutputMode { Terminal, Plain, Quiet };
enum class Direction { Sending, Receiving };

class ProgressDisplay {
 public:
  ProgressDisplay(OutputMode mode, Direction direction) : mode_(mode), direction_(direction) {}
  ~ProgressDisplay() { ClearLive(); }
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // Terminal when standard output is one (and TERM is not "dumb"); Quiet when asked for.
  static OutputMode ModeFor(bool quiet);

  void Note(const std::string& text);   // an information line (not when quiet)
  void Error(const std::string& text);  // a failure that is not one transfer's: "borvel-cli: " + text
  void Started(const TransferLine& line);
  void Ended(const TransferLine& line);
  // Redraws the running transfers in place (terminal only; at most every 200 ms unless `now_anyway`).
  void Redraw(const std::vector<const TransferLine*>& running, SteadyTime now, bool now_anyway = false);
  void ClearLive();  // removes the redrawn lines, e.g. before the program ends

 private:
  std::string RunningText(const TransferLine& line, SteadyTime now) const;
  std::string Arrow() const { return direction_ == Direction::Sending ? " -> " : " <- "; }

  OutputMode mode_;
  Direction direction_;
  int drawn_ = 0;  // lines of the live block now on the terminal, the cursor below them
  SteadyTime last_redraw_{};
};

}  // namespace borvel::cli
