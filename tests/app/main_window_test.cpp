// The main window on real widgets (offscreen): its 17 controls, columns and fonts, the relayout on resize,
// the button dispatch, the drop routing, and closing through Quit, the close box or a close request.
#include "ui/main_window.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QTest>
#include <QWidget>
#include <map>
#include <thread>

#include "frame/startup.h"
#include "platform/dialogs.h"
#include "platform/event_pump.h"
#include "platform/message_box.h"
#include "platform/qt/qt_widgets.h"
#include "testkit/testkit.h"

namespace borvel {
namespace {

using testkit::WaitFor;

struct Geometry {
  int32_t x, y, width, height;
  bool operator==(const Geometry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Geometry& g) {
  return out << "(" << g.x << ", " << g.y << ", " << g.width << " x " << g.height << ")";
}

// field is a pointer to member, so one table reaches each control record of any MainWindow; a null
// text marks a list, whose column widths Layout adds.
struct ControlCase {
  const char* name;
  std::unique_ptr<ControlRecord> MainWindow::*field;
  Geometry geometry;
  const char* text;  // caption of a button or label; null for a list
};

// The layout in a 725 x 500 client area.
const ControlCase kControls[] = {
    {"lblSelHostToSend", &MainWindow::lblSelHostToSend, {10, 10, 240, 15}, "Select hosts to which to send"},
    {"lstiHostToSend", &MainWindow::lstiHostToSend, {10, 27, 235, 88}, nullptr},
    {"btnAddHost", &MainWindow::btnAddHost, {10, 120, 80, 25}, "Add a host"},
    {"btnRemoveSelHosts", &MainWindow::btnRemoveSelHosts, {110, 120, 135, 25}, "Remove selected hosts"},
    {"lblSelFilesToSend", &MainWindow::lblSelFilesToSend, {270, 10, 165, 15}, "Choose files to send"},
    {"lstiFilesToSend", &MainWindow::lstiFilesToSend, {270, 27, 290, 88}, nullptr},
    {"btnAddFilesToSend", &MainWindow::btnAddFilesToSend, {270, 120, 135, 25}, "Search and add files"},
    {"btnRemoveSelFiles", &MainWindow::btnRemoveSelFiles, {425, 120, 135, 25}, "Remove selected files"},
    {"btnSendToSelHosts", &MainWindow::btnSendToSelHosts, {580, 27, 135, 25}, "Send to selected hosts"},
    {"lblCurUploads", &MainWindow::lblCurUploads, {10, 165, 240, 15}, "Files currently sending (Uploads)"},
    {"lstiCurUploads", &MainWindow::lstiCurUploads, {10, 182, 700, 120}, nullptr},
    {"lblCurDownloads",
     &MainWindow::lblCurDownloads,
     {10, 322, 240, 15},
     "Files currently receiving (Downloads)"},
    {"lstiCurDownloads", &MainWindow::lstiCurDownloads, {10, 339, 700, 120}, nullptr},
    {"btnQuit", &MainWindow::btnQuit, {610, 469, 100, 25}, "Quit"},
    {"btnShowMyIPs", &MainWindow::btnShowMyIPs, {10, 469, 100, 25}, "Show my IPs"},
    {"btnAddPortToRouter",
     &MainWindow::btnAddPortToRouter,
     {120, 469, 175, 25},
     "Add port redirection to router"},
    {"btnRemovePortOnRouter",
     &MainWindow::btnRemovePortOnRouter,
     {305, 469, 200, 25},
     "Remove port redirection on router"},
};

Geometry OfRecord(const ControlRecord& record) {
  return {record.x, record.y, record.width, record.height};
}
Geometry OfControl(const ControlRecord& record) {
  Geometry g{};
  gui::ControlGeometry(record.control, &g.x, &g.y, &g.width, &g.height);
  return g;
}

std::vector<int32_t> ColumnWidths(const ControlRecord& list) {
  std::vector<int32_t> widths;
  for (int32_t c = 0; c < gui::ListColumnCount(list.control); ++c)
    widths.push_back(gui::ListColumnWidth(list.control, c));
  return widths;
}

std::vector<std::string> ColumnHeaders(const ControlRecord& list) {
  std::vector<std::string> headers;
  for (int32_t c = 0; c < gui::ListColumnCount(list.control); ++c)
    headers.push_back(gui::ListColumnHeader(list.control, c));
  return headers;
}

// Everything the layout decides: each control's geometry (record and screen) and each list's column widths.
std::map<std::string, std::vector<int32_t>> Layout(MainWindow* window) {
  std::map<std::string, std::vector<int32_t>> layout;
  for (const ControlCase& c : kControls) {
    const ControlRecord& record = *(window->*c.field);
    const Geometry r = OfRecord(record), s = OfControl(record);
    // The eight numbers are the record's geometry followed by the widget's, so a comparison of two
    // layouts also catches a record that disagrees with the screen.
    layout[c.name] = {r.x, r.y, r.width, r.height, s.x, s.y, s.width, s.height};
    if (!c.text) {
      for (int32_t width : ColumnWidths(record)) layout[c.name].push_back(width);
    }
  }
  return layout;
}

// Used to show that a failed creation left no window on screen.
bool HasVisibleWindowTitled(const std::string& title) {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->isVisible() && widget->windowTitle().toStdString() == title) return true;
  }
  return false;
}

class MainWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    // Message boxes and input dialogs are replaced by recorders, and the previous services are
    // kept so TearDown can put them back; the input dialog answers input_answer_, which is empty
    // unless a test sets it.
    previous_box_ = SetMessageBoxService([this](const std::string& title, const std::string& text) {
      messages_.push_back(title + "|" + text);
    });
    previous_input_ =
        SetInputDialogService([this](const std::string&, const std::string&, const std::string&) {
          ++input_requests_;
          return input_answer_;
        });
    state_.download_directory = downloads_.path();
    state_.label_font = MakeLabelFont();
    // The state carries a temporary download folder, the label font and its own Application, as
    // start-up would give them.
    state_.application = CreateApplication(kApplicationName);
  }

  void TearDown() override {
    // The window is closed only if its record is still registered; the quit test clears window_
    // because its window is already gone by then.
    if (window_ && state_.application->windows && FindWindowByHandle(state_.application.get(), id_)) {
      CloseWindowRecord(state_.application.get(), id_);
    }
    FreeApplication(state_.application.get());
    SetMessageBoxService(std::move(previous_box_));
    SetInputDialogService(std::move(previous_input_));
    while (gui::PollWindowEvent().type != PlatformEventType::None) {
    }
  }

  // Creates the main window on `port` (0: a free one) and registers it, as start-up does.
  void Open(int32_t port = 0) {
    std::unique_ptr<MainWindow> window = CreateMainWindow(&state_, port);
    ASSERT_NE(window, nullptr);
    window_ = window.get();
    id_ = window->window;
    // main_window is set before registration, the same order start-up uses; once registered, the
    // Application owns the record and window_ is only a raw pointer to it.
    state_.main_window = window_;
    std::unique_ptr<WindowRecord> base = std::move(window);
    ASSERT_EQ(RegisterWindow(state_.application.get(), base), 1);
  }

  void RunTurnsUntil(const std::function<bool()>& condition) {
    ASSERT_TRUE(WaitFor([&] {
      RunEventLoopTurn(state_.application.get());
      return condition();
    }));
  }

  void ResizeTo(int32_t width, int32_t height) {
    gui::SetWindowClientSize(id_, width, height);
    // last_width and last_height change only when the relayout has run, so the wait ends after the
    // new layout is in place.
    RunTurnsUntil([&] { return window_->last_width == width && window_->last_height == height; });
  }

  QWidget* Widget(const std::unique_ptr<ControlRecord>& record) {
    return gui::WidgetOfControl(record->control);
  }

  testkit::TempDir downloads_;
  ProgramState state_;
  MainWindow* window_ = nullptr;
  WindowId id_ = 0;
  std::vector<std::string> messages_;
  std::optional<std::string> input_answer_;
  int input_requests_ = 0;
  MessageBoxService previous_box_;
  InputDialogService previous_input_;
};

