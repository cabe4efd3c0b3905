#pragma once
// The receiving half of the transfer conversation: the four hooks a Server is given, which collect the
// header, refuse or accept the file, append each block to it in the download folder and answer every step.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include "net/server.h"
#include "platform/list_rows.h"
#include "transfer/transfer_format.h"

namespace borvel {

struct DownloadRecord;

// What the receiving hooks work with; it outlives the server that uses it.
struct ReceivingContext {
  ListRows* downloads = nullptr;   // the downloads progress list
  std::string download_directory;  // ends in "/"
  RecursiveLock* server_lock = nullptr;
  int32_t name_column = 0, host_column = 1, size_column = 2, progress_column = 3;
  // Names being received right now (guarded by server_lock): a second sender of the same name is refused.
  std::set<std::string> names_in_progress;
  // Optional observer, called under server_lock when a transfer with a row ends (done or failed).
  std::function<void(int32_t row, TransferState state, const std::string& reason)> on_transfer_ended;
};

int32_t OnDownloadAccept(ReceivingContext* context, Server* server, ConnectionSession* session);
void OnDownloadData(ReceivingContext* context, ConnectionSession* session, const uint8_t* bytes,
                    int32_t count);
void OnDownloadDisconnect(ReceivingContext* context, Server* server, ConnectionSession* session);
void OnDownloadTimeout(ReceivingContext* context, ConnectionSession* session);
// The server's sent hook: a reply decided while the previous one was still queued goes out after it.
void OnDownloadSent(ReceivingContext* context, ConnectionSession* session);

// Creates the receiving Server on `port` with the four hooks and OnDownloadSent bound to `context` (timeout
// 600 s, receive limit 1,024,000, the log name "BorvelServer"). Null after the Server's own message when it
// cannot be created.
std::unique_ptr<Server> CreateReceivingServer(ReceivingContext* context, int32_t port,
                                              int32_t timeout_seconds = kTransferTimeoutSeconds,
                                              int32_t initialise_network = 1);

}  // namespace borvel
