/*
 * Builds the firewall rule values for the STUN responder and for one tunnel. Removal looks a
 * tunnel's rule up by the name that tunnelFirewallRuleName derives from the tunnel name alone.
 */
#include "cmd/talvane/tunnel/tunnel_firewall.h"

#include "base/format.h"

namespace tvn::program {

windows::FirewallRule stunFirewallRule(std::string_view executable) {
  return windows::FirewallRule{
      .name = "Talvane STUN (UDP-In)",
      .description = "Inbound STUN to the Talvane controller's responder.",
      .group = std::string(kFirewallGroup),
      .program = std::string(executable),
      .localPort = kStunFirewallPort,
  };
}

std::string tunnelFirewallRuleName(std::string_view tunnel) {
  // tunnelFirewallRule must keep using this exact text, because RemoveRule finds the rule by this
  // name.
  return Format("Talvane tunnel %s (UDP-In)", tunnel);
}

windows::FirewallRule tunnelFirewallRule(std::string_view tunnel, std::uint16_t listenPort) {
  return windows::FirewallRule{
      .name = tunnelFirewallRuleName(tunnel),
      .description = Format("Inbound WireGuard handshakes of the Talvane tunnel %s.", tunnel),
      .group = std::string(kFirewallGroup),
      .program = {},
      .localPort = listenPort,
  };
}

}  // namespace tvn::program
