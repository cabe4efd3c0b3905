/*
 * Starts a program with posix_spawn: stdin comes from /dev/null, and stdout and stderr go to pipes
 * whose read ends are made non-blocking. It then reads those streams line by line, and kills and
 * reaps the program when stopped. Start gathers pipes and spawn objects in a SpawnResources, whose
 * destructor frees whatever is left on any return; Keep exempts the read ends handed to the
 * ChildProcess. Reap records reaped_, so Stop and the destructor never wait a second time. A
 * mutex-guarded override replaces the default router client path.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

extern char** environ;

namespace borvel {

namespace {

// Closes the pipe ends and frees the spawn objects that a start leaves behind, whatever its outcome.
class SpawnResources {
 public:
  SpawnResources() = default;
  ~SpawnResources() {
    // Descriptors given away by Keep are set to -1 and skipped.
    for (const int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
    if (actions_ready_) posix_spawn_file_actions_destroy(&actions_);
    if (attributes_ready_) posix_spawnattr_destroy(&attributes_);
  }
  SpawnResources(const SpawnResources&) = delete;
  SpawnResources& operator=(const SpawnResources&) = delete;

  bool MakePipe(int& read_end, int& write_end) {
    int ends[2];
    // With O_CLOEXEC set, only the dup2 copies onto descriptors 1 and 2 reach the program; its
    // ends of the pipes are not inherited otherwise.
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    fds_.push_back(ends[0]);
    fds_.push_back(ends[1]);
    read_end = ends[0];
    write_end = ends[1];
    return true;
  }
  // The parent keeps this descriptor: it is not closed here.
  int Keep(int fd) {
    for (int& held : fds_) {
      if (held == fd) held = -1;
    }
    return fd;
  }
  posix_spawn_file_actions_t* actions() {
    // Initialisation is tried only until it succeeds; null tells Start to give up.
    if (!actions_ready_) actions_ready_ = posix_spawn_file_actions_init(&actions_) == 0;
    return actions_ready_ ? &actions_ : nullptr;
  }
  posix_spawnattr_t* attributes() {
    if (!attributes_ready_) attributes_ready_ = posix_spawnattr_init(&attributes_) == 0;
    return attributes_ready_ ? &attributes_ : nullptr;
  }

 private:
  std::vector<int> fds_;
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actions_ready_ = false;
  bool attributes_ready_ = false;
};

std::mutex client_path_mutex;
std::string client_path_override;

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& program,
                                                  const std::vector<std::string>& arguments,
                                                  const std::string& working_directory,
                                                  OutputLineSink error_sink) {
  SpawnResources resources;
  int output_read = -1, output_write = -1, errors_read = -1, errors_write = -1;
  // If the second pipe fails, the first one is closed by the destructor of resources.
  if (!resources.MakePipe(output_read, output_write) || !resources.MakePipe(errors_read, errors_write)) {
    return nullptr;
  }
  posix_spawn_file_actions_t* actions = resources.actions();
  posix_spawnattr_t* attributes = resources.attributes();
  if (actions == nullptr || attributes == nullptr) return nullptr;
  if (posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_adddup2(actions, output_write, STDOUT_FILENO) != 0 ||
      posix_spawn_file_actions_adddup2(actions, errors_write, STDERR_FILENO) != 0) {
    return nullptr;
  }
  // An empty working directory leaves the program in this process's current one.
  if (!working_directory.empty() &&
      posix_spawn_file_actions_addchdir_np(actions, working_directory.c_str()) != 0) {
    return nullptr;
  }
  // A group of its own, so that Stop reaches what the program starts; signals as a fresh program has them
  // (this process ignores SIGPIPE, and ignored signals would be inherited).
  sigset_t defaults;
  // Only SIGPIPE is reset to its default. A process group of 0 makes the child's pid its group id,
  // and the empty mask unblocks every signal.
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  if (posix_spawnattr_setflags(attributes,
                               POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) != 0 ||
      posix_spawnattr_setpgroup(attributes, 0) != 0 ||
      posix_spawnattr_setsigdefault(attributes, &defaults) != 0 ||
      posix_spawnattr_setsigmask(attributes, &no_mask) != 0) {
    return nullptr;
  }

  // argv[0] is the program itself. posix_spawn takes non-const char pointers, hence the copies,
  // which live until the call returns; the list ends in a null entry.
  std::vector<char*> argv;
  std::string name = program;
  argv.push_back(name.data());
  std::vector<std::string> copies = arguments;
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn does not search PATH, so program must be a path.
  if (posix_spawn(&pid, program.c_str(), actions, attributes, argv.data(), environ) != 0) return nullptr;

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->output_.fd = resources.Keep(output_read);
  child->errors_.fd = resources.Keep(errors_read);
  ::fcntl(child->output_.fd, F_SETFL, ::fcntl(child->output_.fd, F_GETFL) | O_NONBLOCK);
  ::fcntl(child->errors_.fd, F_SETFL, ::fcntl(child->errors_.fd, F_GETFL) | O_NONBLOCK);
  child->error_sink_ = std::move(error_sink);
  return child;  // the write ends are closed by `resources`: the program holds the only ones
}

ChildProcess::~ChildProcess() {
  if (!reaped_) Stop();
  output_.Close();
  errors_.Close();
}

// A CR at the very end of pending may have its LF arrive in a later read. skip_newline drops that
// LF, so a CR LF split across reads is one break.
void ChildProcess::Stream::SkipNewlineOfCarriageReturn() {
  if (skip_newline && !pending.empty()) {
    if (pending.front() == '\n') pending.erase(0, 1);
    skip_newline = false;
  }
}

bool ChildProcess::Stream::LineReady() {
  SkipNewlineOfCarriageReturn();
  return pending.find_first_of("\r\n") != std::string::npos || pending.size() >= kLongestLine;
}

void ChildProcess::Stream::Fill() {
  // Reads no further than the next line: what the program has not yet handed over stays in the pipe.
  if (fd < 0 || ended || LineReady()) return;
  char buffer[4096];
  while (true) {
    // A count of 0 is end of file. EINTR retries, EAGAIN means nothing more for now, and any other
    // error is treated as the end.
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
      pending.append(buffer, static_cast<std::size_t>(count));
      if (LineReady()) return;
      continue;
    }
    if (count == 0) {
      ended = true;
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ended = true;
    return;
  }
}

std::optional<std::string> ChildProcess::Stream::TakeLine(bool take_unended) {
  SkipNewlineOfCarriageReturn();
  const std::size_t end = pending.find_first_of("\r\n");
  // For "ab\r\ncd", end is 2 and used becomes 4, leaving "cd". For "ab\r" alone, used equals the
  // size and skip_newline is set instead.
  if (end != std::string::npos && end <= kLongestLine) {
    std::string line = pending.substr(0, end);
    std::size_t used = end + 1;
    if (pending[end] == '\r') {
      if (used < pending.size()) {
        if (pending[used] == '\n') ++used;
      } else {
        skip_newline = true;
      }
    }
    pending.erase(0, used);
    return line;
  }
  // A break found beyond kLongestLine also lands here, so the first kLongestLine bytes go out as a
  // part.
  if (pending.size() >= kLongestLine) {  // an overlong line is handed over in parts
    std::string part = pending.substr(0, kLongestLine);
    pending.erase(0, kLongestLine);
    return part;
  }
  // Text without a break is handed over only when asked, once its stream has ended.
  if (take_unended && !pending.empty()) {
    std::string line = std::move(pending);
    pending.clear();
    return line;
  }
  return std::nullopt;
}

void ChildProcess::Stream::Close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool ChildProcess::OutputWaiting() {
  output_.Fill();
  // An ended stream with an unterminated remainder also counts as output waiting.
  return output_.LineReady() || (output_.ended && !output_.pending.empty());
}

std::optional<std::string> ChildProcess::ReadLine() {
  output_.Fill();
  return output_.TakeLine(output_.ended);
}

bool ChildProcess::StillRunning() {
  return !Reap(false);
}

void ChildProcess::PassErrorOutput() {
  while (true) {
    errors_.Fill();
    // Unterminated error text is passed on once the stream has ended, or once the program has
    // exited with no whole line pending.
    const bool take_unended = errors_.ended || (!errors_.LineReady() && !StillRunning());
    std::optional<std::string> line = errors_.TakeLine(take_unended);
    if (!line) return;
    if (error_sink_) error_sink_(*line);
  }
}

void ChildProcess::WaitForOutput(std::chrono::milliseconds limit) {
  pollfd watched[2];
  nfds_t count = 0;
  for (const Stream* stream : {&output_, &errors_}) {
    // Only open streams that have not ended are watched; with none, poll just sleeps for the
    // limit.
    if (stream->fd >= 0 && !stream->ended) watched[count++] = pollfd{stream->fd, POLLIN, 0};
  }
  const int timeout = static_cast<int>(limit.count());
  if (::poll(count > 0 ? watched : nullptr, count, timeout) < 0 && errno != EINTR) return;
}

void ChildProcess::Stop() {
  // SIGKILL goes first to the group made at start, then to the pid itself; the blocking reap
  // follows.
  if (reaped_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  Reap(true);
}

bool ChildProcess::Reap(bool wait) {
  if (reaped_) return true;
  int status = 0;
  while (true) {
    // WNOHANG returns 0 while the child still runs. Any result other than the child's pid or EINTR
    // also marks it reaped.
    const pid_t done = ::waitpid(pid_, &status, wait ? 0 : WNOHANG);
    if (done == pid_) break;
    if (done == 0) return false;
    if (errno == EINTR) continue;
    break;  // not our child any more (ECHILD): nothing left to wait for
  }
  reaped_ = true;
  return true;
}

std::string RouterClientPath() {
  const std::lock_guard lock(client_path_mutex);
  // An empty override means the default path.
  return client_path_override.empty() ? kDefaultRouterClientPath : client_path_override;
}

// Returns the previous override so a caller can restore it; an empty path brings back the default.
std::string SetRouterClientPath(std::string path) {
  const std::lock_guard lock(client_path_mutex);
  std::string previous = std::move(client_path_override);
  client_path_override = std::move(path);
  return previous;
}

}  // namespace borvel
