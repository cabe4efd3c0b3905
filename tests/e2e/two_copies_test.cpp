// Two copies of the real program, each on its own test host (a network namespace made by netns-hosts), each
// on the offscreen platform and driven through its test hook (a script of clicks and dialog answers; a
// snapshot of its lists): they send each other files end to end, and they quit in every way while transfers
// run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "test_hosts.h"
#include "testkit/testkit.h"

namespace borvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::WaitFor;

// A child process with extra environment variables and its own working folder; killed if still running when
// the test ends.
class Process {
 public:
  Process(std::vector<std::string> argv, const std::map<std::string, std::string>& variables,
          const std::string& directory, const std::string& output) {
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      for (const auto& [name, value] : variables) setenv(name.c_str(), value.c_str(), 1);
      const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out >= 0) dup2(out, 1), dup2(out, 2);
      if (chdir(directory.c_str()) != 0) _exit(126);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Process() {
    if (pid_ > 0 && !Exited()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Exited() {
    if (status_) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_.has_value();
  }
  // The exit code once the process has ended within the limit; -1 when it still runs or did not exit.
  int WaitForExit(std::chrono::milliseconds limit) {
    if (!WaitFor([&] { return Exited(); }, limit)) return -1;
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
  }
  void Signal(int number) {
    if (!Exited()) kill(pid_, number);
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '\t')) fields.push_back(field);
  return fields;
}

// What the program's test hook wrote last: its lists and messages, and at the end the threads left.
struct Snapshot {
  bool read = false;
  std::string script;                                        // "done/steps"
  std::vector<std::vector<std::string>> uploads, downloads;  // colour, name, host, size, progress
  std::vector<std::string> messages;
  std::string end;          // the whole "end" line of the last snapshot, else empty
  std::string own_threads;  // its "own=M"

  const std::vector<std::string>* Upload(size_t row) const {
    return row < uploads.size() ? &uploads[row] : nullptr;
  }
  const std::vector<std::string>* Download(size_t row) const {
    return row < downloads.size() ? &downloads[row] : nullptr;
  }
};

Snapshot ReadSnapshot(const std::string& path) {
  Snapshot snapshot;
  std::ifstream in(path);
  if (!in) return snapshot;
  snapshot.read = true;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields = SplitTabs(line);
    if (fields.empty()) continue;
    if (fields[0] == "script" && fields.size() > 1) snapshot.script = fields[1];
    if (fields[0] == "end" && fields.size() > 2) {
      snapshot.end = line;
      snapshot.own_threads = fields[2];
    }
    if (fields[0] == "message") snapshot.messages.push_back(line);
    if ((fields[0] == "uploads" || fields[0] == "downloads") && fields.size() == 7) {
      auto& rows = fields[0] == "uploads" ? snapshot.uploads : snapshot.downloads;
      rows.emplace_back(fields.begin() + 2, fields.end());
    }
  }
  return snapshot;
}

// One copy of the program in a folder of its own (its Downloads folder is made beside it, its log written
// there as its working folder), run on a test host.
class Copy {
 public:
  Copy(const std::string& folder, std::string ns) : folder_(folder), ns_(std::move(ns)) {
    fs::create_directories(folder_);
    std::error_code error;
    fs::create_hard_link(BORVEL_PROGRAM, program(), error);
    if (error) fs::copy_file(BORVEL_PROGRAM, program());
  }

  void Start(const std::vector<std::string>& script) {
    std::ofstream out(folder_ + "script");
    for (const std::string& step : script) out << step << '\n';
    out.close();
    process_.emplace(std::vector<std::string>{"ip", "netns", "exec", ns_, program()},
                     std::map<std::string, std::string>{{"QT_QPA_PLATFORM", "offscreen"},
                                                        {"BORVEL_TEST_SCRIPT", folder_ + "script"},
                                                        {"BORVEL_TEST_ROWS", folder_ + "rows"}},
                     folder_, folder_ + "output.txt");
  }

  Snapshot Rows() const { return ReadSnapshot(folder_ + "rows"); }
  Process& process() { return *process_; }
  std::string program() const { return folder_ + "borvel"; }
  const std::string& folder() const { return folder_; }
  std::string Output() const { return testkit::ReadWholeFile(folder_ + "output.txt"); }
  // The receiving side's log: BorvelServer(<date>).log in the working folder.
  std::string Log() const {
    for (const auto& entry : fs::directory_iterator(folder_)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("BorvelServer(", 0) == 0 && name.size() > 5 && name.substr(name.size() - 5) == ").log") {
        return testkit::ReadWholeFile(entry.path().string());
      }
    }
    return {};
  }

 private:
  std::string folder_;
  std::string ns_;
  std::optional<Process> process_;
};

class TwoCopiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hosts_.emplace("bve" + std::to_string(::getpid() % 100000));
    if (!hosts_->up()) GTEST_SKIP() << hosts_->skip_reason;
    a_.emplace(root_.path() + "a/", (*hosts_)["A_NS"]);
    b_.emplace(root_.path() + "b/", (*hosts_)["B_NS"]);
  }

  // Both copies have carried out their steps up to `steps` (and so are listening).
  void WaitUntilBothReached(const std::string& steps) {
    ASSERT_TRUE(WaitFor([&] { return a_->Rows().script == steps && b_->Rows().script == steps; }, 30s))
        << "a: " << a_->Rows().script << "\n"
        << a_->Output() << "\nb: " << b_->Rows().script << "\n"
        << b_->Output();
  }

  void Touch(const std::string& path) { ASSERT_TRUE(testkit::WriteWholeFile(path, "")); }
  std::string A_IP() const { return (*hosts_)["A_IP"]; }
  std::string B_IP() const { return (*hosts_)["B_IP"]; }

  testkit::TempDir root_;
  std::optional<testhosts::TestHosts> hosts_;
  std::optional<Copy> a_, b_;
};

bool RowIs(const std::vector<std::string>* row, const std::string& colour) {
  return row != nullptr && (*row)[0] == colour;
}

TEST_F(TwoCopiesTest, SendEachOtherFilesEndToEnd) {
  const std::string from_a = testkit::PatternBytes(2 * 1024000 + 12345, 11);
  const std::string from_b = testkit::PatternBytes(1024000, 12);
  const std::string a_file = root_.path() + "from-a.bin", b_file = root_.path() + "from-b.bin";
  ASSERT_TRUE(testkit::WriteWholeFile(a_file, from_a));
  ASSERT_TRUE(testkit::WriteWholeFile(b_file, from_b));
  const std::string go = root_.path() + "go", quit = root_.path() + "quit";
  a_->Start({"host " + B_IP(), "file " + a_file, "wait-file " + go, "send", "wait-file " + quit, "quit"});
  b_->Start({"host " + A_IP(), "file " + b_file, "wait-file " + go, "send", "wait-file " + quit, "quit"});
  WaitUntilBothReached("2/6");
  Touch(go);

  ASSERT_TRUE(WaitFor(
      [&] {
        const Snapshot a = a_->Rows(), b = b_->Rows();
        return RowIs(a.Upload(0), "green") && RowIs(a.Download(0), "green") && RowIs(b.Upload(0), "green") &&
               RowIs(b.Download(0), "green");
      },
      60s))
      << testkit::ReadWholeFile(a_->folder() + "rows") << "\n"
      << testkit::ReadWholeFile(b_->folder() + "rows");

  const Snapshot a = a_->Rows(), b = b_->Rows();
  EXPECT_TRUE(a.messages.empty() && b.messages.empty());
  ASSERT_EQ(a.uploads.size(), 1u);
  ASSERT_EQ(b.downloads.size(), 1u);
  // The sender lists the full path and the host it was given; the receiver the name and the sender's address.
  EXPECT_EQ(a.uploads[0][1], a_file);
  EXPECT_EQ(a.uploads[0][2], B_IP());
  EXPECT_EQ(a.uploads[0][3], a.uploads[0][4]);  // size and progress
  EXPECT_EQ(b.downloads[0][1], "from-a.bin");
  EXPECT_EQ(b.downloads[0][2], A_IP());
  EXPECT_EQ(b.downloads[0][3], b.downloads[0][4]);
  EXPECT_EQ(b.uploads[0][2], A_IP());
  EXPECT_EQ(a.downloads[0][1], "from-b.bin");

  EXPECT_EQ(testkit::ReadWholeFile(b_->folder() + "Downloads/from-a.bin"), from_a);
  EXPECT_EQ(testkit::ReadWholeFile(a_->folder() + "Downloads/from-b.bin"), from_b);
  for (Copy* receiver : {&*a_, &*b_}) {
    const std::string log = receiver->Log();
    EXPECT_NE(log.find("ask to transfer"), std::string::npos) << log;
    EXPECT_NE(log.find("Waiting data for file"), std::string::npos) << log;
    EXPECT_NE(log.find("completely received"), std::string::npos) << log;
  }

  Touch(quit);
  EXPECT_EQ(a_->process().WaitForExit(30s), 0) << a_->Output();
  EXPECT_EQ(b_->process().WaitForExit(30s), 0) << b_->Output();
  EXPECT_EQ(a_->Rows().own_threads, "own=1") << a_->Rows().end;
  EXPECT_EQ(b_->Rows().own_threads, "own=1") << b_->Rows().end;
}

