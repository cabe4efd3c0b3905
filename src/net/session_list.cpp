#include "net/session_list.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/event_pump.h"

namespace borvel {

namespace {

using Guard = std::lock_guard<RecursiveLock>;

void PauseBetweenTries() {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool ThreadHasEnded(const ClientSession* session) {
  return !session->thread || !session->thread->StillRunning() ||
         session->thread_finished.load(std::memory_order_acquire);
}

// Frees every session whose thread has ended (the list's lock is held).
void ReapPass(SessionList* list) {
  ObjectList<ClientSession>* sessions = list->sessions.get();
  if (!ObjectListFirst(sessions)) return;
  while (true) {
    ClientSession* session = list->current_session = ObjectListCurrent(sessions);
    if (session && ThreadHasEnded(session)) {
      // A thread that has announced its end is at its last step: waiting for it is brief.
      if (session->thread) session->thread->WaitUntilEnded();
      ObjectListRemoveCurrent(sessions, 1);
      if (sessions->count <= 0 || !sessions->cursor) break;
    } else if (!ObjectListNext(sessions)) {
      break;
    }
  }
  list->current_session = nullptr;
}

// Closes every session still listed, oldest first, waits for its thread and frees it (the list's lock is
// held).
void StopPass(SessionList* list) {
  ObjectList<ClientSession>* sessions = list->sessions.get();
  while (ObjectListFirst(sessions)) {
    ClientSession* session = list->current_session = ObjectListCurrent(sessions);
    if (session && session->lock) {
      LockPolling(*session->lock, PauseBetweenTries);
      SetClientCloseFlag(session);
      session->lock->unlock();
    }
    if (session && session->thread) session->thread->WaitUntilEnded();
    ObjectListFirst(sessions);
    ObjectListRemoveCurrent(sessions, 1);
  }
  list->current_session = nullptr;
}

void SessionReaperThread(SessionList* list) {
  while (true) {
    // Sleeps until a session thread ends, a session is added or a stop is requested.
    list->wake.WaitUntil(std::chrono::steady_clock::now() + std::chrono::hours(1));
    {
      Guard guard(*list->lock);
      ReapPass(list);
      if (list->stop_flag == 1 && list->sessions->count > 0) StopPass(list);
    }
    if (SessionListStopRequested(list)) return;
  }
}

}  // namespace

std::unique_ptr<SessionList> CreateSessionList(RecursiveLock* lock) {
  if (!lock) return nullptr;
  Guard guard(*lock);
  auto list = std::make_unique<SessionList>();
  list->lock = lock;
  list->stop_flag = 0;
  list->current_session = nullptr;
  list->sessions = ObjectListNew<ClientSession>();
  if (!list->sessions) return nullptr;
  SessionList* running = list.get();
  list->thread = Thread::Start([running] { SessionReaperThread(running); });
  if (!list->thread) return nullptr;
  return list;
}

bool AddClientSession(SessionList* list, std::unique_ptr<ClientSession>&& session) {
  if (!list || !session) return false;
  LockPolling(*list->lock, PauseBetweenTries);
  Guard guard(*list->lock, std::adopt_lock);
  if (session->lock) {
    Guard session_guard(*session->lock);
    session->reaper_wake = &list->wake;
  }
  if (!ObjectListAppend(list->sessions.get(), std::move(session))) return false;
  list->wake.Notify();  // the session's thread may have ended before it knew whom to tell
  return true;
}

int32_t RequestSessionListStop(SessionList* list, const std::function<void()>& between) {
  if (!list) return 0;
  LockPolling(*list->lock, [&between] {
    if (between) {
      between();
    } else {
      PumpWindowEventsOnce();
    }
    std::this_thread::yield();
  });
  Guard guard(*list->lock, std::adopt_lock);
  if (list->stop_flag == 1) return 0;
  list->stop_flag = 1;
  list->wake.Notify();
  return 1;
}

bool SessionListStopRequested(SessionList* list) {
  if (!list) return false;
  Guard guard(*list->lock);
  return list->stop_flag == 1;
}

}  // namespace borvel
