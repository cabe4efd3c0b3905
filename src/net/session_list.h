#pragma once
// Frees client sessions once their threads have ended; at stop, closes every session still open first.
#include <cstdint>
#include <functional>
#include <memory>
#include "frame/object_list.h"
#include "net/client_session.h"
#include "platform/lock.h"
#include "platform/thread.h"
#include "platform/wake_signal.h"

namespace borvel {

struct SessionList {
  std::unique_ptr<Thread> thread;  // the SessionReaperThread
  RecursiveLock* lock = nullptr;
  int32_t stop_flag = 0;
  std::unique_ptr<ObjectList<ClientSession>> sessions;
  ClientSession* current_session = nullptr;
  WakeSignal wake;  // a session ended, a session was added, or a stop was requested
};

std::unique_ptr<SessionList> CreateSessionList(RecursiveLock* lock);
// Takes the session over (it is moved from) only when it returns true; on refusal the caller still owns it.
bool AddClientSession(SessionList* list, std::unique_ptr<ClientSession>&& session);
// `between` is called between the tries for the lock (the window pump by default).
int32_t RequestSessionListStop(SessionList* list, const std::function<void()>& between = {});
bool SessionListStopRequested(SessionList* list);

}  // namespace borvel
