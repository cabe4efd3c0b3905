#pragma once
// Inside the Qt window system: its widgets and the one state it keeps (the windows and controls behind the
// identifiers, the queue of program events, the window being built). GUI thread only.
#include <QApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QTreeWidget>
#include <QWidget>
#include <deque>
#include <map>
#include <memory>

#include "platform/message_box.h"
#include "platform/qt/qt_list_rows.h"
#include "platform/qt/window_system.h"

namespace borvel::gui::internal {

// A program window: a plain widget whose children are placed absolutely. Its close box asks, it does not
// close: the request goes into the event queue, and the window goes only through CloseWindow.
class WindowWidget : public QWidget {
 public:
  explicit WindowWidget(WindowId id);
  WindowId id() const { return id_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  WindowId id_ = 0;
};

// A report-view list that can accept files dropped on it.
class ListView : public QTreeWidget {
 public:
  ListView(QWidget* parent, WindowId window, ControlId id);
  void SetAcceptFiles(bool accept);
  bool AcceptsFiles() const { return accept_files_; }

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  WindowId window_ = 0;
  ControlId id_ = 0;
  bool accept_files_ = false;
};

enum class ControlKind { Button, Label, List };

struct ControlEntry {
  QPointer<QWidget> widget;
  WindowId window = 0;
  ControlKind kind = ControlKind::Button;
  std::shared_ptr<QtListRows> rows;  // lists only
  bool check_boxes = false;
};

struct WindowSystemState {
  bool started = false;
  std::unique_ptr<QApplication> owned_application;
  uint64_t next_id = 1;
  std::map<WindowId, std::unique_ptr<WindowWidget>> windows;
  std::map<ControlId, ControlEntry> controls;
  WindowId building = 0;  // the window most recently opened: controls are created in it
  std::deque<PlatformEvent> queue;
  PlatformEvent current;
  WindowId signal_target = 0;
  bool signal_close_pending = false;
  std::unique_ptr<QSocketNotifier> signal_notifier;
  MessageBoxService previous_message_box;
  std::function<void()> previous_pump;
  bool pump_installed = false;
};

WindowSystemState& State();
WindowWidget* FindWindow(WindowId window);
ControlEntry* FindControl(ControlId control);  // null when unknown or gone
uint64_t NewId();

// Signal handling (SIGINT, SIGTERM → a close request to the signal target).
bool InstallSignalHandling();
void RemoveSignalHandling();
// The message box service of the window system (QMessageBox, or the test log named by
// BORVEL_TEST_MESSAGE_LOG).
MessageBoxService MakeMessageBoxService();

}  // namespace borvel::gui::internal
