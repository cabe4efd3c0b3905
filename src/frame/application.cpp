/*
 * Keeps a list of window records and runs a poll-and-dispatch loop over them. Each loop turn takes
 * one event from the window system, finds the event's window by handle under the Application's
 * lock, and calls the matching handler. A close request goes through CloseWindowRecord instead,
 * which raises the quit flag once the last window is gone. The lookups move the list's shared
 * cursor, and removal relies on that cursor resting on the record just found, so a lookup must
 * come right before ObjectListRemoveCurrent.
 */
#include "frame/application.h"

#include <chrono>
#include <mutex>

namespace borvel {
namespace {

// The idle wait of one loop turn: it ends as soon as the window system has an event.
constexpr std::chrono::milliseconds kIdleWait{250};

char LowerAscii(char c) {
  // Only ASCII A to Z are folded; all other bytes, including those of multibyte UTF-8 letters,
  // compare as they are.
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal over the length of the longer text, letters A to Z compared without case.
bool SameNameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

bool OnlySpaces(const std::string& text) {
  // True for the empty string as well, because find_first_not_of then finds nothing.
  return text.find_first_not_of(' ') == std::string::npos;
}

void Dispatch(Application* application, const PlatformEvent& event) {
  // The lock is held across the handler call, so handlers run one at a time with respect to any
  // other holder of this lock.
  std::lock_guard lock(*application->lock);
  WindowRecord* record = FindWindowByHandle(application, event.window);
  if (!record) return;  // events of unregistered windows are dropped
  // A handler may close its own window, which frees the record and its handler slots: call a copy.
  switch (event.type) {
    case PlatformEventType::CloseRequested:
      CloseWindowRecord(application, record->window);
      break;
    case PlatformEventType::Window:
      // The handler's return value is ignored here, as it is for every handler kind below.
      if (WindowEventHandler handler = record->window_event_handler) handler(record, event.kind);
      break;
    case PlatformEventType::Control:
      if (ControlEventHandler handler = record->control_event_handler) {
        handler(record, event.control, event.control_event);
      }
      break;
    case PlatformEventType::Menu:
      if (MenuHandler handler = record->menu_handler) handler(record, event.menu_item);
      break;
    case PlatformEventType::Tray:
      if (TrayHandler handler = record->tray_handler) handler(record, event.tray_icon, event.tray_event);
      break;
    case PlatformEventType::None:
      break;
  }
}

}  // namespace

std::unique_ptr<Application> CreateApplication(const std::string& name) {
  auto application = std::make_unique<Application>();
  application->name = name;
  application->lock = std::make_unique<RecursiveLock>();
  application->windows = ObjectListNew<WindowRecord>();
  if (!application->lock || !application->windows) return nullptr;
  return application;
}

int32_t FreeApplication(Application* application) {
  if (!application) return 0;
  if (application->windows) ObjectListClear(application->windows.get(), 1);
  application->windows.reset();
  application->lock.reset();
  application->name.clear();
  application->quit_flag = 0;
  return 1;
}

void InitWindowRecord(WindowRecord* record, WindowId window, const std::string& name) {
  if (!record) return;
  record->window = window;
  record->name = name;
  record->close_hook = nullptr;
  record->window_event_handler = nullptr;
  record->control_event_handler = nullptr;
  record->menu_handler = nullptr;
  record->tray_handler = nullptr;
}

int32_t RegisterWindow(Application* application, std::unique_ptr<WindowRecord>& record) {
  if (!application || !application->windows || !record) return 0;
  // Both clashes are checked before the append. The name check goes through FindWindowByName, so
  // an empty or all-space name never counts as taken.
  if (FindWindowByHandle(application, record->window)) return 0;
  if (FindWindowByName(application, record->name)) return 0;
  return ObjectListAppend(application->windows.get(), std::move(record)) ? 1 : 0;
}

bool RunEventLoopTurn(Application* application) {
  if (!application || !application->lock) return false;
  const PlatformEvent event = gui::PollWindowEvent();
  // With no event, the turn waits for up to kIdleWait and dispatches nothing; the next turn polls
  // again.
  if (event.type == PlatformEventType::None) {
    gui::WaitForWindowEvent(kIdleWait);
    return false;
  }
  Dispatch(application, event);
  return true;
}

void RunEventLoop(Application* application) {
  // A released Application can never be asked to quit: the loop would not end.
  if (!application || !application->lock || !application->windows) return;
  // Only the value 1 ends the loop, which is exactly what RequestQuit stores.
  do {
    RunEventLoopTurn(application);
  } while (application->quit_flag != 1);
}

int32_t CloseWindowRecord(Application* application, WindowId window) {
  // An empty list gives 0 before any lookup or hook runs.
  if (!application || !application->windows || application->windows->count == 0) return 0;
  WindowRecord* record = FindWindowByHandle(application, window);
  if (!record) return 0;
  // The hook runs before anything is closed, so a refusal leaves both the window and its record in
  // place.
  if (record->close_hook && record->close_hook(record) != 1) return 0;
  // The hook may have walked the list: find the record again so that the cursor rests on it.
  if (!FindWindowByHandle(application, window)) return 0;
  // A window the window system no longer has is not closed again, but its record is still removed.
  if (gui::WindowExists(window)) gui::CloseWindow(window);
  ObjectListRemoveCurrent(application->windows.get(), 1);
  // Closing the last window raises the quit flag, so RunEventLoop returns at the end of the
  // current turn.
  if (application->windows->count == 0) RequestQuit(application);
  return 1;
}

int32_t RequestQuit(Application* application) {
  if (!application) return 0;
  application->quit_flag = 1;
  return 1;
}

WindowRecord* FindWindowByHandle(Application* application, WindowId window) {
  if (!application || !application->windows) return nullptr;
  ObjectList<WindowRecord>* list = application->windows.get();
  // ObjectListFirst puts the cursor at the head of the list; the walk then moves it one record per
  // step until it finds a match or runs past the end.
  if (list->count == 0 || !ObjectListFirst(list)) return nullptr;
  do {
    WindowRecord* record = ObjectListCurrent(list);
    if (record && record->window == window) return record;
  } while (ObjectListNext(list));
  return nullptr;
}

WindowRecord* FindWindowByName(Application* application, const std::string& name) {
  if (!application || !application->windows || OnlySpaces(name)) return nullptr;
  ObjectList<WindowRecord>* list = application->windows.get();
  if (list->count == 0 || !ObjectListFirst(list)) return nullptr;
  do {
    WindowRecord* record = ObjectListCurrent(list);
    if (record && SameNameIgnoringCase(record->name, name)) return record;
  } while (ObjectListNext(list));
  return nullptr;
}

}  // namespace borvel
