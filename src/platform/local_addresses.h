#pragma once
// The computer's local IPv4 addresses: the interfaces' addresses in the order the system gives them, with the
// loopback range (127.0.0.0/8) left out, as dotted decimal text ("192.168.1.20"). A test can substitute the
// list.
#include <functional>
#include <string>
#include <vector>

namespace borvel {

using LocalAddressService = std::function<std::vector<std::string>()>;

// The addresses from the installed service (by default the interfaces' addresses, see
// InterfaceIPv4Addresses).
std::vector<std::string> LocalIPv4Addresses();
// Installs `service` (an empty one restores the interfaces' list) and returns the one it replaces.
LocalAddressService SetLocalAddressService(LocalAddressService service);

// The non-loopback IPv4 addresses of the interfaces (getifaddrs), in its order, duplicates kept; empty when
// the list cannot be read.
std::vector<std::string> InterfaceIPv4Addresses();

}  // namespace borvel
