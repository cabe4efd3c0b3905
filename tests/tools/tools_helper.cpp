// Runs one of the network utilities in a process of its own, so that a test can run it inside a network
// namespace: `addresses` prints the interfaces' addresses, `report` shows the address report, `add` and
// `remove` run the router commands. Message boxes and console lines go to standard output ("box: ", "console:
// "); the console answers its key prompt with Enter.
#include <cstdio>
#include <memory>
#include <string>

#include "platform/console.h"
#include "platform/http_get.h"
#include "platform/local_addresses.h"
#include "platform/message_box.h"
#include "tools/address_report.h"
#include "tools/router_redirection.h"

namespace borvel {
namespace {

std::string Escaped(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '\r') {
      escaped += "\\r";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

class PrintingConsole final : public Console {
 public:
  void PrintLine(const std::string& text) override {
    std::printf("console: %s\n", Escaped(text).c_str());
    std::fflush(stdout);
    if (text.rfind("Press a key", 0) == 0) prompted_ = true;
  }
  std::string ReadKey() override { return prompted_ ? "\r" : ""; }
  bool ClosedByUser() const override { return false; }
  void Close() override {}

 private:
  bool prompted_ = false;
};

int Run(const std::string& mode) {
  SetMessageBoxService([](const std::string& title, const std::string& text) {
    std::printf("box: %s|%s\n", title.c_str(), Escaped(text).c_str());
  });
  SetConsoleService([] { return std::make_unique<PrintingConsole>(); });
  if (mode == "addresses") {
    for (const std::string& address : InterfaceIPv4Addresses()) std::printf("%s\n", address.c_str());
    return 0;
  }
  if (mode == "report") {
    SetExternalAddressPage("http://127.0.0.1:1/");  // nothing listens there
    ShowAddressReport(nullptr);
    return 0;
  }
  if (mode == "add") {
    AddRouterRedirection(nullptr);
    return 0;
  }
  if (mode == "remove") {
    RemoveRouterRedirection(nullptr);
    return 0;
  }
  std::fprintf(stderr, "usage: borvel_tools_helper addresses|report|add|remove\n");
  return 2;
}

}  // namespace
}  // namespace borvel

int main(int argc, char** argv) {
  return argc == 2 ? borvel::Run(argv[1]) : borvel::Run("");
}