TEST_F(MainWindowTest, HasItsSeventeenControlsColumnsFontsAndButtonStates) {
  Open();
  // The title shows port 0 because Open asked for port 0.
  EXPECT_EQ(gui::WindowTitle(id_), "Borvel [listening on port 0]");
  EXPECT_EQ(MainWindowTitle(50002), "Borvel [listening on port 50002]");
  int32_t width = 0, height = 0;
  gui::WindowClientSize(id_, &width, &height);
  EXPECT_EQ(Geometry({0, 0, width, height}), Geometry({0, 0, 725, 500}));
  gui::WindowMinimumClientSize(id_, &width, &height);
  // The minimum client size equals the starting size, so the window can never be made smaller than
  // its layout.
  EXPECT_EQ(Geometry({0, 0, width, height}), Geometry({0, 0, 725, 500}));
  EXPECT_EQ(window_->name, "Borvelfer");
  EXPECT_EQ(window_->last_width, 725);
  EXPECT_EQ(window_->last_height, 500);

  // The font actually resolved for "Arial" is used, since the window system may give another face
  // in its place.
  const std::string label_face = gui::ResolvedFontFace("Arial");
  for (const ControlCase& c : kControls) {
    SCOPED_TRACE(c.name);
    const ControlRecord* record = (window_->*c.field).get();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->name, c.name);
    EXPECT_EQ(OfRecord(*record), c.geometry);
    EXPECT_EQ(OfControl(*record), c.geometry);
    EXPECT_TRUE(gui::WidgetOfControl(record->control)->isVisible());
    if (c.text) {
      EXPECT_EQ(gui::ControlText(record->control), c.text);
    }
    const std::optional<Font> font = gui::ControlFont(record->control);
    ASSERT_TRUE(font);
    const bool label = std::string(c.name).starts_with("lbl");
    // Labels alone are bold and underlined, in 8 points.
    EXPECT_EQ(font->bold && font->underline, label);
    if (label) {
      EXPECT_EQ(font->face, label_face);
      EXPECT_EQ(font->points, 8);
    }
    // These three buttons start disabled: there is no host or file yet to remove or send.
    const bool disabled = std::string(c.name) == "btnRemoveSelHosts" ||
                          std::string(c.name) == "btnRemoveSelFiles" ||
                          std::string(c.name) == "btnSendToSelHosts";
    EXPECT_EQ(gui::IsControlEnabled(record->control), !disabled);
  }

  using Strings = std::vector<std::string>;
  using Widths = std::vector<int32_t>;
  // The host and file lists have a 25-wide checkbox column, a text column and a zero-width last
  // column; the transfer lists have four titled columns plus a zero-width one and no checkboxes.
  EXPECT_EQ(ColumnHeaders(*window_->lstiHostToSend), (Strings{"", "Host", ""}));
  EXPECT_EQ(ColumnWidths(*window_->lstiHostToSend), (Widths{25, 185, 0}));
  EXPECT_EQ(ColumnHeaders(*window_->lstiFilesToSend), (Strings{"", "File name", ""}));
  EXPECT_EQ(ColumnWidths(*window_->lstiFilesToSend), (Widths{25, 240, 0}));
  for (const auto* list : {&window_->lstiCurUploads, &window_->lstiCurDownloads}) {
    EXPECT_EQ(ColumnHeaders(**list), (Strings{"File name", "Host", "Size", "Progress", ""}));
    EXPECT_EQ(ColumnWidths(**list), (Widths{295, 240, 70, 70, 0}));
    EXPECT_FALSE(gui::ListHasCheckBoxes((*list)->control));
  }
  EXPECT_TRUE(gui::ListHasCheckBoxes(window_->lstiHostToSend->control));
  EXPECT_TRUE(gui::ListHasCheckBoxes(window_->lstiFilesToSend->control));

  // The column indices match the headers: host and file text in column 1; transfer name, host,
  // size and progress in 0 to 3.
  EXPECT_EQ(std::vector<int32_t>({window_->host_column, window_->file_column, window_->transfer_name_column,
                                  window_->transfer_host_column, window_->transfer_size_column,
                                  window_->transfer_progress_column}),
            std::vector<int32_t>({1, 1, 0, 1, 2, 3}));

  // The network side runs, wired to the lists, the download folder and the shared locks.
  ASSERT_NE(window_->server, nullptr);
  ASSERT_NE(window_->session_list, nullptr);
  EXPECT_TRUE(window_->server->thread->StillRunning());
  EXPECT_TRUE(window_->session_list->thread->StillRunning());
  EXPECT_EQ(window_->receiving.downloads, DownloadListRows(window_));
  EXPECT_EQ(window_->receiving.download_directory, downloads_.path());
  EXPECT_EQ(window_->receiving.server_lock, &state_.server_lock);
  EXPECT_EQ(window_->sending.uploads, UploadListRows(window_));
  EXPECT_EQ(window_->sending.client_lock, &state_.client_lock);
  EXPECT_EQ(window_->sending.session_list, window_->session_list.get());
  EXPECT_TRUE(window_->sending.between);
  EXPECT_EQ(HostListRows(window_), gui::ListRowsOf(window_->lstiHostToSend->control).get());
  EXPECT_EQ(FileListRows(window_), gui::ListRowsOf(window_->lstiFilesToSend->control).get());
  EXPECT_TRUE(messages_.empty());
}

