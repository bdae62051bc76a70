// How this machine is named in a mesh's menu entry.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/hostport.h"
#include "base/ip_addr.h"
#include "base/sha256.h"
#include "cmd/talvane/menu/menu_state.h"

namespace tvn::program {
namespace {

// A node ID of this prefix followed by exactly 20 lowercase hex digits is treated as opaque, so it
// is not shown as the machine's name.
constexpr std::string_view kDerivedNodeIDPrefix = "node-";
constexpr std::size_t kDerivedNodeIDDigits = 20;
// The longest identifier accepted, in bytes.
constexpr std::size_t kMaxMachineIdentifier = 253;
// An alias is only made from a key that decodes to exactly 32 bytes.
constexpr std::size_t kAliasKeyBytes = 32;

// 32 words in each list, so a digest byte taken modulo 32 picks a word evenly.
constexpr std::array<std::string_view, 32> kAliasFirstWords = {
    "amber",  "brisk",  "calm",  "clear",  "copper", "coral", "crisp",  "dusk",
    "ember",  "fair",   "fern",  "gentle", "golden", "green", "ivory",  "keen",
    "lucid",  "mellow", "misty", "navy",   "nimble", "north", "quiet",  "rapid",
    "silver", "steady", "sunny", "swift",  "warm",   "wild",  "winter", "young",
};

constexpr std::array<std::string_view, 32> kAliasSecondWords = {
    "badger",  "beacon",  "birch",   "bison",  "brook", "cedar",  "comet",  "crane",
    "falcon",  "field",   "finch",   "fox",    "grove", "harbor", "hawk",   "heron",
    "juniper", "lantern", "maple",   "meadow", "otter", "pine",   "raven",  "ridge",
    "river",   "robin",   "sparrow", "spruce", "star",  "stone",  "willow", "wren",
};

bool isLowerHexDigit(char c) {
  // Only lowercase counts, so an ID with uppercase hex digits is not opaque and is shown as it
  // stands.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool identifierCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == ':' || c == '-';
}

}  // namespace

bool opaqueMenuNodeID(std::string_view nodeID) {
  if (!nodeID.starts_with(kDerivedNodeIDPrefix)) return false;
  const std::string_view digits = nodeID.substr(kDerivedNodeIDPrefix.size());
  // For example, "node-" followed by 20 lowercase hex digits is opaque, while 19 digits or any
  // uppercase digit is not.
  return digits.size() == kDerivedNodeIDDigits &&
         std::all_of(digits.begin(), digits.end(), isLowerHexDigit);
}

std::string menuEndpointHostname(std::string_view endpoint) {
  if (endpoint.empty()) return "";
  Result<HostPort> split = SplitHostPort(endpoint);
  if (!split) return "";
  std::string host = std::move(split->host);
  std::transform(host.begin(), host.end(), host.begin(), asciiLower);
  // Only one trailing dot is dropped; for example, host "Desk.Example.org." becomes
  // "desk.example.org".
  if (host.ends_with('.')) host.pop_back();
  if (host.empty()) return "";
  // An address names a network location, not this machine.
  if (IPAddr::Parse(host)) return "";
  return host;
}

std::string menuMachineAlias(std::string_view publicKey) {
  Result<std::vector<std::uint8_t>> key = Base64Decode(publicKey);
  if (!key || key->size() != kAliasKeyBytes) return "";
  const Sha256Digest digest = Sha256(*key);
  // Digest bytes 0 and 1 pick the words, and bytes 2 and 3 give four hex digits. For example,
  // bytes 0x21 0x05 0xab 0x0c give index 1 and index 5, which makes "brisk-cedar-ab0c". Every such
  // alias uses only characters that the identifier rule accepts.
  return Format("%s-%s-%02x%02x", kAliasFirstWords[digest[0] % kAliasFirstWords.size()],
                kAliasSecondWords[digest[1] % kAliasSecondWords.size()], digest[2], digest[3]);
}

bool validMenuMachineIdentifier(std::string_view text) {
  // An empty result from the functions above, such as an alias of a bad key, fails here.
  return !text.empty() && text.size() <= kMaxMachineIdentifier &&
         std::all_of(text.begin(), text.end(), identifierCharacter);
}

std::string menuMachineIdentifier(const meshprofile::Enrollment& enrollment) {
  const std::string nodeID = enrollment.Profile().NodeID;
  // The name is chosen in this order: a non-opaque NodeID, then the endpoint's host name, then the
  // alias made from the local public key.
  if (!nodeID.empty() && !opaqueMenuNodeID(nodeID)) return nodeID;
  const bootstrap::Config config = enrollment.Config();
  if (std::string host = menuEndpointHostname(config.Endpoint()); !host.empty()) return host;
  return menuMachineAlias(config.LocalPublicKey());
}

}  // namespace tvn::program
