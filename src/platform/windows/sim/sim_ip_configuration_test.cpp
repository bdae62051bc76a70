/*
 * Tests SimIPConfiguration by making changes through its interface and reading the results through
 * the SimIPState it exposes. They cover per-interface records, skipping duplicates, masking of
 * routes, refusal of invalid input, one-shot failure injection, family binding, and tying
 * interfaces to a driver's adapters. Each test builds its own configuration, so no state carries
 * over between them.
 */
#include "platform/windows/sim/sim_ip_configuration.h"

#include <gtest/gtest.h>

#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

// Dereferences the parse result unchecked, so every text passed in must be a valid prefix.
std::vector<IPPrefix> Prefixes(std::initializer_list<const char*> texts) {
  std::vector<IPPrefix> prefixes;
  for (const char* text : texts)
    prefixes.push_back(*IPPrefix::Parse(text));
  return prefixes;
}

// Turns prefixes back into text, so a mismatch shows readable strings.
std::vector<std::string> Texts(const std::vector<IPPrefix>& prefixes) {
  std::vector<std::string> texts;
  for (const IPPrefix& prefix : prefixes)
    texts.push_back(prefix.String());
  return texts;
}

// Two distinct LUIDs show that records stay per interface; with no driver, any LUID counts as an
// interface.
constexpr NetLuid kLuid{0x0035000001000000};
constexpr NetLuid kOtherLuid{0x0035000002000000};

TEST(SimIPConfigurationTest, RecordsAddressesRoutesAndMTUPerInterface) {
  SimIPConfiguration ip;
  const SimIPState& state = *ip.State();
  ASSERT_TRUE(ip.AddAddresses(kLuid, Prefixes({"10.7.0.2/24", "fd00::2/64"})).has_value());
  // An address already present is fine and not doubled.
  ASSERT_TRUE(ip.AddAddresses(kLuid, Prefixes({"10.7.0.2/24"})).has_value());
  ASSERT_TRUE(ip.AddRoutes(kLuid, Prefixes({"10.7.0.9/24", "fd00::/64"})).has_value());
  ASSERT_TRUE(ip.AddRoutes(kLuid, Prefixes({"10.7.0.0/24"})).has_value());
  ASSERT_TRUE(ip.SetMTU(kLuid, 1420).has_value());

  EXPECT_EQ(Texts(state.Addresses(kLuid)), (std::vector<std::string>{"10.7.0.2/24", "fd00::2/64"}));
  // Routes are kept as the routing table keeps them: masked.
  EXPECT_EQ(Texts(state.Routes(kLuid)), (std::vector<std::string>{"10.7.0.0/24", "fd00::/64"}));
  EXPECT_EQ(state.MTU(kLuid), 1420u);
  // A LUID never changed reads as empty, with no MTU.
  EXPECT_TRUE(state.Addresses(kOtherLuid).empty());
  EXPECT_FALSE(state.MTU(kOtherLuid).has_value());

  // Flushing removes addresses and routes, not the MTU, of that interface only.
  ASSERT_TRUE(ip.AddAddresses(kOtherLuid, Prefixes({"10.8.0.2/32"})).has_value());
  ASSERT_TRUE(ip.Flush(kLuid).has_value());
  EXPECT_TRUE(state.Addresses(kLuid).empty());
  EXPECT_TRUE(state.Routes(kLuid).empty());
  EXPECT_EQ(state.MTU(kLuid), 1420u);
  EXPECT_EQ(Texts(state.Addresses(kOtherLuid)), std::vector<std::string>{"10.8.0.2/32"});
}

TEST(SimIPConfigurationTest, RefusesWhatWindowsRefuses) {
  SimIPConfiguration ip;
  const std::vector<IPPrefix> invalid = {IPPrefix()};
  struct Case {
    const char* what;
    Result<void> result;
  };
  // All three calls run while the array is built, in order, on the same configuration, and none of
  // them records anything.
  const Case cases[] = {
      {"invalid address", ip.AddAddresses(kLuid, invalid)},
      {"invalid route", ip.AddRoutes(kLuid, invalid)},
      {"MTU below 576", ip.SetMTU(kLuid, 575)},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.what;
    EXPECT_EQ(c.result.error().Code(), kErrorInvalidParameter) << c.what;
  }
  // 576 is the lowest MTU accepted, one above the refused 575.
  EXPECT_TRUE(ip.SetMTU(kLuid, 576).has_value());
}

