/*
 * Supports the reliability tests with six kinds of helper: process resource samples read from
 * /proc and from mallinfo2, figures sent to gtest properties and to an optional file, progress row
 * lists that read each row's outcome from its background colour, receiving and sending engines run
 * inside the test process, wire and file helpers, and child processes whose output goes to a file.
 * The engines share one lock with their server or session list, so counts are read under that
 * lock. A global gtest environment moves the working folder into a temporary folder for the whole
 * run, so session logs land there.
 */
#include "reliability_kit.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include "testkit/testkit.h"

namespace borvel::reliability {

namespace {

// A pid of 0 means the calling process, through /proc/self.
std::string ProcFolder(pid_t pid) {
  return pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid);
}

// Gives -1 when the folder cannot be opened, otherwise the count of entries other than "." and
// "..". Under /proc/<pid>/task this is the thread count, and under /proc/<pid>/fd the descriptor
// count. Reading /proc/self/fd also lists the descriptor of this directory stream, which is the
// same in every sample, so differences between samples are unaffected.
int CountEntries(const std::string& folder) {
  DIR* directory = opendir(folder.c_str());
  if (!directory) return -1;
  int count = 0;
  while (const dirent* entry = readdir(directory)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
  }
  closedir(directory);
  return count;
}

// The VmRSS line is in kilobytes. For "VmRSS:     5120 kB", atoll skips the spaces and stops at "
// kB", giving 5120 * 1024 = 5242880. Gives -1 when the line is absent.
int64_t ResidentBytes(pid_t pid) {
  std::ifstream status(ProcFolder(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return -1;
}

// Outside a running test the name is "(none)".
std::string CurrentTestName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string("(none)");
}

// Writes nothing when the variable is unset or empty. Otherwise each call reopens the file in
// append mode and adds one line, "Suite.Test key value".
void AppendFigureLine(const std::string& key, const std::string& value) {
  const char* path = std::getenv("BORVEL_RELIABILITY_FIGURES");
  if (!path || !*path) return;
  std::ofstream out(path, std::ios::app);
  out << CurrentTestName() << ' ' << key << ' ' << value << '\n';
}

// The session logs that the servers of this process write into the working folder go into a folder of the
// run, not into the build tree.
class LogFolder : public ::testing::Environment {
 public:
  // If chdir fails, the temporary folder is dropped and the working folder stays where it was.
  void SetUp() override {
    folder_ = std::make_unique<testkit::TempDir>();
    if (chdir(folder_->path().c_str()) != 0) folder_.reset();
  }
  // Moving to "/" before the folder is deleted keeps the process from being left inside a removed
  // folder. If that chdir fails, the folder is kept.
  void TearDown() override {
    if (folder_ && chdir("/") == 0) folder_.reset();
  }

 private:
  std::unique_ptr<testkit::TempDir> folder_;
};
// Registered during static initialization, so the environment is in place before any test runs.
[[maybe_unused]] const ::testing::Environment* const kLogFolder =
    ::testing::AddGlobalTestEnvironment(new LogFolder);  // gtest takes ownership

}  // namespace

// ---- resources
// ------------------------------------------------------------------------------------------------

Resources SampleResources(pid_t pid) {
  Resources resources;
  resources.threads = CountEntries(ProcFolder(pid) + "/task");
  resources.descriptors = CountEntries(ProcFolder(pid) + "/fd");
  resources.resident_bytes = ResidentBytes(pid);
  // mallinfo2 reports only the calling process's allocator, so heap_in_use is filled in only for
  // pid 0.
  if (pid == 0) {
    // uordblks counts bytes allocated in the arenas and hblkhd counts bytes in separately mapped
    // blocks, so large allocations are included too.
    const struct mallinfo2 heap = mallinfo2();
    resources.heap_in_use = static_cast<int64_t>(heap.uordblks + heap.hblkhd);
  }
  return resources;
}

std::string Describe(const Resources& resources) {
  std::ostringstream text;
  text << resources.threads << " threads, " << resources.descriptors << " descriptors, "
       << resources.resident_bytes / 1024 << " KB resident";
  // Heap is printed only when positive, which leaves it out of samples taken for other processes.
  if (resources.heap_in_use > 0) text << ", " << resources.heap_in_use / 1024 << " KB heap in use";
  return text.str();
}

// Polls until threads and descriptors are back at or below the baseline, or until the limit
// passes. Memory is not part of that condition. A fresh sample is returned either way, so the
// caller's comparison shows whatever is left over after a timeout.
Resources WaitForSettled(const Resources& baseline, std::chrono::milliseconds limit, pid_t pid) {
  Resources now;
  testkit::WaitFor(
      [&] {
        now = SampleResources(pid);
        return now.threads <= baseline.threads && now.descriptors <= baseline.descriptors;
      },
      limit);
  return SampleResources(pid);
}

// ---- figures
// --------------------------------------------------------------------------------------------------

void RecordFigure(const std::string& key, int64_t value) {
  ::testing::Test::RecordProperty(key, std::to_string(value));
  AppendFigureLine(key, std::to_string(value));
}

void RecordNote(const std::string& key, const std::string& text) {
  ::testing::Test::RecordProperty(key, text);
  std::string one_line = text;
  // Newlines are flattened so that each note stays on one line of the figures file.
  std::replace(one_line.begin(), one_line.end(), '\n', ' ');
  AppendFigureLine(key, one_line);
}

// ---- progress lists
// -------------------------------------------------------------------------------------------

RowOutcome OutcomeOf(const MemoryListRows& rows, int32_t row) {
  // A missing row gives Missing, and any background other than the done or failed colour counts as
  // Open.
  const std::optional<MemoryListRows::Row> found = rows.RowAt(row);
  if (!found) return RowOutcome::Missing;
  if (found->background == kDoneBackground) return RowOutcome::Done;
  if (found->background == kFailedBackground) return RowOutcome::Failed;
  return RowOutcome::Open;
}

const char* NameOf(RowOutcome outcome) {
  switch (outcome) {
    case RowOutcome::Missing:
      return "missing";
    case RowOutcome::Open:
      return "open";
    case RowOutcome::Done:
      return "done";
    case RowOutcome::Failed:
      return "failed";
  }
  // Reached only for values outside the four named outcomes.
  return "?";
}

// Gives the state at the end even after a timeout, so a row still Open or Missing when the limit
// passes comes back as such.
RowOutcome WaitForOutcome(const MemoryListRows& rows, int32_t row, std::chrono::milliseconds limit) {
  testkit::WaitFor(
      [&] {
        const RowOutcome outcome = OutcomeOf(rows, row);
        return outcome == RowOutcome::Done || outcome == RowOutcome::Failed;
      },
      limit);
  return OutcomeOf(rows, row);
}

void WatchedRows::Watch(Observer observer) {
  std::lock_guard guard(observer_mutex_);
  observer_ = std::move(observer);
}

// The write happens first. The observer is then copied under the mutex and called outside it, so
// the callback can run long or call Watch without deadlocking. The callback runs even when the
// write fails, and the write's result is passed through.
bool WatchedRows::SetCellText(int32_t row, int32_t column, const std::string& text) {
  const bool written = MemoryListRows::SetCellText(row, column, text);
  Observer observer;
  {
    std::lock_guard guard(observer_mutex_);
    observer = observer_;
  }
  if (observer) observer(row, column, text);
  return written;
}

// Keeps only an outcome per row, with no text. A new row's index is its position in outcomes_.
int32_t TallyRows::AddRow() {
  std::lock_guard guard(mutex_);
  outcomes_.push_back(RowOutcome::Open);
  return static_cast<int32_t>(outcomes_.size()) - 1;
}

int32_t TallyRows::RowCount() const {
  std::lock_guard guard(mutex_);
  return static_cast<int32_t>(outcomes_.size());
}

// Colours other than the two outcome colours leave the row as it was, and the foreground is
// ignored.
bool TallyRows::SetRowColours(int32_t row, std::optional<Rgb> background, std::optional<Rgb>) {
  std::lock_guard guard(mutex_);
  if (!Valid(row)) return false;
  if (background == kDoneBackground) outcomes_[row] = RowOutcome::Done;
  if (background == kFailedBackground) outcomes_[row] = RowOutcome::Failed;
  return true;
}

bool TallyRows::RemoveAllRows() {
  std::lock_guard guard(mutex_);
  outcomes_.clear();
  return true;
}

int32_t TallyRows::Count(RowOutcome outcome) const {
  std::lock_guard guard(mutex_);
  return static_cast<int32_t>(std::count(outcomes_.begin(), outcomes_.end(), outcome));
}

// ---- engines in this process
// ----------------------------------------------------------------------------------

Receiver::Receiver(std::string folder, int32_t timeout_seconds, ListRows* rows) {
  // Without caller rows, the receiver reports into its own rows. The server is given lock_, the
  // same lock SessionCount takes.
  context_.downloads = rows ? rows : &own_rows_;
  context_.download_directory = std::move(folder);
  context_.server_lock = &lock_;
  server_ = CreateReceivingServer(&context_, 0, timeout_seconds);
}

Receiver::~Receiver() {
  Stop();
}

int32_t Receiver::SessionCount() {
  std::lock_guard guard(lock_);
  // Gives 0 once the server is gone or has no session list.
  return server_ && server_->sessions ? server_->sessions->count : 0;
}

void Receiver::Stop() {
  if (!server_) return;
  RequestServerStop(server_.get());
  if (server_->thread) server_->thread->WaitUntilEnded();
  // Resetting after the thread has ended makes a second Stop, including the one in the destructor,
  // do nothing.
  server_.reset();
}

Sender::Sender(int32_t timeout_seconds, MemoryListRows* rows)
    : rows_(rows ? rows : &own_rows_), timeout_seconds_(timeout_seconds) {
  // The session list shares lock_, so holding Sender's lock holds back every transfer started
  // through it.
  sessions_ = CreateSessionList(&lock_);
}

Sender::~Sender() {
  Stop();
}

int32_t Sender::Send(const std::string& path, int32_t port) {
  // operator[] inserts an empty slot on first use, so one context is built per port and reused.
  // The map keeps each context alive for as long as the Sender.
  std::unique_ptr<SendingContext>& context = contexts_[port];
  if (!context) {
    context = std::make_unique<SendingContext>();
    context->uploads = rows_;
    context->client_lock = &lock_;
    context->session_list = sessions_.get();
    context->port = port;
    context->timeout_seconds = timeout_seconds_;
  }
  // Returns the row index in the upload rows given by StartFileTransfer, always on loopback.
  return StartFileTransfer(context.get(), path, "127.0.0.1");
}

int32_t Sender::SessionCount() {
  std::lock_guard guard(lock_);
  return sessions_ && sessions_->sessions ? sessions_->sessions->count : 0;
}

void Sender::Stop() {
  if (!sessions_) return;
  RequestSessionListStop(sessions_.get());
  if (sessions_->thread) sessions_->thread->WaitUntilEnded();
  sessions_.reset();
}

// ---- wire
// ------------------------------------------------------------------------------------------------------

std::string HeaderBytes(const std::string& name, int64_t size) {
  const TransferHeader header = BuildTransferHeader(name, size);
  return std::string(header.begin(), header.end());
}

std::string ReplyBytes(int32_t reply) {
  const auto bytes = EncodeTransferReply(reply);
  return std::string(bytes.begin(), bytes.end());
}

// ---- files
// ----------------------------------------------------------------------------------------------------

bool WriteSource(const std::string& path, size_t size, uint32_t seed) {
  return testkit::WriteWholeFile(path, testkit::PatternBytes(size, seed));
}

// The error_code overload keeps a missing folder from throwing: it gives an empty list. Names are
// sorted so that they compare equal to an expected vector whatever the directory order.
std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// For example, a 5000-byte file cut from a 10000-byte source matches on its first 5000 bytes.
bool IsPrefixOf(const std::string& path, const std::string& source_bytes) {
  const std::string bytes = testkit::ReadWholeFile(path);
  return bytes.size() <= source_bytes.size() && source_bytes.compare(0, bytes.size(), bytes) == 0;
}

// ---- child processes
// ------------------------------------------------------------------------------------------

std::unique_ptr<Process> Process::Start(const std::vector<std::string>& argv,
                                        const std::string& working_directory,
                                        const std::string& output_path) {
  // An empty argv starts nothing and gives nullptr.
  if (argv.empty()) return nullptr;
  // Everything the child needs is made before the fork: after it, only calls that are safe there.
  std::vector<char*> arguments;
  // execvp takes non-const char pointers. They point into argv, which outlives the call in both
  // parent and child.
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  const std::string failure = "cannot start " + argv[0] + "\n";

  const pid_t pid = fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    // In the child, stdin comes from /dev/null and stdout and stderr are appended to the output
    // file. Any failure here exits with 127.
    const int output = open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int input = open("/dev/null", O_RDONLY);
    if (output < 0 || input < 0 || dup2(input, 0) < 0 || dup2(output, 1) < 0 || dup2(output, 2) < 0)
      _exit(127);
    // The test's own sockets and files must not live on in the child.
    close_range(3, ~0U, 0);
    // An ignored SIGPIPE carries over exec, so the default is restored for the started program.
    signal(SIGPIPE, SIG_DFL);
    if (chdir(working_directory.c_str()) != 0) _exit(127);
    execvp(arguments[0], arguments.data());
    // Reached only when execvp returned, and the message lands in the output file.
    [[maybe_unused]] const ssize_t ignored = write(2, failure.data(), failure.size());
    _exit(127);
  }
  auto process = std::make_unique<Process>(Key{});
  process->pid_ = pid;
  process->output_path_ = output_path;
  return process;
}

