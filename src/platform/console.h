#pragma once
// The console: a window of the program that shows printed lines and collects key presses, open for the time
// of a command. The window system installs its own (see platform/qt/console_window.h); without one no console
// can be opened. Tests install one that records what is printed and hands out prepared keys.
#include <functional>
#include <memory>
#include <string>

namespace borvel {

class Console {
 public:
  virtual ~Console() = default;  // closes the window when it is still open

  // Shows one line of text (UTF-8) below the ones before.
  virtual void PrintLine(const std::string& text) = 0;
  // The character (UTF-8) of the first key press waiting, taken out of the queue, or "" when none is waiting.
  // Presses that give no character (Shift, Ctrl, arrow and function keys) are never queued. Never waits.
  virtual std::string ReadKey() = 0;
  // The user has closed the window: for the program's waits this counts like a key press.
  virtual bool ClosedByUser() const = 0;
  // Closes the window. Safe to call more than once.
  virtual void Close() = 0;
};

using ConsoleService = std::function<std::unique_ptr<Console>()>;

// Opens a console window; null when it cannot be opened (or no window system provides one).
std::unique_ptr<Console> OpenConsole();
// Installs `service` (empty: none) and returns the one it replaces.
ConsoleService SetConsoleService(ConsoleService service);

}  // namespace borvel
