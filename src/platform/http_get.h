#pragma once
// A plain HTTP/1.1 GET over IPv4, enough to read the first bytes of a short page (the IP-echo page). Also the
// setting ExternalAddressPage, the address of that page.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace borvel {

// The most of an answer that a fetch keeps.
inline constexpr std::size_t kHttpAnswerKeep = 1023;

struct HttpGetLimits {
  std::chrono::milliseconds send_limit{std::chrono::seconds(30)};  // connecting and sending the request
  std::chrono::milliseconds send_retry{50};  // pause before a refused send is tried again
  std::chrono::milliseconds answer_limit{
      std::chrono::seconds(30)};  // for the answer, from the end of the send
};

// "http://host[:port][/path]": the scheme in any letter case, port 80 when none is named, path "/" when none.
struct HttpAddress {
  std::string host;
  int32_t port = 80;
  std::string path = "/";
};

// Null for anything else (another scheme, an empty host, a bad port, blanks or control characters anywhere).
std::optional<HttpAddress> ParseHttpAddress(std::string_view url);
// The request bytes: the request line for the path, "Accept: */*", "Host: " with the host name, an empty
// line.
std::string HttpGetRequest(const HttpAddress& address);

// Tells whether the answer held so far already decides what the caller needs (more bytes would change
// nothing).
using HttpAnswerEnough = std::function<bool(std::string_view answer)>;

// Fetches `url` with a GET request and returns the start of the answer, status line and headers included:
// what arrived until it held kHttpAnswerKeep bytes, the peer closed, `enough` said so, or the answer wait
// ended. Null when the address is not one, the host name does not resolve (a name under the reserved
// ".invalid" domain never does, and is not looked up), the connection fails, the send does not finish within
// its limit, or no byte of an answer arrives within the answer limit.
std::optional<std::string> HttpGet(std::string_view url, const HttpGetLimits& limits = {},
                                   const HttpAnswerEnough& enough = {});

// The setting ExternalAddressPage: the page set by SetExternalAddressPage, else the environment variable
// BORVEL_EXTERNAL_ADDRESS_PAGE when it is not empty, else the built-in kDefaultExternalAddressPage.
inline constexpr const char* kDefaultExternalAddressPage = "http://checkip.dyndns.org/";
inline constexpr const char* kExternalAddressPageVariable = "BORVEL_EXTERNAL_ADDRESS_PAGE";
std::string ExternalAddressPage();
// Sets the page (empty: back to the environment variable or the default); returns the one set before.
std::string SetExternalAddressPage(std::string page);

}  // namespace borvel
