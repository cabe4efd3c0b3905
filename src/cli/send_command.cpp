#include "cli/send_command.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include "cli/progress_display.h"
#include "cli/transfer_lines.h"
#include "net/session_list.h"
#include "platform/files.h"
#include "transfer/sending.h"

namespace borvel::cli {

namespace {

constexpr auto kIdleWait = std::chrono::milliseconds(200);

struct Pair {
  std::string path;
  int64_t size = 0;
  Destination destination;
};

// The sending engine of one run: the uploads rows, the client lock, the session list, and one SendingContext
// per port. Stops the session list (closing every session still open) before anything it uses goes away.
class SendingEngine {
 public:
  SendingEngine() : uploads_(&wake_), ended_(&wake_) {}
  ~SendingEngine() { Stop(); }
  SendingEngine(const SendingEngine&) = delete;
  SendingEngine& operator=(const SendingEngine&) = delete;

  bool Start() {
    session_list_ = CreateSessionList(&session_list_lock_);
    return session_list_ != nullptr;
  }

  // Closes every session still open (their transfers fail) and frees them; waits until all that is done.
  void Stop() {
    if (!session_list_) return;
    RequestSessionListStop(session_list_.get());
    if (session_list_->thread) session_list_->thread->WaitUntilEnded();
    session_list_.reset();
  }

  SendingContext* ContextFor(int32_t port, const std::function<void()>& between) {
    std::unique_ptr<SendingContext>& context = contexts_[port];
    if (!context) {
      context = std::make_unique<SendingContext>();
      context->uploads = &uploads_;
      context->client_lock = &client_lock_;
      context->session_list = session_list_.get();
      context->port = port;
      context->between = between;
      context->on_transfer_ended = [this](int32_t row, TransferState state, const std::string& reason) {
        ended_.Report(row, state, reason);
        wake_.Notify();  // the row's colour came first: the loop must see the ending too
      };
    }
    return context.get();
  }

  const MemoryListRows& uploads() const { return uploads_; }
  const EndedTransfers& ended() const { return ended_; }
  WakeSignal& wake() { return wake_; }

 private:
  RecursiveLock client_lock_;
  // The list's own lock, never the client lock: its stop pass waits for sessions that take the client lock.
  RecursiveLock session_list_lock_;
  WakeSignal wake_;
  WatchedRows uploads_;
  EndedTransfers ended_;
  std::map<int32_t, std::unique_ptr<SendingContext>> contexts_;
  std::unique_ptr<SessionList> session_list_;  // declared last: freed first
};

std::string Lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Why a file cannot be sent at all, or "" when it can be.
std::string FileProblem(const std::string& path, int64_t size) {
  if (size == -1) return "no such file";
  if (size == -2) return "it is a folder";
  if (!File::OpenReadOnly(path)) return "the file cannot be read";
  return "";
}

}  // namespace

int RunSend(const SendOptions& options, StopSignals& signals) {
  ProgressDisplay display(ProgressDisplay::ModeFor(options.quiet), Direction::Sending);
  int failed = 0;
  int completed = 0;

  // Files that cannot be sent fail here, without bothering a receiver; the others go to every host, once per
  // file and host however often they were named.
  std::deque<Pair> pending;
  std::set<std::tuple<std::string, std::string, int32_t>> seen;
  for (const std::string& path : options.files) {
    const int64_t size = FileSizeOf(path);
    if (const std::string problem = FileProblem(path, size); !problem.empty()) {
      if (seen.emplace(path, "", 0).second) {
        display.Error("cannot send " + path + ": " + problem);
        failed += static_cast<int>(options.destinations.size());
      }
      continue;
    }
    for (const Destination& destination : options.destinations) {
      if (seen.emplace(path, Lowercase(destination.host), destination.port).second) {
        pending.push_back(Pair{path, size, destination});
      }
    }
  }

  SendingEngine engine;
  if (!pending.empty() && !engine.Start()) {
    display.Error("cannot start the sending side");
    return kExitFailed;
  }

  bool stopping = false;
  std::deque<TransferLine> lines;  // deque: the running list points into it
  const auto running = [&lines] {
    std::vector<const TransferLine*> list;
    for (const TransferLine& line : lines) {
      if (!line.ended) list.push_back(&line);
    }
    return list;
  };
  int active = 0;
  const auto finish = [&](TransferLine& line) {
    --active;
    (line.completed ? completed : failed) += 1;
    display.Ended(line);
  };
  // While a connection is being made: notice Ctrl+C, keep the progress lines moving.
  const auto between = [&] {
    if (signals.Take() != 0) stopping = true;
    display.Redraw(running(), SteadyTime::clock::now());
  };

  while (true) {
    if (signals.Take() != 0) stopping = true;
    while (!stopping && !pending.empty() && active < options.jobs) {
      const Pair pair = pending.front();
      pending.pop_front();
      TransferLine& line = lines.emplace_back();
      line.name = LastPathPart(pair.path);
      line.subject = pair.path;
      line.peer = pair.destination.Label();
      line.size = pair.size;
      line.started = SteadyTime::clock::now();
      line.Sample(line.started);
      ++active;
      display.Started(line);
      line.row = StartFileTransfer(engine.ContextFor(pair.destination.port, between), pair.path,
                                   pair.destination.host);
      if (line.row < 0) {
        EndLine(line, SteadyTime::clock::now(), false, "the transfer could not be set up");
        finish(line);
      }
    }

    const SteadyTime now = SteadyTime::clock::now();
    bool freed_a_place = false;
    for (TransferLine& line : lines) {
      if (RefreshLine(line, engine.uploads(), engine.ended(), now, false, false)) {
        finish(line);
        freed_a_place = true;
      }
    }
    if (stopping || (pending.empty() && active == 0)) break;
    display.Redraw(running(), now);
    if (freed_a_place && !pending.empty()) continue;  // start the next transfer now, not after the pause
    engine.wake().WaitUntil(now + kIdleWait, signals.fd(), SocketWait::Readable);
  }

  if (stopping) {
    display.Note("stopping: the transfers still running are ended");
    if (!pending.empty()) {
      display.Error(std::to_string(pending.size()) + " transfers not started: stopped by a signal");
      failed += static_cast<int>(pending.size());
    }
  }
  engine.Stop();
  const SteadyTime now = SteadyTime::clock::now();
  for (TransferLine& line : lines) {
    if (RefreshLine(line, engine.uploads(), engine.ended(), now, false, true)) {
      finish(line);
    } else if (!line.ended) {
      EndLine(line, now, false, "stopped before it completed");
      finish(line);
    }
  }
  display.ClearLive();
  display.Note(std::to_string(completed) + (completed == 1 ? " transfer" : " transfers") + " completed, " +
               std::to_string(failed) + " failed");
  return failed == 0 ? kExitCompleted : kExitFailed;
}

}  // namespace borvel::cli
