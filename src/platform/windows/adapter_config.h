// The configuration of a WireGuardNT adapter in the driver's byte layout: one
// interface record, then for each peer its record followed directly by its
// allowed-IP records; little-endian, every record 8-byte aligned. The records
// here are a faithful image of the bytes, so that what a driver reports can be
// read back exactly and judged by the caller.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip_addr.h"
#include "base/ip_prefix.h"
#include "base/secret.h"

namespace tvn::windows {

inline constexpr std::size_t kAdapterInterfaceRecordSize = 80;
inline constexpr std::size_t kAdapterPeerRecordSize = 136;
inline constexpr std::size_t kAdapterAllowedIPRecordSize = 24;

// Interface record flags.
inline constexpr std::uint32_t kInterfaceHasPublicKey = 1;
inline constexpr std::uint32_t kInterfaceHasPrivateKey = 2;
inline constexpr std::uint32_t kInterfaceHasListenPort = 4;
inline constexpr std::uint32_t kInterfaceReplacePeers = 8;

// Peer record flags.
inline constexpr std::uint32_t kPeerHasPublicKey = 1;
inline constexpr std::uint32_t kPeerHasPresharedKey = 2;
inline constexpr std::uint32_t kPeerHasPersistentKeepalive = 4;
inline constexpr std::uint32_t kPeerHasEndpoint = 8;
inline constexpr std::uint32_t kPeerReplaceAllowedIPs = 32;
inline constexpr std::uint32_t kPeerRemove = 64;
inline constexpr std::uint32_t kPeerUpdateOnly = 128;

// Allowed-IP record flags (newer drivers).
inline constexpr std::uint32_t kAllowedIPRemove = 1;

// Address families as Windows numbers them.
inline constexpr std::uint16_t kAddressFamilyUnspecified = 0;
inline constexpr std::uint16_t kAddressFamilyIPv4 = 2;
inline constexpr std::uint16_t kAddressFamilyIPv6 = 23;

// 32 bytes of secret key material: zeroed whenever the value lets go of them
// (destroyed, moved from, assigned over), compared in constant time, and
// without a text form.
class SecretKeyMaterial {
 public:
  using Bytes32 = std::array<std::uint8_t, 32>;

  SecretKeyMaterial() = default;  // 32 zero bytes: no key
  explicit SecretKeyMaterial(const Bytes32& bytes) : bytes_(bytes) {}
  SecretKeyMaterial(const SecretKeyMaterial&) = default;
  SecretKeyMaterial& operator=(const SecretKeyMaterial&) = default;
  SecretKeyMaterial(SecretKeyMaterial&& other) noexcept : bytes_(other.bytes_) {
    SecureZero(other.bytes_);
  }
  SecretKeyMaterial& operator=(SecretKeyMaterial&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      SecureZero(other.bytes_);
    }
    return *this;
  }
  ~SecretKeyMaterial() { SecureZero(bytes_); }

  const Bytes32& Bytes() const { return bytes_; }
  Bytes32& MutableBytes() { return bytes_; }
  bool IsZero() const;

  std::string Redacted() const { return "[redacted key]"; }
  friend bool operator==(const SecretKeyMaterial& a, const SecretKeyMaterial& b) {
    return ConstantTimeEqual(a.bytes_, b.bytes_);
  }
  // Streams, and so GoogleTest's messages, see only the redaction.
  friend std::ostream& operator<<(std::ostream& out, const SecretKeyMaterial& key) {
    return out << key.Redacted();
  }

 private:
  Bytes32 bytes_{};
};

// A SOCKADDR_INET as the peer record carries it. Family 0 means no endpoint;
// IPv4 uses the first 4 address bytes.
struct AdapterEndpoint {
  std::uint16_t family = kAddressFamilyUnspecified;
  std::uint16_t port = 0;      // host order here, network order in the bytes
  std::uint32_t flowInfo = 0;  // IPv6 only
  std::array<std::uint8_t, 16> address{};
  std::uint32_t scopeId = 0;  // IPv6 only

  // The endpoint of `address` (IPv4 or IPv6; the zone is not carried).
  static AdapterEndpoint From(const IPAddr& address, std::uint16_t port);
  // The address, or nothing for family 0 or an unknown family.
  std::optional<IPAddr> Address() const;

  bool operator==(const AdapterEndpoint&) const = default;
};

struct AdapterAllowedIP {
  std::array<std::uint8_t, 16> address{};  // IPv4 in the first 4 bytes
  std::uint16_t family = kAddressFamilyUnspecified;
  std::uint8_t cidr = 0;
  std::uint32_t flags = 0;

  // The record of `prefix`, host bits as they are.
  static AdapterAllowedIP From(const IPPrefix& prefix);
  // The prefix (host bits kept), or nothing when the family is unknown or the
  // length exceeds the family's 32 or 128 bits.
  std::optional<IPPrefix> Prefix() const;

  bool operator==(const AdapterAllowedIP&) const = default;
};

struct AdapterInterface {
  std::uint32_t flags = 0;
  std::uint16_t listenPort = 0;
  SecretKeyMaterial privateKey;
  std::array<std::uint8_t, 32> publicKey{};

  bool operator==(const AdapterInterface&) const = default;
};

struct AdapterPeer {
  std::uint32_t flags = 0;
  std::array<std::uint8_t, 32> publicKey{};
  SecretKeyMaterial presharedKey;
  std::uint16_t persistentKeepalive = 0;  // seconds, 0 = off
  AdapterEndpoint endpoint;
  std::uint64_t txBytes = 0;
  std::uint64_t rxBytes = 0;
  std::uint64_t lastHandshake = 0;  // 100 ns units since 1601-01-01 UTC
  std::vector<AdapterAllowedIP> allowedIPs;

  bool operator==(const AdapterPeer&) const = default;
};

struct AdapterConfiguration {
  // Not named "interface": Windows headers define that word as a macro.
  AdapterInterface iface;
  std::vector<AdapterPeer> peers;

  bool operator==(const AdapterConfiguration&) const = default;
};

// The encoded size of `configuration`.
std::size_t AdapterConfigurationSize(const AdapterConfiguration& configuration);

// The bytes of `configuration`. Records are written as they are (the counts
// come from the lists; flags, families and lengths are not judged, so that a
// driver's view can be imitated exactly); reserved and padding bytes are zero.
// Fails for an endpoint family that has no layout (other than 0, 2, 23) and for
// lists too long for their 32-bit counts. The caller owns the bytes and zeroes
// them: they may hold the private and preshared keys.
Result<std::vector<std::uint8_t>> EncodeAdapterConfiguration(
    const AdapterConfiguration& configuration);

// Every decoding failure wraps this error.
inline const Error kErrMalformedAdapterConfiguration =
    Error::New("malformed WireGuardNT adapter configuration");

// How much decoding judges beyond the layout.
enum class AdapterDecoding {
  // Also the values: every allowed IP has family 2 or 23 and a length of at
  // most 32 or 128.
  kStrict,
  // The layout only (sizes, counts, endpoint families): allowed IPs are kept
  // as they are, for a caller that judges them itself.
  kLayoutOnly,
};

// Reads configuration bytes. Refuses truncated input, counts that run past the
// end, trailing bytes, an endpoint of unknown family, and under kStrict an
// allowed IP of unknown family or too long a prefix. Reserved and padding
// bytes are not read.
Result<AdapterConfiguration> DecodeAdapterConfiguration(
    std::span<const std::uint8_t> bytes, AdapterDecoding decoding = AdapterDecoding::kStrict);

}  // namespace tvn::windows