TEST_F(MainWindowTest, WiderAndHigherMoveAndStretchExactlyTheirControls) {
  Open();
  const auto before = Layout(window_);
  // Widening by 100 moves or stretches only these: the file list 290 to 390 with its text column
  // 240 to 340, the Send button 580 to 680, both transfer lists 700 to 800 with the name column
  // 295 to 395, and Quit 610 to 710.
  ResizeTo(825, 500);
  auto expected = before;
  expected["lstiFilesToSend"] = {270, 27, 390, 88, 270, 27, 390, 88, 25, 340, 0};
  expected["btnSendToSelHosts"] = {680, 27, 135, 25, 680, 27, 135, 25};
  expected["lstiCurUploads"] = {10, 182, 800, 120, 10, 182, 800, 120, 395, 240, 70, 70, 0};
  expected["lstiCurDownloads"] = {10, 339, 800, 120, 10, 339, 800, 120, 395, 240, 70, 70, 0};
  expected["btnQuit"] = {710, 469, 100, 25, 710, 469, 100, 25};
  EXPECT_EQ(Layout(window_), expected);

  ResizeTo(725, 550);
  expected = before;
  // Adding 50 in height stretches only the downloads list, 120 to 170, and moves the bottom row of
  // buttons from 469 to 519.
  expected["lstiCurDownloads"] = {10, 339, 700, 170, 10, 339, 700, 170, 295, 240, 70, 70, 0};
  for (const char* name : {"btnShowMyIPs", "btnAddPortToRouter", "btnRemovePortOnRouter", "btnQuit"}) {
    // Entries 1 and 5 are the recorded and the on-screen y.
    expected[name][1] = expected[name][5] = 519;
  }
  EXPECT_EQ(Layout(window_), expected);

  ResizeTo(725, 500);
  EXPECT_EQ(Layout(window_), before);
  // Smaller than the minimum is not possible.
  gui::SetWindowClientSize(id_, 600, 400);
  for (int i = 0; i < 10; ++i) RunEventLoopTurn(state_.application.get());
  EXPECT_EQ(window_->last_width, 725);
  EXPECT_EQ(window_->last_height, 500);
  EXPECT_EQ(Layout(window_), before);
}

