// The window system on Qt's offscreen platform: windows, controls, the one-event poll, drops, fonts, display.
#include "platform/qt/window_system.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTreeWidget>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/event_pump.h"
#include "platform/qt/qt_widgets.h"
#include "testkit/testkit.h"

namespace borvel {
namespace {

using testkit::WaitFor;

// Processes events until the poll hands out an event that `match` accepts; events before it are dropped.
std::optional<PlatformEvent> PollUntil(const std::function<bool(const PlatformEvent&)>& match) {
  // Stays empty until an accepted event turns up, so a WaitFor timeout returns nullopt and each
  // caller asserts on the result before using it.
  std::optional<PlatformEvent> found;
  WaitFor([&] {
    const PlatformEvent event = gui::PollWindowEvent();
    // Every polled event is consumed, including those `match` rejects, so looking for one kind of
    // event throws away all other kinds handed out before it.
    if (event.type != PlatformEventType::None && match(event)) found = event;
    // Returning true ends the wait at the first accepted event, which leaves any later events
    // queued for the next poll.
    return found.has_value();
  });
  return found;
}

// Hands out every queued event (after processing pending window-system events).
std::vector<PlatformEvent> DrainEvents() {
  std::vector<PlatformEvent> events;
  // The loop ends only when a poll returns None, so the returned vector holds every event that was
  // queued, in the order it was handed out.
  for (;;) {
    const PlatformEvent event = gui::PollWindowEvent();
    if (event.type == PlatformEventType::None) return events;
    events.push_back(event);
  }
}

class WindowSystemTest : public testing::Test {
 protected:
  void SetUp() override {
    window_ = gui::OpenWindow(0, 0, 725, 500, "Test window");
    ASSERT_NE(window_, 0u);
    // Drained here so that no event produced while the window opens can satisfy a test's PollUntil
    // or appear in its DrainEvents.
    DrainEvents();
  }
  void TearDown() override {
    gui::CloseWindow(window_);
    // Drained after closing so that nothing left by this test reaches the next test's window.
    DrainEvents();
  }
  WindowId window_ = 0;
};

TEST_F(WindowSystemTest, WindowHasItsTitleClientSizeAndMinimum) {
  EXPECT_TRUE(gui::WindowExists(window_));
  EXPECT_EQ(gui::WindowTitle(window_), "Test window");
  int32_t width = 0, height = 0;
  ASSERT_TRUE(gui::WindowClientSize(window_, &width, &height));
  EXPECT_EQ(width, 725);
  EXPECT_EQ(height, 500);
  QWidget* widget = gui::WidgetOfWindow(window_);
  ASSERT_NE(widget, nullptr);
  EXPECT_TRUE(widget->isVisible());
  // The window must offer its minimise and maximise buttons.
  EXPECT_TRUE(widget->windowFlags() & Qt::WindowMinMaxButtonsHint);

  ASSERT_TRUE(gui::SetWindowMinimumClientSize(window_, 725, 500));
  // With a minimum of 725x500, a request for 600x400 leaves the client size at 725x500, as the
  // next checks show.
  gui::SetWindowClientSize(window_, 600, 400);  // below the minimum: refused by the window system
  ASSERT_TRUE(gui::WindowClientSize(window_, &width, &height));
  EXPECT_EQ(width, 725);
  EXPECT_EQ(height, 500);
  ASSERT_TRUE(gui::WindowMinimumClientSize(window_, &width, &height));
  EXPECT_EQ(width, 725);
  EXPECT_EQ(height, 500);

  // Passing Unchanged for both sizes removes the limit, so the same 600x400 request is then
  // accepted exactly.
  ASSERT_TRUE(gui::SetWindowMinimumClientSize(window_, Unchanged, Unchanged));  // no limit
  gui::SetWindowClientSize(window_, 600, 400);
  ASSERT_TRUE(gui::WindowClientSize(window_, &width, &height));
  EXPECT_EQ(width, 600);
  EXPECT_EQ(height, 400);
}

TEST_F(WindowSystemTest, CloseBoxOnlyAsksAndCloseWindowDestroysWindowAndControls) {
  const ControlId button = gui::CreateButton(10, 10, 80, 25, "Button", 0);
  ASSERT_NE(button, 0u);
  // Closing the widget acts as the close box: the window must survive, and only a CloseRequested
  // event for it is queued.
  gui::WidgetOfWindow(window_)->close();  // the close box
  EXPECT_TRUE(gui::WindowExists(window_));
  const auto request =
      PollUntil([](const PlatformEvent& e) { return e.type == PlatformEventType::CloseRequested; });
  ASSERT_TRUE(request);
  EXPECT_EQ(request->window, window_);

  EXPECT_TRUE(gui::CloseWindow(window_));
  EXPECT_FALSE(gui::WindowExists(window_));
  EXPECT_FALSE(gui::ControlExists(button));
  // Once the identifier is gone, every call on it fails, including a second CloseWindow and any
  // call on a control it held.
  EXPECT_FALSE(gui::CloseWindow(window_));
  EXPECT_FALSE(gui::SetControlGeometry(button, 1, 1, 1, 1));
  // No window is being built any more: controls cannot be made.
  EXPECT_EQ(gui::CreateLabel(0, 0, 10, 10, "x", 0), 0u);

  const WindowId again = gui::OpenWindow(0, 0, 200, 100, "Again");
  // The new window must get a new identifier even though the old one was freed just before.
  EXPECT_NE(again, window_);  // identifiers are never reused
  gui::CloseWindow(again);
}

TEST_F(WindowSystemTest, ControlsAreCreatedPlacedHiddenEnabledAndDestroyed) {
  // A position far off the window is kept exactly as given rather than clamped, as the geometry
  // read back shows.
  const ControlId button = gui::CreateButton(-900, -900, 80, 25, "Add a host", 0);
  const ControlId label = gui::CreateLabel(10, 10, 240, 15, "A <b>label</b>", 0);
  ASSERT_NE(button, 0u);
  ASSERT_NE(label, 0u);
  EXPECT_EQ(gui::ControlText(button), "Add a host");
  EXPECT_EQ(gui::ControlText(label), "A <b>label</b>");
  // Plain text format means the markup stays literal, which is why ControlText above returns the
  // tags unchanged.
  EXPECT_EQ(qobject_cast<QLabel*>(gui::WidgetOfControl(label))->textFormat(), Qt::PlainText);
  EXPECT_EQ(gui::WindowOfControl(button), window_);
  EXPECT_TRUE(gui::WidgetOfControl(button)->isVisible());

  int32_t x = 0, y = 0, w = 0, h = 0;
  ASSERT_TRUE(gui::ControlGeometry(button, &x, &y, &w, &h));
  EXPECT_EQ(std::vector<int32_t>({x, y, w, h}), std::vector<int32_t>({-900, -900, 80, 25}));
  // Unchanged keeps the old 80x25 size while the position moves; the next call does the reverse
  // and keeps 10,120.
  ASSERT_TRUE(gui::SetControlGeometry(button, 10, 120, Unchanged, Unchanged));
  ASSERT_TRUE(gui::ControlGeometry(button, &x, &y, &w, &h));
  EXPECT_EQ(std::vector<int32_t>({x, y, w, h}), std::vector<int32_t>({10, 120, 80, 25}));
  ASSERT_TRUE(gui::SetControlGeometry(button, Unchanged, Unchanged, 100, 30));
  ASSERT_TRUE(gui::ControlGeometry(button, &x, &y, &w, &h));
  EXPECT_EQ(std::vector<int32_t>({x, y, w, h}), std::vector<int32_t>({10, 120, 100, 30}));

  EXPECT_TRUE(gui::SetControlHidden(button, true));
  EXPECT_TRUE(gui::IsControlHidden(button));
  EXPECT_TRUE(gui::SetControlHidden(button, false));
  EXPECT_FALSE(gui::IsControlHidden(button));
  EXPECT_TRUE(gui::EnableControl(button, false));
  EXPECT_FALSE(gui::IsControlEnabled(button));

  // Refused geometry creates nothing.
  const int children = gui::WidgetOfWindow(window_)->findChildren<QWidget*>().size();
  // Unchanged as x, a zero width and a negative height are each refused with 0, and the unchanged
  // child count shows that no half-built widget stays behind.
  EXPECT_EQ(gui::CreateButton(Unchanged, 0, 10, 10, "x", 0), 0u);
  EXPECT_EQ(gui::CreateLabel(0, 0, 0, 10, "x", 0), 0u);
  EXPECT_EQ(gui::CreateList(0, 0, 10, -1, "", 0, 0), 0u);
  EXPECT_EQ(gui::WidgetOfWindow(window_)->findChildren<QWidget*>().size(), children);

  EXPECT_TRUE(gui::DestroyPlatformControl(button));
  EXPECT_FALSE(gui::ControlExists(button));
  // Destroying the same control twice fails, and so does any later call on its identifier; other
  // controls are not affected.
  EXPECT_FALSE(gui::DestroyPlatformControl(button));
  EXPECT_FALSE(gui::EnableControl(button, true));
  EXPECT_TRUE(gui::ControlExists(label));
}

TEST_F(WindowSystemTest, ClickOnButtonIsOneControlEventAndDisabledButtonGivesNone) {
  const ControlId button = gui::CreateButton(10, 10, 80, 25, "Click", 0);
  // Both clicks go straight to the widget, so the only difference between them is whether the
  // control is enabled.
  QTest::mouseClick(gui::WidgetOfControl(button), Qt::LeftButton);
  const auto click = PollUntil([](const PlatformEvent& e) { return e.type == PlatformEventType::Control; });
  ASSERT_TRUE(click);
  EXPECT_EQ(click->window, window_);
  EXPECT_EQ(click->control, button);
  // A button click is reported as control event 0, together with the window and control that
  // received it.
  EXPECT_EQ(click->control_event, 0);

  gui::EnableControl(button, false);
  QTest::mouseClick(gui::WidgetOfControl(button), Qt::LeftButton);
  // All queued events are drained, so this checks that no Control event at all came from the
  // disabled button.
  for (const PlatformEvent& event : DrainEvents()) EXPECT_NE(event.type, PlatformEventType::Control);
}

TEST_F(WindowSystemTest, ListColumnsAreInsertedInFrontOfTheConstructorColumn) {
  // The last argument 1 makes a list with check boxes that already has one column, the constructor
  // column.
  const ControlId list = gui::CreateList(10, 27, 235, 88, "", 0, 1);
  ASSERT_NE(list, 0u);
  EXPECT_TRUE(gui::ListHasCheckBoxes(list));
  EXPECT_EQ(gui::ListColumnCount(list), 1);
  ASSERT_TRUE(gui::InsertListColumn(list, 0, "", 25));
  // Each insert goes in front of the constructor column, which ends at index 2; index 7 is past
  // the end and is refused.
  ASSERT_TRUE(gui::InsertListColumn(list, 1, "Host", 185));
  EXPECT_FALSE(gui::InsertListColumn(list, 7, "Far", 10));
  ASSERT_EQ(gui::ListColumnCount(list), 3);
  EXPECT_EQ(gui::ListColumnHeader(list, 0), "");
  EXPECT_EQ(gui::ListColumnHeader(list, 1), "Host");
  EXPECT_EQ(gui::ListColumnHeader(list, 2), "");
  EXPECT_EQ(gui::ListColumnWidth(list, 0), 25);
  EXPECT_EQ(gui::ListColumnWidth(list, 1), 185);
  // The constructor column has width 0, while index 3 is past the last column and gives -1.
  EXPECT_EQ(gui::ListColumnWidth(list, 2), 0);
  EXPECT_EQ(gui::ListColumnWidth(list, 3), -1);
  ASSERT_TRUE(gui::SetListColumnWidth(list, 1, 285));
  EXPECT_EQ(gui::ListColumnWidth(list, 1), 285);

  auto* view = qobject_cast<QTreeWidget*>(gui::WidgetOfControl(list));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->selectionMode(), QAbstractItemView::SingleSelection);
  EXPECT_FALSE(view->rootIsDecorated());

