#pragma once
// The Application: the registry of open windows and the owner of the event dispatch loop. Each window is
// described by a WindowRecord (a window's own record extends it); the loop polls the window system on the
// main thread and calls the matching handler of the event's window under the Application's lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "frame/object_list.h"
#include "platform/lock.h"
#include "platform/qt/window_system.h"

namespace borvel {

struct WindowRecord;

// A result of exactly 1 allows the close; any other result refuses it.
using CloseHook = std::function<int32_t(WindowRecord* record)>;
using WindowEventHandler = std::function<int32_t(WindowRecord* record, WindowEventKind kind)>;
using ControlEventHandler =
    std::function<int32_t(WindowRecord* record, ControlId control, int32_t event_type)>;
using MenuHandler = std::function<int32_t(WindowRecord* record, int32_t menu_item)>;
using TrayHandler = std::function<int32_t(WindowRecord* record, TrayIconId icon, int32_t event_type)>;

struct WindowRecord {
  virtual ~WindowRecord() = default;

  WindowId window = 0;
  std::string name;
  CloseHook close_hook;
  WindowEventHandler window_event_handler;
  ControlEventHandler control_event_handler;
  MenuHandler menu_handler;
  TrayHandler tray_handler;
};

struct Application {
  std::string name;
  int32_t quit_flag = 0;
  std::unique_ptr<RecursiveLock> lock;
  std::unique_ptr<ObjectList<WindowRecord>> windows;  // registration order; owns the records
};

// A new Application with quit flag 0, a lock and an empty window list; null when any of them cannot be made.
std::unique_ptr<Application> CreateApplication(const std::string& name);
// Releases every registered record (no hook is called), the list and the lock; empties the name and clears
// the quit flag. 0 for a null Application, else 1. The Application record itself stays with the caller.
int32_t FreeApplication(Application* application);
// Stores the window and a copy of the name, and empties every handler slot. Nothing for a null record.
void InitWindowRecord(WindowRecord* record, WindowId window, const std::string& name);
// Appends the record to the window list, which then owns it (`record` becomes null). 0, with the record left
// with the caller, when either is null or a record with the same window or the same name (ignoring case) is
// registered already.
int32_t RegisterWindow(Application* application, std::unique_ptr<WindowRecord>& record);
// Dispatches events until the quit flag reads 1 (tested at the end of every turn, so one turn always runs).
// Returns at once for a null Application.
void RunEventLoop(Application* application);
// One turn of the loop: poll, then dispatch the event, or wait briefly when there is none (the wait ends as
// soon as the window system has an event). True when an event was dispatched. For tests and nested use.
bool RunEventLoopTurn(Application* application);
// Runs the window's close hook; when it allows the close (or there is none), closes the window, removes and
// frees its record, and asks the loop to end when no window is left. 1 when the record was removed, else 0.
int32_t CloseWindowRecord(Application* application, WindowId window);
int32_t RequestQuit(Application* application);
// Both walk the window list with its cursor and leave it on the record they return (past the end if none).
WindowRecord* FindWindowByHandle(Application* application, WindowId window);
// Matches the whole name, ignoring letter case; null for a name that is empty or only spaces.
WindowRecord* FindWindowByName(Application* application, const std::string& name);

}  // namespace borvel