TEST_F(MainWindowTest, MaximiseThenRestoreGivesTheLayoutBack) {
  Open();
  const auto before = Layout(window_);
  gui::MaximiseWindow(id_);
  RunTurnsUntil([&] { return window_->last_width > 725 || window_->last_height > 500; });
  // dw and dh are whatever the maximised size adds; the downloads list grows by both, and Quit
  // moves by both.
  const int32_t dw = window_->last_width - 725, dh = window_->last_height - 500;
  EXPECT_EQ(OfControl(*window_->lstiCurDownloads), (Geometry{10, 339, 700 + dw, 120 + dh}));
  EXPECT_EQ(OfControl(*window_->btnQuit), (Geometry{610 + dw, 469 + dh, 100, 25}));
  gui::RestoreWindow(id_);
  RunTurnsUntil([&] { return window_->last_width == 725 && window_->last_height == 500; });
  // Restoring gives back the exact starting layout, so growing and then shrinking leaves no drift.
  EXPECT_EQ(Layout(window_), before);
}

TEST_F(MainWindowTest, RelayoutWaitsForClientLockWhilePollingTheWindowSystem) {
  Open();
  std::atomic<int> polls{0};
  // The pump replacement counts each time the window system is polled, so the test can see whether
  // the relayout keeps polling while it waits.
  auto previous_pump = SetWindowEventPump([&] {
    ++polls;
    gui::PumpOnce();
  });
  std::atomic<bool> holding{false};
  std::thread holder([&] {
    std::lock_guard lock(state_.client_lock);  // a sending thread holds ClientLock
    holding = true;
    // The holder keeps the client lock until more than 20 polls have happened, which is only
    // possible if the resize waits for the lock by polling rather than by blocking.
    WaitFor([&] { return polls.load() > 20; });
  });
  ASSERT_TRUE(WaitFor([&] { return holding.load(); }));
  ResizeTo(825, 500);  // completes once the holder lets go
  holder.join();
  SetWindowEventPump(std::move(previous_pump));
  EXPECT_GT(polls.load(), 20);
  EXPECT_EQ(OfControl(*window_->lstiCurUploads).width, 800);
}

