/*
 * Keeps Windows Firewall rules in memory behind one mutex, for tests. Tests can set elevation and
 * queue a failure for a call kind; each public call first runs check, which uses up a queued
 * failure or refuses changes when not elevated. PutRule adds rules without checks or replacement.
 */
#include "platform/windows/sim/sim_firewall.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {

void SimFirewall::SetElevated(bool elevated) {
  const std::lock_guard lock(mu_);
  elevated_ = elevated;
}

void SimFirewall::FailNext(FirewallCall call, std::uint32_t code) {
  const std::lock_guard lock(mu_);
  failures_[call] = code;
}

void SimFirewall::PutRule(const FirewallRule& rule) {
  const std::lock_guard lock(mu_);
  rules_.push_back(rule);
}

std::vector<FirewallRule> SimFirewall::Rules() const {
  const std::lock_guard lock(mu_);
  return rules_;
}

// A queued failure is used once and takes precedence over the elevation check; listing passes
// changes=false, so it works without elevation.
std::optional<std::uint32_t> SimFirewall::check(FirewallCall call, bool changes) {
  const auto it = failures_.find(call);
  if (it != failures_.end()) {
    const std::uint32_t code = it->second;
    failures_.erase(it);
    return code;
  }
  if (changes && !elevated_) return kErrorAccessDenied;
  return std::nullopt;
}

Result<void> SimFirewall::AddInboundUdpRule(const FirewallRule& rule) {
  const std::lock_guard lock(mu_);
  if (const auto code = check(FirewallCall::kAdd, true))
    return Errorf("adding firewall rule %q: %w", rule.name, WindowsError(*code));
  if (rule.name.empty() || rule.localPort == 0)
    return Errorf("adding firewall rule %q: %w", rule.name, WindowsError(kErrorInvalidParameter));
  // Every rule with the same name is removed before the push, so an add replaces even duplicates
  // left by PutRule.
  std::erase_if(rules_, [&](const FirewallRule& kept) { return kept.name == rule.name; });
  rules_.push_back(rule);
  return {};
}

Result<void> SimFirewall::RemoveRule(std::string_view name) {
  const std::lock_guard lock(mu_);
  if (const auto code = check(FirewallCall::kRemove, true))
    return Errorf("removing firewall rule %q: %w", name, WindowsError(*code));
  // Every rule with the name is removed; a count of zero means none existed, which is reported as
  // kErrorFileNotFound.
  if (std::erase_if(rules_, [&](const FirewallRule& kept) { return kept.name == name; }) == 0)
    return Errorf("removing firewall rule %q: %w", name, WindowsError(kErrorFileNotFound));
  return {};
}

Result<std::vector<std::string>> SimFirewall::RuleNamesInGroup(std::string_view group) {
  const std::lock_guard lock(mu_);
  if (const auto code = check(FirewallCall::kList, false))
    return Errorf("listing firewall rules: %w", WindowsError(*code));
  // The set removes repeated names and sorts them.
  std::set<std::string> names;
  for (const FirewallRule& rule : rules_)
    if (rule.group == group) names.insert(rule.name);
  return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace tvn::windows
