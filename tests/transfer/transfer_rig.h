#pragma once
// Both sides of the transfer engine on loopback: a receiving Server on a free port with its download folder,
// and a sending side with its SessionList, each with an in-memory progress list. The test runs in a fresh
// folder, which is the current folder too (the session log is written there).
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/server.h"
#include "net/session_list.h"
#include "platform/list_rows.h"
#include "testkit/testkit.h"
#include "transfer/receiving.h"
#include "transfer/sending.h"

namespace borvel::transfer_test {

struct Ended {
  int32_t row = -1;
  TransferState state = TransferState::HeaderSent;
  std::string reason;
};

// What one side reported through on_transfer_ended, readable from the test's thread.
class EndedLog {
 public:
  void Add(int32_t row, TransferState state, const std::string& reason);
  std::vector<Ended> All() const;
  // The single report for `row`; waits for it (empty state HeaderSent when none came in time).
  Ended WaitFor(int32_t row, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  int CountFor(int32_t row) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Ended> ended_;
};

enum class RowColour { None, Done, Failed, Other };
RowColour ColourOf(const MemoryListRows& rows, int32_t row);
const char* ColourName(RowColour colour);

class TransferRig {
 public:
  // `downloads` replaces the rig's download folder (e.g. a small file system; it ends in "/"), and
  // `downloads_rows` the receiver's progress list.
  explicit TransferRig(int32_t receiver_timeout = kTransferTimeoutSeconds, const std::string& downloads = "",
                       MemoryListRows* downloads_rows = nullptr);
  ~TransferRig();
  TransferRig(const TransferRig&) = delete;
  TransferRig& operator=(const TransferRig&) = delete;

  bool ServerRunning() const { return server_ != nullptr; }
  int32_t port() const { return port_; }
  const std::string& root() const { return dir_.path(); }
  const std::string& downloads() const { return downloads_; }
  std::string SourcePath(const std::string& name) const { return dir_.path() + "sources/" + name; }
  // Writes a source file of PatternBytes(size, seed); returns its path.
  std::string MakeSource(const std::string& name, size_t size, uint32_t seed = 1) const;

  // Starts one transfer to this rig's receiver (or to `port` on loopback); the uploads row.
  int32_t Send(const std::string& path, int32_t port = 0);

  // The downloads row whose "File name" is `name`, once there is one; -1 when none appears in time.
  int32_t WaitForDownloadRow(const std::string& name,
                             std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool WaitForUploadColour(int32_t row, RowColour colour,
                           std::chrono::milliseconds limit = std::chrono::seconds(60));
  bool WaitForDownloadColour(int32_t row, RowColour colour,
                             std::chrono::milliseconds limit = std::chrono::seconds(60));

  std::string Log() const;  // the session log so far
  int CountInLog(const std::string& text) const;
  bool WaitForLog(const std::string& text, int count = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));

  // The program's teardown: the server first, then the session list (every open transfer is closed).
  void StopServer();
  void StopSessionList();

  RecursiveLock server_lock, client_lock, session_list_lock;
  MemoryListRows uploads_rows;
  MemoryListRows own_downloads_rows;
  MemoryListRows* downloads_rows;
  ReceivingContext receiving;
  SendingContext sending;
  EndedLog received_ended, sent_ended;

 private:
  testkit::TempDir dir_;
  std::string downloads_;
  std::string previous_directory_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<SessionList> session_list_;
  int32_t port_ = 0;
};

// A header with any name units (also ones a sender would never build) and a raw name length.
std::string RawHeader(const std::u16string& units, int64_t size, int32_t name_length = -1);
std::string HeaderFor(const std::string& name, int64_t size);
std::string Reply(int32_t value);
// Whatever arrives within `limit` after the first byte (at least one byte unless the peer closed or the limit
// passed), up to `most` bytes.
std::string ReadSome(testkit::RawPeer& peer, size_t most,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));
// Everything already waiting, without waiting for more.
std::string ReadWaiting(testkit::RawPeer& peer);

}  // namespace borvel::transfer_test
