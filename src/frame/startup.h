#pragma once
// The program's entry and exit: the process-wide state (download folder, the three shared locks, the label
// font, the Application and the main window), the display check, the dispatch loop, and the teardown in
// order.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "frame/application.h"
#include "platform/lock.h"
#include "platform/qt/window_system.h"

namespace borvel {

struct MainWindow;

inline constexpr int32_t kRequiredDisplayWidth = 725;
inline constexpr int32_t kRequiredDisplayHeight = 500;
inline constexpr const char* kApplicationName = "Borvelfer";

// Created once by start-up and living until the process ends; every part that needs process-wide state is
// given a reference to it (the main window keeps one).
struct ProgramState {
  std::string path_separator = "/";
  std::string upnp_client_file_name = "upnpc-static.exe";
  std::string download_directory;  // the program file's folder, "Downloads" and "/"
  std::optional<Font> label_font;  // Arial, 8 points, bold, underlined; empty until loaded
  std::unique_ptr<Application> application;
  MainWindow* main_window = nullptr;  // owned by the Application once registered
  // Created before any thread exists and never destroyed while one runs. The order is ServerLock, ClientLock,
  // SessionListLock.
  RecursiveLock server_lock;
  RecursiveLock client_lock;
  RecursiveLock session_list_lock;
};

// "<folder of the program file>Downloads/".
std::string BuildDownloadDirectory();
// The text of the "Invalid resolution" message box.
std::string InvalidResolutionText();
// Arial, 8 points, bold, underlined.
Font MakeLabelFont();

// The whole program: start-up, the dispatch loop, shutdown. It takes no arguments and always returns 0, the
// process's exit code.
int RunProgram();

}  // namespace borvel
