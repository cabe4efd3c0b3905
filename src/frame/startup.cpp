#include "frame/startup.h"

#include <cstdio>

#include "platform/files.h"
#include "platform/message_box.h"
#include "platform/qt/console_window.h"
#include "platform/qt/qt_dialogs.h"
#include "ui/main_window.h"
#include "ui/test_hook.h"

namespace borvel {
namespace {

// Shutdown: the Application and its record, the label font, then the window system.
int Shutdown(ProgramState& state) {
  FreeApplication(state.application.get());
  state.application.reset();
  state.label_font.reset();
  gui::StopWindowSystem();
  return 0;
}

}  // namespace

std::string BuildDownloadDirectory() {
  return ProgramDirectory() + "Downloads" + kPathSeparator;
}

std::string InvalidResolutionText() {
  return "You must have at least a resolution of " + std::to_string(kRequiredDisplayWidth) + "x" +
         std::to_string(kRequiredDisplayHeight) + ".\rPlease change it and restart the program.";
}

Font MakeLabelFont() {
  Font font;
  font.face = "Arial";
  font.points = 8;
  font.bold = true;
  font.underline = true;
  return font;
}

int RunProgram() {
  if (!gui::StartWindowSystem()) {
    std::fputs("borvel: the window system cannot be started\n", stderr);
    return 0;
  }
  InstallQtDialogs();
  InstallQtConsole();

  ProgramState state;  // the three locks are made with it, before any thread exists
  state.download_directory = BuildDownloadDirectory();
  CreateDirectory(state.download_directory);  // a folder that cannot be made shows up when a file arrives

  const DisplaySize display = gui::PrimaryDisplaySize();
  if (display.width < kRequiredDisplayWidth || display.height < kRequiredDisplayHeight) {
    ShowMessageBox("Invalid resolution", InvalidResolutionText());
    return Shutdown(state);
  }

  state.label_font = MakeLabelFont();
  state.application = CreateApplication(kApplicationName);
  std::unique_ptr<MainWindow> main_window = CreateMainWindow(&state);
  state.main_window = main_window.get();
  if (main_window) {
    const WindowId window = main_window->window;
    std::unique_ptr<WindowRecord> record = std::move(main_window);
    if (RegisterWindow(state.application.get(), record) == 1) {
      gui::SetSignalCloseTarget(window);
      // The loop; BORVEL_TEST_SCRIPT / BORVEL_TEST_ROWS (tests only) drive and observe it.
      RunEventLoopWithTestHook(state.application.get(), state.main_window);
    } else {
      // Not registered (no Application): close it the normal way, without the loop.
      if (record->close_hook) record->close_hook(record.get());
      gui::CloseWindow(window);
      record.reset();
      state.main_window = nullptr;
    }
  }
  return Shutdown(state);
}

}  // namespace borvel
