#pragma once
// The program's one window: the host and file lists with their buttons, the uploads and downloads progress
// lists, and the row of utility buttons. Creating it starts the SessionList and the receiving Server; its
// close hook stops both (polling the window system while it waits) before the window goes.
#include <cstdint>
#include <memory>
#include <string>

#include "frame/application.h"
#include "frame/controls.h"
#include "net/server.h"
#include "net/session_list.h"
#include "platform/list_rows.h"
#include "transfer/receiving.h"
#include "transfer/sending.h"

namespace borvel {

struct ProgramState;

inline constexpr int32_t kMainWindowWidth = 725;
inline constexpr int32_t kMainWindowHeight = 500;
inline constexpr const char* kMainWindowName = "Borvelfer";

struct MainWindow : WindowRecord {
  ~MainWindow() override;  // stops a Server or SessionList that the close hook has not stopped

  int32_t last_width = 0;
  int32_t last_height = 0;
  std::unique_ptr<ControlRecord> lblSelHostToSend;
  std::unique_ptr<ControlRecord> lstiHostToSend;
  std::unique_ptr<ControlRecord> btnAddHost;
  std::unique_ptr<ControlRecord> btnRemoveSelHosts;
  std::unique_ptr<ControlRecord> lblSelFilesToSend;
  std::unique_ptr<ControlRecord> lstiFilesToSend;
  std::unique_ptr<ControlRecord> btnAddFilesToSend;
  std::unique_ptr<ControlRecord> btnRemoveSelFiles;
  std::unique_ptr<ControlRecord> btnSendToSelHosts;
  std::unique_ptr<ControlRecord> lblCurUploads;
  std::unique_ptr<ControlRecord> lstiCurUploads;
  std::unique_ptr<ControlRecord> lblCurDownloads;
  std::unique_ptr<ControlRecord> lstiCurDownloads;
  std::unique_ptr<ControlRecord> btnQuit;
  std::unique_ptr<ControlRecord> btnShowMyIPs;
  std::unique_ptr<ControlRecord> btnAddPortToRouter;
  std::unique_ptr<ControlRecord> btnRemovePortOnRouter;
  int32_t host_column = 1;
  int32_t file_column = 1;
  int32_t transfer_name_column = 0;
  int32_t transfer_host_column = 1;
  int32_t transfer_size_column = 2;
  int32_t transfer_progress_column = 3;
  std::unique_ptr<Server> server;
  std::unique_ptr<SessionList> session_list;

  // The process-wide state (download folder, locks, label font, the Application).
  ProgramState* state = nullptr;
  // The rows of the four lists. Writable from any thread; they outlive the Server and the SessionList, whose
  // threads write into them, and stay usable after the window has closed.
  std::shared_ptr<ListRows> host_rows;
  std::shared_ptr<ListRows> file_rows;
  std::shared_ptr<ListRows> upload_rows;
  std::shared_ptr<ListRows> download_rows;
  // What the receiving hooks work with: the downloads list, the download folder, ServerLock.
  ReceivingContext receiving;
  // What the Send command hands to StartFileTransfer: the uploads list, ClientLock, the SessionList and the
  // window pump as the wait between connection checks.
  SendingContext sending;
};

// Builds the window with its 17 controls, starts the SessionList and the Server on `port` (50002; tests may
// pass 0 for a free port). Null, after cleaning up, when the window, the SessionList or the Server cannot be
// made (the Server shows its own message, e.g. when the port is already used).
std::unique_ptr<MainWindow> CreateMainWindow(ProgramState* state, int32_t port = 50002);

int32_t OnMainWindowControl(MainWindow* record, ControlId control, int32_t event_type);  // always 0
int32_t OnMainWindowEvent(MainWindow* record, WindowEventKind kind);                     // always 0
int32_t TearDownMainWindow(MainWindow* record);                                          // always 1
int32_t QuitCommand(MainWindow* record);                                                 // always 0

// The rows of the host, file, uploads and downloads lists (null for a null record).
ListRows* HostListRows(MainWindow* record);
ListRows* FileListRows(MainWindow* record);
ListRows* UploadListRows(MainWindow* record);
ListRows* DownloadListRows(MainWindow* record);

// The window's title for a port: "Borvel [listening on port 50002]".
std::string MainWindowTitle(int32_t port);

}  // namespace borvel
