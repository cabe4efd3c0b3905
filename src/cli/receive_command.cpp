/*
 * Runs the receive command: makes the folder, starts a receiving Server through ReceivingEngine,
 * then polls the engine's download rows to print each transfer's start, progress and end until a
 * stop signal is taken. After the Server has stopped, one final refresh ends every transfer still
 * open as failed, and a summary follows. The rows and the ended-transfer reports are both given
 * the engine's WakeSignal, which the loop waits on together with the signal descriptor.
 */
#include "cli/receive_command.h"

#include <chrono>
#include <csignal>
#include <deque>
#include <memory>
#include "cli/progress_display.h"
#include "cli/transfer_lines.h"
#include "platform/files.h"
#include "transfer/receiving.h"

namespace borvel::cli {

namespace {

constexpr auto kIdleWait = std::chrono::milliseconds(200);

// The receiving engine of one run: the downloads rows, the server lock, the context and the Server. Stops the
// Server (its unfinished transfers fail, their partial files stay) before anything it uses goes away.
class ReceivingEngine {
 public:
  // context_ keeps raw pointers to the members and a callback capturing this, so the engine cannot
  // be copied and must outlive its Server.
  explicit ReceivingEngine(const std::string& folder) : downloads_(&wake_), ended_(&wake_) {
    context_.downloads = &downloads_;
    context_.download_directory = folder;
    context_.server_lock = &server_lock_;
    context_.on_transfer_ended = [this](int32_t row, TransferState state, const std::string& reason) {
      ended_.Report(row, state, reason);
    };
  }
  ~ReceivingEngine() { Stop(); }
  ReceivingEngine(const ReceivingEngine&) = delete;
  ReceivingEngine& operator=(const ReceivingEngine&) = delete;

  bool Start(int32_t port) {
    server_ = CreateReceivingServer(&context_, port);
    return server_ != nullptr;
  }
  // Gives the port actually bound, which differs from the requested one when 0 was asked for.
  int32_t port() const { return server_ ? server_->port : 0; }

  void Stop() {
    if (!server_) return;
    // Waits for the Server's thread to end before freeing the Server, so no thread still runs when
    // the context's members go.
    RequestServerStop(server_.get());
    if (server_->thread) server_->thread->WaitUntilEnded();
    server_.reset();
  }

  const WatchedRows& downloads() const { return downloads_; }
  const EndedTransfers& ended() const { return ended_; }
  WakeSignal& wake() { return wake_; }

 private:
  RecursiveLock server_lock_;
  WakeSignal wake_;
  WatchedRows downloads_;
  EndedTransfers ended_;
  ReceivingContext context_;
  std::unique_ptr<Server> server_;  // declared last: freed first
};

}  // namespace

int RunReceive(const ReceiveOptions& options, StopSignals& signals) {
  ProgressDisplay display(ProgressDisplay::ModeFor(options.quiet), Direction::Receiving);
  std::string folder = options.dir.empty() ? ProgramDirectory() + "Downloads" : options.dir;
  // The folder is never empty here, so back() is valid; "~/incoming" becomes "~/incoming/".
  if (folder.back() != '/') folder += '/';
  if (!CreateDirectory(folder)) {
    display.Error("cannot use " + folder + " as the folder for received files: it cannot be created");
    return kExitFailed;
  }

  ReceivingEngine engine(folder);
  if (!engine.Start(options.port)) {
    display.Error("cannot listen on port " + std::to_string(options.port));
    return kExitFailed;
  }
  display.Note("listening on port " + std::to_string(engine.port()) + ", storing into " + folder +
               "; Ctrl+C stops");

  std::deque<TransferLine> lines;  // the transfers not yet ended
  int32_t rows_seen = 0;
  int completed = 0;
  int failed = 0;
  // New rows become lines; lines whose row ended are shown and dropped. `final`: the Server has stopped.
  const auto refresh = [&](bool final) {
    const SteadyTime now = SteadyTime::clock::now();
    // rows_seen counts the rows already turned into lines; rows are taken from 0 in order, and a
    // row without an added time starts now.
    for (const int32_t count = engine.downloads().RowCount(); rows_seen < count; ++rows_seen) {
      TransferLine& line = lines.emplace_back();
      line.row = rows_seen;
      line.started = engine.downloads().AddedAt(rows_seen).value_or(now);
      line.Sample(line.started);
    }
    for (TransferLine& line : lines) {
      RefreshLine(line, engine.downloads(), engine.ended(), now, true, final);
      // Once the Server has stopped, a transfer still open can no longer end by itself, so it is
      // counted as failed.
      if (!line.ended && final) EndLine(line, now, false, "stopped before it completed");
      // A row gets its cells just after it is added: it is shown once it has its name.
      if (!line.announced && (!line.name.empty() || line.ended)) {
        line.announced = true;
        display.Started(line);
      }
      // Counted and shown once, then dropped by the erase below, so no line ends twice.
      if (line.ended) {
        (line.completed ? completed : failed) += 1;
        display.Ended(line);
      }
    }
    std::erase_if(lines, [](const TransferLine& line) { return line.ended; });
  };

  while (true) {
    refresh(false);
    const int signal = signals.Take();
    if (signal != 0) {
      display.Note(std::string("stopping (") + (signal == SIGINT ? "Ctrl+C" : "SIGTERM") + ")");
      break;
    }
    const SteadyTime now = SteadyTime::clock::now();
    std::vector<const TransferLine*> running;
    for (const TransferLine& line : lines) {
      // Only lines already announced appear in the live block.
      if (line.announced) running.push_back(&line);
    }
    display.Redraw(running, now);
    // Returns after 200 ms, when the engine is woken, or when the signal descriptor becomes
    // readable.
    engine.wake().WaitUntil(now + kIdleWait, signals.fd(), SocketWait::Readable);
  }

  engine.Stop();
  refresh(true);
  display.ClearLive();
  display.Note("stopped: " + std::to_string(completed) + " received, " + std::to_string(failed) + " failed");
  // Failed transfers do not change the status of a clean stop.
  return kExitCompleted;
}

}  // namespace borvel::cli
