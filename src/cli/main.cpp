// borvel-cli: the command-line front end of Borvel. It speaks the same protocol and writes the same session
// log as the window program, on the same transfer engine.
#include <unistd.h>
#include <clocale>
#include <string>
#include "cli/cli_args.h"
#include "cli/receive_command.h"
#include "cli/send_command.h"
#include "cli/stop_signals.h"
#include "platform/message_box.h"

int main(int argc, char** argv) {
  using namespace borvel::cli;
  std::setlocale(LC_CTYPE, "");  // for the width of names on the terminal
  const CommandLine command = ParseCommandLine(argc, argv);
  if (command.exit_code) return *command.exit_code;

  // Before the engine starts any thread.
  const auto signals = StopSignals::Install();
  if (!signals) {
    const std::string text = "borvel-cli: cannot set up the handling of Ctrl+C\n";
    [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
    return kExitFailed;
  }
  // The engine reports some failures as message boxes: here they are lines on standard error.
  borvel::SetMessageBoxService([](const std::string& title, const std::string& text) {
    const std::string line = "borvel-cli: " + (title.empty() ? std::string() : title + ": ") + text + "\n";
    [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  });

  return command.receive ? RunReceive(*command.receive, *signals) : RunSend(*command.send, *signals);
}
