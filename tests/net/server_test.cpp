/*
 * Tests of the session layer's Server from the outside: raw peers connect, send, close or stay
 * silent. Each test checks the hook calls the fixture records and the exact lines the server
 * writes to its session log. Each line is compared without its stamp, as a "..." text naming the
 * peer's port, which is read from the peer's own socket. Together the tests cover start and stop,
 * refused ports and sessions, receive bursts over a limit, queued sends, timeouts, and the
 * ordering of data against disconnects.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "net/server_fixture.h"
#include "platform/message_box.h"

namespace borvel {
namespace {

using nettest::Contains;
using nettest::LocalPort;
using nettest::ServerFixture;
using nettest::WithPrefix;
using testkit::RawPeer;
using testkit::WaitFor;
using Lines = std::vector<std::string>;

class ServerTest : public ServerFixture {};

TEST_F(ServerTest, LogsStartedAndStoppedAndStopsOnce) {
  StartServer();
  EXPECT_EQ(Log(), Lines({"...NetTest started"}));
  EXPECT_EQ(RequestServerStop(server.get()), 1);
  server->thread->WaitUntilEnded();
  // A second request after the thread has ended returns 0. After the stop the server has released
  // its listener, session list and log file.
  EXPECT_EQ(RequestServerStop(server.get()), 0);  // the thread has already ended: nothing changes
  EXPECT_EQ(Log(), Lines({"...NetTest started", "...NetTest stopped"}));
  EXPECT_FALSE(server->listener);
  EXPECT_FALSE(server->sessions);
  EXPECT_FALSE(server->log_file);
  server.reset();
  EXPECT_EQ(RequestServerStop(nullptr), 0);
}

TEST_F(ServerTest, APortAlreadyListenedOnIsRefusedWithAMessage) {
  StartServer();
  std::vector<std::pair<std::string, std::string>> shown;
  // The capturing service is put back right after CreateServer, before any ASSERT can leave the
  // test with it still installed.
  MessageBoxService previous = SetMessageBoxService(
      [&](const std::string& title, const std::string& text) { shown.emplace_back(title, text); });
  RecursiveLock other_lock;
  std::unique_ptr<Server> second =
      CreateServer(server->port, 600, "Second", 1, &other_lock, 1024000, {}, {}, {}, {}, {}, {});
  SetMessageBoxService(previous);
  EXPECT_FALSE(second);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "Error");
  EXPECT_EQ(shown[0].second, "Server port " + std::to_string(server->port) + " already used.");
  // The second server's log was opened before the port was tried: it exists, without a "started" line.
  EXPECT_EQ(FileSizeOf(dir.path() + SessionLogFileName("Second")), 0);
  // A null lock is refused outright, before any port is tried.
  EXPECT_FALSE(CreateServer(0, 600, "NoLock", 1, nullptr, 1024000, {}, {}, {}, {}, {}, {}));
}

TEST_F(ServerTest, APeerThatConnectsAndClosesAtOnceIsLoggedAndDisconnectedOnce) {
  StartServer();
  RawPeer peer = Connect();
  ASSERT_TRUE(peer.valid());
  const int port = LocalPort(peer);
  peer.Close();
  ASSERT_TRUE(WaitFor([&] { return recorder.Count("disconnect " + std::to_string(port)) == 1; }));
  EXPECT_EQ(Log(), Lines({"...NetTest started", "...[CONN]" + HostText(port), "...[DISC]" + HostText(port)}));
  StopServer();
  EXPECT_EQ(recorder.Events(), Lines({"accept", "disconnect " + std::to_string(port)}));
  EXPECT_EQ(Log().back(), "...NetTest stopped");
}

TEST_F(ServerTest, ASessionThatTheAcceptHookRefusesIsClosedWithoutADisconnect) {
  // The recorder and the log file carry over from round to round: the same name on the same day
  // means the same file. So the accept count is cumulative, 1 after the round answering 0 and 2
  // after the round answering 2, and only the last four log lines belong to the current round.
  for (const int32_t answer : {0, 2}) {  // only exactly 1 keeps a session
    std::shared_ptr<TcpConnection> refused;
    StartServer(600, 1024000, [&](Server*, ConnectionSession* session) {
      // The hook writes refused on the server's thread while the test reads it, so both sides take
      // the recursive lock that the server was given.
      std::lock_guard<RecursiveLock> guard(lock);
      refused = session->connection;
      recorder.Add("accept");
      return answer;
    });
    RawPeer peer = Connect();
    const int port = LocalPort(peer);
    ASSERT_TRUE(WaitForLogLine("...[CONN REF]" + HostText(port)));
    EXPECT_TRUE(peer.WaitForClose());
    EXPECT_TRUE(WaitFor([&] {
      std::lock_guard<RecursiveLock> guard(lock);
      return refused && refused->IsClosed();
    }));
    StopServer();
    EXPECT_EQ(recorder.Count("accept"), answer == 0 ? 1 : 2);
    EXPECT_TRUE(WithPrefix(recorder.Events(), "disconnect").empty());
    const Lines log = Log();
    EXPECT_EQ(Lines(log.end() - 4, log.end()),
              Lines({"...NetTest started", "...[CONN]" + HostText(port), "...[CONN REF]" + HostText(port),
                     "...NetTest stopped"}));
  }
}

TEST_F(ServerTest, StoppingDisconnectsEverySessionOldestFirst) {
  // Without an accept hook every new session joins the list.
  server = CreateServer(0, 600, kName, 1, &lock, 1024000, {},
                        [this](Server*, ConnectionSession* session) {
                          recorder.Add("disconnect " + std::to_string(session->peer_port));
                        },
                        {}, {}, {}, {});
  ASSERT_TRUE(server);
  std::vector<RawPeer> peers;
  std::vector<int> ports;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(Connect());
    ports.push_back(LocalPort(peers.back()));
    // Waiting for each CONN line before the next connect fixes the order of the sessions, so ports
    // lists them oldest first.
    ASSERT_TRUE(WaitForLogLine("...[CONN]" + HostText(ports.back())));
  }
  StopServer();
  Lines expected_log = {"...NetTest started"};
  Lines expected_hooks;
  for (int port : ports) expected_log.push_back("...[CONN]" + HostText(port));
  for (int port : ports) {
    expected_log.push_back("...[AUTO DISC]" + HostText(port));
    expected_hooks.push_back("disconnect " + std::to_string(port));
  }
  expected_log.push_back("...NetTest stopped");
  EXPECT_EQ(Log(), expected_log);
  EXPECT_EQ(recorder.Events(), expected_hooks);
  for (RawPeer& peer : peers) EXPECT_TRUE(peer.WaitForClose());
}

TEST_F(ServerTest, ABurstOverTheReceiveLimitIsReportedAndStillHandedOverWhole) {
  // With a limit of 524, a 524-byte burst is within it and a 525-byte burst goes one byte over.
  // The EXCEEDED line then names the limit, and the data hook still gets all 525 bytes in one
  // call.
  StartServer(600, 524);
  const struct {
    size_t size;
    bool exceeded;
  } cases[] = {{524, false}, {525, true}};  // the limit is exceeded only by more than 524 bytes
  std::vector<RawPeer> peers;               // kept open: no disconnect comes between the cases
  for (const auto& c : cases) {
    // Seeding the pattern with the size gives each case different bytes, so the tail of Data() can
    // only match this case's burst.
    const std::string bytes = testkit::PatternBytes(c.size, static_cast<uint32_t>(c.size));
    // Events recorded before this case are counted here, so only this case's accept, exceeded and
    // data calls are compared.
    const size_t before = recorder.Events().size();
    RawPeer& peer = peers.emplace_back(Connect());
    const int port = LocalPort(peer);
    ASSERT_TRUE(peer.SendAll(bytes));
    const std::string end_line = "...[END REC DATA: " + std::to_string(c.size) + "]" + HostText(port);
    ASSERT_TRUE(WaitForLogLine(end_line));

    Lines expected_log = {"...[BEGIN REC DATA]" + HostText(port)};
    if (c.exceeded) expected_log.push_back("...[REC DATA EXCEEDED: 524]" + HostText(port));
    expected_log.push_back(end_line);
    const Lines log = Log();
    const auto begin = std::find(log.begin(), log.end(), expected_log.front());
    ASSERT_NE(begin, log.end());
    EXPECT_EQ(Lines(begin, begin + static_cast<long>(expected_log.size())), expected_log);

    const Lines events = recorder.Events();
    Lines expected_hooks = {"accept"};
    if (c.exceeded) expected_hooks.push_back("exceeded");
    expected_hooks.push_back("data " + std::to_string(c.size));
    EXPECT_EQ(Lines(events.begin() + static_cast<long>(before), events.end()), expected_hooks);
    EXPECT_EQ(recorder.Data().substr(recorder.DataSize() - c.size), bytes);
  }
}

TEST_F(ServerTest, AQueuedBlockGoesOutWholeAndTheSentHookMayQueueTheNext) {
  // The block is 2*1024000+100 = 2048100 bytes, larger than twice the receive limit given to
  // StartServer. Its BEGIN and END SEND lines must show that size once, not pieces of it.
  const std::string block = testkit::PatternBytes(2 * 1024000 + 100, 7);
  const std::string tail = "tail";
  std::vector<bool> results;
  StartServer(
      600, 1024000, {},
      [&](ConnectionSession* session, const uint8_t*, int32_t) {
        std::lock_guard<RecursiveLock> guard(lock);
        const auto* bytes = reinterpret_cast<const uint8_t*>(block.data());
        const auto size = static_cast<int64_t>(block.size());
        // The six results are expected as false, false, false, true, false, true. A count of 0, a
        // count larger than the block, a null block, and a second block while one is still queued
        // are each refused. The full block and the tail queued from the first sent hook are
        // accepted.
        results.push_back(QueueSessionSend(session, bytes, size, 0));     // nothing to send
        results.push_back(QueueSessionSend(session, bytes, 10, 11));      // block too small
        results.push_back(QueueSessionSend(session, nullptr, size, 10));  // no block
        results.push_back(QueueSessionSend(session, bytes, size, static_cast<int32_t>(size)));
        results.push_back(QueueSessionSend(session, bytes, size, 10));  // one is queued
      },
      [&](ConnectionSession* session) {
        std::lock_guard<RecursiveLock> guard(lock);
        recorder.Add("sent");
        if (recorder.Count("sent") == 1) {
          results.push_back(QueueSessionSend(session, reinterpret_cast<const uint8_t*>(tail.data()), 4, 4));
        }
      });
  RawPeer peer = Connect();
  const int port = LocalPort(peer);
  ASSERT_TRUE(peer.SendAll("go"));
  EXPECT_EQ(peer.ReadExactly(block.size() + tail.size()), block + tail);
  // Two sent calls are expected, one after the block and one after the 4-byte tail, which ends
  // with its own END SEND line and no BEGIN line.
  ASSERT_TRUE(WaitFor([&] { return recorder.Count("sent") == 2; }));
  {
    std::lock_guard<RecursiveLock> guard(lock);
    EXPECT_EQ(results, std::vector<bool>({false, false, false, true, false, true}));
  }
  const Lines log = Log();
  EXPECT_EQ(WithPrefix(log, "...[BEGIN SEND DATA"),
            Lines({"...[BEGIN SEND DATA: 2048100]" + HostText(port)}));
  EXPECT_EQ(WithPrefix(log, "...[END SEND DATA"), Lines({"...[END SEND DATA: 2048100]" + HostText(port),
                                                         "...[END SEND DATA: 4]" + HostText(port)}));
}

TEST_F(ServerTest, ASilentPeerTimesOutAndIsClosedWithoutADisconnect) {
  // A timeout of 1 second expires while the peer sends nothing. The timeout hook fires, the log
  // shows "TIMED OUT: 1s", and no disconnect hook or DISC line follows.
  StartServer(1);
  RawPeer peer = Connect();
  const int port = LocalPort(peer);
  ASSERT_TRUE(WaitForLogLine("...[TIMED OUT: 1s]" + HostText(port)));
  EXPECT_TRUE(peer.WaitForClose());
  EXPECT_TRUE(WaitFor([&] { return recorder.Count("timeout") == 1; }));
  StopServer();
  EXPECT_EQ(recorder.Events(), Lines({"accept", "timeout"}));
  EXPECT_EQ(Log(), Lines({"...NetTest started", "...[CONN]" + HostText(port),
                          "...[TIMED OUT: 1s]" + HostText(port), "...NetTest stopped"}));
}

// Whatever a peer sends before it closes reaches the data hook before its disconnect is logged and reported.
TEST_F(ServerTest, TheLastBytesBeforeACloseAreHandedOverBeforeTheDisconnect) {
  std::mutex mutex;
  std::map<int, std::string> received;
  std::map<int, size_t> received_at_disconnect;
  StartServer(
      600, 1024000, {},
      [&](ConnectionSession* session, const uint8_t* data, int32_t length) {
        std::lock_guard<std::mutex> guard(mutex);
        received[session->peer_port].append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
      },
      {},
      [&](Server*, ConnectionSession* session) {
        std::lock_guard<std::mutex> guard(mutex);
        received_at_disconnect[session->peer_port] = received[session->peer_port].size();
      });
  // The sizes are 1 byte, the 524 used above, exactly the 1024000 limit, and 3000000, which is
  // over the limit. Three rounds per size use fresh peers, and each peer's data is keyed by its
  // own port.
  for (const size_t size : {size_t{1}, size_t{524}, size_t{1024000}, size_t{3000000}}) {
    for (int round = 0; round < 3; ++round) {
      const std::string bytes = testkit::PatternBytes(size, static_cast<uint32_t>(size + round));
      RawPeer peer = Connect();
      const int port = LocalPort(peer);
      ASSERT_TRUE(peer.SendAll(bytes));
      peer.Close();
      ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> guard(mutex);
        return received_at_disconnect.count(port) == 1;
      }));
      std::lock_guard<std::mutex> guard(mutex);
      EXPECT_EQ(received_at_disconnect[port], size) << "size " << size << " round " << round;
      EXPECT_TRUE(received[port] == bytes) << "size " << size << " round " << round;
      const Lines log = Log();
      const auto disc = std::find(log.begin(), log.end(), "...[DISC]" + HostText(port));
      ASSERT_NE(disc, log.end());
      // Peers run one after another, so any REC DATA line after this DISC line would be data
      // handed over after the disconnect was logged.
      for (auto line = disc; line != log.end(); ++line) {
        EXPECT_EQ(line->find("REC DATA"), std::string::npos) << *line;
      }
    }
  }
}

// Data that arrives while a burst is draining the connection is read by a later burst, never left behind.
TEST_F(ServerTest, ManySmallWritesAllArrive) {
  // A limit of 1<<30 keeps the 400 × 997 = 398800 bytes from ever reaching it, so only "data"
  // events are recorded.
  StartServer(600, 1 << 30);
  RawPeer peer = Connect();
  std::string all;
  for (int i = 0; i < 400; ++i) {
    const std::string piece = testkit::PatternBytes(997, static_cast<uint32_t>(i));
    ASSERT_TRUE(peer.SendAll(piece));
    all += piece;
  }
  // The total is read through DataSize until it matches, then the bytes are compared whole, which
  // also checks their order.
  ASSERT_TRUE(WaitFor([&] { return recorder.DataSize() == all.size(); })) << recorder.DataSize();
  EXPECT_TRUE(recorder.Data() == all);
}

}  // namespace
}  // namespace borvel