// A child not yet reaped is killed and waited for, so it leaves neither a running process nor a
// zombie.
Process::~Process() {
  if (pid_ <= 0 || status_) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
}

// Once an exit status is recorded the pid may be reused, so no signal is sent after that.
bool Process::Signal(int signal_number) const {
  return pid_ > 0 && !status_ && kill(pid_, signal_number) == 0;
}

std::optional<int> Process::WaitForExit(std::chrono::milliseconds limit) {
  testkit::WaitFor(
      [&] {
        if (status_) return true;
        int status = 0;
        // The status is cached, because waitpid can reap a child only once.
        if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return status_.has_value();
      },
      limit);
  // Empty when the child is still running at the limit.
  return status_;
}

std::string Process::Output() const {
  return testkit::ReadWholeFile(output_path_);
}

std::optional<std::string> Process::WaitForLine(const std::string& text,
                                                std::chrono::milliseconds limit) const {
  std::optional<std::string> found;
  testkit::WaitFor(
      [&] {
        // The whole output file is reread on every poll, and the first line containing the text
        // wins.
        std::istringstream lines(Output());
        std::string line;
        while (std::getline(lines, line)) {
          if (line.find(text) != std::string::npos) {
            found = line;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

std::string CliPath() {
  return BORVEL_CLI_PATH;
}
std::string WindowProgramPath() {
  return BORVEL_PROGRAM_PATH;
}
std::string NetnsHostsPath() {
  return BORVEL_NETNS_HOSTS;
}

CliReceiver StartCliReceiver(const std::string& folder, const std::string& working_directory,
                             const std::string& output_path, const std::vector<std::string>& prefix) {
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {CliPath(), "receive", "--dir", folder, "--port", "0"});
  CliReceiver receiver;
  receiver.process = Process::Start(argv, working_directory, output_path);
  if (!receiver.process) return receiver;
  const std::optional<std::string> line = receiver.process->WaitForLine("listening on port ");
  // 18 is the length of "listening on port ", so "listening on port 40123" gives 40123. If no such
  // line appears, the port is left at its default.
  if (line) receiver.port = std::atoi(line->c_str() + line->find("listening on port ") + 18);
  return receiver;
}

}  // namespace borvel::reliability
