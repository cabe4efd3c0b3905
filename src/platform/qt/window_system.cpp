// The window system on Qt: start and stop, windows, and the poll that hands out one program event at a time.
#include "platform/qt/window_system.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFont>
#include <QResizeEvent>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include "platform/event_pump.h"
#include "platform/qt/window_system_state.h"

namespace borvel::gui {
namespace internal {

// A function-local static: it is created on first use and shared by every function of the window
// system.
WindowSystemState& State() {
  static WindowSystemState state;
  return state;
}

WindowWidget* FindWindow(WindowId window) {
  auto& windows = State().windows;
  auto it = windows.find(window);
  return it == windows.end() ? nullptr : it->second.get();
}

uint64_t NewId() {
  // Each call returns the next value of one counter, so ids handed out while the state lives are
  // distinct.
  return State().next_id++;
}

WindowWidget::WindowWidget(WindowId id) : QWidget(nullptr), id_(id) {}

void WindowWidget::closeEvent(QCloseEvent* event) {
  // The close is refused here. The request goes into the program's event queue as CloseRequested,
  // and the window goes only when CloseWindow is called.
  event->ignore();
  PlatformEvent request;
  request.type = PlatformEventType::CloseRequested;
  request.window = id_;
  QueueWindowEvent(std::move(request));
}

void WindowWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  PlatformEvent resized;
  resized.type = PlatformEventType::Window;
  resized.window = id_;
  resized.kind = WindowEventKind::Resized;
  QueueWindowEvent(std::move(resized));
}

void WindowWidget::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::WindowStateChange) return;
  PlatformEvent changed;
  changed.type = PlatformEventType::Window;
  changed.window = id_;
  // Minimised is checked before maximised, so a maximised window that gets minimised reports
  // Minimised. Any other state change reports Restored.
  if (isMinimized()) {
    changed.kind = WindowEventKind::Minimised;
  } else if (isMaximized()) {
    changed.kind = WindowEventKind::Maximised;
  } else {
    changed.kind = WindowEventKind::Restored;
  }
  QueueWindowEvent(std::move(changed));
}

}  // namespace internal

using internal::State;

namespace {

// Qt needs an argument count and vector that outlive the QApplication.
int g_argc = 1;
char g_arg0[] = "borvel";
char* g_argv[] = {g_arg0, nullptr};

}  // namespace

bool StartWindowSystem() {
  auto& state = State();
  // A second start does nothing and reports success.
  if (state.started) return true;
  if (!QCoreApplication::instance()) {
    // An application is created and owned only when none exists. One made elsewhere is reused, and
    // it is not destroyed at stop.
    state.owned_application = std::make_unique<QApplication>(g_argc, g_argv);
  } else if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
    return false;  // a non-widget application exists already
  }
  state.started = true;
  // The previous message box service and event pump are kept, so that StopWindowSystem can put
  // them back.
  state.previous_message_box = SetMessageBoxService(internal::MakeMessageBoxService());
  state.previous_pump = SetWindowEventPump(&PumpOnce);
  state.pump_installed = true;
  internal::InstallSignalHandling();
  return true;
}

void StopWindowSystem() {
  auto& state = State();
  if (!state.started) return;
  // Teardown runs roughly in reverse of start. Signals and services go first, then controls and
  // windows, and the owned application last, once every widget is gone.
  internal::RemoveSignalHandling();
  if (state.pump_installed) SetWindowEventPump(std::move(state.previous_pump));
  state.pump_installed = false;
  SetMessageBoxService(std::move(state.previous_message_box));
  state.controls.clear();
  state.windows.clear();
  state.queue.clear();
  state.current = PlatformEvent{};
  state.building = 0;
  state.signal_target = 0;
  state.signal_close_pending = false;
  state.started = false;
  state.owned_application.reset();
}

bool WindowSystemStarted() {
  return State().started;
}

bool OnWindowSystemThread() {
  const QCoreApplication* app = QCoreApplication::instance();
  // True only after start, with an application present, and on the thread that owns that
  // application.
  return State().started && app && QThread::currentThread() == app->thread();
}

WindowId OpenWindow(int32_t x, int32_t y, int32_t client_width, int32_t client_height,
                    const std::string& title) {
  // 0 means no window was opened: either the call came from the wrong thread or the size was not
  // positive.
  if (!OnWindowSystemThread() || client_width <= 0 || client_height <= 0) return 0;
  const WindowId id = internal::NewId();
  auto widget = std::make_unique<internal::WindowWidget>(id);
  widget->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
  widget->setWindowTitle(QString::fromStdString(title));
  // Controls are sized in pixels for a small dialog font: the default family at 8 points, as on the desktop
  // the window sizes were made for.
  QFont font = widget->font();
  font.setPointSize(8);
  widget->setFont(font);
  widget->resize(client_width, client_height);
  widget->move(x, y);
  widget->show();
  State().windows.emplace(id, std::move(widget));
  // The new window is recorded as building. CloseWindow resets this to 0 when that window closes.
  State().building = id;
  return id;
}

