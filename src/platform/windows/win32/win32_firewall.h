// Windows Firewall rules through the firewall's COM API (INetFwPolicy2), the
// documented way for a program to add and remove its own rules.
#pragma once

#include "platform/windows/firewall.h"

namespace tvn::windows {

class Win32Firewall : public Firewall {
 public:
  Result<void> AddInboundUdpRule(const FirewallRule& rule) override;
  Result<void> RemoveRule(std::string_view name) override;
  Result<std::vector<std::string>> RuleNamesInGroup(std::string_view group) override;
};

}  // namespace tvn::windows
