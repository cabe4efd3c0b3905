#include "ui/send_command.h"

#include <mutex>
#include <string>

#include "platform/event_pump.h"
#include "platform/lock.h"
#include "platform/message_box.h"
#include "transfer/sending.h"
#include "ui/host_file_lists.h"

namespace borvel {
namespace {

// Starts the transfers; false when there is no checked file or no checked host. The caller holds ClientLock.
bool SendCheckedFilesToCheckedHosts(MainWindow* window) {
  ListRows* files = FileListRows(window);
  ListRows* hosts = HostListRows(window);
  ListRows* uploads = UploadListRows(window);
  if (AnyRowChecked(files) != 1 || AnyRowChecked(hosts) != 1) return false;
  const int32_t file_count = files->RowCount();
  const int32_t host_count = hosts->RowCount();
  for (int32_t file_row = 0; file_row < file_count; ++file_row) {
    if (IsCheckedRowState(files->RowState(file_row))) {
      for (int32_t host_row = 0; host_row < host_count; ++host_row) {
        if (!IsCheckedRowState(hosts->RowState(host_row))) continue;
        const std::string path = files->CellText(file_row, window->file_column);
        const std::string host = hosts->CellText(host_row, window->host_column);
        // A file goes to a host at most once per run, whatever became of the first attempt.
        if (FindRowByTwoColumns(uploads, path, host, window->transfer_name_column,
                                window->transfer_host_column) >= 0) {
          continue;
        }
        StartFileTransfer(&window->sending, path, host);
      }
    }
    PumpWindowEventsOnce();
  }
  return true;
}

}  // namespace

void SendCommand(MainWindow* window) {
  if (window == nullptr || window->sending.client_lock == nullptr) return;
  RecursiveLock& client_lock = *window->sending.client_lock;
  PumpWindowEventsOnce();
  LockPolling(client_lock, [] { PumpWindowEventsOnce(); });
  std::unique_lock held(client_lock, std::adopt_lock);
  if (SendCheckedFilesToCheckedHosts(window)) return;
  // The message waits for the user; ClientLock is released first, so that the transfers already running go
  // on meanwhile instead of stalling (and timing out) behind an open message box.
  held.unlock();
  ShowMessageBox("Error", "You must Select at least one file and at least one host.");
}

}  // namespace borvel
