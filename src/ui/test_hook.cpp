// TEST HOOK: see test_hook.h. Nothing here runs unless BORVEL_TEST_SCRIPT or BORVEL_TEST_ROWS is set.
#include "ui/test_hook.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/dialogs.h"
#include "platform/message_box.h"
#include "platform/qt/qt_list_rows.h"
#include "ui/main_window.h"

namespace borvel {
namespace {

// One script line: the verb is the text before the first space, and the argument is everything
// after it, inner spaces included.
struct ScriptStep {
  std::string verb;
  std::string argument;
};

// Drops a trailing carriage return so CRLF files read the same, and skips empty lines and lines
// starting with '#'. "host a b" gives verb "host" and argument "a b"; a line without a space has
// an empty argument. A file that cannot be opened gives no steps.
std::vector<ScriptStep> ReadScript(const std::string& path) {
  std::vector<ScriptStep> steps;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    const size_t space = line.find(' ');
    if (space == std::string::npos) {
      steps.push_back({line, ""});
    } else {
      steps.push_back({line.substr(0, space), line.substr(space + 1)});
    }
  }
  return steps;
}

// Escapes backslash itself so the output reads back unambiguously. Tab, line feed and carriage
// return become two-character escapes, so each snapshot record stays one tab-separated line.
std::string Escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Only exact (0,255,0) and (255,0,0) get names; any other colour prints its three parts, e.g.
// "0,0,255", and no colour prints "none".
std::string ColourName(const std::optional<Rgb>& colour) {
  if (!colour) return "none";
  if (*colour == Rgb{0, 255, 0}) return "green";
  if (*colour == Rgb{255, 0, 0}) return "red";
  return std::to_string(colour->red) + "," + std::to_string(colour->green) + "," +
         std::to_string(colour->blue);
}

// Only QtListRows and MemoryListRows can report a background; any other kind, or a row
// MemoryListRows does not return, gives none.
std::optional<Rgb> RowBackground(ListRows* list, int32_t row) {
  if (auto* qt_rows = dynamic_cast<QtListRows*>(list)) return qt_rows->RowBackground(row);
  if (auto* memory_rows = dynamic_cast<MemoryListRows*>(list)) {
    if (auto copy = memory_rows->RowAt(row)) return copy->background;
  }
  return std::nullopt;
}

// Empty when the file cannot be opened or read.
std::string ReadFirstLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The threads of the process: how many, how many of them belong to the program itself (named like the main
// thread; the window system's helper threads carry names of their own), and all their names.
struct ThreadCensus {
  int32_t all = 0, own = 0;
  std::string names;
};

// Reads Linux procfs: each entry under /proc/self/task is one thread and its comm file holds the
// thread's name. A directory error ends the count with what was seen so far; names joins "name/id"
// pairs with commas.
ThreadCensus CountThreads() {
  const std::string main_name = ReadFirstLine("/proc/self/comm");
  ThreadCensus census;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    const std::string name = ReadFirstLine(it->path() / "comm");
    ++census.all;
    if (name == main_name) ++census.own;
    census.names += (census.names.empty() ? "" : ",") + name + "/" + it->path().filename().string();
  }
  return census;
}

// An unset variable gives the same empty text as one set to empty.
std::string EnvironmentPath(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

class TestHook {
 public:
  // Keeps identifiers and shared rows, not the window record, which can be freed before the hook.
  // Message boxes are always recorded instead of shown. The input and open-file dialogs are
  // replaced only with a script; they answer from queues filled by its steps and give nullopt or
  // an empty list once a queue is empty.
  TestHook(MainWindow* window, std::string script_path, std::string rows_path)
      : rows_path_(std::move(rows_path)),
        window_(window->window),
        file_list_(window->lstiFilesToSend ? window->lstiFilesToSend->control : 0),
        hosts_(window->host_rows),
        files_(window->file_rows),
        uploads_(window->upload_rows),
        downloads_(window->download_rows) {
    const std::pair<const char*, const ControlRecord*> named[] = {
        {"btnAddHost", window->btnAddHost.get()},
        {"btnRemoveSelHosts", window->btnRemoveSelHosts.get()},
        {"btnAddFilesToSend", window->btnAddFilesToSend.get()},
        {"btnRemoveSelFiles", window->btnRemoveSelFiles.get()},
        {"btnSendToSelHosts", window->btnSendToSelHosts.get()},
        {"btnQuit", window->btnQuit.get()},
        {"btnShowMyIPs", window->btnShowMyIPs.get()},
        {"btnAddPortToRouter", window->btnAddPortToRouter.get()},
        {"btnRemovePortOnRouter", window->btnRemovePortOnRouter.get()},
    };
    // Only buttons that exist get a name, so Click reports any other name as unknown.
    for (const auto& [name, record] : named) {
      if (record != nullptr) controls_[name] = record->control;
    }
    previous_message_box_ = SetMessageBoxService([this](const std::string& title, const std::string& text) {
      const std::lock_guard guard(mutex_);
      messages_.emplace_back(title, text);
    });
    if (!script_path.empty()) {
      steps_ = ReadScript(script_path);
      scripted_dialogs_ = true;
      previous_input_ =
          SetInputDialogService([this](const std::string&, const std::string&, const std::string&) {
            std::optional<std::string> answer;
            if (!input_answers_.empty())
              answer = std::move(input_answers_.front()), input_answers_.pop_front();
            return answer;
          });
      previous_open_file_ = SetOpenFileDialogService([this](const OpenFileRequest&) {
        std::vector<std::string> answer;
        if (!file_answers_.empty()) answer = std::move(file_answers_.front()), file_answers_.pop_front();
        return answer;
      });
    }
  }

  // Restores the services replaced in the constructor, the dialog ones only when they were
  // replaced.
  ~TestHook() {
    SetMessageBoxService(std::move(previous_message_box_));
    if (scripted_dialogs_) {
      SetInputDialogService(std::move(previous_input_));
      SetOpenFileDialogService(std::move(previous_open_file_));
    }
  }

  TestHook(const TestHook&) = delete;
  TestHook& operator=(const TestHook&) = delete;

  // Called after every turn of the loop; `dispatched` tells whether the turn handled an event.
  void Turn(bool dispatched) {
    // A step that queued an event counts as done only on the first later turn that dispatched
    // nothing, once the queue has drained. The next step then starts on a following idle turn.
    if (awaiting_dispatch_) {
      // A turn that found nothing to dispatch comes after the queued event has been handled.
      if (!dispatched) awaiting_dispatch_ = false, ++next_;
    } else if (!dispatched && next_ < steps_.size()) {
      CarryOut(steps_[next_]);
    }
    WriteSnapshot(false);
  }

  void Finish() { WriteSnapshot(true); }

 private:
  void CarryOut(const ScriptStep& step) {
    // Does not advance until the file exists, so the step is retried on every idle turn.
    if (step.verb == "wait-file") {
      std::error_code error;
      if (std::filesystem::exists(step.argument, error)) ++next_;
    } else if (step.verb == "host") {
      // The answer is queued before the click, so the Add a host command's input dialog reads it.
      input_answers_.push_back(step.argument);
      Click("btnAddHost");
    } else if (step.verb == "file") {
      file_answers_.push_back({step.argument});
      Click("btnAddFilesToSend");
    } else if (step.verb == "drop") {
      PlatformEvent drop;
      drop.type = PlatformEventType::Window;
      drop.window = window_;
      drop.kind = WindowEventKind::DropOnControl;
      drop.control = file_list_;
      drop.dropped = step.argument;
      // Tabs in the argument stand for line feeds, which a script line cannot hold, giving the
      // line-feed-joined paths that AddDroppedFiles takes.
      for (char& c : drop.dropped) {
        if (c == '\t') c = '\n';
      }
      Queue(std::move(drop));
    } else if (step.verb == "click") {
      Click(step.argument);
    } else if (step.verb == "send") {
      Click("btnSendToSelHosts");
    } else if (step.verb == "quit") {
      Click("btnQuit");
    } else if (step.verb == "close") {
      gui::RequestWindowClose(window_);
      // The step counts as done after the close request has been dispatched, like a queued event.
      awaiting_dispatch_ = true;
    } else {
      Note("unknown step: " + step.verb);
      ++next_;
    }
  }

  // An unknown or disabled button is noted and its step skipped without queuing anything. Control
  // event 0 is the type OnMainWindowControl runs commands for.
  void Click(const std::string& name) {
    const auto found = controls_.find(name);
    if (found == controls_.end() || !gui::IsControlEnabled(found->second)) {
      Note("no click: " + name + (found == controls_.end() ? " unknown" : " disabled"));
      ++next_;
      return;
    }
    PlatformEvent click;
    click.type = PlatformEventType::Control;
    click.window = window_;
    click.control = found->second;
    click.control_event = 0;
    Queue(std::move(click));
  }

  void Queue(PlatformEvent event) {
    gui::QueueWindowEvent(std::move(event));
    awaiting_dispatch_ = true;
  }

  void Note(const std::string& text) { notes_.push_back(text); }

  // Transfer lists print the background colour and columns 0 to 3; host and file lists print the
  // row state and the text of column 1.
  void AppendRows(std::ostringstream& out, const char* label, ListRows* list, bool progress) {
    if (list == nullptr) return;
    const int32_t count = list->RowCount();
    for (int32_t row = 0; row < count; ++row) {
      out << label << '\t' << row << '\t';
      if (progress) {
        out << ColourName(RowBackground(list, row));
        for (int32_t column = 0; column < 4; ++column) out << '\t' << Escaped(list->CellText(row, column));
      } else {
        out << list->RowState(row) << '\t' << Escaped(list->CellText(row, 1));
      }
      out << '\n';
    }
  }

  // Writes the whole snapshot to a .tmp file and renames it over the target, so a reader sees a
  // complete file. An unchanged snapshot is not rewritten. A failed flush or rename leaves
  // last_snapshot_ as it was, so the next turn tries again. Only the final snapshot adds the
  // thread census.
  void WriteSnapshot(bool final) {
    if (rows_path_.empty()) return;
    std::ostringstream out;
    out << "script\t" << next_ << '/' << steps_.size() << '\n';
    {
      const std::lock_guard guard(mutex_);
      for (const auto& [title, text] : messages_)
        out << "message\t" << Escaped(title) << '\t' << Escaped(text) << '\n';
    }
    for (const std::string& note : notes_) out << "note\t" << Escaped(note) << '\n';
    AppendRows(out, "hosts", hosts_.get(), false);
    AppendRows(out, "files", files_.get(), false);
    AppendRows(out, "uploads", uploads_.get(), true);
    AppendRows(out, "downloads", downloads_.get(), true);
    if (final) {
      const ThreadCensus threads = CountThreads();
      out << "end\tthreads=" << threads.all << "\town=" << threads.own << "\tnames=" << Escaped(threads.names)
          << '\n';
    }
    std::string snapshot = out.str();
    if (snapshot == last_snapshot_) return;
    const std::string temporary = rows_path_ + ".tmp";
    {
      std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
      file << snapshot;
      if (!file.flush()) return;
    }
    if (std::rename(temporary.c_str(), rows_path_.c_str()) == 0) last_snapshot_ = std::move(snapshot);
  }

  const std::string rows_path_;
  const WindowId window_;
  const ControlId file_list_;
  std::map<std::string, ControlId> controls_;
  // Shared with the window: the rows stay readable after the window and its record are gone.
  const std::shared_ptr<ListRows> hosts_, files_, uploads_, downloads_;

  std::vector<ScriptStep> steps_;
  // Index of the current step; it equals steps_.size() once the script is done.
  size_t next_ = 0;
  bool awaiting_dispatch_ = false;
  bool scripted_dialogs_ = false;
  std::deque<std::string> input_answers_;
  std::deque<std::vector<std::string>> file_answers_;
  std::vector<std::string> notes_;

  std::mutex mutex_;  // message boxes may be shown from any thread
  std::vector<std::pair<std::string, std::string>> messages_;

  std::string last_snapshot_;
  MessageBoxService previous_message_box_;
  InputDialogService previous_input_;
  OpenFileDialogService previous_open_file_;
};

}  // namespace

// Runs the plain loop unless there is an application, a window, and at least one of the two
// variables set. With only BORVEL_TEST_ROWS set there are no steps and the hook just writes
// snapshots. Turns run until quit_flag is 1, then Finish writes the last snapshot.
void RunEventLoopWithTestHook(Application* application, MainWindow* window) {
  const std::string script = EnvironmentPath("BORVEL_TEST_SCRIPT");
  const std::string rows = EnvironmentPath("BORVEL_TEST_ROWS");
  if (application == nullptr || window == nullptr || (script.empty() && rows.empty())) {
    RunEventLoop(application);
    return;
  }
  TestHook hook(window, script, rows);
  // The window record is freed when the window closes; the hook keeps only identifiers and shared rows.
  window = nullptr;
  do {
    hook.Turn(RunEventLoopTurn(application));
  } while (application->quit_flag != 1);
  hook.Finish();
}

}  // namespace borvel