  std::shared_ptr<ListRows> rows = gui::ListRowsOf(list);
  ASSERT_NE(rows, nullptr);
  const int32_t row = rows->AddRow();
  rows->SetCellText(row, 1, "server-1");
  rows->SetRowState(row, kRowChecked);
  // Rows written on the GUI thread reach the view at once, with no events processed in between.
  ASSERT_EQ(view->topLevelItemCount(), 1);
  EXPECT_EQ(view->topLevelItem(0)->text(1), "server-1");
  EXPECT_EQ(view->topLevelItem(0)->checkState(0), Qt::Checked);

  const ControlId plain = gui::CreateList(10, 200, 700, 120, "", 0, 0);
  EXPECT_FALSE(gui::ListHasCheckBoxes(plain));
  // ListRowsOf gives null for a control that is not a list.
  EXPECT_EQ(gui::ListRowsOf(gui::CreateButton(0, 0, 5, 5, "b", 0)), nullptr);
}

TEST_F(WindowSystemTest, FilesDroppedOnAnAcceptingListBecomeOneEventAndOtherDropsAreRefused) {
  const ControlId files = gui::CreateList(270, 27, 290, 88, "", 0, 1);
  const ControlId hosts = gui::CreateList(10, 27, 235, 88, "", 0, 1);
  const ControlId label = gui::CreateLabel(10, 10, 240, 15, "Label", 0);
  const ControlId button = gui::CreateButton(10, 120, 80, 25, "Button", 0);
  ASSERT_TRUE(gui::AcceptFileDrops(files, true));

  // Both paths arrive in one DropOnControl event, joined by a newline with their spaces kept.
  ASSERT_TRUE(gui::DeliverFileDrop(files, {"/tmp/a b.txt", "/tmp/c"}));
  const auto drop = PollUntil([](const PlatformEvent& e) { return e.type == PlatformEventType::Window; });
  ASSERT_TRUE(drop);
  EXPECT_EQ(drop->kind, WindowEventKind::DropOnControl);
  EXPECT_EQ(drop->window, window_);
  EXPECT_EQ(drop->control, files);
  EXPECT_EQ(drop->dropped, "/tmp/a b.txt\n/tmp/c");

  // A list that never accepted drops refuses one, as do a label and a button, and `files` refuses
  // once its acceptance is turned off.
  EXPECT_FALSE(gui::DeliverFileDrop(hosts, {"/tmp/x"}));
  EXPECT_FALSE(gui::DeliverFileDrop(label, {"/tmp/x"}));
  EXPECT_FALSE(gui::DeliverFileDrop(button, {"/tmp/x"}));
  ASSERT_TRUE(gui::AcceptFileDrops(files, false));
  EXPECT_FALSE(gui::DeliverFileDrop(files, {"/tmp/x"}));
  // None of the refused drops queued an event.
  for (const PlatformEvent& event : DrainEvents()) EXPECT_NE(event.kind, WindowEventKind::DropOnControl);
}

TEST_F(WindowSystemTest, ResizeMaximiseAndRestoreAreWindowEvents) {
  gui::SetWindowClientSize(window_, 825, 550);
  auto resized = PollUntil([](const PlatformEvent& e) {
    return e.type == PlatformEventType::Window && e.kind == WindowEventKind::Resized;
  });
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->window, window_);
  int32_t width = 0, height = 0;
  gui::WindowClientSize(window_, &width, &height);
  EXPECT_EQ(width, 825);
  EXPECT_EQ(height, 550);

