/*
 * Builds the main window and its 17 controls, then starts the SessionList and the receiving
 * Server, whose threads write into the window's shared rows. CreateMainWindow creates and places
 * the controls, records the client size, and fills the ReceivingContext and SendingContext from
 * the record's rows and column indices. Only after that does it start the network threads, which
 * point into the record. Resizes and drops arrive through OnMainWindowEvent and button clicks
 * through OnMainWindowControl. TearDownMainWindow and the destructor both run StopNetwork, which
 * resets each pointer after its thread ends, so a second run has nothing to stop.
 */
#include "ui/main_window.h"

#include <chrono>

#include "frame/startup.h"
#include "platform/event_pump.h"
#include "tools/address_report.h"
#include "tools/router_redirection.h"
#include "ui/host_file_lists.h"
#include "ui/send_command.h"

namespace borvel {
namespace {

// Starting coordinate for controls whose real position is set by the PlaceControl call made right
// after each is created.
constexpr int32_t kParked = -900;
// Upper bound of each pause in PollWhileWaiting; the pause ends sooner when an event arrives.
constexpr auto kPollPause = std::chrono::milliseconds(1);

// One poll of the window system (event dropped), then a short pause that ends as soon as the window system
// has an event: the main thread's turn while it waits for something else.
void PollWhileWaiting() {
  PumpWindowEventsOnce();
  gui::WaitForWindowEvent(kPollPause);
}

// Takes the lock with try-locks only, polling the window system between the tries. A free lock is taken at
// once, without a poll, so that the event after a resize (a click, say) is not dropped for nothing.
void TakeLockPolling(RecursiveLock& lock) {
  while (!lock.try_lock()) PollWhileWaiting();
}

// Polls the window system until the thread has ended; at least one poll comes first.
void WaitForThreadPolling(const Thread* thread) {
  PumpWindowEventsOnce();
  while (thread && thread->StillRunning()) PollWhileWaiting();
}

// Stops the Server, then the SessionList (which first closes every outgoing session), waiting for each
// thread.
void StopNetwork(MainWindow* record) {
  // The Server is stopped and waited for before the SessionList. Each pointer is reset only after
  // its thread has ended, so a later call (the destructor after the close hook) finds both null.
  if (record->server) {
    RequestServerStop(record->server.get());
    WaitForThreadPolling(record->server->thread.get());
    record->server.reset();
  }
  if (record->session_list) {
    RequestSessionListStop(record->session_list.get(), &PumpWindowEventsOnce);
    WaitForThreadPolling(record->session_list->thread.get());
    record->session_list.reset();
  }
}

// Inserts the columns at positions 0, 1, … in the order listed: {"", 25}, {"Host", 185} gives a
// check column 0 and the Host column 1, which is why host_column is 1. A null list is ignored.
void InsertColumns(ControlRecord* list, std::initializer_list<std::pair<const char*, int32_t>> columns) {
  if (!list) return;
  int32_t position = 0;
  for (const auto& [header, width] : columns) gui::InsertListColumn(list->control, position++, header, width);
}

// Keeps the default font when there is no label, no ProgramState or no label font.
void SetLabelFont(MainWindow* record, ControlRecord* label) {
  if (label && record->state && record->state->label_font)
    gui::SetControlFont(label->control, *record->state->label_font);
}

// Changes a column's width by dw, which may be negative. The change is skipped when the width
// reads as negative or the result would drop below zero; for example, width 240 with dw -300 stays
// 240.
void WidenColumn(ControlRecord* list, int32_t column, int32_t dw) {
  if (!list) return;
  const int32_t width = gui::ListColumnWidth(list->control, column);
  if (width >= 0 && width + dw >= 0) gui::SetListColumnWidth(list->control, column, width + dw);
}

// Creates the 17 controls in their order, each placed right after it is made. False when one cannot be made.
bool BuildControls(MainWindow* r) {
  r->lblSelHostToSend =
      NewLabelControl(10, 10, 240, 15, "Select hosts to which to send", 0, "lblSelHostToSend");
  SetLabelFont(r, r->lblSelHostToSend.get());

  r->lstiHostToSend = NewListControl(kParked, kParked, 235, 88, "", 0, 1, "lstiHostToSend");
  InsertColumns(r->lstiHostToSend.get(), {{"", 25}, {"Host", 185}});
  PlaceControl(r->lstiHostToSend.get(), r->lblSelHostToSend.get(), 2, PlaceBelow);

  r->btnAddHost = NewButtonControl(kParked, kParked, 80, 25, "Add a host", 0, "btnAddHost");
  PlaceControl(r->btnAddHost.get(), r->lstiHostToSend.get(), 5, PlaceBelow);

  r->btnRemoveSelHosts =
      NewButtonControl(kParked, 900, 135, 25, "Remove selected hosts", 0, "btnRemoveSelHosts");
  PlaceControl(r->btnRemoveSelHosts.get(), r->btnAddHost.get(), 20, PlaceRightOf);

  r->lblSelFilesToSend =
      NewLabelControl(kParked, kParked, 165, 15, "Choose files to send", 0, "lblSelFilesToSend");
  SetLabelFont(r, r->lblSelFilesToSend.get());
  PlaceControl(r->lblSelFilesToSend.get(), r->lblSelHostToSend.get(), 20, PlaceRightOf);

  r->lstiFilesToSend = NewListControl(kParked, kParked, 290, 88, "", 0, 1, "lstiFilesToSend");
  InsertColumns(r->lstiFilesToSend.get(), {{"", 25}, {"File name", 240}});
  PlaceControl(r->lstiFilesToSend.get(), r->lblSelFilesToSend.get(), 2, PlaceBelow);

  r->btnSendToSelHosts =
      NewButtonControl(kParked, kParked, 135, 25, "Send to selected hosts", 0, "btnSendToSelHosts");
  PlaceControl(r->btnSendToSelHosts.get(), r->lstiFilesToSend.get(), 20, PlaceRightOf);

  r->btnAddFilesToSend =
      NewButtonControl(-90, kParked, 135, 25, "Search and add files", 0, "btnAddFilesToSend");
  PlaceControl(r->btnAddFilesToSend.get(), r->lstiFilesToSend.get(), 5, PlaceBelow);

  r->btnRemoveSelFiles =
      NewButtonControl(kParked, kParked, 135, 25, "Remove selected files", 0, "btnRemoveSelFiles");
  PlaceControl(r->btnRemoveSelFiles.get(), r->btnAddFilesToSend.get(), 20, PlaceRightOf);
  // Only the file list accepts drops, and OnMainWindowEvent also checks that a drop's control is
  // this list.
  if (r->lstiFilesToSend) gui::AcceptFileDrops(r->lstiFilesToSend->control, true);

  r->lblCurUploads =
      NewLabelControl(kParked, kParked, 240, 15, "Files currently sending (Uploads)", 0, "lblCurUploads");
  SetLabelFont(r, r->lblCurUploads.get());
  PlaceControl(r->lblCurUploads.get(), r->btnAddHost.get(), 20, PlaceBelow);

  r->lstiCurUploads = NewListControl(kParked, kParked, 700, 120, "", 0, 0, "lstiCurUploads");
  InsertColumns(r->lstiCurUploads.get(), {{"File name", 295}, {"Host", 240}, {"Size", 70}, {"Progress", 70}});
  PlaceControl(r->lstiCurUploads.get(), r->lblCurUploads.get(), 2, PlaceBelow);

  r->lblCurDownloads = NewLabelControl(kParked, kParked, 240, 15, "Files currently receiving (Downloads)", 0,
                                       "lblCurDownloads");
  SetLabelFont(r, r->lblCurDownloads.get());
  PlaceControl(r->lblCurDownloads.get(), r->lstiCurUploads.get(), 20, PlaceBelow);

  r->lstiCurDownloads = NewListControl(kParked, kParked, 700, 120, "", 0, 0, "lstiCurDownloads");
  InsertColumns(r->lstiCurDownloads.get(),
                {{"File name", 295}, {"Host", 240}, {"Size", 70}, {"Progress", 70}});
  PlaceControl(r->lstiCurDownloads.get(), r->lblCurDownloads.get(), 2, PlaceBelow);

  r->btnShowMyIPs = NewButtonControl(kParked, kParked, 100, 25, "Show my IPs", 0, "btnShowMyIPs");
  PlaceControl(r->btnShowMyIPs.get(), r->lstiCurDownloads.get(), 10, PlaceBelow);

  r->btnAddPortToRouter =
      NewButtonControl(kParked, kParked, 175, 25, "Add port redirection to router", 0, "btnAddPortToRouter");
  PlaceControl(r->btnAddPortToRouter.get(), r->btnShowMyIPs.get(), 10, PlaceRightOf);

  r->btnRemovePortOnRouter = NewButtonControl(kParked, kParked, 200, 25, "Remove port redirection on router",
                                              0, "btnRemovePortOnRouter");
  PlaceControl(r->btnRemovePortOnRouter.get(), r->btnAddPortToRouter.get(), 10, PlaceRightOf);

  r->btnQuit = NewButtonControl(kParked, kParked, 100, 25, "Quit", 0, "btnQuit");
  PlaceControl(r->btnQuit.get(), r->lstiCurDownloads.get(), 10, PlaceBelow);

  // All 17 members are checked, so CreateMainWindow can later read ->control on any of them
  // directly, as ListRowsOf does.
  for (const auto* control : {&r->lblSelHostToSend, &r->lstiHostToSend, &r->btnAddHost, &r->btnRemoveSelHosts,
                              &r->lblSelFilesToSend, &r->lstiFilesToSend, &r->btnAddFilesToSend,
                              &r->btnRemoveSelFiles, &r->btnSendToSelHosts, &r->lblCurUploads,
                              &r->lstiCurUploads, &r->lblCurDownloads, &r->lstiCurDownloads, &r->btnQuit,
                              &r->btnShowMyIPs, &r->btnAddPortToRouter, &r->btnRemovePortOnRouter}) {
    if (!*control) return false;
  }
  return true;
}

// Applies the change in client size as deltas. For a client width of 700 growing to 800 and a
// height of 470 growing to 530, dw = 100 and dh = 60: the file list, both transfer lists and their
// name columns widen by 100, and the downloads list also grows 60 taller. Quit moves by (100, 60)
// and the three utility buttons move down 60. Send is re-placed beside the widened file list
// rather than moved.
void Relayout(MainWindow* r) {
  if (!r->state) return;
  TakeLockPolling(r->state->client_lock);
  // Starting from the last size means a WindowClientSize call that writes nothing yields zero
  // deltas.
  int32_t width = r->last_width, height = r->last_height;
  gui::WindowClientSize(r->window, &width, &height);
  const int32_t dw = width - r->last_width;
  const int32_t dh = height - r->last_height;

  ResizeControlBy(r->lstiFilesToSend.get(), dw, 0);
  WidenColumn(r->lstiFilesToSend.get(), r->file_column, dw);
  PlaceControl(r->btnSendToSelHosts.get(), r->lstiFilesToSend.get(), 20, PlaceRightOf);

  ResizeControlBy(r->lstiCurUploads.get(), dw, 0);
  WidenColumn(r->lstiCurUploads.get(), r->transfer_name_column, dw);
  ResizeControlBy(r->lstiCurDownloads.get(), dw, dh);
  WidenColumn(r->lstiCurDownloads.get(), r->transfer_name_column, dw);

  MoveControlBy(r->btnQuit.get(), dw, dh);
  MoveControlBy(r->btnShowMyIPs.get(), 0, dh);
  MoveControlBy(r->btnAddPortToRouter.get(), 0, dh);
  MoveControlBy(r->btnRemovePortOnRouter.get(), 0, dh);

  // Stored after all moves, so the next resize is measured from the layout just applied;
  // ClientLock is released only after this.
  r->last_width = width;
  r->last_height = height;
  r->state->client_lock.unlock();
}

// A control that was never made or has been reset never matches.
bool Is(const std::unique_ptr<ControlRecord>& record, ControlId control) {
  return record && record->control == control;
}

}  // namespace

// Covers a record freed without its close hook having run; after TearDownMainWindow, StopNetwork
// finds nothing left.
MainWindow::~MainWindow() {
  StopNetwork(this);
}

std::string MainWindowTitle(int32_t port) {
  return "Borvel [listening on port " + std::to_string(port) + "]";
}

// A null state or a window that fails to open returns null with no cleanup; every later failure
// goes through fail().
std::unique_ptr<MainWindow> CreateMainWindow(ProgramState* state, int32_t port) {
  if (!state) return nullptr;
  auto record = std::make_unique<MainWindow>();
  record->state = state;
  const WindowId window = gui::OpenWindow(0, 0, kMainWindowWidth, kMainWindowHeight, MainWindowTitle(port));
  if (window == 0) return nullptr;
  InitWindowRecord(record.get(), window, kMainWindowName);

  int32_t width = kMainWindowWidth, height = kMainWindowHeight;
  gui::WindowClientSize(window, &width, &height);
  // The first client size becomes the minimum, so the window cannot be made smaller than it
  // starts.
  gui::SetWindowMinimumClientSize(window, width, height);

  record->window_event_handler = [](WindowRecord* r, WindowEventKind kind) {
    return OnMainWindowEvent(static_cast<MainWindow*>(r), kind);
  };
  record->close_hook = [](WindowRecord* r) { return TearDownMainWindow(static_cast<MainWindow*>(r)); };
  record->control_event_handler = [](WindowRecord* r, ControlId control, int32_t type) {
    return OnMainWindowControl(static_cast<MainWindow*>(r), control, type);
  };

  // Removes the controls and stops the network, then closes the window. The record is freed when
  // the returned null replaces it, and its destructor's StopNetwork then has nothing to do.
  const auto fail = [&]() -> std::unique_ptr<MainWindow> {
    TearDownMainWindow(record.get());
    gui::CloseWindow(window);
    return nullptr;
  };

  // A window that lacks one of its controls is of no use: it is closed again like one that cannot be opened.
  if (!BuildControls(record.get())) return fail();
  // Shifts Quit 600 to the right of where PlaceControl put it under the downloads list.
  MoveControlBy(record->btnQuit.get(), 600, 0);

  // Read again after building; this is the base that Relayout measures its first deltas from.
  gui::WindowClientSize(window, &width, &height);
  record->last_width = width;
  record->last_height = height;

  // These match the InsertColumns order. They are copied into the two contexts below, so they must
  // be set first, and later changes on the record do not reach the contexts.
  record->host_column = 1;
  record->file_column = 1;
  record->transfer_name_column = 0;
  record->transfer_host_column = 1;
  record->transfer_size_column = 2;
  record->transfer_progress_column = 3;

  // Remove and Send start disabled because both lists start empty.
  EnableControl(record->btnRemoveSelHosts.get(), 0);
  EnableControl(record->btnRemoveSelFiles.get(), 0);
  EnableControl(record->btnSendToSelHosts.get(), 0);

  record->host_rows = gui::ListRowsOf(record->lstiHostToSend->control);
  record->file_rows = gui::ListRowsOf(record->lstiFilesToSend->control);
  record->upload_rows = gui::ListRowsOf(record->lstiCurUploads->control);
  record->download_rows = gui::ListRowsOf(record->lstiCurDownloads->control);

  // The Server gets a pointer to this member, so it must be stopped before the record is freed, as
  // TearDownMainWindow and the destructor do.
  ReceivingContext& receiving = record->receiving;
  receiving.downloads = record->download_rows.get();
  receiving.download_directory = state->download_directory;
  receiving.server_lock = &state->server_lock;
  receiving.name_column = record->transfer_name_column;
  receiving.host_column = record->transfer_host_column;
  receiving.size_column = record->transfer_size_column;
  receiving.progress_column = record->transfer_progress_column;

  SendingContext& sending = record->sending;
  sending.uploads = record->upload_rows.get();
  sending.client_lock = &state->client_lock;
  sending.name_column = record->transfer_name_column;
  sending.host_column = record->transfer_host_column;
  sending.size_column = record->transfer_size_column;
  sending.progress_column = record->transfer_progress_column;
  sending.between = &PumpWindowEventsOnce;

  // The SessionList is made before the Server, and sending gets its pointer only once it exists;
  // either failure runs fail(), which also stops whatever had started.
  record->session_list = CreateSessionList(&state->session_list_lock);
  if (!record->session_list) return fail();
  sending.session_list = record->session_list.get();

  record->server = CreateReceivingServer(&record->receiving, port);
  if (!record->server) return fail();
  return record;
}

// Looks the control up in a table of pointers to the record's members, so a reset member never
// matches. Only event type 0 runs a command; other types from a known button, and any unknown
// control, just return 0.
int32_t OnMainWindowControl(MainWindow* record, ControlId control, int32_t event_type) {
  if (!record) return 0;
  using Command = void (*)(MainWindow*);
  const std::pair<const std::unique_ptr<ControlRecord>*, Command> commands[] = {
      {&record->btnAddHost, [](MainWindow* w) { AddHostCommand(w); }},
      {&record->btnRemoveSelHosts, [](MainWindow* w) { RemoveCheckedHostsCommand(w); }},
      {&record->btnAddFilesToSend, [](MainWindow* w) { AddFilesCommand(w); }},
      {&record->btnRemoveSelFiles, [](MainWindow* w) { RemoveCheckedFilesCommand(w); }},
      {&record->btnSendToSelHosts, [](MainWindow* w) { SendCommand(w); }},
      {&record->btnQuit, [](MainWindow* w) { QuitCommand(w); }},
      {&record->btnShowMyIPs, [](MainWindow* w) { ShowAddressReport(w); }},
      {&record->btnAddPortToRouter, [](MainWindow* w) { AddRouterRedirection(w); }},
      {&record->btnRemovePortOnRouter, [](MainWindow* w) { RemoveRouterRedirection(w); }},
  };
  for (const auto& [button, command] : commands) {
    if (!Is(*button, control)) continue;
    if (event_type == 0) command(record);  // the record may be gone after Quit: nothing touches it here
    return 0;
  }
  return 0;
}

int32_t OnMainWindowEvent(MainWindow* record, WindowEventKind kind) {
  if (!record) return 0;
  switch (kind) {
    case WindowEventKind::Resized:
      Relayout(record);
      break;
    case WindowEventKind::DropOnControl: {
      // The dropped text is copied from the current event before AddDroppedFiles runs, which polls
      // the window system once per added file, so the list it works through no longer depends on
      // that event.
      const PlatformEvent& event = gui::CurrentEvent();
      if (Is(record->lstiFilesToSend, event.control)) {
        const std::string dropped = event.dropped;
        AddDroppedFiles(record, dropped);
      }
      break;
    }
    default:
      break;
  }
  return 0;
}

// Stops the network threads before resetting the controls; the row objects are shared and stay.
// Returns 1 for a null record too.
int32_t TearDownMainWindow(MainWindow* record) {
  if (!record) return 1;
  StopNetwork(record);
  for (auto* control :
       {&record->lblSelHostToSend, &record->lstiHostToSend, &record->btnAddHost, &record->btnRemoveSelHosts,
        &record->lblSelFilesToSend, &record->lstiFilesToSend, &record->btnAddFilesToSend,
        &record->btnRemoveSelFiles, &record->btnSendToSelHosts, &record->lblCurUploads,
        &record->lstiCurUploads, &record->lblCurDownloads, &record->lstiCurDownloads, &record->btnQuit,
        &record->btnShowMyIPs, &record->btnAddPortToRouter, &record->btnRemovePortOnRouter}) {
    control->reset();
  }
  return 1;
}

// Asks the Application to close this window; the close hook can free the record during this call,
// so nothing after it reads the record.
int32_t QuitCommand(MainWindow* record) {
  if (!record || !record->state) return 0;
  CloseWindowRecord(record->state->application.get(), record->window);
  return 0;
}

// Valid while the record holds its shared rows; code that must outlive the record copies the
// shared_ptr instead.
ListRows* HostListRows(MainWindow* record) {
  return record ? record->host_rows.get() : nullptr;
}
ListRows* FileListRows(MainWindow* record) {
  return record ? record->file_rows.get() : nullptr;
}
ListRows* UploadListRows(MainWindow* record) {
  return record ? record->upload_rows.get() : nullptr;
}
ListRows* DownloadListRows(MainWindow* record) {
  return record ? record->download_rows.get() : nullptr;
}

}  // namespace borvel
