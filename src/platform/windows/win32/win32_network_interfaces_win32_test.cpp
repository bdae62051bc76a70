// Win32NetworkInterfaces on this machine (or Wine): what the system reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows/win32/win32_network_interfaces.h"

namespace tvn::windows {
namespace {

TEST(Win32NetworkInterfacesTest, ReportsTheLoopbackInterfaceUpWithItsAddress) {
  Win32NetworkInterfaces interfaces;
  const Result<std::vector<NetworkInterface>> list = interfaces.List();
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  ASSERT_FALSE(list->empty());

  const IPPrefix loopback4 = *IPPrefix::Parse("127.0.0.0/8");
  bool found_loopback = false;
  std::string seen;
  for (const NetworkInterface& entry : *list) {
    seen += entry.name + " (" + entry.alias + ")" + (entry.up ? " up" : " down") +
            (entry.loopback ? " loopback" : "") + ":";
    EXPECT_FALSE(entry.name.empty());
    EXPECT_NE(entry.index, 0u) << entry.name;
    for (const IPPrefix& address : entry.addresses) {
      seen += " " + address.String();
      EXPECT_TRUE(address.IsValid());
      // Only unicast addresses: no multicast ones.
      EXPECT_FALSE(address.Addr().IsMulticast()) << address.String();
    }
    seen += "\n";
    if (!entry.loopback) continue;
    found_loopback = true;
    EXPECT_TRUE(entry.up) << entry.name;
    // The friendly name, which the system always gives.
    EXPECT_FALSE(entry.alias.empty()) << entry.name;
    for (const IPPrefix& address : entry.addresses) {
      // Loopback addresses keep the on-link prefix length the system
      // gives them, not a host length.
      if (address.Is4()) {
        EXPECT_TRUE(loopback4.Contains(address.Addr())) << address.String();
        EXPECT_EQ(address.Bits(), 8) << address.String();
      }
    }
  }
  EXPECT_TRUE(found_loopback) << seen;
  RecordProperty("interfaces", seen);
}

TEST(Win32NetworkInterfacesTest, IndexesAreDistinct) {
  Win32NetworkInterfaces interfaces;
  const Result<std::vector<NetworkInterface>> list = interfaces.List();
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  for (std::size_t i = 0; i < list->size(); ++i)
    for (std::size_t j = i + 1; j < list->size(); ++j)
      EXPECT_NE((*list)[i].index, (*list)[j].index) << (*list)[i].name << " " << (*list)[j].name;
}

}  // namespace
}  // namespace tvn::windows
