/*
 * Tests of the TCP layer the server and clients build on. A listener is polled for Connected,
 * DataWaiting and Disconnected events, and connections receive without waiting. The tests also
 * cover close behaviour, outgoing connects, and a wake signal with a deadline. ListenerTest
 * connects one raw peer in SetUp and keeps the connection from its Connected event, so later
 * events can be compared by identity.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/tcp.h"
#include "testkit/testkit.h"

namespace borvel {
namespace {

using testkit::RawPeer;
using testkit::WaitFor;

// Polls until an event other than None arrives (or the deadline passes).
ServerEvent NextEvent(TcpListener& listener) {
  // If the deadline passes, the last polled event is returned, whose kind is None, so callers'
  // kind checks fail rather than hang.
  ServerEvent event;
  WaitFor([&] {
    event = listener.Poll();
    return event.kind != ServerEventKind::None;
  });
  return event;
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartNetworkLibrary();
    listener = TcpListener::Listen(0);
    ASSERT_TRUE(listener);
    peer = RawPeer::Connect(listener->Port());
    ASSERT_TRUE(peer.valid());
    ServerEvent event = NextEvent(*listener);
    ASSERT_EQ(event.kind, ServerEventKind::Connected);
    connection = event.connection;
    EXPECT_EQ(connection->PeerAddress(), 0x7f000001u);
    EXPECT_EQ(DottedAddress(connection->PeerAddress()), "127.0.0.1");
    EXPECT_GT(connection->PeerPort(), 0);
  }

  std::unique_ptr<TcpListener> listener;
  RawPeer peer;
  std::shared_ptr<TcpConnection> connection;
};

TEST_F(ListenerTest, DataIsReportedOnceUntilTheSessionHasReceived) {
  ASSERT_TRUE(peer.SendAll("hello"));
  ServerEvent event = NextEvent(*listener);
  ASSERT_EQ(event.kind, ServerEventKind::DataWaiting);
  EXPECT_EQ(event.connection, connection);
  // Not reported again while the session has not received.
  EXPECT_EQ(listener->Poll().kind, ServerEventKind::None);

  char buffer[3];
  // Receiving only part of the data re-arms the DataWaiting report, and the two bytes left produce
  // a new event.
  ASSERT_EQ(connection->Receive(buffer, 3), 3);  // two bytes remain
  event = NextEvent(*listener);
  EXPECT_EQ(event.kind, ServerEventKind::DataWaiting);
  char rest[16];
  EXPECT_EQ(connection->Receive(rest, sizeof rest), 2);
  EXPECT_EQ(connection->Receive(rest, sizeof rest), -1);  // nothing waiting: never waits
  EXPECT_EQ(listener->Poll().kind, ServerEventKind::None);
}

TEST_F(ListenerTest, DisconnectComesOnlyAfterTheLastDataWasRead) {
  ASSERT_TRUE(peer.SendAll(std::string(100000, 'x')));
  peer.Close();
  ServerEvent event = NextEvent(*listener);
  ASSERT_EQ(event.kind, ServerEventKind::DataWaiting);
  // The buffer is twice the 100000 bytes sent, so the loop ends on a receive of 0 at the close,
  // never on a full buffer.
  std::string received(200000, '\0');
  int32_t total = 0;
  ASSERT_TRUE(WaitFor([&] {
    const int32_t n = connection->Receive(received.data() + total, 200000 - total);
    if (n > 0) total += n;
    // 0 marks the peer's close after the data is drained, while -1 would mean nothing waiting, so
    // the loop keeps polling on -1.
    return n == 0;
  }));
  EXPECT_EQ(total, 100000);
  event = NextEvent(*listener);
  ASSERT_EQ(event.kind, ServerEventKind::Disconnected);
  EXPECT_EQ(event.connection, connection);  // identity survives the close
  EXPECT_TRUE(connection->IsClosed());
  char byte;
  EXPECT_EQ(connection->Receive(&byte, 1), -1);
  EXPECT_EQ(connection->Send("x", 1), -1);
}

TEST_F(ListenerTest, ResetPeerIsReportedAsDisconnected) {
  peer.Reset();
  ServerEvent event = NextEvent(*listener);
  EXPECT_EQ(event.kind, ServerEventKind::Disconnected);
  EXPECT_TRUE(connection->IsClosed());
}

TEST_F(ListenerTest, CloseLetsThePeerReadEverythingEvenWithUnreadInput) {
  ASSERT_TRUE(peer.SendAll(std::string(5000, 'q')));  // left unread on our side
  ASSERT_TRUE(WaitFor([&] { return connection->DataWaiting(); }));
  const std::string payload = testkit::PatternBytes(300000);
  size_t sent = 0;
  ASSERT_TRUE(WaitFor([&] {
    // Send may take only part of what is left, so the offset advances by what it returns until the
    // whole 300000 bytes are out.
    const int32_t n = connection->Send(payload.data() + sent, static_cast<int32_t>(payload.size() - sent));
    if (n > 0) sent += static_cast<size_t>(n);
    return sent == payload.size();
  }));
  connection->Close();
  connection->Close();  // idempotent
  // The peer still writes after our close (late replies): that must not reset the connection and throw away
  // what it has not read yet.
  ASSERT_TRUE(peer.SendAll(std::string(20000, 'r')));
  EXPECT_EQ(peer.ReadUntilClosed(), payload);
}

TEST_F(ListenerTest, PeerGoneAndDataWaiting) {
  EXPECT_FALSE(connection->PeerGone());
  EXPECT_FALSE(connection->DataWaiting());
  ASSERT_TRUE(peer.SendAll("ab"));
  peer.ShutdownWrite();
  ASSERT_TRUE(WaitFor([&] { return connection->DataWaiting(); }));
  // PeerGone turns true only once the unread bytes before the shutdown have been received.
  EXPECT_FALSE(connection->PeerGone());  // data is still to be read
  char buffer[8];
  EXPECT_EQ(connection->Receive(buffer, 8), 2);
  EXPECT_TRUE(connection->PeerGone());
}

TEST(TcpTest, SecondListenerOnAPortIsRefused) {
  auto first = TcpListener::Listen(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(TcpListener::Listen(first->Port()), nullptr);
}

TEST(TcpTest, ConnectOutcomes) {
  StartNetworkLibrary();
  EXPECT_EQ(ConnectTcp("127.0.0.1", testkit::UnusedPort()), nullptr);
  EXPECT_EQ(ConnectTcp("no-such-host.invalid", 50002), nullptr);
  EXPECT_EQ(ConnectTcp("", 50002), nullptr);
  EXPECT_EQ(ConnectTcp("127.0.0.1", 0), nullptr);

  testkit::RawListener listener;
  auto first = ConnectTcp("127.0.0.1", listener.port());
  auto second = ConnectTcp("localhost", listener.port());
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  // Connection numbers grow in the order the connections were made.
  EXPECT_LT(first->Number(), second->Number());
  RawPeer accepted = listener.Accept();
  ASSERT_TRUE(accepted.valid());
  EXPECT_EQ(first->Send("ping", 4), 4);
  EXPECT_EQ(accepted.ReadExactly(4), "ping");
  ASSERT_TRUE(accepted.SendAll("pong"));
  char buffer[8];
  int32_t n = -1;
  ASSERT_TRUE(WaitFor([&] { return (n = first->Receive(buffer, 8)) > 0; }));
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "pong");
}

TEST(WakeSignalTest, NotifyEndsTheWaitAndDeadlineEndsItOtherwise) {
  WakeSignal signal;
  const auto start = std::chrono::steady_clock::now();
  // With no notification, WaitUntil returns false, and only after the deadline has passed.
  EXPECT_FALSE(signal.WaitUntil(start + std::chrono::milliseconds(20)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));

  signal.Notify();  // a notification before the wait is kept for it
  EXPECT_TRUE(signal.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30)));

  // A notification from another thread ends a wait that is already in progress.
  std::thread notifier([&] { signal.Notify(); });
  EXPECT_TRUE(signal.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  notifier.join();
}

}  // namespace
}  // namespace borvel
