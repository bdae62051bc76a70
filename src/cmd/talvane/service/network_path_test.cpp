/*
 * Tests networkPathSignature against simulated interface lists: which interfaces and addresses
 * count, how entries are ordered and joined, and that this client's tunnel adapters are told apart
 * from look-alikes. It also checks that those adapters leave the signature unchanged as they come
 * and go, and that a failed listing gives an empty signature.
 */
#include "cmd/talvane/service/network_path.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/sim/sim_network_interfaces.h"

namespace tvn::program {
namespace {

using namespace std::string_literals;
using windows::NetworkInterface;

// Parsing these fixed texts is expected to succeed; value() unwraps the result.
IPPrefix P(std::string_view text) {
  return IPPrefix::Parse(text).value();
}

// Every interface built here is up, not loopback and has an empty alias, so none of them counts as
// a tunnel adapter of ours; the index is the same for all.
NetworkInterface Up(std::string name, std::vector<IPPrefix> addresses) {
  return NetworkInterface{.name = std::move(name),
                          .index = 7,
                          .up = true,
                          .loopback = false,
                          .addresses = std::move(addresses)};
}

struct SignatureCase {
  std::string label;
  std::vector<NetworkInterface> interfaces;
  std::string signature;
};

TEST(NetworkPathSignatureTest, UsableAddressesOfInterfacesThatAreUp) {
  // These are copies of Up with one flag changed, reused in the mixed last case.
  NetworkInterface down = Up("wifi", {P("192.168.1.20/24")});
  down.up = false;
  NetworkInterface loopbackInterface = Up("lo", {P("10.9.9.9/8")});
  loopbackInterface.loopback = true;

  const SignatureCase cases[] = {
      {"no interfaces", {}, ""},
      {"one address", {Up("eth", {P("192.168.1.20/24")})}, "eth=192.168.1.20"},
      {"the address keeps its host bits and drops its length",
       {Up("eth", {P("10.1.2.3/8")})},
       "eth=10.1.2.3"},
      {"IPv6 in its canonical text",
       {Up("eth", {P("2001:DB8:0:0:0:0:0:1/64")})},
       "eth=2001:db8::1"},
      {"an interface that is down", {down}, ""},
      {"a loopback interface, whatever its addresses", {loopbackInterface}, ""},
      {"loopback and link-local addresses",
       {Up("eth", {P("127.0.0.1/8"), P("::1/128"), P("169.254.10.1/16"), P("fe80::1/64"),
                   P("::ffff:127.0.0.1/128"), P("::ffff:169.254.0.1/128")})},
       ""},
      {"an address that is not a prefix", {Up("eth", {IPPrefix()})}, ""},
      {"an interface without addresses", {Up("eth", {})}, ""},
      {"usable among unusable ones",
       {Up("eth", {P("fe80::aa/64"), P("fd00::5/64"), P("127.0.0.2/8")})},
       "eth=fd00::5"},
      {"an IPv4-mapped address that is usable",
       {Up("eth", {P("::ffff:10.0.0.1/128")})},
       "eth=::ffff:10.0.0.1"},
      {"entries sorted by bytes across interfaces, joined by one zero byte",
       {Up("wlan", {P("10.0.0.2/24")}), Up("eth", {P("9.0.0.1/24"), P("10.0.0.1/24")}),
        Up("ETH", {P("10.0.0.3/24")})},
       "ETH=10.0.0.3\0eth=10.0.0.1\0eth=9.0.0.1\0wlan=10.0.0.2"s},
      {"the same address twice counts twice",
       {Up("eth", {P("10.0.0.1/24"), P("10.0.0.1/16")})},
       "eth=10.0.0.1\0eth=10.0.0.1"s},
      {"interfaces of both kinds",
       {down, Up("b", {P("2001:db8::2/64")}), loopbackInterface, Up("a", {P("10.0.0.1/24")})},
       "a=10.0.0.1\0b=2001:db8::2"s},
  };
  for (const SignatureCase& c : cases) {
    // A fresh simulated list for each case, so no state carries over between cases.
    windows::SimNetworkInterfaces interfaces(c.interfaces);
    EXPECT_EQ(networkPathSignature(interfaces), c.signature) << c.label;
  }
}

// The name plays the adapter's GUID text and the alias the friendly name that isOwnTunnelAdapter
// checks.
NetworkInterface Adapter(std::string name, std::string alias, std::vector<IPPrefix> addresses) {
  NetworkInterface iface = Up(std::move(name), std::move(addresses));
  iface.alias = std::move(alias);
  return iface;
}

// The GUIDs of the adapters of tunnels "tvn-0123456789" and "tvn-abcdef0123",
// as Windows names the adapters.
constexpr std::string_view kGuidOf0123456789 = "{B230DFCE-C10C-8FE9-A836-8986769053F0}";
constexpr std::string_view kGuidOfAbcdef0123 = "{9B92BF58-A5A0-8FB6-A2D0-2CD7BA928B84}";

// The entries joined by one zero byte, in the order given.
std::string Joined(std::initializer_list<std::string_view> entries) {
  std::string joined;
  for (const std::string_view entry : entries) {
    if (!joined.empty()) joined += '\0';
    joined += entry;
  }
  return joined;
}

TEST(NetworkPathSignatureTest, LeavesOutThisClientsOwnTunnelAdapters) {
  const NetworkInterface ethernet = Adapter("{ETH}", "Ethernet", {P("192.168.1.20/24")});
  const auto tunnel = [](std::string_view guid, std::string alias) {
    return Adapter(std::string(guid), std::move(alias), {P("10.77.1.2/32"), P("fd77::1:2/128")});
  };
  // A well-formed GUID text that is neither of the two above.
  const std::string kOther = "{00000000-0000-0000-0000-000000000001}";
  const std::string kOurs = std::string(kGuidOf0123456789);
  // The entries expected when our GUID sits under an alias that does not match.
  const std::string kNotOurs4 = kOurs + "=10.77.1.2";
  const std::string kNotOurs6 = kOurs + "=fd77::1:2";
  // Every GUID text sorts before "{ETH}".
  const SignatureCase cases[] = {
      {"a tunnel adapter of ours",
       {ethernet, tunnel(kGuidOf0123456789, "tvn-0123456789")},
       "{ETH}=192.168.1.20"},
      {"two of ours",
       {tunnel(kGuidOfAbcdef0123, "tvn-abcdef0123"), ethernet,
        tunnel(kGuidOf0123456789, "tvn-0123456789")},
       "{ETH}=192.168.1.20"},
      {"ours with the GUID in lower case",
       {ethernet, tunnel("{b230dfce-c10c-8fe9-a836-8986769053f0}", "tvn-0123456789")},
       "{ETH}=192.168.1.20"},
      {"ours while it is down: down interfaces never count",
       {ethernet,
        [&] {
          // Built down, the adapter is dropped by the up check before its alias or GUID is looked
          // at.
          NetworkInterface down = tunnel(kGuidOf0123456789, "tvn-0123456789");
          down.up = false;
          return down;
        }()},
       "{ETH}=192.168.1.20"},
      {"another program's adapter that took one of our names",
       {ethernet, tunnel(kOther, "tvn-0123456789")},
       Joined({kOther + "=10.77.1.2", kOther + "=fd77::1:2", "{ETH}=192.168.1.20"})},
      {"the GUID of another of our names",
       {ethernet, tunnel(kGuidOfAbcdef0123, "tvn-0123456789")},
       Joined({std::string(kGuidOfAbcdef0123) + "=10.77.1.2",
               std::string(kGuidOfAbcdef0123) + "=fd77::1:2", "{ETH}=192.168.1.20"})},
      {"our GUID under an alias that is not one of our tunnel names",
       {ethernet, tunnel(kGuidOf0123456789, "TVN-0123456789"),
        tunnel(kGuidOf0123456789, "tvn-012345678"), tunnel(kGuidOf0123456789, "tvn-0123456789a"),
        tunnel(kGuidOf0123456789, "tvn-012345678g"), tunnel(kGuidOf0123456789, "")},
       Joined({kNotOurs4, kNotOurs4, kNotOurs4, kNotOurs4, kNotOurs4, kNotOurs6, kNotOurs6,
               kNotOurs6, kNotOurs6, kNotOurs6, "{ETH}=192.168.1.20"})},
      {"another WireGuard program's tunnel",
       {ethernet, Adapter("{11111111-2222-3333-4444-555555555555}", "wg0", {P("10.9.0.2/32")})},
       Joined({"{11111111-2222-3333-4444-555555555555}=10.9.0.2", "{ETH}=192.168.1.20"})},
  };
  for (const SignatureCase& c : cases) {
    windows::SimNetworkInterfaces interfaces(c.interfaces);
    EXPECT_EQ(networkPathSignature(interfaces), c.signature) << c.label;
  }
}

// Unlike the table cases, one simulated list is changed in place with Set, so the signature is
// compared across a join and a tunnel going down.
TEST(NetworkPathSignatureTest, OwnTunnelAdaptersComingAndGoingChangeNothing) {
  const NetworkInterface ethernet = Adapter("{ETH}", "Ethernet", {P("192.168.1.20/24")});
  windows::SimNetworkInterfaces interfaces({ethernet});
  const std::string before = networkPathSignature(interfaces);
  // A join makes an adapter; a tunnel restart takes it down and back.
  NetworkInterface tunnel =
      Adapter(std::string(kGuidOf0123456789), "tvn-0123456789", {P("10.77.1.2/32")});
  interfaces.Set({ethernet, tunnel});
  EXPECT_EQ(networkPathSignature(interfaces), before);
  tunnel.up = false;
  interfaces.Set({ethernet, tunnel});
  EXPECT_EQ(networkPathSignature(interfaces), before);
  // A real change still shows.
  interfaces.Set({Adapter("{ETH}", "Ethernet", {P("192.168.1.21/24")}), tunnel});
  // Only the Ethernet address differs from before; the tunnel is still down.
  EXPECT_NE(networkPathSignature(interfaces), before);
}

TEST(NetworkPathSignatureTest, EmptyWhenTheInterfacesCannotBeListed) {
  windows::SimNetworkInterfaces interfaces({Up("eth", {P("10.0.0.1/24")})});
  // The simulation is told to fail the next listing; the result matches the signature of an empty
  // list, with the interface's address absent.
  interfaces.FailNext(8);
  EXPECT_EQ(networkPathSignature(interfaces), "");
  // Only that listing failed.
  EXPECT_EQ(networkPathSignature(interfaces), "eth=10.0.0.1");
}

}  // namespace
}  // namespace tvn::program