enum class QuitBy { Button, CloseBox, Signal };

class QuitDuringTransfersTest : public TwoCopiesTest, public ::testing::WithParamInterface<QuitBy> {};

// A quits while it sends a large file to B and receives one from B. Its rows end red (or green, had a
// transfer just finished), none stays in flight, no thread of the program is left, and it exits with 0; B
// sees both transfers fail and quits by SIGTERM with 0 too.
TEST_P(QuitDuringTransfersTest, EndsEveryTransferAndExitsWithZero) {
  constexpr uintmax_t kLarge = 1ull << 30;  // sparse: quick to read, so the transfer is surely in flight
  const std::string a_file = root_.path() + "large-a", b_file = root_.path() + "large-b";
  for (const std::string& file : {a_file, b_file}) {
    ASSERT_TRUE(testkit::WriteWholeFile(file, ""));
    fs::resize_file(file, kLarge);
  }
  const std::string go = root_.path() + "go", quit = root_.path() + "quit";
  std::vector<std::string> a_script = {"host " + B_IP(), "file " + a_file, "wait-file " + go, "send",
                                       "wait-file " + quit};
  if (GetParam() == QuitBy::Button) a_script.push_back("quit");
  if (GetParam() == QuitBy::CloseBox) a_script.push_back("close");
  a_->Start(a_script);
  b_->Start({"host " + A_IP(), "file " + b_file, "wait-file " + go, "send"});
  // Host and file added (a's script has 5 or 6 steps, b's 4): both are listening.
  ASSERT_TRUE(
      WaitFor([&] { return a_->Rows().script.rfind("2/", 0) == 0 && b_->Rows().script == "2/4"; }, 30s));
  Touch(go);

  // Both of A's transfers are under way: bytes counted, neither done nor failed.
  const auto in_flight = [](const std::vector<std::string>* row) {
    return RowIs(row, "none") && (*row)[4] != "0 B";
  };
  ASSERT_TRUE(WaitFor(
      [&] {
        const Snapshot a = a_->Rows();
        return in_flight(a.Upload(0)) && in_flight(a.Download(0));
      },
      30s))
      << testkit::ReadWholeFile(a_->folder() + "rows");

  if (GetParam() == QuitBy::Signal) {
    a_->process().Signal(SIGTERM);
  } else {
    Touch(quit);
  }
  ASSERT_EQ(a_->process().WaitForExit(30s), 0) << a_->Output();
  const Snapshot last = a_->Rows();
  EXPECT_EQ(last.own_threads, "own=1") << last.end;
  for (const auto* rows : {&last.uploads, &last.downloads}) {
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_NE((*rows)[0][0], "none") << "a row of the quitting copy was left in flight";
  }
  EXPECT_TRUE(RowIs(last.Upload(0), "red"));  // 1 GiB cannot have gone yet

  // B notices that its peer has gone: both of its rows fail.
  EXPECT_TRUE(WaitFor(
      [&] {
        const Snapshot b = b_->Rows();
        return RowIs(b.Upload(0), "red") && RowIs(b.Download(0), "red");
      },
      30s))
      << testkit::ReadWholeFile(b_->folder() + "rows");
  b_->process().Signal(SIGTERM);
  EXPECT_EQ(b_->process().WaitForExit(30s), 0) << b_->Output();
  const Snapshot b_last = b_->Rows();
  EXPECT_EQ(b_last.own_threads, "own=1") << b_last.end;
}

INSTANTIATE_TEST_SUITE_P(Ways, QuitDuringTransfersTest,
                         ::testing::Values(QuitBy::Button, QuitBy::CloseBox, QuitBy::Signal),
                         [](const ::testing::TestParamInfo<QuitBy>& info) {
                           switch (info.param) {
                             case QuitBy::Button:
                               return "QuitButton";
                             case QuitBy::CloseBox:
                               return "CloseBox";
                             case QuitBy::Signal:
                               return "Sigterm";
                           }
                           return "Unknown";
                         });

}  // namespace
}  // namespace borvel
