/*
 * Holds one replaceable message-box function behind a mutex. ShowMessageBox copies the function
 * under the lock and calls it outside, so a modal box that is showing does not block
 * SetMessageBoxService.
 */
#include "platform/message_box.h"

#include <cstdio>
#include <mutex>

namespace borvel {

namespace {
std::mutex& ServiceMutex() {
  static std::mutex mutex;
  return mutex;
}
MessageBoxService& InstalledService() {
  static MessageBoxService service;
  return service;
}
}  // namespace

void ShowMessageBox(const std::string& title, const std::string& text) {
  MessageBoxService service;
  {
    std::lock_guard<std::mutex> guard(ServiceMutex());
    service = InstalledService();
  }
  if (service) {
    service(title, text);
    return;
  }
  std::string shown = text;
  // Carriage returns become line feeds, so "a\r\nb" prints as "a", an empty line, then "b".
  for (char& c : shown) {
    if (c == '\r') c = '\n';
  }
  std::fprintf(stderr, "%s: %s\n", title.c_str(), shown.c_str());
}

MessageBoxService SetMessageBoxService(MessageBoxService service) {
  std::lock_guard<std::mutex> guard(ServiceMutex());
  MessageBoxService previous = std::move(InstalledService());
  InstalledService() = std::move(service);
  return previous;
}

}  // namespace borvel
