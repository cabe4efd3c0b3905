#pragma once
// "Show my IPs": the computer's local IPv4 addresses and the external address an IP-echo page sees.
#include <chrono>
#include <cstdint>
#include <string>

namespace borvel {

struct MainWindow;

// Builds the report and shows it in one message box; returns 0 after the box was closed.
int32_t ShowAddressReport(MainWindow* window);
// The external address cut from the echo page (the setting ExternalAddressPage), or "".
std::string FetchExternalAddress(std::chrono::milliseconds send_limit = std::chrono::seconds(30),
                                 std::chrono::milliseconds answer_limit = std::chrono::seconds(30));

}  // namespace borvel
