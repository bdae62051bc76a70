#include "cmd/talvane/service/network_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows/sim/sim_network_interfaces.h"

namespace tvn::program {
namespace {

using namespace std::string_literals;
using windows::NetworkInterface;

IPPrefix P(std::string_view text) {
  return IPPrefix::Parse(text).value();
}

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
    windows::SimNetworkInterfaces interfaces(c.interfaces);
    EXPECT_EQ(networkPathSignature(interfaces), c.signature) << c.label;
  }
}

TEST(NetworkPathSignatureTest, EmptyWhenTheInterfacesCannotBeListed) {
  windows::SimNetworkInterfaces interfaces({Up("eth", {P("10.0.0.1/24")})});
  interfaces.FailNext(8);
  EXPECT_EQ(networkPathSignature(interfaces), "");
  // Only that listing failed.
  EXPECT_EQ(networkPathSignature(interfaces), "eth=10.0.0.1");
}

}  // namespace
}  // namespace tvn::program
