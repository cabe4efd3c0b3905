/*
 * Writes borvel-cli's progress output straight to descriptors 1 and 2 with write(), so nothing
 * waits in a stdio buffer between redraws. In Terminal mode Redraw keeps a live block, one line
 * per running transfer, under the cursor; drawn_ records its height so that Note, Error and Ended
 * first erase it with ClearLive, then print a permanent line where it stood, and the next Redraw
 * draws the block again below. Names, peers and reasons pass through PrintableText before they are
 * written.
 */
#include "cli/progress_display.h"

#include <sys/ioctl.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include "cli/progress_format.h"

namespace borvel::cli {

namespace {

constexpr auto kRedrawPause = std::chrono::milliseconds(200);

// Retries after EINTR and continues after partial writes; on any other failure, or a write of zero
// bytes, the rest of the text is dropped silently.
void WriteAll(int fd, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    const ssize_t wrote = write(fd, text.data() + at, text.size() - at);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;  // a closed pipe: nothing more can be shown
    at += static_cast<size_t>(wrote);
  }
}

struct TerminalSize {
  int columns = 80;
  int rows = 24;
};

// Keeps 80 by 24 when standard output is no terminal or the terminal reports zero.
TerminalSize SizeOfTerminal() {
  TerminalSize size;
  winsize window{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &window) == 0) {
    if (window.ws_col > 0) size.columns = window.ws_col;
    if (window.ws_row > 0) size.rows = window.ws_row;
  }
  return size;
}

// A negative size stands for an unknown one.
std::string SizeOrUnknown(int64_t size) {
  return size >= 0 ? SizeText(size) : std::string("? B");
}

}  // namespace

OutputMode ProgressDisplay::ModeFor(bool quiet) {
  if (quiet) return OutputMode::Quiet;
  const char* term = std::getenv("TERM");
  // TERM=dumb also selects Plain, because Redraw depends on cursor-moving escape sequences.
  if (isatty(STDOUT_FILENO) && !(term && std::strcmp(term, "dumb") == 0)) return OutputMode::Terminal;
  return OutputMode::Plain;
}

void ProgressDisplay::Note(const std::string& text) {
  if (mode_ == OutputMode::Quiet) return;
  ClearLive();
  WriteAll(STDOUT_FILENO, PrintableText(text) + "\n");
}

void ProgressDisplay::Error(const std::string& text) {
  ClearLive();
  WriteAll(STDERR_FILENO, "borvel-cli: " + PrintableText(text) + "\n");
}

void ProgressDisplay::Started(const TransferLine& line) {
  // In Terminal mode a started transfer shows up in the live block instead.
  if (mode_ != OutputMode::Plain) return;
  const std::string verb = direction_ == Direction::Sending ? "sending " : "receiving ";
  const std::string preposition = direction_ == Direction::Sending ? " to " : " from ";
  WriteAll(STDOUT_FILENO,
           PrintableText(verb + line.name + preposition + line.peer + " (" + SizeOrUnknown(line.size) + ")") +
               "\n");
}

void ProgressDisplay::Ended(const TransferLine& line) {
  const std::string preposition = direction_ == Direction::Sending ? " to " : " from ";
  // Failures go through Error, so they reach standard error even when quiet; an empty reason is
  // shown as "failed".
  if (!line.completed) {
    const std::string verb = direction_ == Direction::Sending ? "sending " : "receiving ";
    Error(verb + line.subject + preposition + line.peer +
          " failed: " + (line.reason.empty() ? std::string("failed") : line.reason));
    return;
  }
  if (mode_ == OutputMode::Quiet) return;
  const std::string verb = direction_ == Direction::Sending ? "sent " : "received ";
  const double seconds = std::chrono::duration<double>(line.ended_at - line.started).count();
  char timing[64];
  std::snprintf(timing, sizeof timing, " in %.1f s", seconds);
  ClearLive();
  WriteAll(STDOUT_FILENO,
           PrintableText(verb + line.name + preposition + line.peer + " (" + SizeOrUnknown(line.size) +
                         timing + ", " + FormatRate(line.AverageSpeed()) + ")") +
               "\n");
}

std::string ProgressDisplay::RunningText(const TransferLine& line, SteadyTime now) const {
  std::string text = PrintableText(line.name) + Arrow() + PrintableText(line.peer) + "  " +
                     SizeText(line.done) + " / " + SizeOrUnknown(line.size);
  // Example: done 512 of 2048 shows "25%"; done at or past size stays at 100; a size of zero or
  // unknown shows no percentage and avoids dividing by zero.
  if (line.size > 0) {
    text += "  " + std::to_string(line.done >= line.size ? 100 : line.done * 100 / line.size) + "%";
  }
  text += "  " + FormatRate(line.Speed(now)) + "  " + FormatDuration(line.SecondsLeft(now)) + " left";
  return text;
}

void ProgressDisplay::Redraw(const std::vector<const TransferLine*>& running, SteadyTime now,
                             bool now_anyway) {
  if (mode_ != OutputMode::Terminal) return;
  if (!now_anyway && now - last_redraw_ < kRedrawPause) return;
  last_redraw_ = now;
  const TerminalSize terminal = SizeOfTerminal();
  // Lines are cut to the width so none wraps, and the block keeps below the terminal's height, so that moving
  // up over it always lands on its first line.
  const int width = terminal.columns - 1;
  // Example: an 80 by 24 terminal gives width 79 and room 23; a terminal of two rows or fewer
  // gives room 1.
  const int room = terminal.rows > 2 ? terminal.rows - 1 : 1;
  std::vector<std::string> texts;
  for (const TransferLine* line : running) {
    // With room 23 and 30 running, 22 lines are drawn, then "... and 8 more transfers"; with
    // exactly 23 running all 23 are drawn.
    if (static_cast<int>(texts.size()) == room - 1 && static_cast<int>(running.size()) > room) {
      texts.push_back("... and " + std::to_string(running.size() - texts.size()) + " more transfers");
      break;
    }
    texts.push_back(RunningText(*line, now));
  }
  // Nothing to draw and nothing to erase.
  if (texts.empty() && drawn_ == 0) return;
  std::string out;
  // Moves to column 0 and up to the block's first line; each line is overwritten and cleared to
  // its end, and the final erase removes lines left over when the block shrank.
  if (drawn_ > 0) out += "\r\x1b[" + std::to_string(drawn_) + "A";
  for (const std::string& text : texts) out += FitToWidth(text, width) + "\x1b[K\n";
  out += "\x1b[J";
  drawn_ = static_cast<int>(texts.size());
  WriteAll(STDOUT_FILENO, out);
}

void ProgressDisplay::ClearLive() {
  if (drawn_ == 0) return;
  WriteAll(STDOUT_FILENO, "\r\x1b[" + std::to_string(drawn_) + "A\x1b[J");
  drawn_ = 0;
  // Lets the next Redraw draw at once instead of waiting out the 200 ms pause after a permanent
  // line.
  last_redraw_ = {};
}

}  // namespace borvel::cli
