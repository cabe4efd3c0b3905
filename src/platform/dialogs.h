#pragma once
// The two modal dialogs the commands ask the user with: a one-line input and an open-file dialog. Like the
// message box, each is a service: the window system installs its own, tests install scripted answers, and the
// default (no window system) answers as if the user had cancelled.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace borvel {

// Asks for one line of text. The answer, or nothing when the dialog was cancelled.
using InputDialogService = std::function<std::optional<std::string>(
    const std::string& title, const std::string& prompt, const std::string& default_text)>;

// One filter of the open-file dialog: the name shown to the user and the pattern it stands for. The pattern
// "*.*" matches every file, with or without a dot in its name.
struct FileFilter {
  std::string name;
  std::string pattern;
};

struct OpenFileRequest {
  std::string title;
  std::string default_name;
  FileFilter filter;
  bool multiple = false;  // several files may be selected at once
};

// The full paths of the selected files, in the dialog's order; empty when the dialog was cancelled.
using OpenFileDialogService = std::function<std::vector<std::string>(const OpenFileRequest& request)>;

std::optional<std::string> ShowInputDialog(const std::string& title, const std::string& prompt,
                                           const std::string& default_text);
std::vector<std::string> ShowOpenFileDialog(const OpenFileRequest& request);

// Each installs `service` (an empty one restores the default) and returns the one it replaces.
InputDialogService SetInputDialogService(InputDialogService service);
OpenFileDialogService SetOpenFileDialogService(OpenFileDialogService service);

}  // namespace borvel