TEST_F(MainWindowTest, ButtonsRunTheirCommandOnAPlainClickOnly) {
  Open();
  // The blanks around the answer are dropped, and the host arrives as "server-1".
  input_answer_ = "  server-1  ";
  QTest::mouseClick(Widget(window_->btnAddHost), Qt::LeftButton);
  RunTurnsUntil([&] { return HostListRows(window_)->RowCount() == 1; });
  EXPECT_EQ(HostListRows(window_)->CellText(0, 1), "server-1");
  EXPECT_TRUE(gui::IsControlEnabled(window_->btnRemoveSelHosts->control));
  EXPECT_EQ(input_requests_, 1);

  // Another event type of the same button, and clicks on disabled buttons, run nothing.
  PlatformEvent other;
  other.type = PlatformEventType::Control;
  other.window = id_;
  other.control = window_->btnAddHost->control;
  // The same button with a different control event type must run nothing.
  other.control_event = 1;
  gui::QueueWindowEvent(other);
  // A disabled widget receives no mouse click, so neither command runs.
  QTest::mouseClick(Widget(window_->btnSendToSelHosts), Qt::LeftButton);  // still disabled: no file yet
  QTest::mouseClick(Widget(window_->btnRemoveSelFiles), Qt::LeftButton);
  for (int i = 0; i < 10; ++i) RunEventLoopTurn(state_.application.get());
  EXPECT_EQ(input_requests_, 1);
  EXPECT_TRUE(messages_.empty());  // the Send command would have complained
  EXPECT_EQ(HostListRows(window_)->RowCount(), 1);
}

TEST_F(MainWindowTest, FilesDroppedOnTheFileListAreAddedAndDropsElsewhereAreNot) {
  Open();
  // A drop on any control other than the file list is refused at once.
  EXPECT_FALSE(gui::DeliverFileDrop(window_->lstiHostToSend->control, {"/tmp/x"}));
  EXPECT_FALSE(gui::DeliverFileDrop(window_->lblSelFilesToSend->control, {"/tmp/x"}));
  EXPECT_FALSE(gui::DeliverFileDrop(window_->btnAddFilesToSend->control, {"/tmp/x"}));
  EXPECT_FALSE(gui::DeliverFileDrop(window_->lstiCurUploads->control, {"/tmp/x"}));
  // A drop that the window system reports for another control is not routed to the file list either.
  PlatformEvent elsewhere;
  elsewhere.type = PlatformEventType::Window;
  elsewhere.kind = WindowEventKind::DropOnControl;
  elsewhere.window = id_;
  elsewhere.control = window_->lstiHostToSend->control;
  elsewhere.dropped = "/tmp/elsewhere";
  // Even a drop event naming another control, passed through the loop, adds nothing to either
  // list.
  gui::QueueWindowEvent(elsewhere);
  for (int i = 0; i < 10; ++i) RunEventLoopTurn(state_.application.get());
  EXPECT_EQ(FileListRows(window_)->RowCount(), 0);
  EXPECT_EQ(HostListRows(window_)->RowCount(), 0);

  // The two paths arrive with "/tmp/A file" in row 0 although it came second; rows come in
  // checked, which enables Remove selected files.
  ASSERT_TRUE(gui::DeliverFileDrop(window_->lstiFilesToSend->control, {"/tmp/b file", "/tmp/A file"}));
  RunTurnsUntil([&] { return FileListRows(window_)->RowCount() == 2; });
  EXPECT_EQ(FileListRows(window_)->CellText(0, 1), "/tmp/A file");
  EXPECT_EQ(FileListRows(window_)->CellText(1, 1), "/tmp/b file");
  EXPECT_EQ(FileListRows(window_)->RowState(0), kRowChecked);
  EXPECT_TRUE(gui::IsControlEnabled(window_->btnRemoveSelFiles->control));
}

