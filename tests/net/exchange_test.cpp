#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "net/client_session.h"
#include "net/server_fixture.h"

namespace borvel {
namespace {

using nettest::ServerFixture;
using nettest::WithPrefix;
using testkit::WaitFor;
using Lines = std::vector<std::string>;

class ExchangeTest : public ServerFixture {};

// A client session and a server talk both ways over loopback; the client's last block, sent just before it
// closes, reaches the server's data hook whole, and both logs show the conversation in order.
TEST_F(ExchangeTest, BlocksGoBothWaysAndTheLastOneArrivesWhole) {
  const std::string hello = "hello", reply = "world!";
  const std::string last = testkit::PatternBytes(3000000, 11);
  std::mutex mutex;
  std::string server_received;
  size_t received_at_disconnect = 0;
  StartServer(
      600, 1 << 30, {},
      [&](ConnectionSession* session, const uint8_t* data, int32_t length) {
        std::lock_guard<std::mutex> guard(mutex);
        server_received.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
        if (server_received == hello) {
          std::lock_guard<RecursiveLock> server_guard(lock);
          EXPECT_TRUE(QueueSessionSend(session, reinterpret_cast<const uint8_t*>(reply.data()), 6, 6));
        }
      },
      {},
      [&](Server*, ConnectionSession*) {
        std::lock_guard<std::mutex> guard(mutex);
        received_at_disconnect = server_received.size();
        recorder.Add("server disconnect");
      });

  RecursiveLock client_lock;
  std::unique_ptr<File> client_log = File::OpenReadWrite(dir.path() + "client.log");
  ASSERT_TRUE(client_log);
  int sends = 0;
  std::unique_ptr<ClientSession> client = CreateClientSession(
      "127.0.0.1", server->port, 600, &client_lock, 1, client_log.get(), 1024000, nullptr, {},
      [&](ClientSession* session, const uint8_t* data, int32_t length) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length)), reply);
        std::lock_guard<RecursiveLock> guard(client_lock);
        EXPECT_TRUE(QueueClientSend(session, reinterpret_cast<const uint8_t*>(last.data()),
                                    static_cast<int64_t>(last.size()), static_cast<int32_t>(last.size())));
      },
      [&](ClientSession* session) {
        std::lock_guard<RecursiveLock> guard(client_lock);
        if (++sends == 2) SetClientCloseFlag(session);  // the last block is out: close at once
      },
      [&](ClientSession*) { recorder.Add("client disconnect"); }, {});
  ASSERT_TRUE(client);
  {
    std::lock_guard<RecursiveLock> guard(client_lock);
    ASSERT_TRUE(QueueClientSend(client.get(), reinterpret_cast<const uint8_t*>(hello.data()), 5, 5));
  }
  ASSERT_TRUE(WaitFor([&] { return recorder.Count("server disconnect") == 1; }));
  client->thread->WaitUntilEnded();
  {
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_EQ(received_at_disconnect, hello.size() + last.size());
    EXPECT_TRUE(server_received == hello + last);
  }
  EXPECT_EQ(recorder.Count("client disconnect"), 1);

  const std::string client_text = " Client " + std::to_string(client->connection_number) +
                                  " connected to 127.0.0.1 on port " + std::to_string(server->port);
  // The last block is queued by the data hook of a burst; when that burst ran inside the send phase of the
  // first block, the last block goes out in the same phase, without a line of its own for its beginning.
  Lines client_lines = nettest::LogTexts(dir.path() + "client.log");
  const std::string optional_begin = "...[BEGIN SEND DATA: 3000000]" + client_text;
  client_lines.erase(std::remove(client_lines.begin(), client_lines.end(), optional_begin),
                     client_lines.end());
  EXPECT_EQ(client_lines,
            Lines({"...[BEGIN SEND DATA: 5]" + client_text, "...[END SEND DATA: 5]" + client_text,
                   "...[BEGIN REC DATA]" + client_text, "...[END REC DATA: 6]" + client_text,
                   "...[END SEND DATA: 3000000]" + client_text, "...[DISC]" + client_text}));

  // The server's side: its lines for this peer, with the receive bursts of the last block folded into one.
  Lines folded;
  int64_t last_bytes = 0;
  bool in_last = false;
  for (const std::string& line : Log()) {
    const size_t host = line.find(" Host 127.0.0.1 on port ");
    const std::string text = host == std::string::npos ? line : line.substr(0, host);
    if (in_last && (text == "...[BEGIN REC DATA]" || text.rfind("...[END REC DATA: ", 0) == 0)) {
      if (text != "...[BEGIN REC DATA]") last_bytes += std::stoll(text.substr(18));
      continue;
    }
    // The reply is queued by a data hook; when that burst ran inside an (idle) send phase, the reply goes out in
    // the same phase without a line of its own for its beginning, as on the client's side.
    if (text == "...[BEGIN SEND DATA: 6]") continue;
    folded.push_back(text);
    if (text == "...[END SEND DATA: 6]") in_last = true;
  }
  EXPECT_EQ(folded, Lines({"...NetTest started", "...[CONN]", "...[BEGIN REC DATA]", "...[END REC DATA: 5]",
                           "...[END SEND DATA: 6]", "...[DISC]"}));
  EXPECT_EQ(last_bytes, static_cast<int64_t>(last.size()));
}

}  // namespace
}  // namespace borvel
