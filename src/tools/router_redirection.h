#pragma once
// The router commands: remove, and add, the UPnP redirection of TCP port 50002 through the miniupnpc client,
// run in a console window of the program.
#include <cstdint>
#include <string>

namespace borvel {

struct MainWindow;

int32_t AddRouterRedirection(MainWindow* window);
int32_t RemoveRouterRedirection(MainWindow* window);

}  // namespace borvel
