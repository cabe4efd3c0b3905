// The host and file list commands on a real main window: what the dialogs are asked, what the lists hold
// afterwards (trimmed, without duplicates, sorted, states kept), and the buttons that follow the row counts.
#include <gtest/gtest.h>

#include "platform/qt/window_system.h"
#include "ui/host_file_lists.h"
#include "window_fixture.h"

namespace borvel::uitest {
namespace {

using HostListTest = MainWindowTest;
using FileListTest = MainWindowTest;

TEST_F(HostListTest, AddsTrimmedHostsCheckedAndRefusesDuplicatesInAnotherCase) {
  dialogs_.input_answers = {"  Server-1  ", "server-1", "server-10", "   ", std::nullopt, "SERVER-1 "};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(AddHostCommand(window()), 0);

  ASSERT_EQ(dialogs_.input_requests.size(), 6u);
  for (const auto& request : dialogs_.input_requests) {
    EXPECT_EQ(request.title, "New host");
    EXPECT_EQ(request.prompt, "Please enter new IP or host name");
    EXPECT_EQ(request.default_text, "");
  }
  // server-1 and SERVER-1 (after trimming) are refused; spaces and a cancelled dialog add nothing silently.
  EXPECT_EQ(dialogs_.messages, (std::vector<Message>{{"Error", "The host is already in the list."},
                                                     {"Error", "The host is already in the list."}}));
  EXPECT_EQ(Contents(hosts()), (Rows{{"Server-1", kRowChecked}, {"server-10", kRowChecked}}));
  EXPECT_EQ(hosts()->CellText(0, 0), "");
}

TEST_F(HostListTest, KeepsTheListSortedAndEveryRowsStateAcrossTheSort) {
  dialogs_.input_answers = {"b", "C", "a"};
  for (int i = 0; i < 3; ++i) AddHostCommand(window());
  EXPECT_EQ(Contents(hosts()), (Rows{{"a", kRowChecked}, {"b", kRowChecked}, {"C", kRowChecked}}));

  // The user unchecks a and selects the checked C; adding host-2 moves both, each with its own state.
  hosts()->SetRowState(0, 0);
  hosts()->SetRowState(2, kRowSelected | kRowChecked);
  dialogs_.input_answers = {"B-2"};
  AddHostCommand(window());
  EXPECT_EQ(Contents(hosts()),
            (Rows{{"a", 0}, {"b", kRowChecked}, {"B-2", kRowChecked}, {"C", kRowSelected | kRowChecked}}));
}

TEST_F(HostListTest, ButtonsFollowTheRowCountsOfBothLists) {
  EXPECT_FALSE(Enabled(window()->btnRemoveSelHosts));
  EXPECT_FALSE(Enabled(window()->btnRemoveSelFiles));
  EXPECT_FALSE(Enabled(window()->btnSendToSelHosts));

  dialogs_.input_answers = {"host-a", "host-b"};
  AddHostCommand(window());
  EXPECT_TRUE(Enabled(window()->btnRemoveSelHosts));
  EXPECT_FALSE(Enabled(window()->btnSendToSelHosts));  // no file yet

  dialogs_.file_answers = {{MakeFile("one", "1")}};
  AddFilesCommand(window());
  EXPECT_TRUE(Enabled(window()->btnRemoveSelFiles));
  EXPECT_TRUE(Enabled(window()->btnSendToSelHosts));

  // Removing some hosts keeps the unchecked ones, in order and unchecked, and the button enabled.
  AddHostCommand(window());
  hosts()->SetRowState(0, 0);
  RemoveCheckedHostsCommand(window());
  EXPECT_EQ(Contents(hosts()), (Rows{{"host-a", 0}}));
  EXPECT_TRUE(Enabled(window()->btnRemoveSelHosts));
  EXPECT_TRUE(Enabled(window()->btnSendToSelHosts));

  // With no checked row, a remove command changes nothing, not even a button: here Send is forced on while
  // the file list is empty, which the disable rules would otherwise correct.
  files()->SetRowState(0, kRowChecked);
  RemoveCheckedFilesCommand(window());
  EXPECT_EQ(files()->RowCount(), 0);
  EXPECT_FALSE(Enabled(window()->btnRemoveSelFiles));
  EXPECT_FALSE(Enabled(window()->btnSendToSelHosts));
  EXPECT_TRUE(Enabled(window()->btnRemoveSelHosts));  // the host list still has a row
  EnableControl(window()->btnSendToSelHosts.get(), 1);
  RemoveCheckedHostsCommand(window());
  EXPECT_EQ(Contents(hosts()), (Rows{{"host-a", 0}}));
  EXPECT_TRUE(Enabled(window()->btnSendToSelHosts));

  // An add runs the enable rules even when it adds nothing: a host list with rows enables its button again.
  EnableControl(window()->btnRemoveSelHosts.get(), 0);
  dialogs_.input_answers = {"   "};
  AddHostCommand(window());
  EXPECT_TRUE(dialogs_.messages.empty());
  EXPECT_TRUE(Enabled(window()->btnRemoveSelHosts));

  // Removing the last host disables its button and Send; the file buttons keep their state.
  hosts()->SetRowState(0, kRowSelected | kRowChecked);  // checked and selected counts as checked
  RemoveCheckedHostsCommand(window());
  EXPECT_EQ(hosts()->RowCount(), 0);
  EXPECT_FALSE(Enabled(window()->btnRemoveSelHosts));
  EXPECT_FALSE(Enabled(window()->btnSendToSelHosts));
}

TEST_F(FileListTest, AddsChosenFilesCheckedSkippingThoseAlreadyListed) {
  const std::string kept = MakeFile("b-kept.txt", "b");
  const std::string added = MakeFile("A-new.txt", "a");
  dialogs_.file_answers = {{kept}};
  AddFilesCommand(window());
  files()->SetRowState(0, kRowSelected);  // listed, no longer checked

  dialogs_.file_answers = {{added, kept}};
  AddFilesCommand(window());
  ASSERT_EQ(dialogs_.file_requests.size(), 2u);
  const OpenFileRequest& request = dialogs_.file_requests.back();
  EXPECT_EQ(request.title, "Please select files to send");
  EXPECT_EQ(request.default_name, "");
  EXPECT_EQ(request.filter.name, "All Files Type(*.*)");
  EXPECT_EQ(request.filter.pattern, "*.*");
  EXPECT_TRUE(request.multiple);
  EXPECT_EQ(Contents(files()), (Rows{{added, kRowChecked}, {kept, kRowSelected}}));

  // Trailing spaces are dropped before the duplicate test; a cancelled dialog adds nothing.
  dialogs_.file_answers = {{kept + "  ", added + " "}, {}};
  AddFilesCommand(window());
  AddFilesCommand(window());
  EXPECT_EQ(Contents(files()), (Rows{{added, kRowChecked}, {kept, kRowSelected}}));
  EXPECT_TRUE(dialogs_.messages.empty());
}

TEST_F(FileListTest, DroppedFilesAreAddedLikeChosenOnes) {
  const std::string listed = MakeFile("m-listed", "m");
  dialogs_.file_answers = {{listed}};
  AddFilesCommand(window());
  files()->SetRowState(0, 0);

  const std::string folder = work_path() + "Downloads";  // the kind of a dropped item is not examined
  const std::string z = MakeFile("z-new", "z");
  AddDroppedFiles(window(), z + "\n" + listed + "\n" + folder);
  EXPECT_EQ(Contents(files()), (Rows{{folder, kRowChecked}, {listed, 0}, {z, kRowChecked}}));
  EXPECT_TRUE(Enabled(window()->btnRemoveSelFiles));

  // Empty fields (an empty drop, a trailing line feed) add no empty row.
  AddDroppedFiles(window(), "");
  AddDroppedFiles(window(), MakeFile("a-first", "a") + "\n\n");
  ASSERT_EQ(files()->RowCount(), 4);
  EXPECT_EQ(files()->CellText(0, 1), work_path() + "a-first");
  EXPECT_EQ(FindRow(files(), "", 1), -1);
}

// The window's own dispatch: clicks and drops reach the commands; drops anywhere but the file list are
// ignored.
TEST_F(FileListTest, TheWindowsDispatchRoutesClicksAndOnlyDropsOnTheFileList) {
  const std::string path = MakeFile("dropped", "d");
  const auto dispatch = [&](PlatformEvent event) {
    event.window = window()->window;
    while (gui::PollWindowEvent().type != PlatformEventType::None) {
    }  // events of the window's own making (its first resizes) go first
    gui::QueueWindowEvent(event);
    const PlatformEvent polled = gui::PollWindowEvent();
    ASSERT_EQ(polled.type, event.type);
    if (polled.type == PlatformEventType::Control) {
      OnMainWindowControl(window(), polled.control, polled.control_event);
    } else {
      OnMainWindowEvent(window(), polled.kind);
    }
  };
  for (const auto* target : {window()->lstiHostToSend.get(), window()->lblSelFilesToSend.get(),
                             window()->btnAddFilesToSend.get(), window()->lstiCurUploads.get()}) {
    PlatformEvent drop;
    drop.type = PlatformEventType::Window;
    drop.kind = WindowEventKind::DropOnControl;
    drop.control = target->control;
    drop.dropped = path;
    dispatch(drop);
  }
  EXPECT_EQ(files()->RowCount(), 0);
  EXPECT_EQ(hosts()->RowCount(), 0);

  PlatformEvent drop;
  drop.type = PlatformEventType::Window;
  drop.kind = WindowEventKind::DropOnControl;
  drop.control = window()->lstiFilesToSend->control;
  drop.dropped = path;
  dispatch(drop);
  EXPECT_EQ(Contents(files()), (Rows{{path, kRowChecked}}));

  dialogs_.input_answers = {"clicked-host"};
  PlatformEvent click;
  click.type = PlatformEventType::Control;
  click.control = window()->btnAddHost->control;
  dispatch(click);
  EXPECT_EQ(Contents(hosts()), (Rows{{"clicked-host", kRowChecked}}));
  EXPECT_TRUE(Enabled(window()->btnSendToSelHosts));
}

}  // namespace
}  // namespace borvel::uitest
