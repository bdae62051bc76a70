/*
 * Converts an AdapterConfiguration to the driver's byte image and back. EncodeAdapterConfiguration
 * first checks counts and endpoint families. It then sizes the buffer with
 * AdapterConfigurationSize and fills it through Writer at the offsets below.
 * DecodeAdapterConfiguration walks the input with a running offset and hands fixed-size spans to
 * Record, checking each count against the bytes left before it reserves or reads anything.
 * Endpoints and allowed IPs have their own readers, whose failures carry the peer and record
 * index. The From, Address and Prefix members convert between these records and IPAddr or
 * IPPrefix.
 */
#include "platform/windows/adapter_config.h"

#include <algorithm>
#include <limits>

#include "base/format.h"

namespace tvn::windows {
namespace {

// Offsets inside the records.
constexpr std::size_t kInterfaceFlags = 0;
// Offsets count from the start of their own record; gaps between fields, such as 70–71 after the
// 32-byte public key at 38 and 76–79 after the count at 72, are padding that encoding leaves zero
// and decoding skips.
constexpr std::size_t kInterfaceListenPort = 4;
constexpr std::size_t kInterfacePrivateKey = 6;
constexpr std::size_t kInterfacePublicKey = 38;
constexpr std::size_t kInterfacePeerCount = 72;

constexpr std::size_t kPeerFlags = 0;
// Bytes 4–7 are reserved; the two 32-byte keys occupy 8–39 and 40–71.
constexpr std::size_t kPeerPublicKey = 8;
constexpr std::size_t kPeerPresharedKey = 40;
constexpr std::size_t kPeerKeepalive = 72;
// The sockaddr takes the 28 bytes up to kPeerTxBytes, 76 + 28 = 104, which is the slice
// DecodeAdapterConfiguration hands to ReadEndpoint.
constexpr std::size_t kPeerEndpoint = 76;
constexpr std::size_t kPeerTxBytes = 104;
constexpr std::size_t kPeerRxBytes = 112;
constexpr std::size_t kPeerLastHandshake = 120;
// The count ends at 132; bytes 132–135 pad the record to 136.
constexpr std::size_t kPeerAllowedIPCount = 128;

constexpr std::size_t kAllowedIPAddress = 0;
constexpr std::size_t kAllowedIPFamily = 16;
constexpr std::size_t kAllowedIPCidr = 18;
// The cidr is one byte at 18 and byte 19 is padding before the 4-byte flags that close the 24-byte
// record.
constexpr std::size_t kAllowedIPFlags = 20;

// SOCKADDR_INET: the family, the port in network order, then per family.
constexpr std::size_t kSockaddrFamily = 0;
constexpr std::size_t kSockaddrPort = 2;
constexpr std::size_t kSockaddrIPv4Address = 4;
constexpr std::size_t kSockaddrIPv6FlowInfo = 4;
constexpr std::size_t kSockaddrIPv6Address = 8;
// The scope id at 24 ends the 28-byte structure; IPv4 uses only bytes 0–7 (family, port, address).
constexpr std::size_t kSockaddrIPv6ScopeId = 24;

// Writes little-endian values into a buffer sized beforehand, so that no
// reallocation leaves a copy of a key behind.
class Writer {
 public:
  explicit Writer(std::span<std::uint8_t> out) : out_(out) {}

  // Stores the low `width` bytes of value, least significant first, so PutLE(0, 0x0102, 2) writes
  // 02 01. at + width must lie inside the span; every offset used stays within the size from
  // AdapterConfigurationSize.
  void PutLE(std::size_t at, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i)
      out_[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  void Put16(std::size_t at, std::uint16_t value) { PutLE(at, value, 2); }
  void Put32(std::size_t at, std::uint32_t value) { PutLE(at, value, 4); }
  void Put64(std::size_t at, std::uint64_t value) { PutLE(at, value, 8); }
  void PutBytes(std::size_t at, std::span<const std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), out_.begin() + static_cast<std::ptrdiff_t>(at));
  }

