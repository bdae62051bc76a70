// A WireGuard tunnel configuration as the WireGuard for Windows store keeps
// it: the interface, the peers, and the lines of the text it was read from
// that this client does not manage (comments, unknown keys), so that a
// configuration written by someone else keeps them when it is rewritten.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_prefix.h"

namespace tvn::windows {

using KeyBytes = std::array<std::uint8_t, 32>;

// A private or preshared key: 32 bytes, all zero meaning none. Every copy
// zeroes its bytes when it is destroyed; its only text form is a redaction.
class SecretKey {
 public:
  SecretKey() = default;
  explicit SecretKey(const KeyBytes& bytes) : bytes_(bytes) {}
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

  bool IsZero() const;
  const KeyBytes& Bytes() const { return bytes_; }
  // For filling the key in place, without a copy on the way.
  KeyBytes& MutableBytes() { return bytes_; }
  // Zeroes the key: no key.
  void Clear();

  std::string Redacted() const { return "[redacted key]"; }
  // Compares every byte whatever the contents.
  bool operator==(const SecretKey& other) const;

 private:
  KeyBytes bytes_{};
};

// Base64 of exactly 32 bytes (the standard alphabet, padded, strict), the
// form of a WireGuard key. The error names no part of the text.
Result<SecretKey> ParsePrivateKey(std::string_view text);

// A peer's UDP endpoint. The host is a name or an IP address, an IPv6
// address without brackets; an empty host means no endpoint whatever the
// port.
struct Endpoint {
  std::string host;
  std::uint16_t port = 0;

  bool IsEmpty() const { return host.empty(); }
  // "host:port"; an IPv6 host (any host with a colon) in brackets.
  std::string String() const;
  bool operator==(const Endpoint&) const = default;
};

// The keys of each section, in the order a section written afresh lists them.
enum class InterfaceKey : int {
  kPrivateKey,
  kListenPort,
  kAddress,
  kDNS,
  kMTU,
  kTable,
  kPreUp,
  kPostUp,
  kPreDown,
  kPostDown,
};
inline constexpr int kInterfaceKeyCount = 10;

enum class PeerKey : int {
  kPublicKey,
  kPresharedKey,
  kAllowedIPs,
  kEndpoint,
  kPersistentKeepalive,
};
inline constexpr int kPeerKeyCount = 5;

// The names the text gives the keys ("PrivateKey", "AllowedIPs").
std::string_view KeyName(InterfaceKey key);
std::string_view KeyName(PeerKey key);

// Where a section's lines stood in the text it was read from. A section
// made in code has none and is written in the fixed key order.
struct SectionLayout {
  struct Line {
    // -1 for a line kept as it was (blank, comment, unknown key); otherwise
    // the InterfaceKey or PeerKey whose value is written here.
    int key = -1;
    // The whole line when kept; for a key, its comment ("# ...") or empty.
    std::string text;
    bool operator==(const Line&) const = default;
  };
  // The section's header line as read ("[Peer] # office"); empty for a
  // section made in code.
  std::string header;
  std::vector<Line> lines;
  bool operator==(const SectionLayout&) const = default;
};

struct TunnelInterface {
  SecretKey privateKey;
  // Interface addresses; host bits are meaningful here and kept.
  std::vector<IPPrefix> addresses;
  std::uint16_t listenPort = 0;  // 0: unset
  std::uint16_t mtu = 0;         // 0: unset
  // DNS servers and search domains, each as written.
  std::vector<std::string> dns;
  std::string table;
  std::string preUp;
  std::string postUp;
  std::string preDown;
  std::string postDown;
  SectionLayout layout;

  bool operator==(const TunnelInterface&) const = default;
};

struct TunnelPeer {
  KeyBytes publicKey{};
  SecretKey presharedKey;  // all zero: none
  // In stored order, host bits as stored.
  std::vector<IPPrefix> allowedIPs;
  Endpoint endpoint;
  std::uint16_t persistentKeepalive = 0;  // 0: off
  SectionLayout layout;

  bool operator==(const TunnelPeer&) const = default;
};

struct TunnelConfig {
  std::string name;
  TunnelInterface iface;
  std::vector<TunnelPeer> peers;
  // Blank and comment lines before the first section.
  std::vector<std::string> leadingLines;

  bool operator==(const TunnelConfig&) const = default;
};

// A copy of `config` with `peers` as its peers, in their order. A new peer
// whose public key a peer of `config` had takes over that peer's lines
// (comments and unknown keys); the lines of peers left out go with them.
TunnelConfig WithReplacedPeers(const TunnelConfig& config, std::vector<TunnelPeer> peers);

}  // namespace tvn::windows
