/*
 * Keeps one console factory behind a mutex; opening takes a copy under the lock and calls it after
 * releasing the lock.
 */
#include "platform/console.h"

#include <mutex>

namespace borvel {

namespace {
std::mutex service_mutex;
ConsoleService installed_service;
}  // namespace

std::unique_ptr<Console> OpenConsole() {
  ConsoleService service;
  {
    const std::lock_guard lock(service_mutex);
    service = installed_service;
  }
  // The call runs outside the lock, so a slow window, or a service that installs another, cannot
  // block or deadlock here.
  return service ? service() : nullptr;
}

ConsoleService SetConsoleService(ConsoleService service) {
  const std::lock_guard lock(service_mutex);
  ConsoleService previous = std::move(installed_service);
  installed_service = std::move(service);
  return previous;
}

}  // namespace borvel
