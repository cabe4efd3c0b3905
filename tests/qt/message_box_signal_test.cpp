// The message box of the window system, and SIGINT / SIGTERM turned into a close request of the main window.
#include <gtest/gtest.h>
#include <signal.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include "platform/event_pump.h"
#include "platform/message_box.h"
#include "platform/qt/window_system.h"
#include "testkit/testkit.h"

namespace borvel {
namespace {

using testkit::WaitFor;

// Runs `act` on the first message box that opens (from inside its modal loop).
void OnMessageBox(std::function<void(QMessageBox*)> act) {
  auto* timer = new QTimer(qApp);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, act] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    timer->stop();
    timer->deleteLater();
    act(box);
  });
  timer->start(5);
}

// A signal leaves the window system closing every box for the rest of the program's life: a test that raises
// one restarts the window system afterwards, so that the next test starts afresh.
void RestartWindowSystem() {
  gui::StopWindowSystem();
  ASSERT_TRUE(gui::StartWindowSystem());
}

bool PollCloseRequest(WindowId window) {
  return WaitFor([&] {
    const PlatformEvent event = gui::PollWindowEvent();
    return event.type == PlatformEventType::CloseRequested && event.window == window;
  });
}

TEST(MessageBox, ShowsTheTextWithItsLineBreakNoIconAndOneOkButton) {
  std::string title, text;
  QMessageBox::Icon icon = QMessageBox::Warning;
  int buttons = 0;
  OnMessageBox([&](QMessageBox* box) {
    title = box->windowTitle().toStdString();
    text = box->text().toStdString();
    icon = box->icon();
    buttons = static_cast<int>(box->buttons().size());
    box->button(QMessageBox::Ok)->click();
  });
  ShowMessageBox("Invalid resolution", "You must have at least a resolution of 725x500.\rPlease change it.");
  EXPECT_EQ(title, "Invalid resolution");
  EXPECT_EQ(text, "You must have at least a resolution of 725x500.\nPlease change it.");
  EXPECT_EQ(icon, QMessageBox::NoIcon);
  EXPECT_EQ(buttons, 1);
}

TEST(Signals, SigtermAndSigintBecomeACloseRequestThatThePumpDoesNotDrop) {
  const WindowId window = gui::OpenWindow(0, 0, 300, 200, "Target");
  gui::SetSignalCloseTarget(window);
  for (int signal_number : {SIGTERM, SIGINT}) {
    ASSERT_EQ(raise(signal_number), 0);
    for (int i = 0; i < 20; ++i)
      PumpWindowEventsOnce();  // waits of the main thread drop events, not this one
    EXPECT_TRUE(PollCloseRequest(window)) << signal_number;
  }
  // Without a target the request waits for one.
  gui::SetSignalCloseTarget(0);
  ASSERT_EQ(raise(SIGTERM), 0);
  for (int i = 0; i < 20; ++i) EXPECT_NE(gui::PollWindowEvent().type, PlatformEventType::CloseRequested);
  gui::SetSignalCloseTarget(window);
  EXPECT_TRUE(PollCloseRequest(window));
  gui::SetSignalCloseTarget(0);
  gui::CloseWindow(window);
  RestartWindowSystem();
}

TEST(Signals, ASignalEndsAModalMessageBox) {
  const WindowId window = gui::OpenWindow(0, 0, 300, 200, "Target");
  gui::SetSignalCloseTarget(window);
  bool box_seen = false;
  OnMessageBox([&](QMessageBox*) {
    box_seen = true;
    raise(SIGTERM);
  });
  ShowMessageBox("Error", "This box is ended by the signal.");  // returns once the box is gone
  EXPECT_TRUE(box_seen);
  EXPECT_TRUE(PollCloseRequest(window));
  gui::SetSignalCloseTarget(0);
  gui::CloseWindow(window);
  RestartWindowSystem();
}

TEST(Signals, AfterASignalABoxOpeningLaterEndsAtOnce) {
  const WindowId window = gui::OpenWindow(0, 0, 300, 200, "Target");
  gui::SetSignalCloseTarget(window);
  ASSERT_EQ(raise(SIGTERM), 0);
  EXPECT_TRUE(PollCloseRequest(window));
  // The teardown that follows may still show a box: it must not hold the program.
  bool forced = false;
  QTimer::singleShot(10000, qApp, [&forced] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      forced = true;
      box->close();
    }
  });
  ShowMessageBox("Error", "Shown during shutdown.");
  EXPECT_FALSE(forced);
  gui::SetSignalCloseTarget(0);
  gui::CloseWindow(window);
  RestartWindowSystem();
}

}  // namespace
}  // namespace borvel