bool WindowExists(WindowId window) {
  return internal::FindWindow(window) != nullptr;
}

bool CloseWindow(WindowId window) {
  auto& state = State();
  auto it = state.windows.find(window);
  if (it == state.windows.end()) return false;
  // The widget is taken out of the map before it is destroyed, so the tables no longer refer to it
  // while its destructor runs.
  std::unique_ptr<internal::WindowWidget> widget = std::move(it->second);
  state.windows.erase(it);
  for (auto control = state.controls.begin(); control != state.controls.end();) {
    // The closed window's controls are dropped from the table, so their ids stop resolving.
    control = control->second.window == window ? state.controls.erase(control) : std::next(control);
  }
  if (state.building == window) state.building = 0;
  widget.reset();  // destroys its controls
  return true;
}

bool WindowClientSize(WindowId window, int32_t* width, int32_t* height) {
  const QWidget* widget = internal::FindWindow(window);
  if (!widget) return false;
  if (width) *width = widget->width();
  if (height) *height = widget->height();
  return true;
}

bool SetWindowMinimumClientSize(WindowId window, int32_t width, int32_t height) {
  QWidget* widget = internal::FindWindow(window);
  if (!widget) return false;
  // Unchanged for a dimension sets that minimum to 0 rather than keeping the old value.
  widget->setMinimumSize(width == Unchanged ? 0 : width, height == Unchanged ? 0 : height);
  return true;
}

bool WindowMinimumClientSize(WindowId window, int32_t* width, int32_t* height) {
  const QWidget* widget = internal::FindWindow(window);
  if (!widget) return false;
  if (width) *width = widget->minimumWidth();
  if (height) *height = widget->minimumHeight();
  return true;
}

bool SetWindowClientSize(WindowId window, int32_t width, int32_t height) {
  QWidget* widget = internal::FindWindow(window);
  if (!widget) return false;
  // Unchanged keeps that dimension as it is. For example, (Unchanged, 300) on a 640x480 window
  // gives 640x300.
  widget->resize(width == Unchanged ? widget->width() : width,
                 height == Unchanged ? widget->height() : height);
  return true;
}

bool MaximiseWindow(WindowId window) {
  QWidget* widget = internal::FindWindow(window);
  if (!widget) return false;
  widget->showMaximized();
  return true;
}

bool RestoreWindow(WindowId window) {
  QWidget* widget = internal::FindWindow(window);
  if (!widget) return false;
  widget->showNormal();
  return true;
}

std::string WindowTitle(WindowId window) {
  const QWidget* widget = internal::FindWindow(window);
  return widget ? widget->windowTitle().toStdString() : std::string();
}

void RequestWindowClose(WindowId window) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  // The request is posted to the application's thread and queued there at its next event
  // processing, not at once.
  QMetaObject::invokeMethod(
      app,
      [window] {
        PlatformEvent request;
        request.type = PlatformEventType::CloseRequested;
        request.window = window;
        QueueWindowEvent(std::move(request));
      },
      Qt::QueuedConnection);
}

void SetSignalCloseTarget(WindowId window) {
  State().signal_target = window;
}

void QueueWindowEvent(PlatformEvent event) {
  // Events wait here in arrival order for PollWindowEvent.
  State().queue.push_back(std::move(event));
}

PlatformEvent PollWindowEvent() {
  auto& state = State();
  if (!OnWindowSystemThread()) return PlatformEvent{};
  // Qt events are processed first, so the closes, resizes and signal bytes they produce reach the
  // state before an event is picked.
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  PlatformEvent event;
  // A pending signal close comes before queued events. It stays pending while no target window
  // exists.
  if (state.signal_close_pending && state.signal_target != 0 && WindowExists(state.signal_target)) {
    state.signal_close_pending = false;
    event.type = PlatformEventType::CloseRequested;
    event.window = state.signal_target;
  } else if (!state.queue.empty()) {
    event = std::move(state.queue.front());
    state.queue.pop_front();
  }
  // The picked event, or an empty one when nothing was waiting, becomes the one CurrentEvent
  // returns.
  state.current = event;
  return event;
}

const PlatformEvent& CurrentEvent() {
  return State().current;
}

void WaitForWindowEvent(std::chrono::milliseconds limit) {
  auto& state = State();
  if (!OnWindowSystemThread()) return;
  // Returns at once when an event is already waiting.
  if (!state.queue.empty() || (state.signal_close_pending && state.signal_target != 0)) return;
  // The single-shot timer produces an event after limit, so the wait in processEvents ends then at
  // the latest.
  QTimer timer;
  timer.setSingleShot(true);
  timer.start(limit);
  QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void PumpOnce() {
  auto& state = State();
  if (!OnWindowSystemThread()) return;
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  // The front event is dropped unread; this function is the event pump installed at start.
  if (!state.queue.empty()) state.queue.pop_front();
}

}  // namespace borvel::gui
