// The router commands with a stand-in client and a console that records its lines and hands out prepared
// keys: the console lines, the client's arguments, what of its output is shown, the private folder of the
// client file, and the ways a command ends.
#include "tools/router_redirection.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>

#include "platform/console.h"
#include "router_rig.h"

namespace borvel {
namespace {

using testkit::RouterRig;

// What a console saw during one command.
struct ConsoleRecord {
  // opened counts the consoles created. key_reads counts ReadKey calls and is also the number
  // handed to the keys function. closed turns true when Close runs.
  int opened = 0;
  std::vector<std::string> lines;
  int key_reads = 0;
  bool closed = false;
};

class FakeConsole final : public Console {
 public:
  // The record lives in the service, so it outlasts each console the command creates and destroys.
  FakeConsole(ConsoleRecord& record, std::function<std::string(int)> keys,
              std::function<bool()> closed_by_user)
      : record_(record), keys_(std::move(keys)), closed_by_user_(std::move(closed_by_user)) {
    ++record_.opened;
  }
  void PrintLine(const std::string& text) override { record_.lines.push_back(text); }
  std::string ReadKey() override {
    ++record_.key_reads;
    // Without a keys function every read returns "\r", so the first read ends the wait.
    return keys_ ? keys_(record_.key_reads) : "\r";
  }
  // Without a closed_by_user function the console never reports being closed.
  bool ClosedByUser() const override { return closed_by_user_ && closed_by_user_(); }
  void Close() override { record_.closed = true; }

 private:
  ConsoleRecord& record_;
  std::function<std::string(int)> keys_;
  std::function<bool()> closed_by_user_;
};

// Installs a FakeConsole service while it lives. `keys(n)` answers the n-th key read ("" = none waiting).
class FakeConsoleService {
 public:
  // The factory captures `this`, so the service must stay where it was built while installed. The
  // destructor reinstates the service that was there before.
  explicit FakeConsoleService(std::function<std::string(int)> keys = {},
                              std::function<bool()> closed_by_user = {}, bool can_open = true)
      : previous_(SetConsoleService([this, keys, closed_by_user, can_open]() -> std::unique_ptr<Console> {
          // With can_open false the factory returns nullptr, which is the console-open failure the
          // commands must handle.
          if (!can_open) return nullptr;
          return std::make_unique<FakeConsole>(record, keys, closed_by_user);
        })) {}
  ~FakeConsoleService() { SetConsoleService(std::move(previous_)); }
  ConsoleRecord record;

