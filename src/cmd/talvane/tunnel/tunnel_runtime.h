// The tunnel runtime: what a mesh tunnel's service process runs. It loads the
// tunnel's protected configuration, creates the tunnel's WireGuardNT adapter
// under the tunnel's fixed GUID, gives the driver the keys, port and peers and
// the interface its addresses, routes and MTU, brings it up and reports
// running; on stop or shutdown it brings the adapter down and closes it, which
// removes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/log.h"
#include "cmd/talvane/tunnel/tunnel_guid.h"
#include "platform/windows/config_store.h"
#include "platform/windows/dns_registration.h"
#include "platform/windows/firewall.h"
#include "platform/windows/ip_configuration.h"
#include "platform/windows/service_manager.h"
#include "platform/windows/wireguard_adapter.h"

namespace tvn::program {

// The machine's facilities the runtime works with; they must outlive every
// main made from them.
struct TunnelRuntimeDeps {
  windows::ConfigStore& configs;
  windows::WireGuardDriver& driver;
  windows::IPConfiguration& ip;
  // The adapter's DNS registration, turned off before it has an address.
  windows::DnsRegistration& dns;
  // The inbound rule of the tunnel's listen port (cmd/talvane/tunnel/
  // tunnel_firewall.h), made while the tunnel runs.
  windows::Firewall& firewall;
  // Each step of the start and stop, and each failure: never a key, an
  // address, a port or any other text of the configuration.
  Logger& logger;  // base/log.h
};

// The tunnel type the adapters are created with.
inline constexpr std::string_view kTunnelAdapterType = "Talvane";

// The service-specific exit code of each step that can fail before the
// tunnel runs; the manager shows it as exit code 1066 (service-specific
// error) with this code. Each failure also writes one log line that names the
// step and the Windows error code, and nothing of the configuration.
enum class TunnelRuntimeExit : std::uint32_t {
  // The tunnel name of the path, or reading, unprotecting or parsing the file.
  kLoadConfiguration = 1,
  // The driver's form of the configuration: lists too long for the driver's
  // layout. (A peer endpoint whose host name does not resolve is no failure:
  // that peer is configured without an endpoint, with one log line.)
  kDriverConfiguration = 2,
  // Creating the adapter (also when an adapter of the tunnel's name exists).
  kCreateAdapter = 3,
  // Giving the driver the keys, port and peers.
  kSetConfiguration = 4,
  // Reading the adapter's interface LUID.
  kAdapterLuid = 5,
  // Removing addresses and routes the interface already had.
  kFlushInterface = 6,
  kAddAddresses = 7,
  kAddRoutes = 8,
  kSetMTU = 9,
  // Setting the adapter up.
  kAdapterUp = 10,
  // Telling the manager that the tunnel runs.
  kReportRunning = 11,
  // Turning off the adapter's DNS registration, before it has an address:
  // a mesh adapter must never publish its addresses in the organisation's
  // DNS.
  kDnsRegistration = 12,
};

// The main of the tunnel service whose protected configuration is at
// `configPath` (absolute, cleaned, ".conf.dpapi"): what the service manager
// runs. It accepts stop and shutdown once running; an interrogation re-reports
// running. The configuration's secrets are held only while the driver's
// configuration is built and set, and the buffers that held them are zeroed.
// Endpoint host names are looked up at each start; a peer whose name does not
// resolve runs without an endpoint (the driver learns it when the peer
// initiates), with one log line naming the peer by the start of its key.
// The routes are every peer's allowed IPs; the MTU is set only when the
// configuration has one, otherwise the interface keeps the driver's own. On a
// machine whose interface has no IPv6 (disabled or unbound), the IPv6
// addresses and routes are skipped with one log line; IPv4 is required.
// A firewall rule that cannot be made or removed is logged and the tunnel
// goes on: it still reaches its peers, which answer its handshakes.
windows::ServiceMain tunnelRuntimeMain(TunnelRuntimeDeps deps, std::string configPath);

}  // namespace tvn::program
