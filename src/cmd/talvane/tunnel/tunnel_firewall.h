// The client's Windows Firewall rules, all in one group that uninstall
// removes: the STUN responder's port, admitted for talvane.exe (install
// adds it), and each tunnel's listen port, added by the tunnel's runtime
// when the tunnel starts and removed when it stops. A tunnel's rule names no
// program: the handshakes arrive on the WireGuardNT driver's kernel socket,
// which belongs to no program, so a rule for talvane.exe would not admit
// them; and a rule per tunnel opens only the ports of tunnels that run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/windows/firewall.h"

namespace tvn::program {

inline constexpr std::string_view kFirewallGroup = "Talvane";
inline constexpr std::uint16_t kStunFirewallPort = 3478;

windows::FirewallRule stunFirewallRule(std::string_view executable);
windows::FirewallRule tunnelFirewallRule(std::string_view tunnel, std::uint16_t listenPort);
std::string tunnelFirewallRuleName(std::string_view tunnel);

}  // namespace tvn::program