 private:
  ConsoleService previous_;
};

bool FolderIsEmpty(const std::string& path) {
  // std::filesystem::is_empty throws when the path does not exist.
  return std::filesystem::is_empty(path);
}

// The client's error line appears, while its "client output ..." line does not. Only the error
// output reaches the console.
const std::vector<std::string> kRemoveLines = {
    "Extracting upnpc-static.exe application in temp directory...",
    "Extraction of upnpc-static.exe finished.",
    "Removing existing 50002 port redirection from router...",
    "You might have to confirm to your anti-virus/firewall upnpc-static.exe.",
    "client error for -d 50002 TCP",
    "Removal of existing 50002 redirection finished.",
    "Press a key to return to Borvel appllication...",
};

TEST(RouterArgumentTexts, AreTheClientsCommandLineAfterItsName) {
  // Each text starts with a space so it can follow the client's name.
  EXPECT_EQ(RouterRemovalArgumentText(), " -d 50002 TCP");
  EXPECT_EQ(RouterAdditionArgumentText("10.1.2.3"), " -a 10.1.2.3 50002 50002 TCP");
  // An empty address leaves two spaces. SplitArgumentText drops empty words, so the address
  // vanishes instead of becoming an empty argument.
  EXPECT_EQ(RouterAdditionArgumentText(""), " -a  50002 50002 TCP");
  EXPECT_EQ(SplitArgumentText(" -a 10.1.2.3 50002 50002 TCP"),
            (std::vector<std::string>{"-a", "10.1.2.3", "50002", "50002", "TCP"}));
  EXPECT_EQ(SplitArgumentText(" -a  50002 50002 TCP"),
            (std::vector<std::string>{"-a", "50002", "50002", "TCP"}));
  EXPECT_TRUE(SplitArgumentText("   ").empty());
}

TEST(RemoveRouterRedirection, PrintsItsStepsRunsTheClientOnceAndShowsOnlyItsErrorOutput) {
  RouterRig rig;
  FakeConsoleService console;
  EXPECT_EQ(RemoveRouterRedirection(nullptr), 0);
  EXPECT_EQ(console.record.opened, 1);
  EXPECT_EQ(console.record.lines, kRemoveLines);  // "client output ..." (standard output) is not shown
  EXPECT_EQ(console.record.key_reads, 1);
  EXPECT_TRUE(console.record.closed);
  // The client script records each argument in brackets, so lost or empty words would show.
  EXPECT_EQ(rig.Recorded("args"), (std::vector<std::string>{"[-d][50002][TCP]"}));
  // A successful command shows no message box.
  EXPECT_TRUE(rig.boxes().empty());
}

TEST(AddRouterRedirection, RemovesFirstThenAddsTheFirstLocalAddress) {
  // Only the first local address is used for the addition.
  RouterRig rig({"10.1.2.3", "192.168.0.9"});
  FakeConsoleService console;
  EXPECT_EQ(AddRouterRedirection(nullptr), 0);
  const std::vector<std::string> expected = {
      "Extracting upnpc-static.exe application in temp directory...",
      "Extraction of upnpc-static.exe finished.",
      "Removing existing 50002 port redirection from router...",
      "You might have to confirm to your anti-virus/firewall upnpc-static.exe.",
      "client error for -d 50002 TCP",
      "Removal of existing 50002 redirection finished.",
      "Adding 50002 port redirection on router...",
      "client error for -a 10.1.2.3 50002 50002 TCP",
      "Finished adding port 50002 redirection.",
      "Press a key to return to Borvel appllication...",
  };
  EXPECT_EQ(console.record.lines, expected);
  EXPECT_EQ(rig.Recorded("args"),
            (std::vector<std::string>{"[-d][50002][TCP]", "[-a][10.1.2.3][50002][50002][TCP]"}));
  EXPECT_TRUE(console.record.closed);
}

TEST(AddRouterRedirection, WithoutALocalAddressTheAddressIsEmpty) {
  RouterRig rig(std::vector<std::string>{});
  FakeConsoleService console;
  AddRouterRedirection(nullptr);
  // The argument text " -a  50002 50002 TCP" splits into these words.
  EXPECT_EQ(rig.Recorded("args"), (std::vector<std::string>{"[-d][50002][TCP]", "[-a][50002][50002][TCP]"}));
  // With one argument fewer there are still ten lines, and the eighth carries the shortened
  // argument text.
  ASSERT_EQ(console.record.lines.size(), 10u);
  EXPECT_EQ(console.record.lines[7], "client error for -a 50002 50002 TCP");
}

TEST(RouterCommands, TheClientRunsFromAPrivateFolderThatIsGoneAfterwards) {
  RouterRig rig;
  FakeConsoleService console;
  AddRouterRedirection(nullptr);
  const std::vector<std::string> programs = rig.Recorded("program");
  const std::vector<std::string> folders = rig.Recorded("folder");
  // There are two runs, removal then addition, and each records one program path and one folder.
  ASSERT_EQ(programs.size(), 2u);
  ASSERT_EQ(folders.size(), 2u);
  const std::filesystem::path program(programs[0]);
  EXPECT_EQ(program.filename(), "upnpc-static.exe");
  const std::string folder = program.parent_path().string();
  // The temp path ends in '/', hence the "/" added to compare it with the parent of the client's
  // folder.
  EXPECT_EQ(program.parent_path().parent_path().string() + "/",
            rig.temp());  // a folder of its own in the temp
  EXPECT_NE(folder + "/", rig.temp());
  // The mode comes from `stat -c %a`, so 700 means only the owner can read, write or enter the
  // folder.
  EXPECT_EQ(folders[0], folder + " mode=700");  // the working directory, owner-only
  EXPECT_EQ(programs[1], programs[0]);
  // After the command both the client file and its folder are gone.
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(FolderIsEmpty(rig.temp()));

  // Every command has a new folder.
  RemoveRouterRedirection(nullptr);
  const std::vector<std::string> later = rig.Recorded("program");
  ASSERT_EQ(later.size(), 3u);
  EXPECT_NE(std::filesystem::path(later[2]).parent_path(), program.parent_path());
  EXPECT_TRUE(FolderIsEmpty(rig.temp()));
}

// An empty string from keys means no key waiting, so the command keeps reading.
TEST(RouterCommands, OnlyAKeyWithACharacterOrClosingTheConsoleEndsTheWait) {
  {
    RouterRig rig;
    // Reads 1 to 3 find nothing (a Shift press never becomes a key); read 4 finds Enter.
    FakeConsoleService console([](int read) { return read < 4 ? std::string() : std::string("\r"); });
    RemoveRouterRedirection(nullptr);
    EXPECT_EQ(console.record.key_reads, 4);
    EXPECT_TRUE(console.record.closed);
    EXPECT_TRUE(FolderIsEmpty(rig.temp()));
  }
  {
    RouterRig rig;
    int reads = 0;
    // The console reports itself closed once the second read has happened, and that ends the wait
    // without any key.
    FakeConsoleService console(
        [&reads](int read) {
          reads = read;
          return std::string();
        },
        [&reads] { return reads >= 2; });
    RemoveRouterRedirection(nullptr);
    EXPECT_EQ(console.record.key_reads, 2);  // the close counted like a key
    EXPECT_EQ(console.record.lines, kRemoveLines);
    EXPECT_TRUE(console.record.closed);
    EXPECT_TRUE(FolderIsEmpty(rig.temp()));
  }
}

TEST(RouterCommands, ClosingTheConsoleWhileTheClientRunsStopsItAndEndsTheCommand) {
  // A client that never ends on its own (a gateway that does not answer), with a child of its own.
  RouterRig rig({"10.1.2.3"}, "sleep 300 & echo $$ $! > \"$log.pids\"\nwait\n");
  const std::string pids = rig.log() + ".pids";
  // The console reports closed as soon as the pids file exists, which is while the client is
  // running.
  FakeConsoleService console({}, [&pids] { return std::filesystem::exists(pids); });
  AddRouterRedirection(nullptr);
  // The first four lines run up to the hint printed before the client starts.
  const std::vector<std::string> expected(kRemoveLines.begin(), kRemoveLines.begin() + 4);
  EXPECT_EQ(console.record.lines, expected);  // no further step: neither the addition nor the key wait
  EXPECT_EQ(console.record.key_reads, 0);
  EXPECT_TRUE(console.record.closed);
  EXPECT_EQ(rig.Recorded("args"), (std::vector<std::string>{"[-d][50002][TCP]"}));
  EXPECT_TRUE(FolderIsEmpty(rig.temp()));
  std::istringstream numbers(testkit::ReadWholeFile(pids));
  pid_t shell = 0, sleeper = 0;
  numbers >> shell >> sleeper;
  ASSERT_GT(sleeper, 0);
  // Both the shell and its child must end. A process that is gone (kill fails) or a zombie (state
  // Z after the ") " in /proc/<pid>/stat) counts, since a zombie has ended but may not yet be
  // reaped.
  EXPECT_TRUE(testkit::WaitFor([&] {
    return (::kill(shell, 0) != 0 ||
            testkit::ReadWholeFile("/proc/" + std::to_string(shell) + "/stat").find(") Z") !=
                std::string::npos) &&
           (::kill(sleeper, 0) != 0 ||
            testkit::ReadWholeFile("/proc/" + std::to_string(sleeper) + "/stat").find(") Z") !=
                std::string::npos);
  }));
}

TEST(RouterCommands, WithoutAnInstalledClientTheConsoleShowsUnableToExtractAndClosesWithoutAKey) {
  // The two cases are a path that names a folder and a path that names nothing.
  for (const bool directory : {false, true}) {
    SCOPED_TRACE(directory ? "client path is a folder" : "client path missing");
    RouterRig rig;
    // The rig's destructor puts back the client path it found, so this change ends with the rig.
    SetRouterClientPath(directory ? rig.work() : rig.work() + "no-upnpc");
    FakeConsoleService console;
    EXPECT_EQ(AddRouterRedirection(nullptr), 0);
    EXPECT_EQ(console.record.lines,
              (std::vector<std::string>{"Unable to extract upnpc-static.exe in temp directory."}));
    EXPECT_EQ(console.record.key_reads, 0);
    EXPECT_TRUE(console.record.closed);
    EXPECT_TRUE(rig.Recorded("args").empty());
    EXPECT_TRUE(FolderIsEmpty(rig.temp()));
  }
}

TEST(RouterCommands, AConsoleThatCannotOpenGivesTheErrorBoxAndNothingRuns) {
  RouterRig rig;
  // The console cannot open, so each command must show an error box and run nothing.
  FakeConsoleService console({}, {}, /*can_open=*/false);
  EXPECT_EQ(AddRouterRedirection(nullptr), 0);
  EXPECT_EQ(RemoveRouterRedirection(nullptr), 0);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Error", "Unable to open a console window to add the router port."},
      {"Error", "Unable to open a console window to remove the router port."},
  };
  // Boxes are collected by the rig's message box service in order, one per command, each titled
  // "Error".
  EXPECT_EQ(rig.boxes(), expected);
  EXPECT_TRUE(rig.Recorded("args").empty());
  EXPECT_TRUE(FolderIsEmpty(rig.temp()));
}

}  // namespace
}  // namespace borvel