  // The size is put back first so that, after restoring, the client size can be compared with a
  // known 725x500.
  gui::SetWindowClientSize(window_, 725, 500);
  ASSERT_TRUE(gui::MaximiseWindow(window_));
  EXPECT_TRUE(PollUntil([](const PlatformEvent& e) { return e.kind == WindowEventKind::Maximised; }));
  ASSERT_TRUE(gui::RestoreWindow(window_));
  EXPECT_TRUE(PollUntil([](const PlatformEvent& e) { return e.kind == WindowEventKind::Restored; }));
  // The restored size may only arrive after the Restored event, so events keep being processed
  // until the size matches.
  EXPECT_TRUE(WaitFor([&] {
    gui::PollWindowEvent();
    gui::WindowClientSize(window_, &width, &height);
    return width == 725 && height == 500;
  }));
}

TEST_F(WindowSystemTest, PumpDropsOneEventOnTheGuiThreadOnlyAndWaitEndsOnAnEventFromAnotherThread) {
  PlatformEvent first;
  first.type = PlatformEventType::Menu;
  first.window = window_;
  first.menu_item = 1;
  PlatformEvent second = first;
  second.menu_item = 2;
  gui::QueueWindowEvent(first);
  gui::QueueWindowEvent(second);

  // Pumping off the GUI thread changes nothing: both queued events are still there afterwards.
  std::thread([] { PumpWindowEventsOnce(); }).join();  // off the GUI thread: nothing happens
  // On the GUI thread one pump discards exactly one event, so the poll after it hands out the
  // second.
  PumpWindowEventsOnce();                              // drops the first
  PlatformEvent event = gui::PollWindowEvent();
  EXPECT_EQ(event.type, PlatformEventType::Menu);
  EXPECT_EQ(event.menu_item, 2);
  // CurrentEvent reports the event that the last poll handed out.
  EXPECT_EQ(gui::CurrentEvent().menu_item, 2);
  EXPECT_EQ(gui::PollWindowEvent().type, PlatformEventType::None);

  // A close requested from another thread must end WaitForWindowEvent well before its five-second
  // limit and then be pollable.
  std::thread other([this] { gui::RequestWindowClose(window_); });
  bool closed = false;
  EXPECT_TRUE(WaitFor([&] {
    gui::WaitForWindowEvent(std::chrono::seconds(5));
    closed = gui::PollWindowEvent().type == PlatformEventType::CloseRequested;
    return closed;
  }));
  other.join();
}

