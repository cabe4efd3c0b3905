#pragma once
// The router commands: remove, and add, the UPnP redirection of TCP port 50002 through the miniupnpc client,
// run in a console window of the program.
#include <cstdint>
#include <string>
#include <vector>

namespace borvel {

struct MainWindow;

int32_t AddRouterRedirection(MainWindow* window);
int32_t RemoveRouterRedirection(MainWindow* window);

// The file name under which the client is written into the command's private folder.
inline constexpr const char* kUpnpClientFileName = "upnpc-static.exe";
// The argument texts of the client: " -d 50002 TCP" and " -a ", the address, " 50002 50002 TCP".
std::string RouterRemovalArgumentText();
std::string RouterAdditionArgumentText(const std::string& local_address);
// The client's arguments in an argument text: the words between blanks (a run of blanks separates two words,
// as when a command line is split into a program's arguments).
std::vector<std::string> SplitArgumentText(const std::string& text);

}  // namespace borvel
