/*
 * Keeps one replaceable source of addresses behind a mutex and falls back to reading the system's
 * interface list. LocalIPv4Addresses copies the installed function under the lock and calls it
 * only after releasing the lock, so a service may itself call SetLocalAddressService without
 * blocking on the mutex, and swapping services never waits for a lookup in progress.
 */
#include "platform/local_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <memory>
#include <mutex>

namespace borvel {

namespace {

std::mutex service_mutex;
LocalAddressService installed_service;  // empty: the interfaces' list

struct IfaddrsRelease {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

}  // namespace

std::vector<std::string> InterfaceIPv4Addresses() {
  std::vector<std::string> addresses;
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return addresses;
  // Owns the list from here on, so freeifaddrs runs on every return path.
  const std::unique_ptr<ifaddrs, IfaddrsRelease> list(raw);
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    // Entries without an address, and those of any family but IPv4, are skipped.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    const uint32_t host_order = ntohl(address->sin_addr.s_addr);
    if ((host_order >> 24) == 127) continue;  // the loopback range
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) addresses.emplace_back(text);
  }
  return addresses;
}

std::vector<std::string> LocalIPv4Addresses() {
  LocalAddressService service;
  {
    const std::lock_guard lock(service_mutex);
    service = installed_service;
  }
  return service ? service() : InterfaceIPv4Addresses();
}

LocalAddressService SetLocalAddressService(LocalAddressService service) {
  const std::lock_guard lock(service_mutex);
  LocalAddressService previous = std::move(installed_service);
  installed_service = std::move(service);
  return previous;
}

}  // namespace borvel
