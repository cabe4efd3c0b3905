/*
 * Exercises client sessions against raw loopback listeners. Each test creates a session through
 * the fixture, accepts it on a RawListener and drives the peer side directly, then waits for the
 * recorder's hook events and the client log lines. Sessions kept by the fixture are ended at
 * teardown, so a test may stop early after a failed assertion. One test runs this same binary
 * again inside a network namespace to reach an address that never answers. Tests that hold the
 * shared lock keep the session from receiving, which lets them arrange socket state before it
 * acts.
 */
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "net/client_fixture.h"
#include "platform/clock.h"

namespace borvel {
namespace {

using nettest::ClientFixture;
using nettest::ClientHooks;
using testkit::RawListener;
using testkit::RawPeer;
using testkit::WaitFor;
using Lines = std::vector<std::string>;

class ClientSessionTest : public ClientFixture {};

TEST_F(ClientSessionTest, NothingIsCreatedWhenTheHostCannotBeReached) {
  EXPECT_FALSE(Create(testkit::UnusedPort(), Recording()));  // nothing listens there: refused at once
  // An empty host also yields no session, even with no hooks and no user data given.
  EXPECT_FALSE(CreateClientSession("", 1, 600, &lock, 1, log.get(), 1024000, nullptr, {}, {}, {}, {}, {}));
  RawListener listener;
  // A listener that is reachable still gets no session when no lock is passed.
  EXPECT_FALSE(CreateClientSession("127.0.0.1", listener.port(), 600, nullptr, 1, log.get(), 1024000, nullptr,
                                   {}, {}, {}, {}, {}));
  // None of the failed attempts ran a hook or wrote a log line.
  EXPECT_TRUE(recorder.Events().empty());
  EXPECT_TRUE(Log().empty());
}

// Runs inside a network namespace made by the outer test (see below), where SILENT_IP drops every TCP packet.
void ConnectToTheSilentAddress(const std::string& silent_ip) {
  // Counts calls of the wait function passed as the last argument to CreateClientSession.
  int waits = 0;
  RecursiveLock lock;
  const auto started = std::chrono::steady_clock::now();
  // The log is null here, and the connect attempt is limited to 1500 ms.
  std::unique_ptr<ClientSession> session =
      CreateClientSession(silent_ip, 50002, 600, &lock, 1, nullptr, 1024000, nullptr, {}, {}, {}, {}, {},
                          std::chrono::milliseconds(1500), [&] { ++waits; });
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(session);
  EXPECT_GT(waits, 0) << "the wait function is called while the attempt is under way";
  // The lower bound sits 100 ms under the 1500 ms limit given above.
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::seconds(6)) << "the attempt is given up at its limit";
}

TEST(ClientSessionNetnsTest, AnAddressThatNeverAnswersIsGivenUpWithinTheLimit) {
  // In the child run the variable is set and only the connect check runs; in the parent it is
  // unset, so the namespaces are made first.
  if (const char* silent_ip = std::getenv("BORVEL_NET_TEST_SILENT_IP")) {
    ConnectToTheSilentAddress(silent_ip);
    return;
  }
  const std::string script = std::string(BORVEL_SOURCE_DIR) + "/tests/testkit/netns-hosts";
  // Names this run's namespaces from the process id; pid 123456 gives "bvn23456".
  const std::string prefix = "bvn" + std::to_string(::getpid() % 100000);
  FILE* up = ::popen(("bash '" + script + "' up " + prefix + " 2>&1").c_str(), "r");
  ASSERT_TRUE(up);
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, up)) output += buffer;
  const int status = ::pclose(up);
  // Returns the text after "KEY=" up to the end of that line, or an empty string when the key is
  // absent; for output "A_NS=x\n", value("A_NS") is "x".
  auto value = [&](const std::string& key) {
    const size_t at = output.find(key + "=");
    if (at == std::string::npos) return std::string();
    const size_t start = at + key.size() + 1;
    return output.substr(start, output.find('\n', start) - start);
  };
  // Exit status 3 from the script means namespaces cannot be made, so the test is skipped rather
  // than failed.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
    GTEST_SKIP() << "network namespaces cannot be made here: " << output;
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // The child is this same executable, reached through /proc/<pid>/exe and run inside namespace
  // A_NS with the variable set and filtered to this one test, so it takes the branch at the top.
  const std::string inner =
      "BORVEL_NET_TEST_SILENT_IP=" + value("SILENT_IP") + " ip netns exec " + value("A_NS") + " /proc/" +
      std::to_string(::getpid()) + "/exe" +
      " --gtest_filter=ClientSessionNetnsTest.AnAddressThatNeverAnswersIsGivenUpWithinTheLimit"
      " 2>&1";
  FILE* child = ::popen(inner.c_str(), "r");
  std::string child_output;
  while (child && std::fgets(buffer, sizeof buffer, child)) child_output += buffer;
  // A failed popen gives status -1, and the ASSERT below reports it.
  const int child_status = child ? ::pclose(child) : -1;
  (void)!std::system(("bash '" + script + "' down " + prefix + " >/dev/null 2>&1").c_str());
  ASSERT_TRUE(child);
  EXPECT_TRUE(WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0) << child_output;
  // Besides a zero exit, the child's summary must report one passed test, so a child that skipped
  // or ran no test does not count.
  EXPECT_NE(child_output.find("[  PASSED  ] 1 test"), std::string::npos) << child_output;
}

