// borvel-cli and the window program (on the offscreen platform) send to each other. The window program
// listens on the fixed port 50002, so each side runs in a network namespace of its own
// (tests/testkit/netns-hosts).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <filesystem>
#include <map>
#include <sstream>
#include "child_process.h"
#include "testkit/testkit.h"

namespace borvel::testkit {
namespace {

#ifdef BORVEL_GUI_PATH
const std::string kCli = CliProgramPath();
const std::string kWindowProgram = BORVEL_GUI_PATH;
const std::string kNetnsHosts = BORVEL_NETNS_HOSTS;

// Two test hosts, A and B, in network namespaces; removed at the end.
class TestHosts {
 public:
  TestHosts() : prefix_("bvc" + std::to_string(getpid() % 100000)) {
    auto up = ChildProcess::Start({"/bin/bash", kNetnsHosts, "up", prefix_});
    status_ = up ? up->WaitExit() : std::nullopt;
    if (!up) return;
    reason_ = up->Errors();
    std::istringstream lines(up->Output());
    for (std::string line; std::getline(lines, line);) {
      const auto equals = line.find('=');
      if (equals != std::string::npos) values_[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  ~TestHosts() {
    if (auto down = ChildProcess::Start({"/bin/bash", kNetnsHosts, "down", prefix_})) down->WaitExit();
  }
  std::optional<int> status() const { return status_; }
  const std::string& reason() const { return reason_; }
  std::string operator[](const std::string& name) const {
    const auto found = values_.find(name);
    return found == values_.end() ? "" : found->second;
  }
  // `argv` run inside the namespace `ns`.
  static std::vector<std::string> In(const std::string& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/bin/env", "ip", "netns", "exec", ns});
    return argv;
  }

 private:
  std::string prefix_;
  std::optional<int> status_;
  std::string reason_;
  std::map<std::string, std::string> values_;
};

TEST(CliWindowProgram, SendsToTheWindowProgramAndBack) {
  TestHosts hosts;
  if (hosts.status() == 3) GTEST_SKIP() << "no network namespaces here: " << hosts.reason();
  ASSERT_EQ(hosts.status(), 0) << hosts.reason();

  TempDir work;
  const std::string tag = std::to_string(getpid());
  const std::string forth = "to-window-" + tag + ".bin";  // borvel-cli -> window program
  const std::string back = "to-cli-" + tag + ".bin";      // window program -> borvel-cli
  ASSERT_TRUE(WriteWholeFile(work.path() + forth, PatternBytes(2500000, 7)));
  ASSERT_TRUE(WriteWholeFile(work.path() + back, PatternBytes(1800000, 8)));
  // The window program stores into the Downloads folder beside its program file.
  const std::string window_downloads =
      std::filesystem::path(kWindowProgram).parent_path().string() + "/Downloads/";
  struct Cleanup {
    std::vector<std::string> paths;
    ~Cleanup() {
      std::error_code ignored;
      for (const auto& path : paths) std::filesystem::remove(path, ignored);
    }
  } cleanup{{window_downloads + forth}};

  // Host A: the window program, driven by its test script once the test says go.
  const std::string go = work.path() + "go", quit = work.path() + "quit", rows = work.path() + "rows";
  ASSERT_TRUE(WriteWholeFile(work.path() + "script", "wait-file " + go + "\nhost " + hosts["B_IP"] +
                                                         "\nfile " + work.path() + back +
                                                         "\nsend\nwait-file " + quit + "\nquit\n"));
  TempDir window_folder;
  auto window =
      ChildProcess::Start(TestHosts::In(hosts["A_NS"], {kWindowProgram}),
                          {window_folder.path(),
                           {"QT_QPA_PLATFORM=offscreen", "BORVEL_TEST_SCRIPT=" + work.path() + "script",
                            "BORVEL_TEST_ROWS=" + rows},
                           false});
  ASSERT_TRUE(window);
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(rows); }, std::chrono::seconds(30)))
      << window->Errors();

  // borvel-cli on host B sends to the window program on A.
  auto sender = ChildProcess::Start(
      TestHosts::In(hosts["B_NS"], {kCli, "send", hosts["A_IP"], "--", work.path() + forth}));
  ASSERT_TRUE(sender);
  ASSERT_EQ(sender->WaitExit(), 0) << sender->Output() << sender->Errors();
  EXPECT_TRUE(WaitFor([&] {
    return ReadWholeFile(rows).find("downloads\t0\tgreen\t" + forth + "\t" + hosts["B_IP"]) !=
           std::string::npos;
  })) << ReadWholeFile(rows);
  EXPECT_EQ(ReadWholeFile(window_downloads + forth), ReadWholeFile(work.path() + forth));

  // borvel-cli on host B receives on the usual port; the window program on A sends to it.
  TempDir receive_folder;
  auto receiver = ChildProcess::Start(
      TestHosts::In(hosts["B_NS"], {kCli, "receive", "--dir", receive_folder.path() + "in"}),
      {receive_folder.path(), {}, false});
  ASSERT_TRUE(receiver);
  ASSERT_TRUE(receiver->WaitForOutput("listening on port 50002")) << receiver->Errors();
  ASSERT_TRUE(WriteWholeFile(go, ""));
  EXPECT_TRUE(
      receiver->WaitForOutput("received " + back + " from " + hosts["A_IP"], std::chrono::seconds(30)))
      << receiver->Output() << receiver->Errors();
  EXPECT_TRUE(WaitFor([&] { return ReadWholeFile(rows).find("uploads\t0\tgreen\t") != std::string::npos; }))
      << ReadWholeFile(rows);
  EXPECT_EQ(ReadWholeFile(receive_folder.path() + "in/" + back), ReadWholeFile(work.path() + back));

  ASSERT_TRUE(WriteWholeFile(quit, ""));
  EXPECT_EQ(window->WaitExit(), 0) << window->Errors();
  receiver->Signal(SIGINT);
  EXPECT_EQ(receiver->WaitExit(), 0);
  EXPECT_NE(receiver->Output().find("stopped: 1 received, 0 failed"), std::string::npos)
      << receiver->Output();
}
#else
TEST(CliWindowProgram, SendsToTheWindowProgramAndBack) {
  GTEST_SKIP() << "the window program (target borvel) is not part of this build";
}
#endif

}  // namespace
}  // namespace borvel::testkit
