// The Send command on a real main window: the message when nothing is checked, one transfer per checked pair
// in list order, a pair never sent twice, the window kept alive while the command waits for ClientLock or for
// a host that does not answer, and a whole transfer to the window's own receiving Server.
#include <gtest/gtest.h>

#include <QTimer>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/qt/qt_list_rows.h"
#include "test_hosts.h"
#include "transfer/transfer_format.h"
#include "ui/host_file_lists.h"
#include "ui/send_command.h"
#include "window_fixture.h"

namespace borvel::uitest {
namespace {

using namespace std::chrono_literals;

class SendCommandTest : public MainWindowTest {
 protected:
  void AddHosts(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      dialogs_.input_answers.push_back(name);
      AddHostCommand(window());
    }
  }
  void AddFiles(std::vector<std::string> paths) {
    dialogs_.file_answers.push_back(std::move(paths));
    AddFilesCommand(window());
  }
  std::vector<std::string> UploadRow(int32_t row) {
    std::vector<std::string> cells;
    for (int32_t column = 0; column < 4; ++column) cells.push_back(uploads()->CellText(row, column));
    return cells;
  }
  std::optional<Rgb> Background(ListRows* list, int32_t row) {
    auto* rows = dynamic_cast<QtListRows*>(list);
    return rows != nullptr ? rows->RowBackground(row) : std::nullopt;
  }
};

const Message kNothingChecked{"Error", "You must Select at least one file and at least one host."};

TEST_F(SendCommandTest, NeedsACheckedFileAndACheckedHost) {
  // While the message is shown, ClientLock is free: the transfers already running go on.
  int lock_free = 0;
  SetMessageBoxService([&](const std::string& title, const std::string& text) {
    dialogs_.messages.push_back({title, text});
    std::thread([&] {
      if (window()->sending.client_lock->try_lock()) ++lock_free, window()->sending.client_lock->unlock();
    }).join();
  });
  const std::string path = MakeFile("f", "x");
  SendCommand(window());  // both lists empty
  AddFiles({path});
  SendCommand(window());  // a checked file, no host
  AddHosts({"127.0.0.1"});
  files()->SetRowState(0, kRowSelected);
  SendCommand(window());  // a checked host, the file only selected
  hosts()->SetRowState(0, 0);
  files()->SetRowState(0, kRowChecked);
  SendCommand(window());  // the host unchecked
  EXPECT_EQ(dialogs_.messages, std::vector<Message>(4, kNothingChecked));
  EXPECT_EQ(lock_free, 4);
  EXPECT_EQ(uploads()->RowCount(), 0);
}

TEST_F(SendCommandTest, StartsOneTransferPerCheckedPairInListOrderAndNeverTheSamePairTwice) {
  testkit::RawListener receiver;
  window()->sending.port = receiver.port();
  const std::string first = MakeFile("a-first", testkit::PatternBytes(10));
  const std::string second = MakeFile("b-second", testkit::PatternBytes(2000));
  const std::string unchecked = MakeFile("c-unchecked", "c");
  AddHosts({"localhost", "127.0.0.1", "127.0.0.9"});
  hosts()->SetRowState(1, 0);  // 127.0.0.9, after the sort
  AddFiles({first, second, unchecked});
  files()->SetRowState(2, kRowSelected);

  SendCommand(window());
  EXPECT_TRUE(dialogs_.messages.empty());
  ASSERT_EQ(uploads()->RowCount(), 4);
  // File by file, and for each file host by host (the host list is sorted: 127.0.0.1 before localhost).
  EXPECT_EQ(UploadRow(0), (std::vector<std::string>{first, "127.0.0.1", SizeText(10), "0 B"}));
  EXPECT_EQ(UploadRow(1), (std::vector<std::string>{first, "localhost", SizeText(10), "0 B"}));
  EXPECT_EQ(UploadRow(2), (std::vector<std::string>{second, "127.0.0.1", SizeText(2000), "0 B"}));
  EXPECT_EQ(UploadRow(3), (std::vector<std::string>{second, "localhost", SizeText(2000), "0 B"}));

  // Every transfer connected and sends its header once the command has released ClientLock.
  for (int i = 0; i < 4; ++i) {
    testkit::RawPeer peer = receiver.Accept();
    ASSERT_TRUE(peer.valid());
    EXPECT_EQ(peer.ReadExactly(kTransferHeaderSize).size(), static_cast<size_t>(kTransferHeaderSize));
  }

  // Again with the same pairs, then with the host written in another case: nothing new.
  SendCommand(window());
  EXPECT_EQ(uploads()->RowCount(), 4);
  RemoveCheckedHostsCommand(window());  // 127.0.0.1 and localhost go; 127.0.0.9 stays, unchecked
  AddHosts({"LocalHost"});
  ASSERT_EQ(Contents(hosts()), (Rows{{"127.0.0.9", 0}, {"LocalHost", kRowChecked}}));
  files()->SetRowState(0, kRowChecked | kRowSelected);
  SendCommand(window());
  EXPECT_EQ(uploads()->RowCount(), 4);
  EXPECT_TRUE(dialogs_.messages.empty());
}

TEST_F(SendCommandTest, KeepsTheWindowAliveWhileATransferHoldsClientLock) {
  AddHosts({"127.0.0.1"});
  AddFiles({MakeFile("f", "x")});
  window()->sending.port = testkit::UnusedPort();

  // Another thread holds ClientLock until a timer of the window system has fired: the command gets the lock
  // only if it lets the window system process its events while it waits.
  std::atomic<bool> timer_fired{false}, held{false};
  std::thread holder([&] {
    const std::lock_guard lock(*window()->sending.client_lock);
    held = true;
    testkit::WaitFor([&] { return timer_fired.load(); }, 20s);
  });
  ASSERT_TRUE(testkit::WaitFor([&] { return held.load(); }));
  QTimer::singleShot(50, [&] { timer_fired = true; });
  SendCommand(window());
  holder.join();
  EXPECT_TRUE(timer_fired);
  ASSERT_EQ(uploads()->RowCount(), 1);  // nothing listens there: the row is failed at once
  EXPECT_EQ(Background(uploads(), 0), kFailedBackground);
}

// A host whose packets are dropped: the connection attempt ends after its limit, the row turns red with
// "0 B", and the window's events are processed throughout.
TEST_F(SendCommandTest, AHostThatDoesNotAnswerGivesARedRowWhileTheWindowKeepsPainting) {
  testhosts::TestHosts test_hosts("bvl" + std::to_string(::getpid() % 100000));
  if (!test_hosts.up()) GTEST_SKIP() << test_hosts.skip_reason;
  const std::string silent = test_hosts["SILENT_IP"];
  const std::string path = MakeFile("payload", testkit::PatternBytes(5000));
  AddHosts({silent.c_str()});
  AddFiles({path});

  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(50);
  const auto started = std::chrono::steady_clock::now();
  {
    testhosts::ThreadInNamespace inside(test_hosts["A_NS"]);
    ASSERT_TRUE(inside.entered());
    SendCommand(window());
  }
  const auto waited = std::chrono::steady_clock::now() - started;
  timer.stop();

  ASSERT_EQ(uploads()->RowCount(), 1);
  EXPECT_EQ(UploadRow(0), (std::vector<std::string>{path, silent, SizeText(5000), "0 B"}));
  EXPECT_EQ(Background(uploads(), 0), kFailedBackground);
  EXPECT_GE(waited, 5s) << "the attempt should have waited for the silent host";
  EXPECT_GE(ticks, 20) << "the window's events were not processed during the wait";
}

TEST_F(SendCommandTest, AFileReachesTheWindowsOwnServerWholeAndBothRowsTurnGreen) {
  window()->sending.port = window()->server->port;
  const std::string content = testkit::PatternBytes(kChunkSize + 4321, 7);
  const std::string path = MakeFile("whole.bin", content);
  AddHosts({"127.0.0.1"});
  AddFiles({path});
  SendCommand(window());
  ASSERT_EQ(uploads()->RowCount(), 1);
  // The window's own events must be processed for the session threads' writes to reach the view.
  ASSERT_TRUE(testkit::WaitFor([&] {
    gui::PumpOnce();
    return Background(uploads(), 0) == kDoneBackground && downloads()->RowCount() == 1 &&
           Background(downloads(), 0) == kDoneBackground;
  }));
  EXPECT_EQ(uploads()->CellText(0, 3), SizeText(static_cast<int64_t>(content.size())));
  EXPECT_EQ(testkit::ReadWholeFile(work_path() + "Downloads/whole.bin"), content);
}

}  // namespace
}  // namespace borvel::uitest
