// Feeds the receiving side with arbitrary bursts, as a connection session would hand them over: headers, data
// and garbage, split and joined anywhere. After each input: nothing was written outside the download folder, and
// a row that turned green has exactly the bytes that were delivered, at the announced size.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "net/connection_session.h"
#include "platform/files.h"
#include "platform/list_rows.h"
#include "transfer/receiving.h"

namespace {

// The input is a sequence of bursts: two bytes of length (little-endian, 0 = the rest), then that many bytes.
struct BurstReader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool Next(const uint8_t** burst, size_t* length) {
    if (at + 2 > size) return false;
    size_t wanted = data[at] | (static_cast<size_t>(data[at + 1]) << 8);
    at += 2;
    const size_t left = size - at;
    if (wanted == 0 || wanted > left) wanted = left;
    if (wanted == 0) return false;
    *burst = data + at;
    *length = wanted;
    at += wanted;
    return true;
  }
};

bool RowIsGreen(const borvel::MemoryListRows& rows) {
  const auto row = rows.RowAt(0);
  return row && row->background && *row->background == borvel::kDoneBackground;
}

int CountEntries(const std::string& folder) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    (void)entry;
    ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char pattern[] = "/tmp/borvel-fuzz-XXXXXX";
  if (!mkdtemp(pattern)) return 0;
  const std::string root = std::string(pattern) + "/";
  const std::string downloads = root + "Downloads/";
  borvel::CreateDirectory(downloads);

  borvel::RecursiveLock lock;
  borvel::MemoryListRows rows;
  borvel::ReceivingContext context;
  context.downloads = &rows;
  context.download_directory = downloads;
  context.server_lock = &lock;

  borvel::ConnectionSession session;
  session.lock = &lock;
  session.peer_address = 0x7f000001;
  session.peer_port = 40000;
  session.receive_limit = borvel::kChunkSize;
  session.timeout = 600;
  borvel::OnDownloadAccept(&context, nullptr, &session);

  std::string delivered_after_header;
  std::optional<std::string> delivered_when_done;  // a finished transfer ignores whatever comes after
  std::string header;  // the first 524 bytes delivered
  size_t header_bytes = 0;
  BurstReader reader{data, size};
  const uint8_t* burst;
  size_t length;
  while (!session.close_flag && reader.Next(&burst, &length)) {
    const size_t before = header_bytes;
    if (header_bytes < static_cast<size_t>(borvel::kTransferHeaderSize)) {
      header.append(reinterpret_cast<const char*>(burst), length);
      header_bytes += length;
    } else {
      delivered_after_header.append(reinterpret_cast<const char*>(burst), length);
    }
    borvel::OnDownloadData(&context, &session, burst, static_cast<int32_t>(length));
    if (session.close_flag && before < static_cast<size_t>(borvel::kTransferHeaderSize)) break;
    if (session.close_flag && !delivered_after_header.empty()) {
      delivered_after_header.resize(delivered_after_header.size() - length);  // refused, not written
    }
    borvel::ReleaseSendBuffer(&session);  // as if the reply went out
    if (!delivered_when_done && RowIsGreen(rows)) delivered_when_done = delivered_after_header;
  }
  borvel::OnDownloadDisconnect(&context, nullptr, &session);

  // Nothing outside the download folder: the root holds only it.
  if (CountEntries(root) != 1) std::abort();
  if (rows.RowCount() > 1) std::abort();
  if (rows.RowCount() == 1) {
    const auto row = rows.RowAt(0);
    if (RowIsGreen(rows)) {
      if (!delivered_when_done) std::abort();  // turned green at disconnect: never
      const std::string name = row->cells.size() > 0 ? row->cells[0] : "";
      const std::string path = downloads + name;
      struct stat info {};
      if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) std::abort();
      auto file = borvel::File::OpenReadOnly(path);
      std::string content(static_cast<size_t>(info.st_size), '\0');
      if (!file || file->Read(content.data(), info.st_size) != info.st_size) std::abort();
      if (content != *delivered_when_done) std::abort();
      if (header.size() != static_cast<size_t>(borvel::kTransferHeaderSize)) std::abort();
      const auto announced = borvel::ReadTransferHeader(reinterpret_cast<const uint8_t*>(header.data()));
      if (announced.size != info.st_size) std::abort();
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
