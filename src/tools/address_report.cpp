#include "tools/address_report.h"

#include <string_view>

#include "platform/event_pump.h"
#include "platform/http_get.h"
#include "platform/local_addresses.h"
#include "platform/message_box.h"

namespace borvel {

namespace {

constexpr std::string_view kAddressLabel = "Current IP Address:";
constexpr const char* kReportTitle = "List of IPs of this computer";
constexpr const char* kNoAddressText = "There is no IP adresses configured for this computer.";
constexpr const char* kReportIntroduction = "The following IP adresses are configured on this computer: \r\n";

// Where the address starts: one character after the label (that character, normally a blank, is skipped).
std::size_t AddressStart(std::string_view answer) {
  const std::size_t label = answer.find(kAddressLabel);
  return label == std::string_view::npos ? std::string_view::npos : label + kAddressLabel.size() + 1;
}

// More of the answer cannot change the result once the first label and a "<" after the address's start are
// in.
bool AnswerDecidesAddress(std::string_view answer) {
  const std::size_t start = AddressStart(answer);
  return start != std::string_view::npos && start <= answer.size() &&
         answer.find('<', start) != std::string_view::npos;
}

std::string CutExternalAddress(std::string_view answer) {
  const std::size_t first = answer.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const std::size_t start = AddressStart(answer);
  if (start == std::string_view::npos || start >= answer.size()) return {};
  const std::size_t end = answer.find('<', start);
  return std::string(
      answer.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

}  // namespace

std::string FetchExternalAddress(std::chrono::milliseconds send_limit,
                                 std::chrono::milliseconds answer_limit) {
  HttpGetLimits limits;
  limits.send_limit = send_limit;
  limits.answer_limit = answer_limit;
  const std::optional<std::string> answer = HttpGet(ExternalAddressPage(), limits, AnswerDecidesAddress);
  return answer ? CutExternalAddress(*answer) : std::string();
}

int32_t ShowAddressReport(MainWindow* /*window*/) {
  std::string report;
  for (const std::string& address : LocalIPv4Addresses()) {
    if (!report.empty()) report += "\r\n";
    report += "Local: " + address;
    PumpWindowEventsOnce();
  }
  PumpWindowEventsOnce();  // after the enumeration's last step, the one that reports its end
  const bool no_local_address = report.empty();
  report += no_local_address ? "External: " : "\r\nExternal: ";
  const std::string external = FetchExternalAddress();
  report += external;
  if (no_local_address && external.empty()) {
    ShowMessageBox(kReportTitle, kNoAddressText);
  } else {
    ShowMessageBox(kReportTitle, kReportIntroduction + report);
  }
  return 0;
}

}  // namespace borvel
