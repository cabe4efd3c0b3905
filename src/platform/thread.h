#pragma once
// A worker thread whose owner can ask, without waiting, whether it still runs.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

namespace borvel {

class Thread {
 public:
  // Starts `body` on a new thread; null when the platform refuses. The stack is kept small on purpose: a
  // server may hold a thread per connection.
  static std::unique_ptr<Thread> Start(std::function<void()> body, std::size_t stack_bytes = 256 * 1024);

  ~Thread();  // joins
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // False once the body has returned (the flag is cleared as the thread's last action).
  bool StillRunning() const { return running_.load(std::memory_order_acquire); }
  // Waits until the thread has ended; `between` (if set) is called between checks, e.g. to keep a window painted.
  void WaitUntilEnded(const std::function<void()>& between = {});

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  explicit Thread(Key);
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> running_{true};
};

}  // namespace borvel