TEST_F(MainWindowTest, QuitCloseBoxAndCloseRequestStopTheNetworkAndEndTheLoop) {
  enum class How { QuitButton, CloseBox, Request };
  for (How how : {How::QuitButton, How::CloseBox, How::Request}) {
    SCOPED_TRACE(static_cast<int>(how));
    // Each round uses a new Application, since the last one ended with its quit flag set.
    state_.application = CreateApplication(kApplicationName);
    Open();
    const int32_t port = window_->server->port;
    // A connection in the middle of a header: the receiving side has a session to stop.
    testkit::RawPeer peer = testkit::RawPeer::Connect(port);
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(peer.SendAll(std::string(100, 'x')));
    switch (how) {
      case How::QuitButton:
        QTest::mouseClick(Widget(window_->btnQuit), Qt::LeftButton);
        break;
      case How::CloseBox:
        gui::WidgetOfWindow(id_)->close();
        break;
      case How::Request:
        gui::RequestWindowClose(id_);
        break;
    }
    RunTurnsUntil([&] { return state_.application->quit_flag == 1; });
    // The record has been freed by the close, so TearDown must not use it.
    window_ = nullptr;
    EXPECT_EQ(state_.application->quit_flag, 1);
    EXPECT_EQ(state_.application->windows->count, 0);
    EXPECT_FALSE(gui::WindowExists(id_));
    // The peer sees its connection closed, and a new connection to the port fails because the
    // listener is gone.
    EXPECT_TRUE(peer.WaitForClose());
    EXPECT_FALSE(testkit::RawPeer::Connect(port).valid());  // nobody listens any more
  }
}

TEST_F(MainWindowTest, APortInUseShowsTheServersMessageAndLeavesNoWindow) {
  // Another listener already holds the port, so the main window cannot listen on it.
  std::unique_ptr<TcpListener> other = TcpListener::Listen(0);
  ASSERT_NE(other, nullptr);
  const int32_t port = other->Port();
  EXPECT_EQ(CreateMainWindow(&state_, port), nullptr);
  EXPECT_EQ(messages_,
            std::vector<std::string>{"Error|Server port " + std::to_string(port) + " already used."});
  // Pending window events are processed so that a window shown late would be seen by the check
  // below.
  QCoreApplication::processEvents();
  EXPECT_FALSE(HasVisibleWindowTitled(MainWindowTitle(port)));
  // A null program state also gives null.
  EXPECT_EQ(CreateMainWindow(nullptr, 0), nullptr);
}

// Brings the loopback interface of the calling thread's network namespace up.
bool LoopbackUp() {
  // The interface flags of "lo" are read, IFF_UP is added and written back; any failure gives
  // false.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return up;
}

// The real port 50002, in a network namespace of this test's own (the main thread moves into it; threads it
// starts from then on follow it).
TEST_F(MainWindowTest, ListensOnPort50002AndSaysSoInItsTitle) {
  // unshare needs privileges; in the new namespace port 50002 is free whatever the host is doing,
  // and a fresh namespace's loopback must first be brought up.
  if (unshare(CLONE_NEWNET) != 0 || !LoopbackUp()) {
    GTEST_SKIP() << "cannot make a network namespace here (needs root): the fixed port is not tested";
  }
  Open(50002);
  EXPECT_EQ(gui::WindowTitle(id_), "Borvel [listening on port 50002]");
  EXPECT_EQ(window_->server->port, 50002);
  // A successful connection shows that something really listens on 50002.
  testkit::RawPeer peer = testkit::RawPeer::Connect(50002);
  EXPECT_TRUE(peer.valid());
}

}  // namespace
}  // namespace borvel