TEST_F(WindowSystemTest, FontsFallBackToTheDefaultSansFamily) {
  // An unknown face resolves to some non-empty family, and resolving that family again gives it
  // back unchanged.
  const std::string fallback = gui::ResolvedFontFace("No Such Face Anywhere");
  EXPECT_FALSE(fallback.empty());
  EXPECT_NE(fallback, "No Such Face Anywhere");
  EXPECT_EQ(gui::ResolvedFontFace(fallback), fallback);

  const ControlId label = gui::CreateLabel(10, 10, 240, 15, "Label", 0);
  Font font;
  font.face = "Arial";
  font.points = 8;
  font.bold = true;
  font.underline = true;
  ASSERT_TRUE(gui::SetControlFont(label, font));
  const std::optional<Font> shown = gui::ControlFont(label);
  ASSERT_TRUE(shown);
  // The face read back is compared with whatever Arial resolves to on this platform, not with the
  // literal name.
  EXPECT_EQ(shown->face, gui::ResolvedFontFace("Arial"));
  EXPECT_EQ(shown->points, 8);
  EXPECT_TRUE(shown->bold);
  EXPECT_TRUE(shown->underline);
  EXPECT_FALSE(shown->italic);
}

TEST(DisplaySize, ServiceThenEnvironmentThenScreen) {
  // A display size service comes first; the call returns the service it replaced, which is put
  // back straight after.
  const auto previous = gui::SetDisplaySizeService([] { return DisplaySize{724, 500}; });
  EXPECT_EQ(gui::PrimaryDisplaySize().width, 724);
  gui::SetDisplaySizeService(previous);

  // Without a service, a value of the form WIDTHxHEIGHT in the environment gives the size, here
  // 1024 wide and 499 high.
  setenv("BORVEL_DISPLAY_SIZE", "1024x499", 1);
  EXPECT_EQ(gui::PrimaryDisplaySize().width, 1024);
  EXPECT_EQ(gui::PrimaryDisplaySize().height, 499);
  // A value that cannot be read as a size is ignored, and the size then falls back to the screen.
  setenv("BORVEL_DISPLAY_SIZE", "1024 by 499", 1);  // not a size: the screen counts
  const DisplaySize screen = gui::PrimaryDisplaySize();
  EXPECT_GT(screen.width, 0);
  EXPECT_GT(screen.height, 0);
  unsetenv("BORVEL_DISPLAY_SIZE");
  // With the variable unset, the size must match the primary screen as Qt reports it.
  const QSize qt_size = QGuiApplication::primaryScreen()->size();
  EXPECT_EQ(gui::PrimaryDisplaySize().width, qt_size.width());
  EXPECT_EQ(gui::PrimaryDisplaySize().height, qt_size.height());
}

}  // namespace
}  // namespace borvel
