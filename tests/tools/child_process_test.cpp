// Child programs: arguments passed as they are (no shell), working directory, standard output read line by
// line, error output handed on, and programs stopped with what they started.
#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "testkit/testkit.h"

namespace borvel {
namespace {

using namespace std::chrono_literals;

// Start needs the execute bit, so the script is made executable for its owner.
std::string WriteScript(const testkit::TempDir& folder, const std::string& name, const std::string& body) {
  const std::string path = folder.path() + name;
  testkit::WriteWholeFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0700);
  return path;
}

struct Drained {
  std::vector<std::string> output;
  std::vector<std::string> errors;
  // True only when the program had stopped by the end of draining, so hitting the 20 s deadline
  // shows as false.
  bool ended = false;
};

// The reading loop of a caller: one line per turn while the program runs or output is left.
Drained Drain(const std::string& program, const std::vector<std::string>& arguments,
              const std::string& folder) {
  Drained drained;
  auto child = ChildProcess::Start(program, arguments, folder,
                                   [&drained](const std::string& line) { drained.errors.push_back(line); });
  // Start gives null when the program cannot start; the empty, not-ended result then fails a
  // test's check of ended.
  if (!child) return drained;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The loop keeps going after the program ends while output is waiting, so lines written before
  // exit are not lost. The deadline keeps a hung child from hanging the test.
  while ((child->StillRunning() || child->OutputWaiting()) && std::chrono::steady_clock::now() < deadline) {
    if (child->OutputWaiting()) {
      const std::optional<std::string> line = child->ReadLine();
      if (line) drained.output.push_back(*line);
      // Output is read first and the loop goes straight back, so error output and the 10 ms wait
      // come only when no output is waiting.
      continue;
    }
    child->PassErrorOutput();
    child->WaitForOutput(10ms);
  }
  // This last pass hands on error output that arrived after the final loop turn.
  child->PassErrorOutput();
  drained.ended = !child->StillRunning();
  return drained;
}

bool ProcessGone(pid_t pid) {
  // Signal 0 only checks that the pid exists; failure means it is gone.
  if (::kill(pid, 0) != 0) return true;
  // A zombie whose parent has not reaped it yet has ended too.
  const std::string stat = testkit::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  // The command name in the stat file sits in parentheses and may contain ')' or blanks, so the
  // state letter is read two characters after the last ')'. An empty read gives false.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(ChildProcess, PassesArgumentsAsTheyAreAndRunsInTheWorkingDirectory) {
  testkit::TempDir folder;
  const std::string script =
      WriteScript(folder, "args.sh", R"(pwd; for a in "$@"; do printf '[%s]\n' "$a"; done)");
  // Each argument would be split, expanded or run by a shell; every one must arrive unchanged, the
  // empty one included.
  const std::vector<std::string> arguments = {"-a",         "", "two words", "$HOME", "x;echo injected",
                                              "\"quoted\"", "*"};
  const Drained drained = Drain(script, arguments, folder.path());
  ASSERT_TRUE(drained.ended);
  // pwd prints the folder without the trailing slash that path() keeps.
  const std::vector<std::string> expected = {folder.path().substr(0, folder.path().size() - 1),
                                             "[-a]",
                                             "[]",
                                             "[two words]",
                                             "[$HOME]",
                                             "[x;echo injected]",
                                             "[\"quoted\"]",
                                             "[*]"};
  EXPECT_EQ(drained.output, expected);
  EXPECT_TRUE(drained.errors.empty());
}

TEST(ChildProcess, SplitsOutputAtCrLfAndCrLfAndHandsErrorOutputToTheSink) {
  testkit::TempDir folder;
  const std::string script = WriteScript(folder, "lines.sh",
                                         "printf 'one\\rtwo\\r\\nthree\\n\\nfour'\n"
                                         "printf 'problem 1\\nproblem 2\\r\\nlast words' >&2\n");
  const Drained drained = Drain(script, {}, folder.path());
  ASSERT_TRUE(drained.ended);
  // A lone \r, \r\n and \n each end a line, an empty line is kept, and the unterminated "four" is
  // still delivered.
  EXPECT_EQ(drained.output, (std::vector<std::string>{"one", "two", "three", "", "four"}));
  EXPECT_EQ(drained.errors, (std::vector<std::string>{"problem 1", "problem 2", "last words"}));
}

TEST(ChildProcess, OutputLeftAfterTheEndIsStillReadAndOverlongLinesComeInParts) {
  testkit::TempDir folder;
  const std::string script =
      WriteScript(folder, "long.sh", "head -c 70000 /dev/zero | tr '\\0' x; printf '\\nend\\n'\n");
  auto child = ChildProcess::Start(script, {}, folder.path(), {});
  ASSERT_NE(child, nullptr);
  // Nothing is read while it runs: its output waits in the pipe (and the program may block on it) until read.
  std::vector<std::string> lines;
  ASSERT_TRUE(testkit::WaitFor([&] {
    while (child->OutputWaiting()) lines.push_back(child->ReadLine().value_or("<none>"));
    return !child->StillRunning() && !child->OutputWaiting();
  }));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(64 * 1024, 'x'));
  // 70000 x's split after 64 KiB into 65536 and 70000 - 65536 = 4464 bytes, then "end".
  EXPECT_EQ(lines[1], std::string(70000 - 64 * 1024, 'x'));
  EXPECT_EQ(lines[2], "end");
  EXPECT_FALSE(child->ReadLine().has_value());
}

