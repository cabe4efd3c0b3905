#include "tools/router_redirection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "platform/child_process.h"
#include "platform/console.h"
#include "platform/event_pump.h"
#include "platform/files.h"
#include "platform/local_addresses.h"
#include "platform/message_box.h"
#include "transfer/transfer_format.h"

namespace borvel {

namespace {

// A turn of the command's waits that found nothing to do pauses this long (or, for the client, until it
// writes).
constexpr std::chrono::milliseconds kIdleTurn{10};

const std::string kPortText = std::to_string(kTransferPort);

enum class RouterCommand { Add, Remove };

// How a run of the client ended.
enum class ClientRun { Ended, ConsoleClosed };

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() { Close(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The client file of one command, in a folder of its own created inside the temporary directory (owner-only
// access, a name nobody can predict). Both are removed when the command drops it.
class ClientFile {
 public:
  // Creates the folder and the empty file, and opens the client image that will fill it; null on any failure.
  static std::unique_ptr<ClientFile> Create(const std::string& image_path) {
    std::unique_ptr<ClientFile> client(new ClientFile());
    client->image_ = std::make_unique<FileDescriptor>(::open(image_path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat image_info {};
    if (!client->image_->valid() || ::fstat(client->image_->get(), &image_info) != 0 ||
        !S_ISREG(image_info.st_mode)) {
      return nullptr;
    }
    std::string pattern = TempDirectory() + "borvel-router-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return nullptr;  // mkdtemp makes it with mode 0700
    client->folder_ = pattern + kPathSeparator;
    client->path_ = client->folder_ + kUpnpClientFileName;
    client->file_ = std::make_unique<FileDescriptor>(
        ::open(client->path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, S_IRWXU));
    if (!client->file_->valid()) return nullptr;
    return client;
  }

  ~ClientFile() {
    image_.reset();
    file_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!folder_.empty()) ::rmdir(folder_.c_str());
  }
  ClientFile(const ClientFile&) = delete;
  ClientFile& operator=(const ClientFile&) = delete;

  // Writes the client image into the file and closes both. A write that fails leaves a file that will not
  // run; the run then ends at once, like any failed start.
  void WriteImage() {
    char buffer[64 * 1024];
    while (true) {
      const ssize_t count = ::read(image_->get(), buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      ssize_t written = 0;
      while (written < count) {
        const ssize_t done = ::write(file_->get(), buffer + written, static_cast<size_t>(count - written));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) break;
        written += done;
      }
      if (written < count) break;
    }
    image_->Close();
    file_->Close();  // closed before it runs: a file open for writing cannot be started
  }

  const std::string& path() const { return path_; }
  const std::string& folder() const { return folder_; }

 private:
  ClientFile() = default;
  std::unique_ptr<FileDescriptor> image_;
  std::unique_ptr<FileDescriptor> file_;
  std::string folder_;
  std::string path_;
};

// Runs the client with an argument text, in its own folder, until it has ended and its output has been read.
// Its standard output is read and dropped, line by line; its error output is shown in the console. A console
// that the user closes meanwhile stops the client.
ClientRun RunRouterClient(Console& console, const ClientFile& client, const std::string& argument_text) {
  std::unique_ptr<ChildProcess> child =
      ChildProcess::Start(client.path(), SplitArgumentText(argument_text), client.folder(),
                          [&console](const std::string& line) { console.PrintLine(line); });
  if (!child) return ClientRun::Ended;
  while (child->StillRunning() || child->OutputWaiting()) {
    bool busy = false;
    if (child->OutputWaiting()) {
      (void)child->ReadLine();
      busy = true;
    }
    child->PassErrorOutput();
    PumpWindowEventsOnce();
    if (console.ClosedByUser()) {
      child->Stop();
      return ClientRun::ConsoleClosed;
    }
    if (!busy) child->WaitForOutput(kIdleTurn);
  }
  child->PassErrorOutput();
  return ClientRun::Ended;
}

// Waits for a key with a character, or for the user to close the console.
void WaitForKey(Console& console) {
  while (true) {
    PumpWindowEventsOnce();
    if (!console.ReadKey().empty() || console.ClosedByUser()) return;
    std::this_thread::sleep_for(kIdleTurn);
  }
}

int32_t RunRouterCommand(RouterCommand command) {
  const std::unique_ptr<Console> console = OpenConsole();
  if (!console) {
    ShowMessageBox("Error", command == RouterCommand::Add
                                ? "Unable to open a console window to add the router port."
                                : "Unable to open a console window to remove the router port.");
    return 0;
  }
  std::unique_ptr<ClientFile> client = ClientFile::Create(RouterClientPath());
  if (!client) {
    console->PrintLine(std::string("Unable to extract ") + kUpnpClientFileName + " in temp directory.");
    console->Close();
    return 0;
  }
  console->PrintLine(std::string("Extracting ") + kUpnpClientFileName + " application in temp directory...");
  std::string local_address;
  if (command == RouterCommand::Add) {
    const std::vector<std::string> addresses = LocalIPv4Addresses();
    if (!addresses.empty()) local_address = addresses.front();
  }
  client->WriteImage();
  console->PrintLine(std::string("Extraction of ") + kUpnpClientFileName + " finished.");
  console->PrintLine("Removing existing " + kPortText + " port redirection from router...");
  console->PrintLine(std::string("You might have to confirm to your anti-virus/firewall ") +
                     kUpnpClientFileName + ".");
  bool closed = RunRouterClient(*console, *client, RouterRemovalArgumentText()) == ClientRun::ConsoleClosed;
  if (!closed) console->PrintLine("Removal of existing " + kPortText + " redirection finished.");
  if (!closed && command == RouterCommand::Add) {
    console->PrintLine("Adding " + kPortText + " port redirection on router...");
    closed = RunRouterClient(*console, *client, RouterAdditionArgumentText(local_address)) ==
             ClientRun::ConsoleClosed;
    if (!closed) console->PrintLine("Finished adding port " + kPortText + " redirection.");
  }
  if (!closed) {
    console->PrintLine("Press a key to return to Borvel appllication...");
    WaitForKey(*console);
  }
  client.reset();  // deletes the client file and its folder
  console->Close();
  return 0;
}

}  // namespace

std::string RouterRemovalArgumentText() {
  return " -d " + kPortText + " TCP";
}

std::string RouterAdditionArgumentText(const std::string& local_address) {
  return " -a " + local_address + " " + kPortText + " " + kPortText + " TCP";
}

std::vector<std::string> SplitArgumentText(const std::string& text) {
  std::vector<std::string> words;
  std::size_t position = 0;
  while (true) {
    const std::size_t start = text.find_first_not_of(' ', position);
    if (start == std::string::npos) break;
    const std::size_t end = text.find(' ', start);
    words.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    position = end;
  }
  return words;
}

int32_t AddRouterRedirection(MainWindow* /*window*/) {
  return RunRouterCommand(RouterCommand::Add);
}

int32_t RemoveRouterRedirection(MainWindow* /*window*/) {
  return RunRouterCommand(RouterCommand::Remove);
}

}  // namespace borvel