TEST_F(ClientSessionTest, AFourByteReplyIsOneBurst) {
  RawListener listener;
  ClientSession* session = Keep(Create(listener.port(), Recording()));
  ASSERT_TRUE(session);
  RawPeer peer = listener.Accept();
  ASSERT_TRUE(peer.SendAll(std::string("\x01\x00\x00\x00", 4)));
  // The recorder names each data event "data <length>", so one event of four bytes shows that a
  // single burst delivered them.
  ASSERT_TRUE(WaitFor([&] { return recorder.Count("data 4") == 1; }));
  const std::string client = ClientText(session, listener.port());
  ASSERT_TRUE(WaitFor([&] { return Log().size() == 2; }));
  EXPECT_EQ(Log(), Lines({"...[BEGIN REC DATA]" + client, "...[END REC DATA: 4]" + client}));
  EXPECT_EQ(recorder.Data(), std::string("\x01\x00\x00\x00", 4));
  // Ending the session from the test still runs the disconnect hook and writes a DISC line.
  EndSession(session);
  EXPECT_EQ(recorder.Events(), Lines({"data 4", "disconnect"}));
  EXPECT_EQ(Log().back(), "...[DISC]" + client);
}

// The burst goes on only while a receive fills the whole 1,024,000 bytes offered.
TEST_F(ClientSessionTest, AFullPieceAndTenMoreAreOneBurstOverTheLimit) {
  RawListener listener;
  ClientSession* session = Keep(Create(listener.port(), Recording()));
  ASSERT_TRUE(session);
  RawPeer peer = listener.Accept();
  const std::string bytes = testkit::PatternBytes(1024000 + 10, 3);
  std::unique_lock<RecursiveLock> hold(lock);  // no receive until everything has arrived
  const int fd = session->connection->Descriptor();
  // 8 << 20 is 8,388,608 bytes, room for all 1,024,010 bytes to sit unread; SO_RCVBUFFORCE can
  // pass the system cap when permitted, otherwise plain SO_RCVBUF is tried.
  const int room = 8 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  }
  // The peer sends from another thread so this one can poll the unread count while the send is in
  // progress.
  std::thread sender([&] { peer.SendAll(bytes); });
  const bool arrived = WaitFor([&] {
    // FIONREAD gives the bytes waiting on the socket; the wait ends once all 1,024,010 are there.
    int waiting = 0;
    return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting == static_cast<int>(bytes.size());
  });
  // The lock is released even when the wait timed out, so the session can drain the socket and the
  // sender can finish before the join.
  hold.unlock();
  sender.join();
  if (!arrived) GTEST_SKIP() << "this system's socket buffers cannot hold 1,024,010 unread bytes";
  ASSERT_TRUE(WaitFor([&] { return recorder.Count("data 1024010") == 1; }));
  // The first receive fills all 1,024,000 bytes offered, so the burst goes on past the limit; the
  // exceeded hook runs first, then a single data call gets all 1,024,010 bytes.
  EXPECT_EQ(recorder.Events(), Lines({"exceeded", "data 1024010"}));
  EXPECT_TRUE(recorder.Data() == bytes);
  const std::string client = ClientText(session, listener.port());
  ASSERT_TRUE(WaitFor([&] { return Log().size() == 3; }));
  EXPECT_EQ(Log(),
            Lines({"...[BEGIN REC DATA]" + client, "...[REC DATA EXCEEDED: 1024000]  " + client.substr(1),
                   "...[END REC DATA: 1024010]" + client}));
}

