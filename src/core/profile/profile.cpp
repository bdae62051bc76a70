/*
 * Checks a mesh profile field by field and derives the digest that ties a checkpoint to it.
 * Profile::Validate calls the free validators in a fixed order and returns the first failure, so
 * callers see one error at a time. The free functions can also check single fields on their own.
 * The character checks are byte loops that follow the pattern in the comment above each one. The
 * CIDR validator renders prefixes back to text, so parsed and unparsed lists go through the same
 * rules.
 */
#include "core/profile/profile.h"

#include <algorithm>
#include <string>

#include "base/format.h"
#include "base/hex.h"
#include "base/sha256.h"
#include "base/url.h"
#include "core/peer/peer.h"
#include "core/peer/trim.h"

namespace tvn::profile {
namespace {

// Used for both the profile ID and the node ID: 128 bytes passes and 129 fails.
constexpr std::size_t kMaxIDBytes = 128;

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "^[A-Za-z0-9._:-]{1,128}$"
bool MatchesIDPattern(std::string_view text) {
  // Length is counted in bytes, so a multi-byte UTF-8 character adds to the length and also fails
  // the ASCII-only check below.
  if (text.empty() || text.size() > kMaxIDBytes) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == ':' || c == '-';
  });
}

// "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"
bool MatchesUUIDPattern(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Dashes at 8, 13, 18 and 23 split the 36 characters into groups of 8, 4, 4, 4 and 12 hex
    // digits, and hex digits of either case are accepted.
    const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_position ? text[i] != '-' : !IsHexDigit(text[i])) return false;
  }
  return true;
}

}  // namespace

Result<void> Profile::Validate() const {
  if (ID.empty()) return Error::New("profile ID is required");
  if (!MatchesIDPattern(ID)) return Error::New("profile ID contains invalid characters");
  if (Result<void> r = ValidateTalvaneURL(TalvaneURL, AllowInsecureHTTP); !r) return r;
  if (Result<void> r = ValidateNetworkUUID(NetworkUUID); !r) return r;
  if (Result<void> r = ValidateNodeID(NodeID); !r) return r;
  if (Result<void> r = ValidatePermittedMeshCIDRs(PermittedMeshCIDRs); !r) return r;
  // The one-nanosecond lower bound refuses zero and negative intervals; exactly 24 hours still
  // passes.
  if (RefreshInterval < std::chrono::nanoseconds(1) || RefreshInterval > kMaxRefreshInterval)
    return Error::New("refresh interval must be between 1 nanosecond and 24 hours");
  return {};
}

std::string Profile::ScopeDigest(std::string_view key) const {
  Sha256Hasher hasher;
  for (const std::string_view part : {std::string_view(TalvaneURL), std::string_view(NetworkUUID),
                                      std::string_view(NodeID), key}) {
    hasher.Update(part);
    // The zero byte keeps fields apart: URL "ab" with UUID "c" hashes "ab\0c\0", while "a" with
    // "bc" hashes "a\0bc\0", though both join to "abc".
    hasher.Update(std::string_view("\0", 1));
  }
  return HexEncode(hasher.Finish());
}

Result<void> ValidateTalvaneURL(std::string_view url, bool allowInsecureHTTP) {
  // The trimmed text is used only for the emptiness test; the untrimmed text is parsed, so a
  // leading space is reported as a parse error.
  if (peer::TrimSpace(url).empty()) return Error::New("api_url is required");
  Result<URL> parsed = ParseURLReference(url);
  if (!parsed) return Errorf("api_url is invalid: %w", parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return Error::New("api_url must use http or https");
  if (parsed->host.empty()) return Error::New("api_url must include a host");
  if (parsed->HasUser()) return Error::New("api_url must not contain user information");
  if (!parsed->fragment.empty()) return Error::New("api_url must not contain a fragment");
  // Checked last, so user information or a fragment in an http URL is reported before the missing
  // opt-in.
  if (parsed->scheme == "http" && !allowInsecureHTTP)
    return Error::New("api_url uses insecure http; use https or set allow_insecure_http: true");
  return {};
}

Result<void> ValidateNetworkUUID(std::string_view text) {
  if (text.empty()) return Error::New("network_uuid is required");
  if (text == "00000000-0000-0000-0000-000000000000")
    return Error::New("network_uuid must not be the all-zero placeholder");
  if (!MatchesUUIDPattern(text)) return Error::New("network_uuid must be a UUID");
  return {};
}

Result<void> ValidateNodeID(std::string_view text) {
  // An empty node ID is allowed; only a non-empty one must match the ID pattern.
  if (text.empty()) return {};
  if (!MatchesIDPattern(text)) return Error::New("node_id contains invalid characters");
  return {};
}

Result<std::vector<IPPrefix>> ParsePermittedMeshCIDRs(std::span<const std::string> texts) {
  if (texts.empty())
    return Error::New("allowed_peer_cidrs must contain at least one non-default mesh prefix");
  std::vector<IPPrefix> prefixes;
  prefixes.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    Result<IPPrefix> prefix = IPPrefix::Parse(peer::TrimSpace(texts[i]));
    if (!prefix) return Errorf("allowed_peer_cidrs[%d] is invalid: %w", i, prefix.error());
    if (prefix->Bits() == 0) return Errorf("allowed_peer_cidrs[%d] must not be a default route", i);
    if (!prefix->IsMasked())
      return Errorf("allowed_peer_cidrs[%d] must be a canonical network prefix", i);
    for (const IPPrefix& earlier : prefixes) {
      if (peer::PrefixesOverlap(earlier, *prefix))
        return Errorf("allowed_peer_cidrs entries %s and %s overlap", earlier, *prefix);
    }
    prefixes.push_back(*prefix);
  }
  return prefixes;
}

Result<void> ValidatePermittedMeshCIDRs(std::span<const IPPrefix> prefixes) {
  std::vector<std::string> texts;
  texts.reserve(prefixes.size());
  // Rendering to text and reparsing applies the same checks as configuration input; a
  // default-constructed prefix renders to text that the parser refuses.
  for (const IPPrefix& prefix : prefixes)
    texts.push_back(prefix.String());
  if (Result<std::vector<IPPrefix>> parsed = ParsePermittedMeshCIDRs(texts); !parsed)
    return parsed.error();
  return {};
}

}  // namespace tvn::profile
