#include "transfer/sending.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include "platform/byte_buffer.h"
#include "platform/files.h"

namespace borvel {

// One per started transfer; rides on its ClientSession as the session's user data and belongs to the sending
// hooks. Every field is used on the session's own thread only, once the session has started.
struct UploadRecord {
  ListRows* list = nullptr;
  int32_t row = -1;
  TransferState state = TransferState::HeaderSent;
  int64_t size = 0;
  std::string name;
  std::string host;
  int32_t host_column = 1;
  int32_t progress_column = 3;
  ClientSession* session = nullptr;
  int32_t name_column = 0;
  std::string path;
  int64_t sent = 0;  // bytes of the file that the session has accepted
  ByteBuffer piece;  // the next piece, read ahead
  int32_t piece_length = 0;
  int32_t filled = 0;
  int64_t piece_offset = -1;  // where in the file the piece in the buffer starts
  // Replies that allow a piece but found none ready yet: each releases one piece as soon as it is.
  int32_t stored_replies_waiting = 0;
  // The last piece has left the session: the next `ReplyStored` completes the transfer.
  bool all_out = false;
  std::array<uint8_t, kTransferReplySize> reply_bytes{};  // a reply that has not arrived whole yet
  int32_t reply_collected = 0;
};

namespace {

using Guard = std::lock_guard<RecursiveLock>;

constexpr int32_t kLongestName = 255;

UploadRecord* RecordOf(ClientSession* session) {
  return static_cast<UploadRecord*>(session->user_data);
}

void Notify(SendingContext* context, const UploadRecord* record, const std::string& reason) {
  if (context->on_transfer_ended) context->on_transfer_ended(record->row, record->state, reason);
}

void SetProgress(UploadRecord* record) {
  if (record->list) record->list->SetCellText(record->row, record->progress_column, SizeText(record->sent));
}

void Fail(SendingContext* context, UploadRecord* record, ClientSession* session, const std::string& reason) {
  MarkRowFailed(record->list, record->row);
  record->state = TransferState::Failed;
  SetClientCloseFlag(session);
  Notify(context, record, reason);
}

void Complete(SendingContext* context, UploadRecord* record, ClientSession* session) {
  MarkRowDone(record->list, record->row);
  record->state = TransferState::Done;
  SetClientCloseFlag(session);
  Notify(context, record, "");
}

bool PieceReady(const UploadRecord* record) {
  return record->piece_length > 0 && record->filled == record->piece_length &&
         record->piece_offset == record->sent;
}

// Hands the piece read ahead to the session when a reply allows it and the session's slot is free. `sent`
// grows only for a piece that the session took.
void ServePiece(SendingContext* context, UploadRecord* record, ClientSession* session) {
  if (record->state != TransferState::Sending || record->stored_replies_waiting <= 0) return;
  if (!PieceReady(record) || session->send_length != 0) return;
  if (!QueueClientSend(session, record->piece.data(), record->piece.size(), record->piece_length)) {
    Fail(context, record, session, "the piece could not be queued for sending");
    return;
  }
  --record->stored_replies_waiting;
  record->sent += record->piece_length;
  record->filled = 0;
  record->piece_offset = -1;
  SetProgress(record);
}

// Reads `length` bytes at `offset`; false when the file cannot be opened or yields fewer bytes (it shrank).
bool ReadPiece(const std::string& path, int64_t offset, uint8_t* into, int32_t length) {
  std::unique_ptr<File> file = File::OpenReadOnly(path);
  return file && file->Seek(offset) && file->Read(into, length) == length;
}

void TakeReply(SendingContext* context, UploadRecord* record, ClientSession* session, int32_t reply) {
  if (record->state == TransferState::HeaderSent) {
    if (reply == ReplyExists) {
      Fail(context, record, session, "the receiver refused: the file already exists");
    } else if (reply != ReplyReady) {
      Fail(context, record, session, "the receiver gave a wrong answer");
    } else if (record->size < 0) {
      Fail(context, record, session, "the file could not be read");
    } else if (record->size == 0) {
      Complete(context, record, session);
    } else {
      record->state = TransferState::Sending;
      record->stored_replies_waiting = 1;
      ServePiece(context, record, session);
    }
    return;
  }
  if (record->state != TransferState::Sending) return;
  if (reply != ReplyStored) {
    Fail(context, record, session, "the receiver gave a wrong answer");
  } else if (record->all_out) {
    Complete(context, record, session);
  } else {
    ++record->stored_replies_waiting;
    ServePiece(context, record, session);
  }
}

}  // namespace

int32_t StartFileTransfer(SendingContext* context, const std::string& path, const std::string& host) {
  if (!context || !context->client_lock || !context->uploads) return -1;
  // A window's thread keeps its window served while it waits for the lock; any other caller just waits.
  if (context->between) {
    LockPolling(*context->client_lock, context->between);
  } else {
    context->client_lock->lock();
  }
  std::lock_guard<RecursiveLock> guard(*context->client_lock, std::adopt_lock);

  ListRows* list = context->uploads;
  const std::string name = LastPathPart(path);
  const int64_t size = FileSizeOf(path);
  const int32_t row = list->AddRow();
  if (row < 0) return -1;
  list->SetCellText(row, context->name_column, path);
  list->SetCellText(row, context->host_column, host);
  list->SetCellText(row, context->size_column, SizeText(size));
  list->SetCellText(row, context->progress_column, "0 B");

  const auto fail_now = [&](const std::string& reason) {
    MarkRowFailed(list, row);
    if (context->on_transfer_ended) context->on_transfer_ended(row, TransferState::Failed, reason);
    return row;
  };
  // The header holds at most 256 code units, and no file system gives a longer name than 255.
  if (Utf16Length(name) > kLongestName) return fail_now("the file name is too long");
  if (!context->session_list) return fail_now("the transfer could not be started");

  auto record = std::make_unique<UploadRecord>();
  record->list = list;
  record->row = row;
  record->size = size;
  record->name = name;
  record->host = host;
  record->host_column = context->host_column;
  record->progress_column = context->progress_column;
  record->name_column = context->name_column;
  record->path = path;
  if (size > 0 && !record->piece.Allocate(std::min<int64_t>(size, kChunkSize))) {
    return fail_now("the transfer could not be started");
  }

  std::unique_ptr<ClientSession> session = CreateClientSession(
      host, context->port, context->timeout_seconds, context->client_lock, 0, nullptr, kChunkSize,
      record.get(), nullptr,
      [context](ClientSession* s, const uint8_t* bytes, int32_t count) {
        OnUploadData(context, s, bytes, count);
      },
      [context](ClientSession* s) { OnUploadSent(context, s); },
      [context](ClientSession* s) { OnUploadDisconnect(context, s); }, nullptr, context->connect_limit,
      context->between);
  if (!session) return fail_now("the host could not be reached");

  // The session's thread waits for the lock held here, so nothing runs before the header is queued.
  record->session = session.get();
  record.release();  // from now on the session's hooks own it
  const TransferHeader header = BuildTransferHeader(name, size);
  QueueClientSend(session.get(), header.data(), kTransferHeaderSize, kTransferHeaderSize);
  if (!AddClientSession(context->session_list, std::move(session)) && session) {
    // The list could not take it (no memory): the session ends by itself once the lock is free. Destroying it
    // here would wait for its thread, which waits for the lock held here, so the record is left behind.
    SetClientCloseFlag(session.get());
    (void)session.release();
  }
  return row;
}

void OnUploadSent(SendingContext* context, ClientSession* session) {
  if (!context || !session) return;
  UploadRecord* record = nullptr;
  int64_t offset = 0;
  int32_t length = 0;
  {
    Guard guard(*context->client_lock);
    record = RecordOf(session);
    if (!record) return;
    if (record->state != TransferState::HeaderSent && record->state != TransferState::Sending) return;
    if (record->state == TransferState::Sending && record->sent >= record->size) {
      // The last piece is out. Replies counted before it answered earlier blocks; a new one is awaited.
      record->all_out = true;
      record->stored_replies_waiting = 0;
      return;
    }
    if (record->sent >= record->size || PieceReady(record)) return;
    offset = record->sent;
    length = static_cast<int32_t>(std::min<int64_t>(record->size - record->sent, kChunkSize));
    record->piece_length = length;
    record->filled = 0;
  }
  // The piece buffer and the path belong to this session's thread alone: the read runs without the lock, so
  // that other transfers go on meanwhile.
  const bool read = ReadPiece(record->path, offset, record->piece.data(), length);
  Guard guard(*context->client_lock);
  if (!read) {
    Fail(context, record, session, "the file could not be read");
    return;
  }
  record->filled = length;
  record->piece_offset = offset;
  ServePiece(context, record, session);
}

void OnUploadData(SendingContext* context, ClientSession* session, const uint8_t* bytes, int32_t count) {
  if (!context || !session || !bytes || count <= 0) return;
  Guard guard(*context->client_lock);
  UploadRecord* record = RecordOf(session);
  if (!record) return;
  // Replies are a byte stream: take every whole reply in order, keep the bytes of an unfinished one.
  for (int32_t i = 0; i < count; ++i) {
    if (record->state == TransferState::Done || record->state == TransferState::Failed) return;
    record->reply_bytes[record->reply_collected++] = bytes[i];
    if (record->reply_collected < kTransferReplySize) continue;
    record->reply_collected = 0;
    TakeReply(context, record, session, DecodeTransferReply(record->reply_bytes.data()));
  }
}

void OnUploadDisconnect(SendingContext* context, ClientSession* session) {
  if (!context || !session) return;
  Guard guard(*context->client_lock);
  std::unique_ptr<UploadRecord> record(RecordOf(session));
  session->user_data = nullptr;
  if (!record || record->state == TransferState::Done) return;
  MarkRowFailed(record->list, record->row);
  if (record->state == TransferState::Failed) return;
  record->state = TransferState::Failed;
  Notify(context, record.get(),
         ClientTimedOut(session) ? "the receiver stopped answering"
                                 : "the connection ended before the file was complete");
}

}  // namespace borvel
