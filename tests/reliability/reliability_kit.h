#pragma once
// What the reliability tests share: the process's resource counts, the receiving and sending engines run in
// this process, progress lists that let a test act at a chosen moment, child processes that a test may kill,
// and the figures that scripts/reliability.sh collects into docs/reliability.md.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include "net/server.h"
#include "net/session_list.h"
#include "platform/list_rows.h"
#include "transfer/receiving.h"
#include "transfer/sending.h"

namespace borvel::reliability {

// ---- resources
// ------------------------------------------------------------------------------------------------

struct Resources {
  int threads = 0;             // entries of /proc/PID/task
  int descriptors = 0;         // entries of /proc/PID/fd
  int64_t resident_bytes = 0;  // VmRSS
  int64_t heap_in_use = 0;     // bytes handed out by malloc (this process only; 0 for another one)
};
Resources SampleResources(pid_t pid = 0);  // 0: this process
std::string Describe(const Resources& resources);

// Waits until the thread and descriptor counts are back at (or below) those of `baseline`; the last sample.
Resources WaitForSettled(const Resources& baseline,
                         std::chrono::milliseconds limit = std::chrono::seconds(30), pid_t pid = 0);

// ---- figures
// --------------------------------------------------------------------------------------------------

// A figure of the current test: a property of the test's result and, when BORVEL_RELIABILITY_FIGURES names a
// file, the line "Suite.Test key value" appended to it.
void RecordFigure(const std::string& key, int64_t value);
void RecordNote(const std::string& key, const std::string& text);

// Skips the current test with a reason that also goes to the figures, so the report says what was not
// checked.
#define RELIABILITY_SKIP(reason)                                       \
  do {                                                                 \
    const std::string reliability_reason_ = (reason);                  \
    ::borvel::reliability::RecordNote("skipped", reliability_reason_); \
    GTEST_SKIP() << reliability_reason_;                               \
  } while (0)

// ---- progress lists
// -------------------------------------------------------------------------------------------

enum class RowOutcome { Missing, Open, Done, Failed };
RowOutcome OutcomeOf(const MemoryListRows& rows, int32_t row);
const char* NameOf(RowOutcome outcome);
// Waits until `row` is marked done or failed; its outcome then (Open when the limit passed first).
RowOutcome WaitForOutcome(const MemoryListRows& rows, int32_t row,
                          std::chrono::milliseconds limit = std::chrono::seconds(60));

// Rows in memory that tell an observer about every cell written, on the writer's thread, after the write.
class WatchedRows : public MemoryListRows {
 public:
  using Observer = std::function<void(int32_t row, int32_t column, const std::string& text)>;
  void Watch(Observer observer);
  bool SetCellText(int32_t row, int32_t column, const std::string& text) override;

 private:
  std::mutex observer_mutex_;
  Observer observer_;
};

// Rows that keep only their outcome: for runs of thousands of transfers whose rows would otherwise be counted
// as memory growth.
class TallyRows : public ListRows {
 public:
  int32_t AddRow() override;
  int32_t RowCount() const override;
  std::string CellText(int32_t, int32_t) const override { return {}; }
  bool SetCellText(int32_t row, int32_t, const std::string&) override { return Valid(row); }
  int32_t RowState(int32_t) const override { return 0; }
  bool SetRowState(int32_t row, int32_t) override { return Valid(row); }
  bool SetRowColours(int32_t row, std::optional<Rgb> background, std::optional<Rgb> text) override;
  bool RemoveAllRows() override;
  int32_t Count(RowOutcome outcome) const;

 private:
  bool Valid(int32_t row) const { return row >= 0 && row < static_cast<int32_t>(outcomes_.size()); }
  mutable std::mutex mutex_;
  std::vector<RowOutcome> outcomes_;
};

// ---- engines in this process
// ----------------------------------------------------------------------------------

// The receiving engine on a free loopback port, storing into `folder` (ending in "/").
class Receiver {
 public:
  explicit Receiver(std::string folder, int32_t timeout_seconds = kTransferTimeoutSeconds,
                    ListRows* rows = nullptr);  // null: its own MemoryListRows
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  bool started() const { return server_ != nullptr; }
  int32_t port() const { return server_ ? server_->port : 0; }
  const MemoryListRows& rows() const { return own_rows_; }  // when no rows were given
  int32_t SessionCount();                                   // accepted sessions still held
  void Stop();                                              // stops the server and waits for its thread

 private:
  RecursiveLock lock_;
  MemoryListRows own_rows_;
  ReceivingContext context_;
  std::unique_ptr<Server> server_;
};

// The sending engine: one session list and uploads list, a context per destination port.
class Sender {
 public:
  explicit Sender(int32_t timeout_seconds = kTransferTimeoutSeconds, MemoryListRows* rows = nullptr);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Starts the transfer of `path` to 127.0.0.1:`port`; its uploads row.
  int32_t Send(const std::string& path, int32_t port);
  const MemoryListRows& rows() const { return *rows_; }
  RecursiveLock& lock() { return lock_; }
  int32_t SessionCount();  // client sessions not yet freed
  void Stop();             // closes every session still open and waits for the reaper

 private:
  RecursiveLock lock_;
  MemoryListRows own_rows_;
  MemoryListRows* rows_;
  int32_t timeout_seconds_;
  std::map<int32_t, std::unique_ptr<SendingContext>> contexts_;
  std::unique_ptr<SessionList> sessions_;
};

// ---- wire
// ------------------------------------------------------------------------------------------------------

std::string HeaderBytes(const std::string& name, int64_t size);
std::string ReplyBytes(int32_t reply);

// ---- files
// ----------------------------------------------------------------------------------------------------

// Writes `size` reproducible bytes to `path`.
bool WriteSource(const std::string& path, size_t size, uint32_t seed = 1);
// Names of the entries of a folder, sorted.
std::vector<std::string> FolderEntries(const std::string& folder);
// True when `path` holds exactly the first bytes of `source` (an empty or missing file counts as a prefix).
bool IsPrefixOf(const std::string& path, const std::string& source_bytes);

// ---- child processes
// ------------------------------------------------------------------------------------------

// A program started with an argument vector and a working directory, its standard output and error going to a
// file. Killed and reaped at destruction if it still runs.
class Process {
 public:
  static std::unique_ptr<Process> Start(const std::vector<std::string>& argv,
                                        const std::string& working_directory, const std::string& output_path);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool Signal(int signal_number) const;
  // The wait status once the program has ended within `limit`.
  std::optional<int> WaitForExit(std::chrono::milliseconds limit);
  std::string Output() const;
  // Waits until a line of output contains `text`; that line.
  std::optional<std::string> WaitForLine(const std::string& text,
                                         std::chrono::milliseconds limit = std::chrono::seconds(15)) const;

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  explicit Process(Key) {}

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string output_path_;
};

std::string CliPath();            // borvel-cli of this build
std::string WindowProgramPath();  // borvel (the window program) of this build; empty when this build has none
std::string NetnsHostsPath();

// Starts `borvel-cli receive --dir folder --port 0` (after `prefix`, e.g. a user switch) and reads the port
// it listens on (0 on failure).
struct CliReceiver {
  std::unique_ptr<Process> process;
  int32_t port = 0;
};
CliReceiver StartCliReceiver(const std::string& folder, const std::string& working_directory,
                             const std::string& output_path, const std::vector<std::string>& prefix = {});

}  // namespace borvel::reliability
