/*
 * Checks that List returns exactly the list last given to Set, in the same order, and starts out
 * empty. It also checks that an injected failure carries its Windows code, affects one call and
 * leaves the stored interfaces in place.
 */
#include "platform/windows/sim/sim_network_interfaces.h"

#include <gtest/gtest.h>

#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

// Builds a NetworkInterface from plain values. Each address text is parsed into an IPPrefix in the
// order given, so every text passed here must be a valid prefix.
NetworkInterface Interface(std::string name, std::uint32_t index, bool up, bool loopback,
                           std::initializer_list<const char*> addresses) {
  NetworkInterface entry{
      .name = std::move(name), .index = index, .up = up, .loopback = loopback, .addresses = {}};
  for (const char* text : addresses)
    entry.addresses.push_back(*IPPrefix::Parse(text));
  return entry;
}

TEST(SimNetworkInterfacesTest, ListsWhatTheTestSetsInOrder) {
  SimNetworkInterfaces interfaces;
  // A default-constructed simulation has no interfaces, so List succeeds with an empty vector
  // rather than failing.
  const Result<std::vector<NetworkInterface>> empty = interfaces.List();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  const std::vector<NetworkInterface> machine = {
      Interface("lo", 1, true, true, {"127.0.0.1/8", "::1/128"}),
      Interface("eth0", 7, true, false, {"192.168.1.20/24", "fe80::1/64"}),
      Interface("wifi", 9, false, false, {}),
  };
  interfaces.Set(machine);
  // Equality covers the whole vector, so order matters: lo, eth0 and then wifi must come back in
  // that order.
  EXPECT_EQ(interfaces.List(), machine);

  // A changed network is seen by the next call.
  interfaces.Set({machine[1]});
  // Set replaces the whole list rather than merging into it, so only eth0 remains.
  EXPECT_EQ(interfaces.List(), std::vector<NetworkInterface>{machine[1]});
}

TEST(SimNetworkInterfacesTest, InjectedFailureKeepsItsCodeAndHitsOneCall) {
  SimNetworkInterfaces interfaces({Interface("eth0", 7, true, false, {"10.0.0.2/8"})});
  interfaces.FailNext(kErrorNotEnoughMemory);
  const Result<std::vector<NetworkInterface>> failed = interfaces.List();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(HasWindowsCode(failed.error(), kErrorNotEnoughMemory));
  // The failure was consumed by the previous call, so this one succeeds.
  const Result<std::vector<NetworkInterface>> next = interfaces.List();
  ASSERT_TRUE(next.has_value());
  // The interface given to the constructor is still there, so the failure changed nothing.
  EXPECT_EQ(next->size(), 1u);
}

}  // namespace
}  // namespace tvn::windows
