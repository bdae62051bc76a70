// Drives the lab DLLs the way talvane.exe's tunnel service does, through the
// product's own Win32 driver and IP configuration: creates adapter
// "tvnlab0", gives it a private key, one peer with an endpoint and allowed
// IPs, two addresses, two routes and an MTU, reads the configuration back,
// prints "ready", and closes the adapter when a line arrives on standard
// input. The lab's data-plane test checks the Linux side in between.
//
// With -ipv4-only (for an interface whose IPv6 is disabled) it gives the
// adapter IPv4 addresses and routes only, and checks that the IPv6 row of
// the interface is missing (ERROR_NOT_FOUND) while the IPv4 row has the MTU.
#include <winsock2.h>
#include <ws2tcpip.h>
// After the socket headers:
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstdio>
#include <iostream>
#include <span>
#include <string>

#include "base/ip_prefix.h"
#include "platform/windows/adapter_config.h"
#include "platform/windows/win32/win32_ip_configuration.h"
#include "platform/windows/win32/win32_wireguard.h"

namespace {

using namespace tvn;
using namespace tvn::windows;

int fail(const std::string& what, const Error& err) {
  std::printf("probe: %s: %s\n", what.c_str(), err.Text().c_str());
  std::fflush(stdout);
  return 1;
}

int run(bool ipv4Only) {
  Result<std::unique_ptr<Win32WireGuardDriver>> driver = Win32WireGuardDriver::Load();
  if (!driver) return fail("load", driver.error());
  Result<std::unique_ptr<WireGuardAdapter>> adapter =
      (*driver)->CreateAdapter("tvnlab0", "Talvane", std::nullopt);
  if (!adapter) return fail("create", adapter.error());
  Result<NetLuid> luid = (*adapter)->Luid();
  if (!luid) return fail("luid", luid.error());

  AdapterConfiguration set;
  set.iface.flags = kInterfaceHasPrivateKey | kInterfaceHasListenPort | kInterfaceReplacePeers;
  SecretKeyMaterial::Bytes32 privateKey{};
  privateKey.fill(0x11);
  set.iface.privateKey = SecretKeyMaterial(privateKey);
  set.iface.listenPort = 51999;
  AdapterPeer peer;
  peer.flags = kPeerHasPublicKey | kPeerHasEndpoint | kPeerReplaceAllowedIPs;
  peer.publicKey.fill(0x22);
  peer.endpoint = AdapterEndpoint::From(tvn::IPAddr::Parse("192.0.2.7").value(), 51820);
  peer.allowedIPs = {AdapterAllowedIP::From(IPPrefix::Parse("10.77.0.2/32").value()),
                     AdapterAllowedIP::From(IPPrefix::Parse("fd77::2/128").value())};
  set.peers = {peer};
  Result<std::vector<std::uint8_t>> encoded = EncodeAdapterConfiguration(set);
  if (!encoded) return fail("encode", encoded.error());
  if (Result<void> done = (*adapter)->SetConfiguration(*encoded); !done)
    return fail("set configuration", done.error());
  if (Result<void> done = (*adapter)->SetState(AdapterState::kUp); !done)
    return fail("set state", done.error());

  Win32IPConfiguration ip;
  const IPPrefix addresses[] = {IPPrefix::Parse("10.77.0.1/24").value(),
                                IPPrefix::Parse("fd77::1/64").value()};
  const IPPrefix routes[] = {IPPrefix::Parse("10.78.0.0/16").value(),
                             IPPrefix::Parse("fd78::/64").value()};
  const std::span<const IPPrefix> givenAddresses = std::span(addresses).first(ipv4Only ? 1 : 2);
  const std::span<const IPPrefix> givenRoutes = std::span(routes).first(ipv4Only ? 1 : 2);
  if (Result<void> done = ip.AddAddresses(*luid, givenAddresses); !done)
    return fail("addresses", done.error());
  if (Result<void> done = ip.AddRoutes(*luid, givenRoutes); !done)
    return fail("routes", done.error());
  if (Result<void> done = ip.SetMTU(*luid, 1380); !done) return fail("mtu", done.error());
  if (ipv4Only) {
    // As Windows answers for a family the interface is not bound to.
    for (const ADDRESS_FAMILY family : {AF_INET, AF_INET6}) {
      MIB_IPINTERFACE_ROW row;
      InitializeIpInterfaceEntry(&row);
      row.InterfaceLuid.Value = luid->value;
      row.Family = family;
      const DWORD status = GetIpInterfaceEntry(&row);
      const DWORD expected = family == AF_INET ? NO_ERROR : ERROR_NOT_FOUND;
      if (status != expected || (status == NO_ERROR && row.NlMtu != 1380)) {
        std::printf("probe: the interface row of family %d: status %lu, MTU %lu\n", family, status,
                    row.NlMtu);
        return 1;
      }
    }
  }

  Result<std::vector<std::uint8_t>> got = (*adapter)->GetConfiguration();
  if (!got) return fail("get configuration", got.error());
  Result<AdapterConfiguration> report = DecodeAdapterConfiguration(*got);
  if (!report) return fail("decode", report.error());
  if (report->peers.size() != 1 || report->peers[0].publicKey != peer.publicKey ||
      report->peers[0].allowedIPs.size() != 2 || report->iface.listenPort != 51999) {
    std::printf("probe: the adapter reports another configuration\n");
    return 1;
  }
  std::printf("ready luid=%llu peers=%zu\n", static_cast<unsigned long long>(luid->value),
              report->peers.size());
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  adapter->reset();
  std::printf("closed\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return run(argc == 2 && std::string(argv[1]) == "-ipv4-only");
}
