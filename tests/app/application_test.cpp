// The Application: window registry, dispatch loop and closing, on real windows (offscreen).
#include "frame/application.h"

#include <gtest/gtest.h>

#include <QWidget>
#include <deque>
#include <future>
#include <thread>

#include "platform/qt/qt_widgets.h"
#include "testkit/testkit.h"

namespace borvel {
namespace {

using testkit::WaitFor;

// A window record whose destructor sets the caller's flag to true, so a test can see exactly when
// the registry frees it; with no flag given, freeing it records nothing.
struct TestRecord : WindowRecord {
  explicit TestRecord(bool* freed_flag = nullptr) : freed(freed_flag) {}
  ~TestRecord() override {
    if (freed) *freed = true;
  }
  bool* freed = nullptr;
};

// Each test gets a fresh Application named "Borvelfer"; the windows it opens are remembered in
// windows_ so TearDown can close them even when a test already did.
class ApplicationTest : public testing::Test {
 protected:
  void SetUp() override {
    application_ = CreateApplication("Borvelfer");
    ASSERT_NE(application_, nullptr);
  }
  void TearDown() override {
    // FreeApplication goes first so the registered records are released (without their close
    // hooks, as the last test shows) before their windows are closed, and the drain loop then
    // empties the event queue so nothing left over reaches the next test.
    FreeApplication(application_.get());
    for (WindowId window : windows_) gui::CloseWindow(window);
    while (gui::PollWindowEvent().type != PlatformEventType::None) {
    }
  }

  // Opens a window and builds its record; the record is registered when `register_it`.
  TestRecord* AddWindow(const std::string& name, bool* freed = nullptr, bool register_it = true) {
    // Every test window is 300 x 200 at the origin; only its name and the registration differ.
    const WindowId window = gui::OpenWindow(0, 0, 300, 200, name);
    windows_.push_back(window);
    auto record = std::make_unique<TestRecord>(freed);
    InitWindowRecord(record.get(), window, name);
    TestRecord* raw = record.get();
    // RegisterWindow takes the pointer by reference and empties it only when it accepts the
    // record; a refused or unregistered record stays in base and is parked in kept_, so the
    // returned raw pointer stays valid until the fixture is destroyed.
    std::unique_ptr<WindowRecord> base = std::move(record);
    if (register_it) {
      EXPECT_EQ(RegisterWindow(application_.get(), base), 1);
    }
    if (base) kept_.push_back(std::move(base));
    return raw;
  }

  // WaitFor calls the lambda repeatedly, so one loop turn runs before each check of the condition;
  // if WaitFor gives up, the EXPECT records the failure and the test goes on.
  void RunTurnsUntil(const std::function<bool()>& condition) {
    EXPECT_TRUE(WaitFor([&] {
      RunEventLoopTurn(application_.get());
      return condition();
    }));
  }

  // A flag that a record sets when it is freed; it outlives the test body, since TearDown frees records too.
  bool* Flag() {
    // A deque keeps the addresses of earlier elements valid when more are pushed, which a vector
    // does not, and std::deque<bool> holds real bools, so &back() is a usable bool* for a record's
    // destructor that may run as late as TearDown.
    flags_.push_back(false);
    return &flags_.back();
  }

