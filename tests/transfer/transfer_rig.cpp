/*
 * Runs both ends of the transfer engine on loopback inside a temporary folder. The constructor
 * switches into that folder, creates its download and source folders, starts a receiving server
 * (passing port 0 and reading the bound port back from `server_->port`), and points a sending
 * context with its own session list at that port. Each side's `on_transfer_ended` callback feeds a
 * mutex-guarded EndedLog. Tests poll these logs, the in-memory row lists and the session log
 * through testkit::WaitFor. The raw header, reply and socket helpers at the end let a test act as
 * a hand-built peer.
 */
#include "transfer_rig.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "net/session_log.h"
#include "platform/files.h"

namespace borvel::transfer_test {

// Locked because reports arrive through the contexts' callbacks while the test thread reads.
void EndedLog::Add(int32_t row, TransferState state, const std::string& reason) {
  std::lock_guard<std::mutex> guard(mutex_);
  ended_.push_back({row, state, reason});
}

// Returns a copy taken under the lock, so callers iterate without holding it.
std::vector<Ended> EndedLog::All() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return ended_;
}

// If no report for `row` comes in time, the default Ended (row -1, HeaderSent) is returned;
// callers tell it apart by its row.
Ended EndedLog::WaitFor(int32_t row, std::chrono::milliseconds limit) const {
  Ended found;
  testkit::WaitFor(
      [&] {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const Ended& ended : ended_) {
          if (ended.row == row) {
            found = ended;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

// Counting every match lets a test check that a row ended exactly once.
int EndedLog::CountFor(int32_t row) const {
  std::lock_guard<std::mutex> guard(mutex_);
  int count = 0;
  for (const Ended& ended : ended_) count += ended.row == row ? 1 : 0;
  return count;
}

// Only exact colour sets count: Done needs the done background with no text colour, and Failed
// needs both failed colours. Any other background is Other; a missing row or no background is
// None.
RowColour ColourOf(const MemoryListRows& rows, int32_t row) {
  const auto copy = rows.RowAt(row);
  if (!copy || !copy->background) return RowColour::None;
  if (*copy->background == kDoneBackground && !copy->text) return RowColour::Done;
  if (*copy->background == kFailedBackground && copy->text == kFailedText) return RowColour::Failed;
  return RowColour::Other;
}

const char* ColourName(RowColour colour) {
  switch (colour) {
    case RowColour::None:
      return "none";
    case RowColour::Done:
      return "green";
    case RowColour::Failed:
      return "red";
    default:
      return "other";
  }
}

// With no list passed, the rig's own list is used, so `downloads_rows` is never null.
TransferRig::TransferRig(int32_t receiver_timeout, const std::string& downloads, MemoryListRows* rows)
    : downloads_rows(rows ? rows : &own_downloads_rows) {
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd)) previous_directory_ = cwd;
  // If the switch fails, construction stops here: no server starts, `port_` stays 0 and
  // ServerRunning() is false.
  if (::chdir(dir_.path().c_str()) != 0) return;
  // The default ends in "/" like a passed folder, so file names can be appended directly.
  downloads_ = downloads.empty() ? dir_.path() + "Downloads/" : downloads;
  CreateDirectory(downloads_);
  CreateDirectory(dir_.path() + "sources");

  receiving.downloads = downloads_rows;
  receiving.download_directory = downloads_;
  receiving.server_lock = &server_lock;
  receiving.on_transfer_ended = [this](int32_t row, TransferState state, const std::string& reason) {
    received_ended.Add(row, state, reason);
  };
  // If the server cannot be created, `port_` stays 0.
  server_ = CreateReceivingServer(&receiving, 0, receiver_timeout);
  if (server_) port_ = server_->port;

  session_list_ = CreateSessionList(&session_list_lock);
  sending.uploads = &uploads_rows;
  sending.client_lock = &client_lock;
  sending.session_list = session_list_.get();
  sending.port = port_;
  sending.connect_limit = std::chrono::seconds(5);
  sending.on_transfer_ended = [this](int32_t row, TransferState state, const std::string& reason) {
    sent_ended.Add(row, state, reason);
  };
}

// The server stops before the session list, as in the program's teardown; a failed return to the
// old folder is ignored.
TransferRig::~TransferRig() {
  StopServer();
  StopSessionList();
  if (!previous_directory_.empty() && ::chdir(previous_directory_.c_str()) != 0) {
    // Nothing else to do: the folder is removed regardless.
  }
}

std::string TransferRig::MakeSource(const std::string& name, size_t size, uint32_t seed) const {
  const std::string path = SourcePath(name);
  testkit::WriteWholeFile(path, testkit::PatternBytes(size, seed));
  return path;
}

int32_t TransferRig::Send(const std::string& path, int32_t port) {
  // Port 0 means this rig's receiver; `sending.port` keeps the last value until the next Send.
  sending.port = port ? port : port_;
  return StartFileTransfer(&sending, path, "127.0.0.1");
}

int32_t TransferRig::WaitForDownloadRow(const std::string& name, std::chrono::milliseconds limit) {
  int32_t found = -1;
  testkit::WaitFor(
      [&] {
        // Rescans column 0 on every poll and takes the first matching row.
        for (int32_t row = 0; row < downloads_rows->RowCount(); ++row) {
          if (downloads_rows->CellText(row, 0) == name) {
            found = row;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

bool TransferRig::WaitForUploadColour(int32_t row, RowColour colour, std::chrono::milliseconds limit) {
  return testkit::WaitFor([&] { return ColourOf(uploads_rows, row) == colour; }, limit);
}

bool TransferRig::WaitForDownloadColour(int32_t row, RowColour colour, std::chrono::milliseconds limit) {
  return testkit::WaitFor([&] { return ColourOf(*downloads_rows, row) == colour; }, limit);
}

std::string TransferRig::Log() const {
  return testkit::ReadWholeFile(dir_.path() + SessionLogFileName("BorvelServer"));
}

int TransferRig::CountInLog(const std::string& text) const {
  const std::string log = Log();
  int count = 0;
  // The search resumes past the end of each match, so matches never overlap: "aa" occurs twice in
  // "aaaaa".
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
  return count;
}

bool TransferRig::WaitForLog(const std::string& text, int count, std::chrono::milliseconds limit) {
  return testkit::WaitFor([&] { return CountInLog(text) >= count; }, limit);
}

void TransferRig::StopServer() {
  if (!server_) return;
  RequestServerStop(server_.get());
  // The server's thread is joined before the object is destroyed; a second call returns at once.
  if (server_->thread) server_->thread->WaitUntilEnded();
  server_.reset();
}

void TransferRig::StopSessionList() {
  if (!session_list_) return;
  RequestSessionListStop(session_list_.get());
  if (session_list_->thread) session_list_->thread->WaitUntilEnded();
  session_list_.reset();
  // Cleared so the sending context holds no pointer to the destroyed list.
  sending.session_list = nullptr;
}

std::string RawHeader(const std::u16string& units, int64_t size, int32_t name_length) {
  std::string header(kTransferHeaderSize, '\0');
  for (size_t i = 0; i < units.size() && i < 256; ++i) {
    header[2 * i] = static_cast<char>(units[i] & 0xFF);
    header[2 * i + 1] = static_cast<char>(units[i] >> 8);
  }
  // A negative length means "derive it": twice the unit count, so u"ab" gives 4; other values go
  // in as given, even impossible ones.
  const auto length =
      static_cast<uint32_t>(name_length < 0 ? static_cast<int32_t>(units.size() * 2) : name_length);
  for (int i = 0; i < 4; ++i) header[512 + i] = static_cast<char>(length >> (8 * i));
  for (int i = 0; i < 8; ++i) header[516 + i] = static_cast<char>(static_cast<uint64_t>(size) >> (8 * i));
  return header;
}

std::string HeaderFor(const std::string& name, int64_t size) {
  const TransferHeader header = BuildTransferHeader(name, size);
  return std::string(reinterpret_cast<const char*>(header.data()), header.size());
}

std::string Reply(int32_t value) {
  const auto bytes = EncodeTransferReply(value);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string ReadSome(testkit::RawPeer& peer, size_t most, std::chrono::milliseconds limit) {
  pollfd waiting{peer.fd(), POLLIN, 0};
  // A timeout or poll error returns empty without reading.
  if (::poll(&waiting, 1, static_cast<int>(limit.count())) <= 0) return "";
  std::string bytes(most, '\0');
  const ssize_t got = ::recv(peer.fd(), bytes.data(), most, 0);
  // One recv takes whatever is buffered, up to `most`; a closed peer or an error gives an empty
  // string.
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

std::string ReadWaiting(testkit::RawPeer& peer) {
  std::string all;
  char buffer[4096];
  while (true) {
    // MSG_DONTWAIT drains only bytes already buffered; the first empty read, error or close ends
    // the loop.
    const ssize_t got = ::recv(peer.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got <= 0) break;
    all.append(buffer, static_cast<size_t>(got));
  }
  return all;
}

}  // namespace borvel::transfer_test
