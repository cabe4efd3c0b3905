// Ctrl+C and SIGTERM: the signal handler writes one byte into a pipe; on the GUI thread a socket notifier
// turns it into a close request to the signal target window, and ends any modal dialog or other window of the
// program that holds the GUI thread, so that the normal teardown runs.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QWidget>
#include <atomic>
#include <cerrno>

#include "platform/qt/window_system_state.h"

namespace borvel::gui::internal {
namespace {

// The write end of the pipe, read by the signal handler.
std::atomic<int> g_signal_write_fd{-1};
int g_signal_read_fd = -1;
struct sigaction g_previous_int {};
struct sigaction g_previous_term {};

void OnSignal(int) {
  const int saved = errno;
  const int fd = g_signal_write_fd.load();
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(fd, &byte, 1);
  }
  errno = saved;
}

bool IsProgramWindow(const QWidget* widget) {
  for (const auto& [id, window] : State().windows) {
    if (window.get() == widget) return true;
  }
  return false;
}

// Once the program has been asked to end by a signal, a box or dialog that opens later is closed as it shows.
class CloseLateDialogs : public QObject {
 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
      auto* widget = static_cast<QWidget*>(watched);
      if (widget->isWindow() && !IsProgramWindow(widget)) {
        QMetaObject::invokeMethod(widget, &QWidget::close, Qt::QueuedConnection);
      }
    }
    return false;
  }
};

std::unique_ptr<CloseLateDialogs> g_close_late_dialogs;

void OnSignalByte() {
  char buffer[64];
  while (read(g_signal_read_fd, buffer, sizeof buffer) > 0) {
  }
  State().signal_close_pending = true;
  // A modal box, a dialog or a console window may hold the GUI thread in its own loop: end it.
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->isVisible() && !IsProgramWindow(widget)) widget->close();
  }
  if (!g_close_late_dialogs) {
    g_close_late_dialogs = std::make_unique<CloseLateDialogs>();
    qApp->installEventFilter(g_close_late_dialogs.get());
  }
}

}  // namespace

bool InstallSignalHandling() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  g_signal_read_fd = fds[0];
  g_signal_write_fd.store(fds[1]);
  auto& state = State();
  state.signal_notifier = std::make_unique<QSocketNotifier>(fds[0], QSocketNotifier::Read);
  QObject::connect(state.signal_notifier.get(), &QSocketNotifier::activated, state.signal_notifier.get(),
                   [] { OnSignalByte(); });
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &g_previous_int);
  sigaction(SIGTERM, &action, &g_previous_term);
  return true;
}

void RemoveSignalHandling() {
  const int write_fd = g_signal_write_fd.exchange(-1);
  if (write_fd < 0) return;
  sigaction(SIGINT, &g_previous_int, nullptr);
  sigaction(SIGTERM, &g_previous_term, nullptr);
  State().signal_notifier.reset();
  if (g_close_late_dialogs) qApp->removeEventFilter(g_close_late_dialogs.get());
  g_close_late_dialogs.reset();
  close(write_fd);
  close(g_signal_read_fd);
  g_signal_read_fd = -1;
}

}  // namespace borvel::gui::internal
