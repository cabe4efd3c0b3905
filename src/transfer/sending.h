#pragma once
// The sending half of the transfer conversation: one function that starts the transfer of one file to one
// host (row, record, session, header), and the three hooks that each such session carries.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include "net/client_session.h"
#include "net/session_list.h"
#include "platform/list_rows.h"
#include "transfer/transfer_format.h"

namespace borvel {

// What the sending side works with; it outlives every transfer it starts.
struct SendingContext {
  ListRows* uploads = nullptr;  // the uploads progress list
  RecursiveLock* client_lock = nullptr;
  SessionList* session_list = nullptr;
  int32_t name_column = 0, host_column = 1, size_column = 2, progress_column = 3;
  int32_t port = kTransferPort;
  int32_t timeout_seconds = kTransferTimeoutSeconds;
  std::chrono::milliseconds connect_limit = std::chrono::seconds(10);
  std::function<void()> between;  // called while a connection attempt waits (the window pump)
  // Optional observer, called under client_lock when a transfer ends (done or failed), with a reason in
  // words.
  std::function<void(int32_t row, TransferState state, const std::string& reason)> on_transfer_ended;
};

// Starts one transfer of the file at `path` to `host` (a name or IPv4 address, optionally "host:port" is NOT
// parsed here). Adds its row to the uploads list and returns the row index; a transfer that cannot start has
// its row marked failed. The caller holds client_lock or not (it is recursive); the headers go out once it is
// free.
int32_t StartFileTransfer(SendingContext* context, const std::string& path, const std::string& host);

void OnUploadSent(SendingContext* context, ClientSession* session);
void OnUploadData(SendingContext* context, ClientSession* session, const uint8_t* bytes, int32_t count);
void OnUploadDisconnect(SendingContext* context, ClientSession* session);

}  // namespace borvel
