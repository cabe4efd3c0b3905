// The primary display's size: the window system's primary screen, or BORVEL_DISPLAY_SIZE ("WIDTHxHEIGHT")
// when that environment variable is set; a test may install its own service.
#include <QGuiApplication>
#include <QScreen>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/qt/window_system.h"

namespace borvel::gui {
namespace {

std::mutex g_display_mutex;
DisplaySizeService g_display_service;

DisplaySize DefaultDisplaySize() {
  if (const char* forced = std::getenv("BORVEL_DISPLAY_SIZE")) {
    int width = 0, height = 0;
    char tail = 0;
    if (std::sscanf(forced, "%dx%d%c", &width, &height, &tail) == 2) return DisplaySize{width, height};
  }
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return DisplaySize{};
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return DisplaySize{};
  const QSize size = screen->size();
  return DisplaySize{size.width(), size.height()};
}

}  // namespace

DisplaySize PrimaryDisplaySize() {
  DisplaySizeService service;
  {
    std::lock_guard lock(g_display_mutex);
    service = g_display_service;
  }
  return service ? service() : DefaultDisplaySize();
}

DisplaySizeService SetDisplaySizeService(DisplaySizeService service) {
  std::lock_guard lock(g_display_mutex);
  DisplaySizeService previous = std::move(g_display_service);
  g_display_service = std::move(service);
  return previous;
}

}  // namespace borvel::gui
