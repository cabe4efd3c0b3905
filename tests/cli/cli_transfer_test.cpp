// borvel-cli run as processes: one copy sends, others receive, on loopback; and against raw peers where a
// transfer must stop half-way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include "child_process.h"
#include "testkit/testkit.h"
#include "transfer/transfer_format.h"

namespace borvel::testkit {
namespace {

// Resolved once, when the test program starts, and shared by every test below.
const std::string kCli = CliProgramPath();

// Counts occurrences that do not overlap, because each search resumes past the previous match:
// "aaaa" holds "aa" twice.
int Count(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The file's bytes, read in one go (large files are compared here).
std::string FileBytes(const std::string& path) {
  // Opened at the end so tellg gives the size at once; a file that cannot be opened yields a
  // marker text, so a missing copy fails the comparison against the real bytes.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return "<missing>";
  std::string bytes(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

int64_t SizeOnDisk(const std::string& path) {
  struct stat info {};
  // -1 when stat fails, for instance before the receiver has created the file, which lets polling
  // loops treat "absent" as "nothing yet".
  return stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

// A `borvel-cli receive` on a free port, storing into `dir`, with its session log in `folder`.
struct Receiver {
  TempDir folder;
  // The receiver stores into in/ under its own temporary folder and is left to create that folder
  // itself.
  std::string dir = folder.path() + "in/";
  std::unique_ptr<ChildProcess> process;
  // Stays 0 unless the listening line was seen; tests check this before using Address().
  int port = 0;

  explicit Receiver(const std::vector<std::string>& extra = {}) {
    // Port 0 leaves the choice of a free port to the system; the real port is read back from the
    // program's output.
    std::vector<std::string> argv = {kCli, "receive", "--port", "0", "--dir", dir};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The working folder is the temporary folder, which is where SessionLog looks for the session
    // log.
    process = ChildProcess::Start(argv, {folder.path(), {}, false});
    // "; Ctrl+C stops" ends the startup line, so once it appears the port number before it is
    // complete.
    if (!process || !process->WaitForOutput("; Ctrl+C stops")) return;
    std::smatch match;
    const std::string output = process->Output();
    if (std::regex_search(output, match, std::regex("listening on port ([0-9]+)")))
      port = std::stoi(match[1]);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
  std::string SessionLog() const {
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
      // rfind with position 0 tests for a prefix; the first matching file is returned, and an
      // empty text when there is none.
      if (entry.path().filename().string().rfind("BorvelServer(", 0) == 0) return ReadWholeFile(entry.path());
    }
    return "";
  }
};

// Runs `borvel-cli send ...` to its end; the process is returned for its output.
std::unique_ptr<ChildProcess> Send(const std::vector<std::string>& arguments, std::optional<int>* status,
                                   const std::string& folder = "") {
  std::vector<std::string> argv = {kCli, "send"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto process = ChildProcess::Start(argv, {folder, {}, false});
  *status = process ? process->WaitExit() : std::nullopt;
  return process;
}

TEST(CliTransfer, SendsEveryFileToEveryReceiver) {
  Receiver first, second;
  ASSERT_NE(first.port, 0) << first.process->Errors();
  ASSERT_NE(second.port, 0) << second.process->Errors();
  TempDir source;
  // Sizes sit on the chunk edges: empty, one byte, exactly one chunk, one byte over, and short of
  // three chunks; seeding the pattern with the size gives every file different bytes.
  const std::vector<std::pair<std::string, size_t>> files = {{"empty.txt", 0},
                                                             {"one.bin", 1},
                                                             {"piece.bin", kChunkSize},
                                                             {"piece+1.bin", kChunkSize + 1},
                                                             {"three pieces.dat", 3 * kChunkSize - 17}};
  std::vector<std::string> arguments = {first.Address(), second.Address(), "--"};
  for (const auto& [name, size] : files) {
    ASSERT_TRUE(WriteWholeFile(source.path() + name, PatternBytes(size, static_cast<uint32_t>(size))));
    arguments.push_back(name);
  }
  // The duplicate is dropped: five distinct files to two receivers make the ten transfers counted
  // below.
  arguments.push_back("one.bin");  // named twice: sent once to each host

  std::optional<int> status;
  const auto sender = Send(arguments, &status, source.path());
  ASSERT_EQ(status, 0) << sender->Output() << sender->Errors();
  const std::string output = sender->Output();
  EXPECT_EQ(Count(output, "sent "), 2 * static_cast<int>(files.size())) << output;
  EXPECT_EQ(Count(output, "sending "), 2 * static_cast<int>(files.size())) << output;
  EXPECT_NE(output.find("10 transfers completed, 0 failed"), std::string::npos) << output;
  // The sender has no terminal here, so it must print plain lines with no escape codes.
  EXPECT_EQ(output.find('\x1b'), std::string::npos) << "no cursor movement when not on a terminal";
  EXPECT_EQ(sender->Errors(), "");

  for (Receiver* receiver : {&first, &second}) {
    for (const auto& [name, size] : files) {
      SCOPED_TRACE(receiver->dir + name);
      EXPECT_EQ(FileBytes(receiver->dir + name), FileBytes(source.path() + name));
      EXPECT_TRUE(receiver->process->WaitForOutput("received " + name + " from 127.0.0.1"));
      EXPECT_NE(receiver->SessionLog().find("File " + name + " completely received"), std::string::npos);
    }
    // SIGINT ends the receiver with 0 and a summary that counts its five files.
    receiver->process->Signal(SIGINT);
    EXPECT_EQ(receiver->process->WaitExit(), 0);
    EXPECT_NE(receiver->process->Output().find("stopped: 5 received, 0 failed"), std::string::npos)
        << receiver->process->Output();
    EXPECT_EQ(receiver->process->Errors(), "");
  }
}

TEST(CliTransfer, ExistingFileIsRefusedAndTheOthersStillGo) {
  Receiver receiver;
  ASSERT_NE(receiver.port, 0);
  // create_directories returns false when the folder already exists, hence the is_directory
  // fallback.
  ASSERT_TRUE(std::filesystem::create_directories(receiver.dir) ||
              std::filesystem::is_directory(receiver.dir));
  ASSERT_TRUE(WriteWholeFile(receiver.dir + "report.txt", "the copy already there"));
  TempDir source;
  ASSERT_TRUE(WriteWholeFile(source.path() + "report.txt", "a newer report"));
  ASSERT_TRUE(WriteWholeFile(source.path() + "fresh.txt", "fresh"));

  std::optional<int> status;
  const auto sender =
      Send({"--quiet", "--to", receiver.Address(), source.path() + "report.txt", source.path() + "fresh.txt"},
           &status);
  // Exit 1 because one transfer failed, although fresh.txt below still arrives.
  EXPECT_EQ(status, 1);
  EXPECT_EQ(sender->Output(), "") << "--quiet prints failures only";
  const std::string errors = sender->Errors();
  EXPECT_NE(errors.find("sending " + source.path() + "report.txt to " + receiver.Address() +
                        " failed: the receiver refused: the file already exists"),
            std::string::npos)
      << errors;
  // The single failure is the only line written to stderr.
  EXPECT_EQ(Count(errors, "\n"), 1) << errors;
  // The refused file keeps its earlier contents.
  EXPECT_EQ(ReadWholeFile(receiver.dir + "report.txt"), "the copy already there");
  EXPECT_EQ(ReadWholeFile(receiver.dir + "fresh.txt"), "fresh");

  // Polled because the receiver may report the refused file only after the sender has already
  // exited.
  EXPECT_TRUE(WaitFor([&] {
    return receiver.process->Errors().find("receiving report.txt") != std::string::npos;
  })) << receiver.process->Errors();
  EXPECT_NE(receiver.SessionLog().find("File report.txt already exists"), std::string::npos);
  // SIGTERM, like SIGINT, ends the receiver with 0.
  receiver.process->Signal(SIGTERM);
  EXPECT_EQ(receiver.process->WaitExit(), 0);
}

TEST(CliTransfer, SaysWhatCouldNotBeSentAndWhy) {
  TempDir source;
  ASSERT_TRUE(WriteWholeFile(source.path() + "real.txt", "x"));
  ASSERT_TRUE(WriteWholeFile(source.path() + "locked.txt", "x"));
  // Mode 0 makes the file unreadable for anyone but root.
  ASSERT_EQ(chmod((source.path() + "locked.txt").c_str(), 0), 0);
  // A port nothing listens on, so any connection attempt there fails.
  const std::string nowhere = "127.0.0.1:" + std::to_string(UnusedPort());
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // An unreachable host, a missing file and a folder are each expected to be reported and to end
  // with exit 1.
  const Case cases[] = {
      {{nowhere, "--", source.path() + "real.txt"},
       "sending " + source.path() + "real.txt to " + nowhere + " failed: the host could not be reached"},
      {{nowhere, "--", source.path() + "missing.txt"},
       "cannot send " + source.path() + "missing.txt: no such file"},
      {{nowhere, "--", source.path()}, "cannot send " + source.path() + ": it is a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::optional<int> status;
    const auto sender = Send(c.arguments, &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(sender->Errors().find(c.message), std::string::npos) << sender->Errors();
  }
  // Skipped for root, which can read the file despite mode 0.
  if (geteuid() != 0) {  // root reads any file
    std::optional<int> status;
    const auto sender = Send({nowhere, "--", source.path() + "locked.txt"}, &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(sender->Errors().find("locked.txt: the file cannot be read"), std::string::npos)
        << sender->Errors();
  }
}

TEST(CliTransfer, StoppedReceiverKeepsThePartialFileAndTheSenderFails) {
  // The same scenario runs once with each signal.
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    Receiver receiver;
    ASSERT_NE(receiver.port, 0);
    // A sparse file far larger than can travel before the signal lands.
    TempDir source;
    const std::string path = source.path() + "huge.img";
    // 16 GiB, made sparse with resize_file so it takes no disk space yet cannot finish before the
    // signal.
    constexpr int64_t kHuge = int64_t{16} << 30;
    ASSERT_TRUE(WriteWholeFile(path, ""));
    std::filesystem::resize_file(path, kHuge);

    auto sender = ChildProcess::Start({kCli, "send", receiver.Address(), "--", path});
    ASSERT_TRUE(sender);
    // Waits until the receiver has written some bytes, so the signal lands mid-transfer.
    ASSERT_TRUE(WaitFor([&] { return SizeOnDisk(receiver.dir + "huge.img") > 0; }));
    receiver.process->Signal(signal_number);
    // The interrupted receiver still exits with 0, reports the failed file, and keeps a partial
    // file strictly between 0 and the full size.
    EXPECT_EQ(receiver.process->WaitExit(), 0);
    EXPECT_NE(receiver.process->Errors().find("receiving huge.img from 127.0.0.1 failed"), std::string::npos)
        << receiver.process->Errors();
    const int64_t kept = SizeOnDisk(receiver.dir + "huge.img");
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, kHuge);

    // With the connection gone, the sender reports the failure and exits with 1.
    EXPECT_EQ(sender->WaitExit(), 1);
    EXPECT_NE(sender->Errors().find("sending " + path + " to " + receiver.Address() + " failed: "),
              std::string::npos)
        << sender->Errors();
  }
}

TEST(CliTransfer, StoppedSenderEndsItsTransfersAsFailed) {
  // A raw listener stands in for the receiver, so the test decides exactly how much of the
  // transfer the sender sees.
  RawListener listener;
  TempDir source;
  const std::string path = source.path() + "three.bin";
  ASSERT_TRUE(WriteWholeFile(path, PatternBytes(3 * kChunkSize)));
  auto sender =
      ChildProcess::Start({kCli, "send", "127.0.0.1:" + std::to_string(listener.port()), "--", path});
  ASSERT_TRUE(sender);

  // Play a receiver that takes the first piece and then says nothing.
  RawPeer peer = listener.Accept();
  ASSERT_TRUE(peer.valid());
  // Reads the header, answers Ready, and takes exactly one chunk, which must match the first chunk
  // of the file; after that the peer stays silent, leaving the sender waiting.
  ASSERT_EQ(peer.ReadExactly(kTransferHeaderSize).size(), static_cast<size_t>(kTransferHeaderSize));
  const auto ready = EncodeTransferReply(ReplyReady);
  ASSERT_TRUE(peer.SendAll(std::string(ready.begin(), ready.end())));
  ASSERT_EQ(peer.ReadExactly(kChunkSize), PatternBytes(3 * kChunkSize).substr(0, kChunkSize));

  // SIGINT during the stalled transfer must end it as failed, exit 1, and close the connection,
  // which WaitForClose observes.
  sender->Signal(SIGINT);
  EXPECT_EQ(sender->WaitExit(), 1);
  EXPECT_NE(sender->Errors().find("sending " + path + " to 127.0.0.1:" + std::to_string(listener.port()) +
                                  " failed: "),
            std::string::npos)
      << sender->Errors();
  EXPECT_TRUE(peer.WaitForClose());
}

TEST(CliTransfer, ReceivedNamesCannotSteerTheTerminal) {
  Receiver receiver;
  ASSERT_NE(receiver.port, 0);
  RawPeer peer = RawPeer::Connect(receiver.port);
  ASSERT_TRUE(peer.valid());
  // The raw peer acts as a sender announcing a 10-byte file whose name embeds an ESC sequence; it
  // reads the reply and closes without sending any data.
  const TransferHeader header = BuildTransferHeader("evil\x1b[2Jname", 10);
  ASSERT_TRUE(peer.SendAll(std::string(header.begin(), header.end())));
  EXPECT_EQ(peer.ReadExactly(kTransferReplySize).size(), static_cast<size_t>(kTransferReplySize));
  peer.Close();
  // The receiver must print the name escaped, and no raw ESC byte may reach either of its streams.
  EXPECT_TRUE(WaitFor([&] {
    return receiver.process->Errors().find("evil\\x1B[2Jname") != std::string::npos;
  })) << receiver.process->Errors();
  receiver.process->Signal(SIGINT);
  EXPECT_EQ(receiver.process->WaitExit(), 0);
  EXPECT_EQ(receiver.process->Output().find('\x1b'), std::string::npos);
  EXPECT_EQ(receiver.process->Errors().find('\x1b'), std::string::npos);
}

TEST(CliTransfer, TerminalShowsProgressInPlace) {
  Receiver receiver;
  ASSERT_NE(receiver.port, 0);
  TempDir source;
  ASSERT_TRUE(WriteWholeFile(source.path() + "movie.mkv", PatternBytes(12 * kChunkSize)));
  auto sender = ChildProcess::Start({kCli, "send", receiver.Address(), "--", source.path() + "movie.mkv"},
                                    {"", {"TERM=xterm"}, true});
  ASSERT_TRUE(sender);
  EXPECT_EQ(sender->WaitExit(), 0);
  const std::string screen = sender->Output();
  EXPECT_NE(screen.find("movie.mkv -> " + receiver.Address()), std::string::npos) << screen;
  EXPECT_NE(screen.find("\x1b[K"), std::string::npos) << "lines are redrawn in place";
  // The summary gives the size in MB with two decimals and the elapsed time after it.
  EXPECT_NE(screen.find("sent movie.mkv to " + receiver.Address() + " (11.72 MB in "), std::string::npos)
      << screen;
  EXPECT_EQ(FileBytes(receiver.dir + "movie.mkv"), FileBytes(source.path() + "movie.mkv"));
}

TEST(CliCommandLine, UsageErrorsExitWithTwo) {
  // Each case must exit with 2 and write to stderr: no command, an unknown command, a send missing
  // its destination or its files, a bad port, zero jobs, an unknown option, and a receive with a
  // bad port or stray arguments.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"send"},
      {"send", "host"},
      {"send", "host", "--"},
      {"send", "--", "file"},
      {"send", "--to", "host"},
      {"send", "host:0", "--", "file"},
      {"send", "host:http", "--", "file"},
      {"send", "--jobs", "0", "--to", "host", "file"},
      {"send", "--bogus", "--to", "host", "file"},
      {"receive", "--port", "70000"},
      {"receive", "--port"},
      {"receive", "--", "file"},
      {"receive", "stray"},
  };
  for (const auto& arguments : cases) {
    std::vector<std::string> argv = {kCli};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string joined;
    for (const auto& a : arguments) joined += a + " ";
    SCOPED_TRACE(joined);
    auto process = ChildProcess::Start(argv);
    ASSERT_TRUE(process);
    EXPECT_EQ(process->WaitExit(), 2);
    EXPECT_NE(process->Errors(), "");
  }
  // Help, both at the top level and for send, exits with 0 and prints examples on stdout.
  for (const std::vector<std::string>& help :
       {std::vector<std::string>{kCli, "--help"}, std::vector<std::string>{kCli, "send", "--help"}}) {
    auto process = ChildProcess::Start(help);
    EXPECT_EQ(process->WaitExit(), 0);
    EXPECT_NE(process->Output().find("Examples:"), std::string::npos);
  }
}

TEST(CliCommandLine, ReceiverThatCannotStartExitsWithOne) {
  // Keeps a port busy so that a receiver asked to listen there cannot start.
  RawListener busy;
  TempDir folder;
  ASSERT_TRUE(WriteWholeFile(folder.path() + "a-file", ""));
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // One case fails on the busy port; the other asks for a folder beneath a regular file, which
  // cannot be created, and the message shows the path with a trailing slash added; both exit with
  // 1.
  const Case cases[] = {
      {{"--port", std::to_string(busy.port()), "--dir", folder.path() + "in"},
       "cannot listen on port " + std::to_string(busy.port())},
      {{"--port", "0", "--dir", folder.path() + "a-file/in"}, "cannot use " + folder.path() + "a-file/in/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> argv = {kCli, "receive"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    auto process = ChildProcess::Start(argv, {folder.path(), {}, false});
    EXPECT_EQ(process->WaitExit(), 1);
    EXPECT_NE(process->Errors().find(c.message), std::string::npos) << process->Errors();
  }
}

}  // namespace
}  // namespace borvel::testkit
