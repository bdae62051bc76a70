// Windows Firewall rules: the inbound UDP the client must receive (its STUN
// responder, the tunnels' WireGuard handshakes), which the default inbound
// policy drops on many machines. Rules are found again by name and by group,
// so that install, the tunnels and uninstall each manage only their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tvn::windows {

// An inbound rule allowing UDP to one local port, on every profile.
struct FirewallRule {
  // Unique among the machine's rules: adding a rule replaces the one of the
  // same name.
  std::string name;
  std::string description;
  // The rule group ("Grouping") that uninstall removes as a whole.
  std::string group;
  // The program whose sockets the rule admits; empty for any, which is what
  // a kernel socket (the WireGuardNT driver's) needs, since it belongs to no
  // program.
  std::string program;
  std::uint16_t localPort = 0;
  bool operator==(const FirewallRule&) const = default;
};

class Firewall {
 public:
  virtual ~Firewall() = default;
  // Adds `rule`, enabled, replacing every rule of its name. Only
  // administrators (and LocalSystem) may.
  virtual Result<void> AddInboundUdpRule(const FirewallRule& rule) = 0;
  // Removes every rule named `name`; none gives WindowsError(2).
  virtual Result<void> RemoveRule(std::string_view name) = 0;
  // The names of the rules of `group`, each once, ascending.
  virtual Result<std::vector<std::string>> RuleNamesInGroup(std::string_view group) = 0;
};

}  // namespace tvn::windows
