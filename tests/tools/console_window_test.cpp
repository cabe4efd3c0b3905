// The console window on Qt (offscreen): lines shown, keys collected, the user's close noted; and a router
// command run in it, with keys and a close delivered the way the window system delivers them.
#include "platform/qt/console_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <filesystem>
#include <memory>

#include "platform/console.h"
#include "platform/event_pump.h"
#include "router_rig.h"
#include "tools/router_redirection.h"

namespace borvel {
namespace {

// The QApplication of this test program: made before the first test and destroyed after the last, while the
// rest of the program is still whole.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { application_ = std::make_unique<QApplication>(argc_, argv_); }
  void TearDown() override { application_.reset(); }

 private:
  int argc_ = 1;
  char name_[18] = "borvel_tools_test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> application_;
};
[[maybe_unused]] ::testing::Environment* const qt_environment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);  // owned by GoogleTest

class ConsoleWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = SetConsoleService({}); }
  void TearDown() override { SetConsoleService(std::move(previous_)); }

 private:
  ConsoleService previous_;
};

// The console windows that are open now.
std::vector<ConsoleWindow*> OpenConsoleWindows() {
  std::vector<ConsoleWindow*> windows;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* console = dynamic_cast<ConsoleWindow*>(widget); console != nullptr && console->isVisible()) {
      windows.push_back(console);
    }
  }
  return windows;
}

void Press(QWidget* window, int key, const QString& text, bool queued = false) {
  if (queued) {
    QCoreApplication::postEvent(window, new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier, text));
  } else {
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(window, &event);
  }
}

TEST_F(ConsoleWindowTest, CollectsTheCharactersOfKeysAndIgnoresKeysWithoutOne) {
  ConsoleWindow window;
  window.show();
  Press(&window, Qt::Key_Shift, "");
  Press(&window, Qt::Key_Control, "");
  Press(&window, Qt::Key_Left, "");
  Press(&window, Qt::Key_F1, "");
  EXPECT_EQ(window.TakeKey(), "");
  Press(&window, Qt::Key_A, "a");
  Press(&window, Qt::Key_7, "7");
  Press(&window, Qt::Key_Return, "\r");
  Press(&window, Qt::Key_Space, " ");
  Press(&window, Qt::Key_Escape, QString(QChar(0x1b)));
  Press(&window, Qt::Key_E, QString::fromUtf8("\xC3\xA9"));
  for (const char* expected : {"a", "7", "\r", " ", "\x1b", "\xC3\xA9", ""})
    EXPECT_EQ(window.TakeKey(), expected);
  window.AppendLine("first");
  window.AppendLine(QString::fromUtf8("second \xE2\x9C\x93"));
  EXPECT_EQ(window.ShownText(), QString::fromUtf8("first\nsecond \xE2\x9C\x93"));
}

TEST_F(ConsoleWindowTest, OpensOnlyOnceInstalledShowsLinesAndNotesTheUsersClose) {
  EXPECT_EQ(OpenConsole(), nullptr);  // no window system's console installed
  InstallQtConsole();
  std::unique_ptr<Console> console = OpenConsole();
  ASSERT_NE(console, nullptr);
  std::vector<ConsoleWindow*> windows = OpenConsoleWindows();
  ASSERT_EQ(windows.size(), 1u);
  ConsoleWindow* window = windows[0];
  EXPECT_EQ(window->windowTitle(), kConsoleWindowTitle);
  console->PrintLine("Extracting upnpc-static.exe application in temp directory...");
  console->PrintLine("line two");
  EXPECT_EQ(window->ShownText(), "Extracting upnpc-static.exe application in temp directory...\nline two");
  Press(window, Qt::Key_Shift, "");
  EXPECT_EQ(console->ReadKey(), "");
  Press(window, Qt::Key_Return, "\r");
  EXPECT_EQ(console->ReadKey(), "\r");
  EXPECT_EQ(console->ReadKey(), "");

  EXPECT_FALSE(console->ClosedByUser());
  window->close();  // the close box
  EXPECT_TRUE(console->ClosedByUser());
  console->Close();
  EXPECT_TRUE(OpenConsoleWindows().empty());
  console->Close();  // harmless twice

  // Closing by the program is not the user's close; dropping the console closes its window.
  std::unique_ptr<Console> second = OpenConsole();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(OpenConsoleWindows().size(), 1u);
  second.reset();
  EXPECT_TRUE(OpenConsoleWindows().empty());
}

// A window pump as the window system has one (process the window system's events), that also plays the user
// at the console: `act(window, turn)` runs on every poll made after the command printed its key prompt.
class UserAtConsole {
 public:
  explicit UserAtConsole(std::function<void(ConsoleWindow*, int)> act)
      : act_(std::move(act)), previous_(SetWindowEventPump([this] { Poll(); })) {}
  ~UserAtConsole() { SetWindowEventPump(std::move(previous_)); }
  int turns() const { return turns_; }

 private:
  void Poll() {
    QCoreApplication::processEvents();
    const std::vector<ConsoleWindow*> windows = OpenConsoleWindows();
    if (windows.size() != 1 || !windows[0]->ShownText().contains("Press a key")) return;
    act_(windows[0], ++turns_);
  }
  std::function<void(ConsoleWindow*, int)> act_;
  std::function<void()> previous_;
  int turns_ = 0;
};

TEST_F(ConsoleWindowTest, ARouterCommandWaitsThroughShiftAndEndsOnEnter) {
  InstallQtConsole();
  testkit::RouterRig rig;
  int enter_at = 0;
  int last_turn = 0;
  UserAtConsole user([&](ConsoleWindow* window, int turn) {
    last_turn = turn;
    if (turn == 1) Press(window, Qt::Key_Shift, "", /*queued=*/true);
    if (turn == 5) {
      Press(window, Qt::Key_Return, "\r", /*queued=*/true);
      enter_at = turn;
    }
  });
  EXPECT_EQ(RemoveRouterRedirection(nullptr), 0);
  EXPECT_EQ(enter_at, 5);   // Shift (delivered at turn 2) did not end the wait
  EXPECT_EQ(last_turn, 6);  // the poll that delivered Enter was the last
  EXPECT_TRUE(OpenConsoleWindows().empty());
  EXPECT_TRUE(std::filesystem::is_empty(rig.temp()));
  EXPECT_EQ(rig.Recorded("args"), (std::vector<std::string>{"[-d][50002][TCP]"}));
}

TEST_F(ConsoleWindowTest, ClosingTheConsoleWindowEndsTheWaitLikeAKey) {
  InstallQtConsole();
  testkit::RouterRig rig;
  int last_turn = 0;
  UserAtConsole user([&](ConsoleWindow* window, int turn) {
    last_turn = turn;
    if (turn == 3) window->close();  // the close box
  });
  EXPECT_EQ(RemoveRouterRedirection(nullptr), 0);
  EXPECT_EQ(last_turn, 3);  // the wait ended right after the close
  EXPECT_TRUE(OpenConsoleWindows().empty());
  EXPECT_TRUE(std::filesystem::is_empty(rig.temp()));
}

}  // namespace
}  // namespace borvel