TEST(SimIPConfigurationTest, FailNextFailsOneCallAndChangesNothing) {
  SimIPConfiguration ip;
  SimIPState& state = *ip.State();
  ASSERT_TRUE(ip.AddAddresses(kLuid, Prefixes({"10.0.0.1/32"})).has_value());
  ASSERT_TRUE(ip.AddRoutes(kLuid, Prefixes({"10.0.0.0/8"})).has_value());
  ASSERT_TRUE(ip.SetMTU(kLuid, 1420).has_value());

  // Each operation gets its own code, so each result shows it came from its own queue and not
  // another's.
  state.FailNext(SimIPOperation::kAddAddresses, 5);
  state.FailNext(SimIPOperation::kAddRoutes, 5010);
  state.FailNext(SimIPOperation::kSetMTU, 87);
  state.FailNext(SimIPOperation::kFlush, 1168);
  // The calls run in array order, each using up the one failure queued for its operation.
  const Result<void> results[] = {
      ip.AddAddresses(kLuid, Prefixes({"10.0.0.2/32"})),
      ip.AddRoutes(kLuid, Prefixes({"10.1.0.0/16"})),
      ip.SetMTU(kLuid, 1280),
      ip.Flush(kLuid),
  };
  const std::uint32_t codes[] = {5, 5010, 87, 1168};
  for (std::size_t i = 0; i < std::size(results); ++i) {
    ASSERT_FALSE(results[i].has_value()) << i;
    EXPECT_EQ(results[i].error().Code(), codes[i]) << i;
  }
  // The earlier records are unchanged, showing that the failed calls changed nothing.
  EXPECT_EQ(Texts(state.Addresses(kLuid)), std::vector<std::string>{"10.0.0.1/32"});
  EXPECT_EQ(Texts(state.Routes(kLuid)), std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(state.MTU(kLuid), 1420u);
  // Only the next call failed.
  EXPECT_TRUE(ip.Flush(kLuid).has_value());
}

// A family the machine's interfaces are not bound to (IPv6 disabled, as
// hardening often has it): its addresses and routes are refused as not found
// and nothing of the call is added; the other family works as ever.
TEST(SimIPConfigurationTest, AFamilyNotBoundIsNotFound) {
  struct Case {
    const char* what;
    SimIPFamily unbound;
    // Each refused list is tried as addresses and then as routes.
    std::vector<IPPrefix> refused;  // as addresses, then as routes
    std::vector<IPPrefix> added;
  };
  const Case cases[] = {
      {"IPv6 unbound, IPv6 prefix", SimIPFamily::kIPv6, Prefixes({"fd00::2/64"}),
       Prefixes({"10.7.0.2/24"})},
      {"IPv6 unbound, mixed list", SimIPFamily::kIPv6, Prefixes({"10.7.0.3/32", "fd00::3/128"}),
       Prefixes({"10.7.0.2/24"})},
      {"IPv4 unbound, IPv4 prefix", SimIPFamily::kIPv4, Prefixes({"10.7.0.2/24"}),
       Prefixes({"fd00::2/64"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh configuration per case keeps one case's family binding from affecting the next.
    SimIPConfiguration ip;
    SimIPState& state = *ip.State();
    state.SetFamilyBound(c.unbound, false);
    const Result<void> results[] = {ip.AddAddresses(kLuid, c.refused),
                                    ip.AddRoutes(kLuid, c.refused)};
    for (const Result<void>& result : results) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().Code(), kErrorNotFound);
    }
    EXPECT_TRUE(state.Addresses(kLuid).empty());
    EXPECT_TRUE(state.Routes(kLuid).empty());

    ASSERT_TRUE(ip.AddAddresses(kLuid, c.added).has_value());
    ASSERT_TRUE(ip.AddRoutes(kLuid, c.added).has_value());
    // SetMTU still succeeds with one family unbound.
    ASSERT_TRUE(ip.SetMTU(kLuid, 1380).has_value());
    EXPECT_EQ(state.Addresses(kLuid), c.added);
    EXPECT_EQ(state.MTU(kLuid), 1380u);

    // Bound again, the family is taken.
    state.SetFamilyBound(c.unbound, true);
    // The refused list now succeeds, so the refusal came only from the binding.
    EXPECT_TRUE(ip.AddAddresses(kLuid, c.refused).has_value());
  }
}

TEST(SimIPConfigurationTest, TiedToADriverOnlyItsAdaptersAreInterfaces) {
  // The driver and the IP state share one driver state, so adapters the driver creates become the
  // interfaces.
  auto driver_state = std::make_shared<SimDriverState>();
  SimWireGuardDriver driver(driver_state);
  SimIPConfiguration ip(std::make_shared<SimIPState>(driver_state));
  const SimIPState& state = *ip.State();

  // No adapter exists yet, so any LUID is unknown to the driver and refused.
  Result<void> unknown = ip.AddAddresses(kLuid, Prefixes({"10.0.0.1/32"}));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Code(), kErrorNotFound);
  EXPECT_EQ(ip.SetMTU(kLuid, 1420).error().Code(), kErrorNotFound);

  Result<std::unique_ptr<WireGuardAdapter>> adapter =
      driver.CreateAdapter("tvn-ip", "WireGuard", std::nullopt);
  ASSERT_TRUE(adapter.has_value());
  // The LUID comes from the created adapter, the only interface this configuration accepts.
  const NetLuid luid = (*adapter)->Luid().value();
  ASSERT_TRUE(ip.AddAddresses(luid, Prefixes({"10.0.0.1/32"})).has_value());
  ASSERT_TRUE(ip.AddRoutes(luid, Prefixes({"10.0.0.0/24"})).has_value());
  ASSERT_TRUE(ip.SetMTU(luid, 1420).has_value());
  EXPECT_EQ(state.Addresses(luid).size(), 1u);

  // The records go with the adapter.
  adapter->reset();
  // The reads ask the driver first, so they come back empty at once even before any change erases
  // the old record.
  EXPECT_TRUE(state.Addresses(luid).empty());
  EXPECT_TRUE(state.Routes(luid).empty());
  EXPECT_FALSE(state.MTU(luid).has_value());
  // A change to the vanished LUID erases its record and fails as not found.
  EXPECT_EQ(ip.Flush(luid).error().Code(), kErrorNotFound);
}

}  // namespace
}  // namespace tvn::windows
