// Borvel's entry point. The program takes no arguments and always ends with exit code 0.
#include <cstdio>
#include <cstdlib>

#include "frame/startup.h"

int main() {
  // Without any display, Qt would end the process at once; Borvel then runs on the offscreen platform, where
  // it still receives files.
  const auto unset = [](const char* name) {
    const char* value = std::getenv(name);
    return !value || !*value;
  };
  if (unset("DISPLAY") && unset("WAYLAND_DISPLAY") && unset("QT_QPA_PLATFORM")) {
    std::puts("No display found: Borvel runs on Qt's offscreen platform and still receives files.");
    std::fflush(stdout);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  return borvel::RunProgram();
}