 private:
  std::span<std::uint8_t> out_;
};

// Reads little-endian values from a record whose whole size was checked.
class Record {
 public:
  explicit Record(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Assembles `width` bytes from `at`, least significant first. at + width must lie inside the
  // span, which holds because the decoder sizes each Record to a whole record it has already
  // bounds-checked.
  std::uint64_t LE(std::size_t at, std::size_t width) const {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
      value |= std::uint64_t{bytes_[at + i]} << (8 * i);
    return value;
  }
  std::uint16_t U16(std::size_t at) const { return static_cast<std::uint16_t>(LE(at, 2)); }
  std::uint32_t U32(std::size_t at) const { return static_cast<std::uint32_t>(LE(at, 4)); }
  std::uint64_t U64(std::size_t at) const { return LE(at, 8); }
  template <std::size_t N>
  void Copy(std::size_t at, std::array<std::uint8_t, N>& out) const {
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
  }
  // Lets ReadEndpoint use offsets counted from the start of the sockaddr rather than the peer
  // record.
  Record Sub(std::size_t at, std::size_t size) const { return Record(bytes_.subspan(at, size)); }

 private:
  std::span<const std::uint8_t> bytes_;
};

// Every decoding failure is built here, so Is(kErrMalformedAdapterConfiguration) holds for each of
// them through the %w wrap.
Error Malformed(std::string_view reason) {
  return Errorf("%w: %s", kErrMalformedAdapterConfiguration, reason);
}

void PutEndpoint(Writer& out, std::size_t at, const AdapterEndpoint& endpoint) {
  out.Put16(at + kSockaddrFamily, endpoint.family);
  // With no endpoint only the family is written; the remaining 26 bytes stay zero from the
  // vector's initialisation.
  if (endpoint.family == kAddressFamilyUnspecified) return;
  // The port is the one big-endian field of the layout.
  out.PutLE(at + kSockaddrPort,
            static_cast<std::uint16_t>((endpoint.port >> 8) | (endpoint.port << 8)), 2);
  // The swap above stores port 51821 (0xCA6D) as the bytes CA 6D. Any family other than IPv4
  // reaches the IPv6 branch, which is sound only because EncodeAdapterConfiguration has already
  // refused families other than 0, 2 and 23.
  if (endpoint.family == kAddressFamilyIPv4) {
    out.PutBytes(at + kSockaddrIPv4Address, std::span(endpoint.address).first(4));
  } else {
    out.Put32(at + kSockaddrIPv6FlowInfo, endpoint.flowInfo);
    out.PutBytes(at + kSockaddrIPv6Address, endpoint.address);
    out.Put32(at + kSockaddrIPv6ScopeId, endpoint.scopeId);
  }
}

// `record` is the 28-byte sockaddr slice and `peer` only labels errors. Family 0 returns the
// default endpoint and ignores any port or address bytes, so an unused sockaddr decodes equal to
// AdapterEndpoint{}.
Result<AdapterEndpoint> ReadEndpoint(const Record& record, std::size_t peer) {
  AdapterEndpoint endpoint;
  endpoint.family = record.U16(kSockaddrFamily);
  switch (endpoint.family) {
    case kAddressFamilyUnspecified:
      return AdapterEndpoint{};
    case kAddressFamilyIPv4: {
      std::array<std::uint8_t, 4> address{};
      record.Copy(kSockaddrIPv4Address, address);
      std::copy(address.begin(), address.end(), endpoint.address.begin());
      break;
    }
    case kAddressFamilyIPv6:
      endpoint.flowInfo = record.U32(kSockaddrIPv6FlowInfo);
      record.Copy(kSockaddrIPv6Address, endpoint.address);
      endpoint.scopeId = record.U32(kSockaddrIPv6ScopeId);
      break;
    default:
      return Malformed(
          Format("peer %d endpoint has unknown address family %d", peer, endpoint.family));
  }
  // Read only for known families and swapped back from network order: the bytes CA 6D read as
  // 0x6DCA and become 51821.
  const std::uint16_t wire_port = record.U16(kSockaddrPort);
  endpoint.port = static_cast<std::uint16_t>((wire_port >> 8) | (wire_port << 8));
  return endpoint;
}

// All four fields are read before any judgement, so kLayoutOnly returns the record exactly as
// stored and re-encoding reproduces its bytes. Only kStrict goes on to check family and prefix
// length.
Result<AdapterAllowedIP> ReadAllowedIP(const Record& record, std::size_t peer, std::size_t index,
                                       AdapterDecoding decoding) {
  AdapterAllowedIP allowed;
  record.Copy(kAllowedIPAddress, allowed.address);
  allowed.family = record.U16(kAllowedIPFamily);
  allowed.cidr = static_cast<std::uint8_t>(record.LE(kAllowedIPCidr, 1));
  allowed.flags = record.U32(kAllowedIPFlags);
  if (decoding == AdapterDecoding::kLayoutOnly) return allowed;
  if (allowed.family != kAddressFamilyIPv4 && allowed.family != kAddressFamilyIPv6)
    return Malformed(
        Format("peer %d allowed IP %d has unknown address family %d", peer, index, allowed.family));
  // cidr is a single byte, so values up to 255 reach this check; 33 on an IPv4 record fails
  // against 32, and 129 on IPv6 fails against 128.
  const int limit = allowed.family == kAddressFamilyIPv4 ? 32 : 128;
  if (allowed.cidr > limit)
    return Malformed(Format("peer %d allowed IP %d prefix length %d exceeds %d", peer, index,
                            allowed.cidr, limit));
  return allowed;
}

}  // namespace

// ORs all 32 bytes together without stopping at the first nonzero one.
bool SecretKeyMaterial::IsZero() const {
  std::uint8_t any = 0;
  for (const std::uint8_t byte : bytes_)
    any |= byte;
  return any == 0;
}

// The port is set first, but anything neither IPv4 nor IPv6, such as a default IPAddr, returns the
// no-endpoint value with port 0.
AdapterEndpoint AdapterEndpoint::From(const IPAddr& address, std::uint16_t port) {
  AdapterEndpoint endpoint;
  endpoint.port = port;
  const std::span<const std::uint8_t> bytes = address.Bytes();
  if (address.Is4()) {
    endpoint.family = kAddressFamilyIPv4;
  } else if (address.Is6()) {
    endpoint.family = kAddressFamilyIPv6;
  } else {
    return AdapterEndpoint{};
  }
  std::copy(bytes.begin(), bytes.end(), endpoint.address.begin());
  return endpoint;
}

// IPv4 is rebuilt from the first 4 bytes only; port, flowInfo and scopeId are not part of the
// result.
std::optional<IPAddr> AdapterEndpoint::Address() const {
  if (family == kAddressFamilyIPv4)
    return IPAddr::From4({address[0], address[1], address[2], address[3]});
  if (family == kAddressFamilyIPv6) return IPAddr::From16(address);
  return std::nullopt;
}

// An invalid prefix yields the default record of family 0, which both Prefix() and strict decoding
// refuse.
AdapterAllowedIP AdapterAllowedIP::From(const IPPrefix& prefix) {
  AdapterAllowedIP allowed;
  if (!prefix.IsValid()) return allowed;
  const IPAddr address = prefix.Addr();
  const std::span<const std::uint8_t> bytes = address.Bytes();
  std::copy(bytes.begin(), bytes.end(), allowed.address.begin());
  allowed.family = prefix.Is4() ? kAddressFamilyIPv4 : kAddressFamilyIPv6;
  allowed.cidr = static_cast<std::uint8_t>(prefix.Bits());
  return allowed;
}

// The same limits as strict decoding, so a record that kLayoutOnly kept with a bad family or
// length gives nullopt.
std::optional<IPPrefix> AdapterAllowedIP::Prefix() const {
  if (family == kAddressFamilyIPv4 && cidr <= 32)
    return IPPrefix::From(IPAddr::From4({address[0], address[1], address[2], address[3]}), cidr);
  if (family == kAddressFamilyIPv6 && cidr <= 128)
    return IPPrefix::From(IPAddr::From16(address), cidr);
  return std::nullopt;
}

// Each peer adds its fixed record plus 24 bytes per allowed IP; the test sample comes to 80 + 2 ×
// 136 + 2 × 24 = 400. Decoding accepts only input of exactly this size for its counts, because it
// refuses trailing bytes.
std::size_t AdapterConfigurationSize(const AdapterConfiguration& configuration) {
  std::size_t size = kAdapterInterfaceRecordSize;
  for (const AdapterPeer& peer : configuration.peers)
    size += kAdapterPeerRecordSize + peer.allowedIPs.size() * kAdapterAllowedIPRecordSize;
  return size;
}

Result<std::vector<std::uint8_t>> EncodeAdapterConfiguration(
    const AdapterConfiguration& configuration) {
  // The counts are 32-bit fields, so longer lists cannot be represented.
  constexpr std::size_t kMaxCount = std::numeric_limits<std::uint32_t>::max();
  if (configuration.peers.size() > kMaxCount)
    return Errorf("encoding WireGuardNT adapter configuration: %d peers exceed the count field",
                  configuration.peers.size());
  // Every peer is checked before the buffer is allocated, so a failure returns before any key is
  // copied into bytes. Passing these checks also makes the uint32 casts below exact.
  for (std::size_t i = 0; i < configuration.peers.size(); ++i) {
    const AdapterPeer& peer = configuration.peers[i];
    if (peer.allowedIPs.size() > kMaxCount)
      return Errorf(
          "encoding WireGuardNT adapter configuration: peer %d has more allowed IPs than the "
          "count field holds",
          i);
    const std::uint16_t family = peer.endpoint.family;
    if (family != kAddressFamilyUnspecified && family != kAddressFamilyIPv4 &&
        family != kAddressFamilyIPv6)
      return Errorf(
          "encoding WireGuardNT adapter configuration: peer %d endpoint has unknown address "
          "family %d",
          i, family);
  }

  // Value-initialisation is what leaves every reserved and padding byte zero.
  std::vector<std::uint8_t> bytes(AdapterConfigurationSize(configuration));
  Writer out(bytes);
  const AdapterInterface& iface = configuration.iface;
  out.Put32(kInterfaceFlags, iface.flags);
  out.Put16(kInterfaceListenPort, iface.listenPort);
  out.PutBytes(kInterfacePrivateKey, iface.privateKey.Bytes());
  out.PutBytes(kInterfacePublicKey, iface.publicKey);
  out.Put32(kInterfacePeerCount, static_cast<std::uint32_t>(configuration.peers.size()));

  // `at` moves through each peer record and then its allowed-IP records, the same order in which
  // decoding reads them.
  std::size_t at = kAdapterInterfaceRecordSize;
  for (const AdapterPeer& peer : configuration.peers) {
    out.Put32(at + kPeerFlags, peer.flags);
    out.PutBytes(at + kPeerPublicKey, peer.publicKey);
    out.PutBytes(at + kPeerPresharedKey, peer.presharedKey.Bytes());
    out.Put16(at + kPeerKeepalive, peer.persistentKeepalive);
    PutEndpoint(out, at + kPeerEndpoint, peer.endpoint);
    out.Put64(at + kPeerTxBytes, peer.txBytes);
    out.Put64(at + kPeerRxBytes, peer.rxBytes);
    out.Put64(at + kPeerLastHandshake, peer.lastHandshake);
    out.Put32(at + kPeerAllowedIPCount, static_cast<std::uint32_t>(peer.allowedIPs.size()));
    at += kAdapterPeerRecordSize;
    for (const AdapterAllowedIP& allowed : peer.allowedIPs) {
      out.PutBytes(at + kAllowedIPAddress, allowed.address);
      out.Put16(at + kAllowedIPFamily, allowed.family);
      out.PutLE(at + kAllowedIPCidr, allowed.cidr, 1);
      out.Put32(at + kAllowedIPFlags, allowed.flags);
      at += kAdapterAllowedIPRecordSize;
    }
  }
  return bytes;
}

Result<AdapterConfiguration> DecodeAdapterConfiguration(std::span<const std::uint8_t> bytes,
                                                        AdapterDecoding decoding) {
  // Also guarantees bytes.size() - at cannot underflow in the peer-count check below.
  if (bytes.size() < kAdapterInterfaceRecordSize)
    return Malformed(Format("%d bytes are shorter than the interface record", bytes.size()));
  AdapterConfiguration configuration;
  const Record head(bytes.first(kAdapterInterfaceRecordSize));
  AdapterInterface& iface = configuration.iface;
  iface.flags = head.U32(kInterfaceFlags);
  iface.listenPort = head.U16(kInterfaceListenPort);
  head.Copy(kInterfacePrivateKey, iface.privateKey.MutableBytes());
  head.Copy(kInterfacePublicKey, iface.publicKey);
  const std::size_t peer_count = head.U32(kInterfacePeerCount);

  std::size_t at = kAdapterInterfaceRecordSize;
  // Every peer needs at least its record: a count beyond that is refused
  // before anything is reserved for it.
  if (peer_count > (bytes.size() - at) / kAdapterPeerRecordSize)
    return Malformed(Format("peer count %d runs past the end", peer_count));
  // For the 400-byte sample, 320 bytes remain after the interface record, room for 2 peers, so a
  // count of 3 is refused above.
  configuration.peers.reserve(peer_count);
  for (std::size_t i = 0; i < peer_count; ++i) {
    // Still needed for each peer, since the upfront check ignores allowed-IP records: with 399
    // bytes, peer 1 starts at 264 and only 135 bytes remain.
    if (bytes.size() - at < kAdapterPeerRecordSize)
      return Malformed(Format("peer %d record runs past the end", i));
    const Record record(bytes.subspan(at, kAdapterPeerRecordSize));
    AdapterPeer& peer = configuration.peers.emplace_back();
    peer.flags = record.U32(kPeerFlags);
    record.Copy(kPeerPublicKey, peer.publicKey);
    record.Copy(kPeerPresharedKey, peer.presharedKey.MutableBytes());
    peer.persistentKeepalive = record.U16(kPeerKeepalive);
    // The slice runs from 76 to 104, so ReadEndpoint's offsets are sockaddr-relative and it cannot
    // read into the counters.
    Result<AdapterEndpoint> endpoint =
        ReadEndpoint(record.Sub(kPeerEndpoint, kPeerTxBytes - kPeerEndpoint), i);
    if (!endpoint) return endpoint.error();
    peer.endpoint = *endpoint;
    peer.txBytes = record.U64(kPeerTxBytes);
    peer.rxBytes = record.U64(kPeerRxBytes);
    peer.lastHandshake = record.U64(kPeerLastHandshake);
    const std::size_t allowed_count = record.U32(kPeerAllowedIPCount);
    at += kAdapterPeerRecordSize;

    // Checked before reserving, as for peers. After peer 0 of the 400-byte sample, at is 216 and
    // 184 bytes remain, room for 7 records, so a count of 8 is refused; this also bounds every
    // subspan in the loop.
    if (allowed_count > (bytes.size() - at) / kAdapterAllowedIPRecordSize)
      return Malformed(Format("peer %d allowed-IP count %d runs past the end", i, allowed_count));
    peer.allowedIPs.reserve(allowed_count);
    for (std::size_t j = 0; j < allowed_count; ++j) {
      Result<AdapterAllowedIP> allowed =
          ReadAllowedIP(Record(bytes.subspan(at, kAdapterAllowedIPRecordSize)), i, j, decoding);
      if (!allowed) return allowed.error();
      peer.allowedIPs.push_back(*allowed);
      at += kAdapterAllowedIPRecordSize;
    }
  }
  // Every byte must be consumed: lowering the sample's peer count to 1 stops at 264 and leaves 136
  // bytes unread.
  if (at != bytes.size())
    return Malformed(Format("%d trailing bytes after the last record", bytes.size() - at));
  return configuration;
}

}  // namespace tvn::windows