// A missing file, a file without the execute bit and a missing working folder are all refused with
// null.
TEST(ChildProcess, RefusesWhatCannotBeStarted) {
  testkit::TempDir folder;
  EXPECT_EQ(ChildProcess::Start(folder.path() + "missing", {}, folder.path(), {}), nullptr);
  const std::string not_executable = folder.path() + "plain.txt";
  testkit::WriteWholeFile(not_executable, "#!/bin/sh\necho hi\n");
  EXPECT_EQ(ChildProcess::Start(not_executable, {}, folder.path(), {}), nullptr);
  EXPECT_EQ(ChildProcess::Start("/bin/true", {}, folder.path() + "no-such-folder", {}), nullptr);
}

TEST(ChildProcess, StopEndsTheProgramAndWhatItStarted) {
  testkit::TempDir folder;
  const std::string pids = folder.path() + "pids";
  // The shell starts sleep in the background, writes its own pid ($$) and the sleeper's ($!), then
  // waits. This makes the sleeper a grandchild of the test.
  const std::string script =
      WriteScript(folder, "hang.sh", "sleep 300 & echo $$ $! > '" + pids + "'\nwait\n");
  auto child = ChildProcess::Start(script, {}, folder.path(), {});
  ASSERT_NE(child, nullptr);
  // Waiting for the newline ensures both numbers are written before they are parsed.
  ASSERT_TRUE(testkit::WaitFor([&] { return testkit::ReadWholeFile(pids).find('\n') != std::string::npos; }));
  std::istringstream numbers(testkit::ReadWholeFile(pids));
  pid_t shell = 0, sleeper = 0;
  numbers >> shell >> sleeper;
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(child->StillRunning());
  child->Stop();
  EXPECT_FALSE(child->StillRunning());
  // The shell is checked at once after Stop, while the grandchild sleeper is given time to go.
  EXPECT_TRUE(ProcessGone(shell));
  EXPECT_TRUE(testkit::WaitFor([&] { return ProcessGone(sleeper); }));

  // Dropping a running program stops it too.
  testkit::WriteWholeFile(pids, "");
  // The pid file was emptied first, so the wait below sees only the new script's numbers.
  auto dropped = ChildProcess::Start(script, {}, folder.path(), {});
  ASSERT_NE(dropped, nullptr);
  ASSERT_TRUE(testkit::WaitFor([&] { return testkit::ReadWholeFile(pids).find('\n') != std::string::npos; }));
  std::istringstream again(testkit::ReadWholeFile(pids));
  again >> shell >> sleeper;
  // Destroying the ChildProcess while it runs must end the shell and its sleeper.
  dropped.reset();
  EXPECT_TRUE(testkit::WaitFor([&] { return ProcessGone(shell) && ProcessGone(sleeper); }));
}

}  // namespace
}  // namespace borvel
