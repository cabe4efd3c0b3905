// The local address list: the interfaces' IPv4 addresses without the loopback range, and its substitution.
#include "platform/local_addresses.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace borvel {
namespace {

TEST(LocalAddresses, InterfaceListHoldsDottedNonLoopbackAddresses) {
  for (const std::string& address : InterfaceIPv4Addresses()) {
    SCOPED_TRACE(address);
    in_addr parsed{};
    ASSERT_EQ(inet_pton(AF_INET, address.c_str(), &parsed), 1);
    EXPECT_NE(ntohl(parsed.s_addr) >> 24, 127u);
  }
}

TEST(LocalAddresses, AnInstalledServiceReplacesTheInterfacesUntilRemoved) {
  const std::vector<std::string> substitute = {"192.168.1.20", "10.0.0.5"};
  LocalAddressService previous = SetLocalAddressService([&] { return substitute; });
  EXPECT_EQ(LocalIPv4Addresses(), substitute);
  SetLocalAddressService(std::move(previous));
  EXPECT_EQ(LocalIPv4Addresses(), InterfaceIPv4Addresses());
}

}  // namespace
}  // namespace borvel
