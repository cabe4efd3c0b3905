/*
 * Runs a stored function on its own pthread and lets the owner poll for its end through an atomic
 * flag that the thread clears as its last step. Start fills Impl before pthread_create. Afterwards
 * either the destructor or WaitUntilEnded joins, and the joined flag keeps the join to a single
 * call.
 */
#include "platform/thread.h"

#include <pthread.h>

namespace borvel {

struct Thread::Impl {
  pthread_t handle{};
  std::function<void()> body;
  std::atomic<bool>* running = nullptr;
  bool joined = false;
};

namespace {
void* RunThreadBody(void* argument) {
  auto* impl = static_cast<Thread::Impl*>(argument);
  impl->body();
  impl->body = nullptr;  // release what the body captured on this thread
  // This release store pairs with the acquire load in StillRunning, so once the owner reads false,
  // all of the body's writes are visible to it.
  impl->running->store(false, std::memory_order_release);
  return nullptr;
}
}  // namespace

std::unique_ptr<Thread> Thread::Start(std::function<void()> body, std::size_t stack_bytes) {
  auto thread = std::make_unique<Thread>(Key{});
  thread->impl_ = std::make_unique<Impl>();
  thread->impl_->body = std::move(body);
  thread->impl_->running = &thread->running_;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return nullptr;
  // Smaller requests are ignored; for example, 0 keeps the platform's default stack size.
  if (stack_bytes >= static_cast<std::size_t>(PTHREAD_STACK_MIN)) pthread_attr_setstacksize(&attributes, stack_bytes);
  const int failed = pthread_create(&thread->impl_->handle, &attributes, RunThreadBody, thread->impl_.get());
  pthread_attr_destroy(&attributes);
  if (failed) {
    // Marked as joined so that the destructor does not join a thread that was never created.
    thread->impl_->joined = true;
    thread->running_ = false;
    return nullptr;
  }
  return thread;
}

Thread::Thread(Key) {}

Thread::~Thread() {
  if (impl_ && !impl_->joined) pthread_join(impl_->handle, nullptr);
}

void Thread::WaitUntilEnded(const std::function<void()>& between) {
  if (!impl_ || impl_->joined) return;
  if (between) {
    while (StillRunning()) between();
  }
  // Without `between`, this join simply blocks until the body returns.
  pthread_join(impl_->handle, nullptr);
  impl_->joined = true;
}

}  // namespace borvel