  std::deque<bool> flags_;
  std::unique_ptr<Application> application_;
  std::vector<WindowId> windows_;
  std::vector<std::unique_ptr<WindowRecord>> kept_;
};

// The close box reaches the hook once, with the window's own record; the answer 1 frees the record
// and destroys the window, and since it was the only window the quit flag becomes 1, which is what
// lets RunEventLoop return.
TEST_F(ApplicationTest, CloseRequestWithHookAnsweringOneEndsTheLoop) {
  bool* freed = Flag();
  int hook_calls = 0;
  TestRecord* record = AddWindow("Main", freed);
  const WindowId window = record->window;
  record->close_hook = [&](WindowRecord* r) {
    EXPECT_EQ(r, record);
    ++hook_calls;
    return 1;
  };
  // Closing the top-level widget is the same path as a click on the window's close box.
  gui::WidgetOfWindow(window)->close();  // the close box
  RunEventLoop(application_.get());
  EXPECT_EQ(hook_calls, 1);
  EXPECT_TRUE(*freed);
  EXPECT_FALSE(gui::WindowExists(window));
  EXPECT_EQ(application_->quit_flag, 1);
  EXPECT_EQ(application_->windows->count, 0);
}

TEST_F(ApplicationTest, HookAnsweringOtherThanOneKeepsTheWindowAndTheLoopRunning) {
  bool* freed = Flag();
  // Each answer gets a differently named window because registration refuses a name already
  // present; all iterations share one flag, so a single freed record in any round would fail every
  // later check.
  for (int32_t answer : {0, 2, -1}) {
    int hook_calls = 0;
    TestRecord* record = AddWindow("Refuses" + std::to_string(answer), freed);
    record->close_hook = [&](WindowRecord*) {
      ++hook_calls;
      return answer;
    };
    gui::RequestWindowClose(record->window);
    RunTurnsUntil([&] { return hook_calls == 1; });
    EXPECT_FALSE(*freed) << answer;
    EXPECT_TRUE(gui::WindowExists(record->window)) << answer;
    EXPECT_EQ(FindWindowByHandle(application_.get(), record->window), record);
    EXPECT_EQ(application_->quit_flag, 0);
    // A direct CloseWindowRecord consults the same hook, which refuses again, so it returns 0 and
    // the window stays registered.
    EXPECT_EQ(CloseWindowRecord(application_.get(), record->window), 0);  // asked again: refused again
  }
}

// Without a close hook a close request always succeeds; the quit flag waits for the last
// registered window, so the first close leaves it at 0.
TEST_F(ApplicationTest, WindowWithoutHookClosesAndTheLastOneEndsTheLoop) {
  bool* first_freed = Flag();
  bool* second_freed = Flag();
  TestRecord* first = AddWindow("First", first_freed);
  TestRecord* second = AddWindow("Second", second_freed);
  const WindowId first_window = first->window, second_window = second->window;
  gui::RequestWindowClose(first_window);
  RunTurnsUntil([&] { return *first_freed; });
  EXPECT_FALSE(gui::WindowExists(first_window));
  EXPECT_EQ(application_->quit_flag, 0);  // a window is left
  gui::RequestWindowClose(second_window);
  // The loop ends on its own because closing the second and last window sets the quit flag.
  RunEventLoop(application_.get());
  EXPECT_TRUE(*second_freed);
  EXPECT_EQ(application_->quit_flag, 1);
}

// Each kind of platform event reaches the matching handler slot of the record whose window it
// names, and every handler runs while the Application's lock is held.
TEST_F(ApplicationTest, EventsGoToTheirWindowsHandlersUnderTheApplicationLock) {
  TestRecord* record = AddWindow("Handlers");
  const WindowId window = record->window;
  std::vector<std::string> seen;
  const auto lock_is_held = [&] {
    // The probe runs on another thread because a try_lock from the thread that holds the lock does
    // not reliably report it held; a successful probe unlocks at once, so the lock is left as it
    // was.
    return std::async(std::launch::async,
                      [&] {
                        const bool free = application_->lock->try_lock();
                        if (free) application_->lock->unlock();
                        return !free;
                      })
        .get();
  };
  record->window_event_handler = [&](WindowRecord* r, WindowEventKind kind) {
    EXPECT_EQ(r, record);
    EXPECT_TRUE(lock_is_held());
    if (kind == WindowEventKind::Resized) seen.push_back("resized");
    // A window event handler's return value has no effect on dispatch.
    return 5;  // ignored
  };
  record->control_event_handler = [&](WindowRecord*, ControlId control, int32_t type) {
    seen.push_back("control " + std::to_string(control) + " " + std::to_string(type));
    return 0;
  };
  record->menu_handler = [&](WindowRecord*, int32_t item) {
    seen.push_back("menu " + std::to_string(item));
    return 0;
  };
  record->tray_handler = [&](WindowRecord*, TrayIconId icon, int32_t type) {
    seen.push_back("tray " + std::to_string(icon) + " " + std::to_string(type));
    return 0;
  };
  // Changing the client size makes the window system report a resize, which arrives as a Resized
  // window event.
  gui::SetWindowClientSize(window, 400, 250);
  RunTurnsUntil([&] { return !seen.empty(); });
  EXPECT_EQ(seen, std::vector<std::string>{"resized"});
  seen.clear();

  PlatformEvent event;
  event.window = window;
  event.type = PlatformEventType::Control;
  event.control = 77;
  event.control_event = 3;
  gui::QueueWindowEvent(event);
  // An event for a window id that no record has is dropped: no handler sees it, which is why the
  // expected list below has no entry for it.
  PlatformEvent stranger = event;  // a window that is not registered: dropped
  stranger.window = 999999;
  gui::QueueWindowEvent(stranger);
  event.type = PlatformEventType::Menu;
  event.menu_item = 4;
  gui::QueueWindowEvent(event);
  event.type = PlatformEventType::Tray;
  event.tray_icon = 9;
  event.tray_event = 1;
  gui::QueueWindowEvent(event);
  // The queue is delivered in order, so once the tray event is last, the control and menu events
  // before it have been handled.
  RunTurnsUntil([&] { return seen.size() >= 3 && seen.back().starts_with("tray"); });
  std::erase(seen, "resized");  // the window system may report the resize more than once
  EXPECT_EQ(seen, (std::vector<std::string>{"control 77 3", "menu 4", "tray 9 1"}));
}

TEST_F(ApplicationTest, HandlerThatClosesItsOwnWindowEndsTheLoopSafely) {
  bool* freed = Flag();
  TestRecord* record = AddWindow("Quits", freed);
  // The handler captures only this and reads r before the call; after CloseWindowRecord it touches
  // nothing, since that call destroys the record and this very closure, and the loop must then end
  // without using either.
  record->control_event_handler = [this](WindowRecord* r, ControlId, int32_t) {
    CloseWindowRecord(application_.get(), r->window);  // frees the record and this handler
    return 0;
  };
  PlatformEvent click;
  click.type = PlatformEventType::Control;
  click.window = record->window;
  gui::QueueWindowEvent(click);
  RunEventLoop(application_.get());
  EXPECT_TRUE(*freed);
}

// Names match as whole strings, ignoring letter case but not spaces; a successful lookup leaves
// the window list's cursor on the record found.
TEST_F(ApplicationTest, FindWindowByNameMatchesWholeNamesIgnoringCaseOnly) {
  TestRecord* record = AddWindow("Borvelfer");
  struct Case {
    const char* name;
    bool found;
  };
  for (const Case& c : {Case{"Borvelfer", true}, Case{"borvelfer", true}, Case{"BORVELFER", true},
                        Case{"Borvel", false}, Case{" Borvelfer", false}, Case{"Borvelfer ", false},
                        Case{"Borvelferx", false}, Case{"", false}, Case{"   ", false}}) {
    WindowRecord* found = FindWindowByName(application_.get(), c.name);
    EXPECT_EQ(found, c.found ? record : nullptr) << "'" << c.name << "'";
    if (found) {  // the cursor rests on it
      EXPECT_EQ(ObjectListCurrent(application_->windows.get()), record);
    }
  }
  // A null Application finds nothing rather than failing.
  EXPECT_EQ(FindWindowByName(nullptr, "Borvelfer"), nullptr);
}

// An empty name can be registered, yet neither the empty string nor blanks ever match it.
TEST_F(ApplicationTest, EmptyNamesAreNeverFound) {
  AddWindow("");
  EXPECT_EQ(FindWindowByName(application_.get(), ""), nullptr);
  EXPECT_EQ(FindWindowByName(application_.get(), "   "), nullptr);
}

// A second record for the same window handle, or for the same name in another case, is refused
// with 0 and stays owned by the caller, and the registry keeps its one record.
TEST_F(ApplicationTest, RegisterRefusesTheSameWindowOrNameAndLeavesTheRecordWithTheCaller) {
  TestRecord* first = AddWindow("Borvelfer");
  auto same_window = std::make_unique<TestRecord>();
  InitWindowRecord(same_window.get(), first->window, "Other");
  std::unique_ptr<WindowRecord> base = std::move(same_window);
  EXPECT_EQ(RegisterWindow(application_.get(), base), 0);
  EXPECT_NE(base, nullptr);

  auto same_name = std::make_unique<TestRecord>();
  // 424242 is only used as a window handle that differs from the first record's, so the name alone
  // decides this case.
  InitWindowRecord(same_name.get(), 424242, "BORVELFER");
  base = std::move(same_name);
  EXPECT_EQ(RegisterWindow(application_.get(), base), 0);
  EXPECT_NE(base, nullptr);
  EXPECT_EQ(application_->windows->count, 1);

  // A null Application and an empty pointer are refused too; once the record is given a new name
  // and handle, registration succeeds and takes ownership, leaving base empty.
  EXPECT_EQ(RegisterWindow(nullptr, base), 0);
  std::unique_ptr<WindowRecord> none;
  EXPECT_EQ(RegisterWindow(application_.get(), none), 0);
  InitWindowRecord(base.get(), 424242, "Another");
  EXPECT_EQ(RegisterWindow(application_.get(), base), 1);
  EXPECT_EQ(base, nullptr);
  EXPECT_EQ(application_->windows->count, 2);
}

TEST_F(ApplicationTest, NullArgumentsAndMissingRecordsChangeNothing) {
  RunEventLoop(nullptr);  // returns at once
  EXPECT_FALSE(RunEventLoopTurn(nullptr));
  EXPECT_EQ(RequestQuit(nullptr), 0);
  EXPECT_EQ(FreeApplication(nullptr), 0);
  EXPECT_EQ(CloseWindowRecord(nullptr, 1), 0);
  // With nothing registered, a close of any handle returns 0.
  EXPECT_EQ(CloseWindowRecord(application_.get(), 1), 0);  // no window registered
  EXPECT_EQ(FindWindowByHandle(application_.get(), 1), nullptr);
  InitWindowRecord(nullptr, 1, "x");

  TestRecord* record = AddWindow("One");
  EXPECT_EQ(CloseWindowRecord(application_.get(), record->window + 1000), 0);
  EXPECT_EQ(FindWindowByHandle(application_.get(), record->window + 1000), nullptr);
  // A lookup that fails leaves the cursor past the end of the list, where ObjectListCurrent gives
  // null.
  EXPECT_EQ(ObjectListCurrent(application_->windows.get()), nullptr);  // past the end

  record->close_hook = [](WindowRecord*) { return 1; };
  // Re-initialising a record sets its window and name and clears every handler slot, including a
  // close hook set earlier.
  InitWindowRecord(record, record->window, "Renamed");  // empties every slot
  EXPECT_FALSE(record->close_hook);
  EXPECT_EQ(record->name, "Renamed");
}

// FreeApplication frees every record without asking its close hook, clears the name, quit flag and
// window list, and returns 1; a released Application makes RunEventLoop return at once.
TEST_F(ApplicationTest, FreeApplicationReleasesRecordsWithoutCallingHooks) {
  bool* freed = Flag();
  bool hook_called = false;
  TestRecord* record = AddWindow("Left open", freed);
  record->close_hook = [&](WindowRecord*) {
    hook_called = true;
    return 1;
  };
  EXPECT_EQ(FreeApplication(application_.get()), 1);
  EXPECT_TRUE(*freed);
  EXPECT_FALSE(hook_called);
  EXPECT_EQ(application_->name, "");
  EXPECT_EQ(application_->quit_flag, 0);
  EXPECT_EQ(application_->windows, nullptr);
  RunEventLoop(application_.get());  // a released Application: returns at once
}

}  // namespace
}  // namespace borvel
