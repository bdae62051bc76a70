// One joined mesh as the synchronisation side sees it, with its validation
// rules and the scope digest that ties a checkpoint to it.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_prefix.h"

namespace tvn::profile {

inline constexpr std::chrono::nanoseconds kMaxRefreshInterval = std::chrono::hours(24);

struct Profile {
  std::string ID;
  std::string TalvaneURL;
  bool AllowInsecureHTTP = false;
  std::string NetworkUUID;
  std::string NodeID;
  std::vector<IPPrefix> PermittedMeshCIDRs;
  std::chrono::nanoseconds RefreshInterval{0};

  Result<void> Validate() const;
  // SHA-256 of the server URL, network UUID, node ID and `key`, each followed
  // by a zero byte, as lower-case hex.
  std::string ScopeDigest(std::string_view key) const;
  bool operator==(const Profile&) const = default;
};

Result<void> ValidateTalvaneURL(std::string_view url, bool allowInsecureHTTP);
Result<void> ValidateNetworkUUID(std::string_view text);
Result<void> ValidateNodeID(std::string_view text);
// Input order kept; no partial list on error.
Result<std::vector<IPPrefix>> ParsePermittedMeshCIDRs(std::span<const std::string> texts);
Result<void> ValidatePermittedMeshCIDRs(std::span<const IPPrefix> prefixes);

}  // namespace tvn::profile
