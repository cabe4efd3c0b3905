/*
 * Tests of a SessionList, which takes client sessions from the caller and frees each one after its
 * thread has ended, or closes and frees them all on a stop. Sessions come from the ClientFixture
 * with hooks that record their calls. A shared token held by those hooks shows through a weak
 * pointer when a session record has been freed. The list's own lock is separate from the fixture's
 * lock, and Listed reads the count under it.
 */
#include <gtest/gtest.h>

#include <memory>

#include "net/client_fixture.h"
#include "net/session_list.h"

namespace borvel {
namespace {

using nettest::ClientFixture;
using nettest::ClientHooks;
using testkit::RawListener;
using testkit::RawPeer;
using testkit::WaitFor;
using Lines = std::vector<std::string>;

class SessionListTest : public ClientFixture {
 protected:
  // The list's thread is stopped and waited for before the base TearDown runs, so no session is
  // still being freed while the fixture is torn down.
  void TearDown() override {
    if (list) {
      RequestSessionListStop(list.get());
      list->thread->WaitUntilEnded();
    }
    ClientFixture::TearDown();
  }

  void StartList() {
    list = CreateSessionList(&list_lock);
    ASSERT_TRUE(list);
  }

  // A session whose hooks hold `token`: the token is released when the session record is freed.
  std::unique_ptr<ClientSession> Tracked(int port, const std::string& name, std::weak_ptr<int>& freed) {
    auto token = std::make_shared<int>(0);
    freed = token;
    ClientHooks hooks;
    // The token is captured only so that its lifetime follows the hooks; the name labels the
    // recorded disconnect.
    hooks.disconnect = [this, name, token](ClientSession*) { recorder.Add("disconnect " + name); };
    return Create(port, Recording(hooks));
  }

  int32_t Listed() {
    std::lock_guard<RecursiveLock> guard(list_lock);
    // -1 shows that the list holds no session record at all, which tests keep apart from an empty
    // count of 0.
    return list->sessions ? list->sessions->count : -1;
  }

  RecursiveLock list_lock;
  std::unique_ptr<SessionList> list;
};

TEST_F(SessionListTest, ASessionIsFreedSoonAfterItsThreadHasEnded) {
  StartList();
  RawListener listener;
  std::weak_ptr<int> freed;
  std::unique_ptr<ClientSession> session = Tracked(listener.port(), "one", freed);
  ASSERT_TRUE(session);
  // The raw pointer is taken before ownership moves to the list, so the test can still set the
  // close flag. Until then, freed staying alive shows the list keeps the session.
  ClientSession* raw = session.get();
  ASSERT_TRUE(AddClientSession(list.get(), std::move(session)));
  EXPECT_EQ(Listed(), 1);
  RawPeer peer = listener.Accept();
  EXPECT_FALSE(freed.expired());
  {
    std::lock_guard<RecursiveLock> guard(lock);
    SetClientCloseFlag(raw);
  }
  EXPECT_TRUE(WaitFor([&] { return freed.expired(); }));
  EXPECT_EQ(Listed(), 0);
  EXPECT_EQ(recorder.Events(), Lines({"disconnect one"}));
  EXPECT_TRUE(peer.WaitForClose());
}

TEST_F(SessionListTest, ASessionWhoseThreadEndedBeforeItWasAddedIsFreed) {
  StartList();
  RawListener listener;
  std::weak_ptr<int> freed;
  std::unique_ptr<ClientSession> session = Tracked(listener.port(), "early", freed);
  ASSERT_TRUE(session);
  EndSession(session.get());
  ASSERT_TRUE(AddClientSession(list.get(), std::move(session)));
  EXPECT_TRUE(WaitFor([&] { return freed.expired(); }));
  EXPECT_EQ(Listed(), 0);
}

TEST_F(SessionListTest, AStopClosesSessionsStillSendingOldestFirst) {
  StartList();
  RawListener first_listener, second_listener;
  std::weak_ptr<int> first_freed, second_freed;
  std::unique_ptr<ClientSession> first = Tracked(first_listener.port(), "first", first_freed);
  std::unique_ptr<ClientSession> second = Tracked(second_listener.port(), "second", second_freed);
  ASSERT_TRUE(first && second);
  // Peers that never read: each session stays in its send phase with most of its block unsent.
  RawPeer first_peer = first_listener.Accept(), second_peer = second_listener.Accept();
  // 8 << 20 bytes is 8 MiB. The wait below makes sure both sessions have sent part of it, so the
  // stop finds them in the middle of sending.
  const std::string block(8 << 20, 'x');  // more than the socket buffers of a peer that never reads hold
  {
    std::lock_guard<RecursiveLock> guard(lock);
    const auto* bytes = reinterpret_cast<const uint8_t*>(block.data());
    const auto size = static_cast<int32_t>(block.size());
    ASSERT_TRUE(QueueClientSend(first.get(), bytes, size, size));
    ASSERT_TRUE(QueueClientSend(second.get(), bytes, size, size));
  }
  ASSERT_TRUE(AddClientSession(list.get(), std::move(first)));
  ASSERT_TRUE(AddClientSession(list.get(), std::move(second)));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<RecursiveLock> list_guard(list_lock);
    std::lock_guard<RecursiveLock> guard(lock);
    // list->sessions->first is the session added first, which the stop should disconnect before
    // the second.
    return list->sessions->first->payload->sent > 0 && list->sessions->last->payload->sent > 0;
  }));

  int pumped = 0;
  EXPECT_EQ(RequestSessionListStop(list.get(), [&] { ++pumped; }), 1);
  EXPECT_EQ(RequestSessionListStop(list.get()), 0);  // a second request changes nothing
  EXPECT_TRUE(SessionListStopRequested(list.get()));
  list->thread->WaitUntilEnded();
  EXPECT_TRUE(first_freed.expired());
  EXPECT_TRUE(second_freed.expired());
  EXPECT_EQ(Listed(), 0);
  EXPECT_EQ(recorder.Events(), Lines({"disconnect first", "disconnect second"}));
  // Neither block is ever fully sent, so the sent hook never fires; the peers close only after the
  // list has closed its side.
  EXPECT_EQ(recorder.Count("sent"), 0);
  first_peer.Close();
  second_peer.Close();
}

TEST_F(SessionListTest, AStopWithNoSessionsEndsTheReaper) {
  StartList();
  EXPECT_FALSE(SessionListStopRequested(list.get()));
  EXPECT_EQ(RequestSessionListStop(list.get()), 1);
  list->thread->WaitUntilEnded();
  EXPECT_EQ(RequestSessionListStop(list.get()), 0);
}

TEST_F(SessionListTest, RefusalsLeaveTheSessionWithTheCaller) {
  EXPECT_FALSE(CreateSessionList(nullptr));
  EXPECT_EQ(RequestSessionListStop(nullptr), 0);
  EXPECT_FALSE(SessionListStopRequested(nullptr));
  RawListener listener;
  std::unique_ptr<ClientSession> session = Create(listener.port(), Recording());
  ASSERT_TRUE(session);
  EXPECT_FALSE(AddClientSession(nullptr, std::move(session)));
  // A refused add leaves the session in the caller's pointer, not moved away.
  ASSERT_TRUE(session);  // still the caller's
  Keep(std::move(session));
}

}  // namespace
}  // namespace borvel
