#pragma once
// The window system as the frame and the main window see it: top-level windows with absolutely placed
// controls (push buttons, labels, report-view lists), a poll that hands out one program event at a time,
// fonts and the primary display's size. Implemented on Qt Widgets; this header includes no Qt header.
//
// Windows and controls are known by identifiers that are never reused: an identifier still compares after its
// window or control is gone, and every operation on it then fails. Everything here runs on the thread that
// started the window system (the GUI thread), except where a comment says otherwise.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/list_rows.h"

namespace borvel {

using WindowId = uint64_t;   // 0: no window
using ControlId = uint64_t;  // 0: no control
using TrayIconId = uint64_t;

// The value that geometry operations read as "keep the current value" and, for a size limit, "no limit".
inline constexpr int32_t Unchanged = -65535;

// The kinds of event that go to a window's event handler.
enum class WindowEventKind : int32_t {
  Moved,
  Resized,
  Repaint,
  Activated,
  DropOnWindow,
  DropOnControl,
  Minimised,
  Maximised,
  Restored,
};

// What one poll hands out.
enum class PlatformEventType : int32_t {
  None,            // nothing was waiting
  CloseRequested,  // the user (close box, Ctrl+C, SIGTERM) asked the window to close
  Window,          // a WindowEventKind for the window's event handler
  Control,         // an event of one of the window's controls; type 0 is a plain click
  Menu,
  Tray,
};

struct PlatformEvent {
  PlatformEventType type = PlatformEventType::None;
  WindowId window = 0;
  WindowEventKind kind = WindowEventKind::Repaint;  // type Window
  ControlId control = 0;                            // type Control, and the target of DropOnControl
  int32_t control_event = 0;                        // type Control: 0 is a click
  int32_t menu_item = 0;                            // type Menu
  TrayIconId tray_icon = 0;                         // type Tray
  int32_t tray_event = 0;                           // type Tray
  std::string dropped;  // DropOnControl / DropOnWindow: local paths joined by "\n", none after the last
};

// A font by face, size and style. An absent face falls back to the default sans-serif family.
struct Font {
  std::string face;
  int32_t points = 0;
  bool bold = false;
  bool underline = false;
  bool italic = false;
};

struct DisplaySize {
  int32_t width = 0;
  int32_t height = 0;
};

namespace gui {

// Starts the window system on this thread: the QApplication when none exists yet, the message box service
// and the handling of SIGINT and SIGTERM (each becomes a close request to the signal's target window).
// Returns false when the window system cannot be started. Calling it again is harmless.
bool StartWindowSystem();
// Closes every window that is still open, restores the message box service and the signal handling, and
// destroys the QApplication if StartWindowSystem created it.
void StopWindowSystem();
bool WindowSystemStarted();
// True on the thread that started the window system.
bool OnWindowSystemThread();

// --- windows ---
// Opens a top-level window at screen position (x, y) with the given client size and title, resizable, with
// minimise and maximise boxes, shown at once. It becomes the window being built: controls are created in it.
WindowId OpenWindow(int32_t x, int32_t y, int32_t client_width, int32_t client_height,
                    const std::string& title);
bool WindowExists(WindowId window);
// Destroys the window and its controls. False when it no longer exists.
bool CloseWindow(WindowId window);
bool WindowClientSize(WindowId window, int32_t* width, int32_t* height);
// Minimum client size; Unchanged (for both) removes the limit.
bool SetWindowMinimumClientSize(WindowId window, int32_t width, int32_t height);
bool WindowMinimumClientSize(WindowId window, int32_t* width, int32_t* height);
// Resizes the client area (Unchanged keeps a dimension); the Resized event follows through the poll.
bool SetWindowClientSize(WindowId window, int32_t width, int32_t height);
bool MaximiseWindow(WindowId window);
bool RestoreWindow(WindowId window);
std::string WindowTitle(WindowId window);
// Asks the window to close as its close box does: a close request is queued. Callable from any thread.
void RequestWindowClose(WindowId window);
// The window that SIGINT and SIGTERM ask to close (0: none; the request waits until one is set).
void SetSignalCloseTarget(WindowId window);

// --- the poll ---
// Processes the window system's pending events once, without waiting, then hands out one queued program event
// (type None when there is none). A pending signal's close request comes first. The event handed out becomes
// the current event (see CurrentEvent).
PlatformEvent PollWindowEvent();
// The event most recently handed out by PollWindowEvent (the one being dispatched): a handler reads the
// control and the dropped names of a DropOnControl here.
const PlatformEvent& CurrentEvent();
// Waits until the window system has an event, or `limit` has passed. Does not hand anything out.
void WaitForWindowEvent(std::chrono::milliseconds limit);
// One poll whose event is dropped (the event pump of platform/event_pump.h). Does nothing off the GUI thread.
// A close request made by a signal is kept for the next PollWindowEvent rather than dropped.
void PumpOnce();
// Queues a program event as if the window system had produced it (used by the Qt widgets, and by tests).
void QueueWindowEvent(PlatformEvent event);

// --- controls, created in the window being built (the window most recently opened on this thread) ---
ControlId CreateButton(int32_t x, int32_t y, int32_t width, int32_t height, const std::string& caption,
                       uint32_t style);
ControlId CreateLabel(int32_t x, int32_t y, int32_t width, int32_t height, const std::string& text,
                      uint32_t style);
// A report-view list (single selection) with one column; options 1 puts a check box in front of every row.
ControlId CreateList(int32_t x, int32_t y, int32_t width, int32_t height, const std::string& header,
                     int32_t header_width, uint32_t options);
bool ControlExists(ControlId control);
// Moves and resizes; Unchanged keeps the current value of x, y, width or height.
bool SetControlGeometry(ControlId control, int32_t x, int32_t y, int32_t width, int32_t height);
// The geometry the window system shows (for tests; the layout itself reads the control records).
bool ControlGeometry(ControlId control, int32_t* x, int32_t* y, int32_t* width, int32_t* height);
bool SetControlHidden(ControlId control, bool hidden);
bool IsControlHidden(ControlId control);
bool DestroyPlatformControl(ControlId control);
bool EnableControl(ControlId control, bool enabled);
bool IsControlEnabled(ControlId control);
bool SetControlFont(ControlId control, const Font& font);
std::optional<Font> ControlFont(ControlId control);  // face as the window system resolved it
std::string ControlText(ControlId control);          // a button's caption or a label's text
WindowId WindowOfControl(ControlId control);

// --- list columns and rows ---
bool InsertListColumn(ControlId list, int32_t position, const std::string& header, int32_t width);
int32_t ListColumnCount(ControlId list);
int32_t ListColumnWidth(ControlId list, int32_t column);  // -1 when there is no such column
bool SetListColumnWidth(ControlId list, int32_t column, int32_t width);
std::string ListColumnHeader(ControlId list, int32_t column);
bool ListHasCheckBoxes(ControlId list);
// The rows of a list control. Writes may come from any thread and never wait for the GUI thread; reads answer
// at once from the rows' own store. The rows stay usable (without a view) after the control is gone.
std::shared_ptr<ListRows> ListRowsOf(ControlId list);
// Makes the list accept files dropped on it (copy); each drop queues a DropOnControl event.
bool AcceptFileDrops(ControlId list, bool accept);

// --- fonts and the display ---
// The face that a font of this face name is shown with: the face itself when installed, else the default
// sans-serif family.
std::string ResolvedFontFace(const std::string& face);

using DisplaySizeService = std::function<DisplaySize()>;
// The primary display's size in pixels. The default service reads the environment variable
// BORVEL_DISPLAY_SIZE ("WIDTHxHEIGHT") when it is set, otherwise the window system's primary screen.
DisplaySize PrimaryDisplaySize();
// Installs `service` (an empty one restores the default) and returns the one it replaces.
DisplaySizeService SetDisplaySizeService(DisplaySizeService service);

}  // namespace gui
}  // namespace borvel
