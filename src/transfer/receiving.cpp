#include "transfer/receiving.h"

#include <mutex>
#include <vector>

#include "net/session_log.h"
#include "platform/files.h"
#include "platform/tcp.h"

namespace borvel {

// One per accepted connection; rides on the session as its user data and belongs to the receiving hooks.
struct DownloadRecord {
  ListRows* list = nullptr;
  int32_t row = -1;
  TransferState state = TransferState::AwaitingHeader;
  int64_t size = 0;
  std::string name;
  std::string host;
  int32_t host_column = 1;
  int32_t progress_column = 3;
  int32_t name_column = 0;
  std::unique_ptr<TransferHeader> header_buffer = std::make_unique<TransferHeader>();
  int32_t collected = 0;
  int32_t size_column = 2;
  int64_t received = 0;
  int32_t reply = 0;
  // Replies decided while the session still had a reply queued; they go out, in order, once it is sent.
  std::vector<uint8_t> pending_replies;
  bool name_reserved = false;
  bool created = false;  // the target has been created by this transfer
};

namespace {

using Guard = std::lock_guard<RecursiveLock>;

constexpr int32_t kLongestName = 255;

DownloadRecord* RecordOf(ConnectionSession* session) {
  return static_cast<DownloadRecord*>(session->user_data);
}

std::string TargetOf(const ReceivingContext* context, const DownloadRecord* record) {
  return context->download_directory + record->name;
}

// The part after the last "/" or "\", on code units.
std::u16string LastNamePart(const std::u16string& units) {
  const size_t cut = units.find_last_of(u"/\\");
  return cut == std::u16string::npos ? units : units.substr(cut + 1);
}

// A received name that would not be a plain file name inside the download folder.
bool NameAllowed(const std::u16string& name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  if (name.size() > static_cast<size_t>(kLongestName)) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t unit = name[i];
    if (unit < 0x20 || unit == 0x7F) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= name.size() || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

void FlushReplies(DownloadRecord* record, ConnectionSession* session) {
  if (record->pending_replies.empty() || session->send_length != 0) return;
  const auto length = static_cast<int32_t>(record->pending_replies.size());
  if (QueueSessionSend(session, record->pending_replies.data(), length, length))
    record->pending_replies.clear();
}

// The session holds one queued block at a time; a reply decided while the previous one is still on its way
// waits in the record and follows it (replies are a byte stream to the sender).
void QueueReply(DownloadRecord* record, ConnectionSession* session, TransferReply reply) {
  record->reply = reply;
  const auto bytes = EncodeTransferReply(reply);
  record->pending_replies.insert(record->pending_replies.end(), bytes.begin(), bytes.end());
  FlushReplies(record, session);
}

void Notify(ReceivingContext* context, const DownloadRecord* record, const std::string& reason) {
  if (record->row >= 0 && context->on_transfer_ended)
    context->on_transfer_ended(record->row, record->state, reason);
}

void Fail(ReceivingContext* context, DownloadRecord* record, const std::string& reason) {
  MarkRowFailed(record->list, record->row);
  record->state = TransferState::Failed;
  Notify(context, record, reason);
}

void Complete(ReceivingContext* context, DownloadRecord* record) {
  MarkRowDone(record->list, record->row);
  record->state = TransferState::Done;
  Notify(context, record, "");
}

// Detaches the record from the session and frees it; an unfinished transfer with a row turns red.
void ReleaseRecord(ReceivingContext* context, ConnectionSession* session, const std::string& reason) {
  std::unique_ptr<DownloadRecord> record(RecordOf(session));
  session->user_data = nullptr;
  if (!record) return;
  record->header_buffer.reset();
  if (record->row != -1 && record->state != TransferState::Done) {
    const bool already_failed = record->state == TransferState::Failed;
    MarkRowFailed(record->list, record->row);
    record->state = TransferState::Failed;
    if (!already_failed) Notify(context, record.get(), reason);
  }
  if (record->name_reserved) context->names_in_progress.erase(record->name);
}

// Ends the session's thread. Once it has ended, nothing calls a hook for this session again unless the peer
// disconnects or the server stops; the timeout sweep removes it silently. So the record goes now.
void CloseAndRelease(ReceivingContext* context, ConnectionSession* session, const std::string& reason) {
  SetSessionCloseFlag(session);
  ReleaseRecord(context, session, reason);
}

// The receiver cannot go on with the file: the connection is ended too, so that the sender learns it now
// instead of waiting out its inactivity timeout.
void FailAndEndConnection(ReceivingContext* context, ConnectionSession* session, DownloadRecord* record,
                          const std::string& reason) {
  Fail(context, record, reason);
  CloseAndRelease(context, session, reason);
  if (session->connection) session->connection->Close();
}

void WriteLog(ConnectionSession* session, const std::string& text) {
  WriteSessionLog(session, text);
}

void TakeHeaderBytes(ReceivingContext* context, ConnectionSession* session, DownloadRecord* record,
                     const uint8_t* bytes, int32_t count) {
  if (record->collected + static_cast<int64_t>(count) > kTransferHeaderSize) {
    CloseAndRelease(context, session, "the sender sent more than a header");
    return;
  }
  std::copy(bytes, bytes + count, record->header_buffer->begin() + record->collected);
  record->collected += count;
  if (record->collected < kTransferHeaderSize) return;

  const std::u16string units = LastNamePart(ReadHeaderNameUnits(record->header_buffer->data()));
  const HeaderContents header = ReadTransferHeader(record->header_buffer->data());
  record->size = header.size;
  record->name = Utf16ToUtf8(units);
  const std::string logged_name = EscapeForLog(record->name);

  ListRows* list = record->list;
  record->row = list ? list->AddRow() : -1;
  if (list && record->row >= 0) {
    list->SetCellText(record->row, record->name_column, record->name);
    list->SetCellText(record->row, record->host_column, record->host);
    list->SetCellText(record->row, record->size_column, SizeText(record->size));
    list->SetCellText(record->row, record->progress_column, "0 B");
  }
  WriteLog(session, "......" + record->host + " on port " + std::to_string(session->peer_port) +
                        " ask to transfer " + logged_name + " of " + std::to_string(record->size) +
                        " Bytes ");
  record->header_buffer.reset();

  if (!NameAllowed(units)) {
    WriteLog(session, "......File name " + logged_name + " is not allowed");
    QueueReply(record, session, ReplyExists);
    Fail(context, record, "the file name is not allowed");
    return;
  }
  const std::string target = TargetOf(context, record);
  if (context->names_in_progress.count(record->name) != 0 || FileSizeOf(target) != -1) {
    WriteLog(session, "......File " + logged_name + " already exists");
    QueueReply(record, session, ReplyExists);
    Fail(context, record, "the file already exists");
    return;
  }
  // An empty file has no block to bring it about: it is created now. Any other target is created by its first
  // block, so a transfer that never sends one leaves nothing behind.
  if (record->size == 0 && !File::CreateNew(target)) {
    FailAndEndConnection(context, session, record, "the file could not be written");
    return;
  }
  context->names_in_progress.insert(record->name);
  record->name_reserved = true;
  record->state = TransferState::Receiving;
  WriteLog(session, "......Waiting data for file " + logged_name);
  session->receive_limit = kChunkSize;
  QueueReply(record, session, ReplyReady);
  if (record->size == 0) {
    record->created = true;
    WriteLog(session, "......File " + logged_name + " completely received");
    Complete(context, record);
  }
}

void TakeFileBytes(ReceivingContext* context, ConnectionSession* session, DownloadRecord* record,
                   const uint8_t* bytes, int32_t count) {
  if (record->received + count > record->size) {
    CloseAndRelease(context, session, "the sender sent more than the announced size");
    return;
  }
  record->received += count;
  const std::string target = TargetOf(context, record);
  // The first block creates the target exclusively: a file that appeared meanwhile is never written to.
  std::unique_ptr<File> file = record->created ? File::OpenReadWrite(target) : File::CreateNew(target);
  record->created = true;
  if (!file || !file->SeekToEnd() || file->Write(bytes, count) != count) {
    FailAndEndConnection(context, session, record, "the file could not be written");
    return;
  }
  file.reset();
  if (record->list)
    record->list->SetCellText(record->row, record->progress_column, SizeText(record->received));
  QueueReply(record, session, ReplyStored);
  if (record->received != record->size) return;

  if (FileSizeOf(target) == record->size) {
    Complete(context, record);
  } else {
    Fail(context, record, "the file on disk does not have the announced size");
  }
  WriteLog(session, "......File " + EscapeForLog(record->name) + " completely received");
}

}  // namespace

int32_t OnDownloadAccept(ReceivingContext* context, Server* /*server*/, ConnectionSession* session) {
  if (!context || !session) return 1;
  Guard guard(*context->server_lock);
  auto record = std::make_unique<DownloadRecord>();
  record->list = context->downloads;
  record->name_column = context->name_column;
  record->host_column = context->host_column;
  record->size_column = context->size_column;
  record->progress_column = context->progress_column;
  record->host = DottedAddress(session->peer_address);
  session->user_data = record.release();
  session->receive_limit = kTransferHeaderSize;
  return 1;
}

void OnDownloadData(ReceivingContext* context, ConnectionSession* session, const uint8_t* bytes,
                    int32_t count) {
  if (!context || !session) return;
  Guard guard(*context->server_lock);
  DownloadRecord* record = RecordOf(session);
  if (!record) {
    SetSessionCloseFlag(session);
    return;
  }
  if (!bytes || count <= 0) return;
  switch (record->state) {
    case TransferState::AwaitingHeader:
      TakeHeaderBytes(context, session, record, bytes, count);
      break;
    case TransferState::Receiving:
      TakeFileBytes(context, session, record, bytes, count);
      break;
    default:
      break;  // done or failed: the block is ignored
  }
}

void OnDownloadSent(ReceivingContext* context, ConnectionSession* session) {
  if (!context || !session) return;
  Guard guard(*context->server_lock);
  if (DownloadRecord* record = RecordOf(session)) FlushReplies(record, session);
}

void OnDownloadDisconnect(ReceivingContext* context, Server* /*server*/, ConnectionSession* session) {
  if (!context || !session) return;
  Guard guard(*context->server_lock);
  ReleaseRecord(context, session, "the connection ended before the file was complete");
}

void OnDownloadTimeout(ReceivingContext* context, ConnectionSession* session) {
  if (!context || !session) return;
  Guard guard(*context->server_lock);
  ReleaseRecord(context, session, "the sender stopped sending");
}

std::unique_ptr<Server> CreateReceivingServer(ReceivingContext* context, int32_t port,
                                              int32_t timeout_seconds, int32_t initialise_network) {
  if (!context || !context->server_lock) return nullptr;
  return CreateServer(
      port, timeout_seconds, "BorvelServer", initialise_network, context->server_lock, kChunkSize,
      [context](Server* server, ConnectionSession* session) {
        return OnDownloadAccept(context, server, session);
      },
      [context](Server* server, ConnectionSession* session) {
        OnDownloadDisconnect(context, server, session);
      },
      [context](ConnectionSession* session) { OnDownloadTimeout(context, session); },
      [context](ConnectionSession* session, const uint8_t* bytes, int32_t count) {
        OnDownloadData(context, session, bytes, count);
      },
      [context](ConnectionSession* session) { OnDownloadSent(context, session); }, nullptr);
}

}  // namespace borvel