// A peer that has gone ends the session: what it sent first is handed over, then the disconnect hook runs.
TEST_F(ClientSessionTest, APeerThatClosesOrResetsEndsTheSession) {
  // Each pass uses a new listener and session; before marks where this pass's events start in the
  // shared recorder.
  for (const bool reset : {false, true}) {
    RawListener listener;
    const size_t before = recorder.Events().size();
    ClientSession* session = Keep(Create(listener.port(), Recording()));
    ASSERT_TRUE(session);
    RawPeer peer = listener.Accept();
    ASSERT_TRUE(peer.SendAll("last words"));
    if (reset) {
      // Before a reset the test waits until this pass's ten bytes have arrived (10 in all on the
      // first pass, 20 on the second), since a reset can discard bytes not yet read.
      ASSERT_TRUE(WaitFor([&] { return recorder.DataSize() >= 10 * (before == 0 ? 1 : 2); }));
      peer.Reset();
    } else {
      peer.Close();
    }
    ASSERT_TRUE(WaitFor([&] { return Ended(session); })) << (reset ? "reset" : "close");
    const Lines events = recorder.Events();
    EXPECT_EQ(Lines(events.begin() + static_cast<long>(before), events.end()),
              Lines({"data 10", "disconnect"}));
    std::lock_guard<RecursiveLock> guard(lock);
    // An ended session has dropped its connection and holds a close flag of 1.
    EXPECT_FALSE(session->connection);
    EXPECT_EQ(session->close_flag, 1);
  }
  EXPECT_EQ(recorder.Data(), "last wordslast words");
}

TEST_F(ClientSessionTest, AHookThatSetsTheCloseFlagEndsTheSession) {
  RawListener listener;
  ClientHooks hooks;
  // Replaces the recording data hook but still records, checks the user data pointer given at
  // creation, and sets the close flag from inside the hook under the shared lock.
  hooks.data = [this](ClientSession* session, const uint8_t* bytes, int32_t length) {
    recorder.AddData("data", bytes, length);
    std::lock_guard<RecursiveLock> guard(lock);
    EXPECT_EQ(session->user_data, &user_data);
    SetClientCloseFlag(session);
  };
  ClientSession* session = Keep(Create(listener.port(), Recording(hooks)));
  ASSERT_TRUE(session);
  RawPeer peer = listener.Accept();
  ASSERT_TRUE(peer.SendAll("done!"));
  ASSERT_TRUE(WaitFor([&] { return Ended(session); }));
  // Setting the flag closes the socket too, which the peer sees.
  EXPECT_TRUE(peer.WaitForClose());
  EXPECT_EQ(recorder.Events(), Lines({"data 5", "disconnect"}));
  const std::string client = ClientText(session, listener.port());
  EXPECT_EQ(Log(),
            Lines({"...[BEGIN REC DATA]" + client, "...[END REC DATA: 5]" + client, "...[DISC]" + client}));
}

TEST_F(ClientSessionTest, ASilentPeerTimesOut) {
  RawListener listener;
  // A timeout of 1, shown as "1s" in the log, with a peer that never sends.
  ClientSession* session = Keep(Create(listener.port(), Recording(), 1));
  ASSERT_TRUE(session);
  RawPeer peer = listener.Accept();
  ASSERT_TRUE(WaitFor([&] { return Ended(session); }));
  EXPECT_TRUE(peer.WaitForClose());
  EXPECT_EQ(recorder.Events(), Lines({"timeout", "disconnect"}));
  const std::string client = ClientText(session, listener.port());
  EXPECT_EQ(Log(), Lines({"...[TIMED OUT: 1s]  " + client.substr(1), "...[DISC]" + client}));
}

TEST_F(ClientSessionTest, AQueuedBlockGoesOutWholeOnce) {
  RawListener listener;
  ClientSession* session = Keep(Create(listener.port(), Recording()));
  ASSERT_TRUE(session);
  RawPeer peer = listener.Accept();
  // 2 * 1,024,000 + 100 = 2,048,100 bytes, the size both log lines below report.
  const std::string block = testkit::PatternBytes(2 * 1024000 + 100, 9);
  const auto* bytes = reinterpret_cast<const uint8_t*>(block.data());
  const auto size = static_cast<int32_t>(block.size());
  {
    std::lock_guard<RecursiveLock> guard(lock);
    // A last argument of 0, one larger than the length, null bytes and a null session are each
    // refused before the one good call.
    EXPECT_FALSE(QueueClientSend(session, bytes, size, 0));
    EXPECT_FALSE(QueueClientSend(session, bytes, 10, 11));
    EXPECT_FALSE(QueueClientSend(session, nullptr, size, size));
    EXPECT_FALSE(QueueClientSend(nullptr, bytes, size, size));
    EXPECT_TRUE(QueueClientSend(session, bytes, size, size));
    EXPECT_FALSE(QueueClientSend(session, bytes, size, 10));  // one block at a time
  }
  // Reading exactly the block's size and getting it back unchanged shows it went out whole; a
  // single sent event shows it went out once.
  EXPECT_TRUE(peer.ReadExactly(block.size()) == block);
  ASSERT_TRUE(WaitFor([&] { return recorder.Count("sent") == 1; }));
  const std::string client = ClientText(session, listener.port());
  EXPECT_EQ(Log(), Lines({"...[BEGIN SEND DATA: 2048100]" + client, "...[END SEND DATA: 2048100]" + client}));
}

}  // namespace
}  // namespace borvel
