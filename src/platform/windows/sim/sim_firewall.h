// Windows Firewall of a simulated machine: its rules in memory. As on
// Windows, only an administrator's process (or LocalSystem) may change them,
// several rules may share a name, and names are matched exactly.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows/firewall.h"

namespace tvn::windows {

enum class FirewallCall { kAdd, kRemove, kList };

class SimFirewall : public Firewall {
 public:
  // --- What tests change.
  // Whether the calling process may change the rules (it may unless told
  // otherwise); one that may not is refused with WindowsError(5).
  void SetElevated(bool elevated);
  void FailNext(FirewallCall call, std::uint32_t code);
  // A rule another program made, as it made it (no replacing).
  void PutRule(const FirewallRule& rule);

  // --- What tests read.
  std::vector<FirewallRule> Rules() const;

  Result<void> AddInboundUdpRule(const FirewallRule& rule) override;
  Result<void> RemoveRule(std::string_view name) override;
  Result<std::vector<std::string>> RuleNamesInGroup(std::string_view group) override;

 private:
  std::optional<std::uint32_t> check(FirewallCall call, bool changes);

  mutable std::mutex mu_;
  bool elevated_ = true;
  std::vector<FirewallRule> rules_;
  std::map<FirewallCall, std::uint32_t> failures_;
};

}  // namespace tvn::windows
