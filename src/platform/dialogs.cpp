#include "platform/dialogs.h"

#include <mutex>
#include <utility>

namespace borvel {
namespace {

// The installed services. The dialogs are shown on the window system's thread only, but a test may install a
// service from elsewhere, so the slots are guarded.
struct DialogServices {
  std::mutex mutex;
  InputDialogService input;
  OpenFileDialogService open_file;
};

DialogServices& Services() {
  static DialogServices services;
  return services;
}

template <typename Service>
Service Current(Service DialogServices::*slot) {
  auto& services = Services();
  std::lock_guard lock(services.mutex);
  return services.*slot;
}

template <typename Service>
Service Replace(Service DialogServices::*slot, Service service) {
  auto& services = Services();
  std::lock_guard lock(services.mutex);
  return std::exchange(services.*slot, std::move(service));
}

}  // namespace

std::optional<std::string> ShowInputDialog(const std::string& title, const std::string& prompt,
                                           const std::string& default_text) {
  // Called outside the guard: a dialog runs its own event loop and may last long.
  const InputDialogService service = Current(&DialogServices::input);
  if (!service) return std::nullopt;
  return service(title, prompt, default_text);
}

std::vector<std::string> ShowOpenFileDialog(const OpenFileRequest& request) {
  const OpenFileDialogService service = Current(&DialogServices::open_file);
  if (!service) return {};
  return service(request);
}

InputDialogService SetInputDialogService(InputDialogService service) {
  return Replace(&DialogServices::input, std::move(service));
}

OpenFileDialogService SetOpenFileDialogService(OpenFileDialogService service) {
  return Replace(&DialogServices::open_file, std::move(service));
}

}  // namespace borvel
