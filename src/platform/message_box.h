#pragma once
// The modal message box (one OK button, no icon). The window system installs its own; the default writes the
// box to standard error, and tests install one that records what was shown.
#include <functional>
#include <string>

namespace borvel {

using MessageBoxService = std::function<void(const std::string& title, const std::string& text)>;

void ShowMessageBox(const std::string& title, const std::string& text);
// Installs `service` (an empty one restores the default) and returns the one it replaces.
MessageBoxService SetMessageBoxService(MessageBoxService service);

}  // namespace borvel
