#include "core/enrollment/addressing.h"

#include <array>
#include <cstdint>
#include <span>

#include "base/base64.h"
#include "base/format.h"
#include "base/hex.h"
#include "base/ip_addr.h"
#include "base/sha256.h"
#include "core/peer/peer.h"

namespace tvn::enrollment {
namespace {

// Distinct labels keep the four derivations independent even though they hash the same invite and
// key.
constexpr std::string_view kMeshPrefixLabel = "talvane/enrollment/mesh-prefix/v1";
constexpr std::string_view kNodeAddressLabel = "talvane/enrollment/node-address/v1";
constexpr std::string_view kNodeIPv4AddressLabel = "talvane/enrollment/node-ipv4-address/v1";
constexpr std::string_view kNodeIDLabel = "talvane/enrollment/node-id/v1";

using PublicKeyBytes = std::array<std::uint8_t, 32>;

// An 8-byte big-endian length, then the bytes.
void writeLengthFramed(Sha256Hasher& hasher, std::span<const std::uint8_t> item) {
  // Example: a 4-byte item is preceded by seven zero bytes and then 04. Framing each item stops
  // two different splits of the same concatenated bytes from hashing alike.
  std::array<std::uint8_t, 8> length{};
  std::uint64_t size = item.size();
  for (int i = 7; i >= 0; --i) {
    length[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size & 0xFF);
    size >>= 8;
  }
  hasher.Update(length);
  hasher.Update(item);
}

Sha256Digest digest(std::string_view label, const Invite& invite, std::span<const std::uint8_t> key,
                    std::uint32_t counter) {
  Sha256Hasher hasher;
  writeLengthFramed(hasher,
                    std::span(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()));
  writeLengthFramed(hasher, invite.Bytes());
  writeLengthFramed(hasher, key);
  // The counter is hashed as a fixed 4-byte big-endian value, so counter 1 is 00 00 00 01.
  const std::array<std::uint8_t, 4> counter_bytes = {
      static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
      static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
  writeLengthFramed(hasher, counter_bytes);
  return hasher.Finish();
}

// The subnet-router anycast identifier and the two forms of the reserved
// subnet anycast identifiers of RFC 2526.
bool reservedIID(std::uint64_t iid) {
  return iid == 0 || (iid >= 0xFDFFFFFFFFFFFF80ULL && iid <= 0xFDFFFFFFFFFFFFFFULL) ||
         iid >= 0xFFFFFFFFFFFFFF80ULL;
}

bool reservedIPv4Address(const std::array<std::uint8_t, 4>& address) {
  const bool all_zero = address[1] == 0 && address[2] == 0 && address[3] == 0;
  const bool all_ones = address[1] == 255 && address[2] == 255 && address[3] == 255;
  return all_zero || all_ones || address[3] == 0 || address[3] == 255;
}

}  // namespace

Result<Addressing> DeriveAddressing(std::string_view localPublicKey, const Invite& invite) {
  if (!invite.Valid()) return ErrInvalidInvite;
  // The ParseKey check runs first, so its reason is the one reported. The decode below still
  // refuses anything that is not 32 bytes.
  if (Result<std::string> key = peer::ParseKey(localPublicKey); !key)
    return Errorf("local WireGuard public key is invalid: %w", key.error());
  Result<std::vector<std::uint8_t>> decoded = Base64Decode(localPublicKey);
  if (!decoded || decoded->size() != 32)
    return Error::New("local WireGuard public key could not be decoded");
  const std::span<const std::uint8_t> key(*decoded);

  Addressing result;

  std::array<std::uint8_t, 16> mesh{};
  {
    const Sha256Digest d = digest(kMeshPrefixLabel, invite, {}, 0);
    // FD followed by 7 hash bytes forms a unique-local /64: 8 fixed bits and 56 derived ones.
    mesh[0] = 0xFD;
    for (std::size_t i = 0; i < 7; ++i)
      mesh[1 + i] = d[i];
  }
  result.meshPrefix_ = IPPrefix::From(IPAddr::From16(mesh), 64);

  for (std::uint32_t counter = 0;; ++counter) {
    const Sha256Digest d = digest(kNodeAddressLabel, invite, key, counter);
    std::uint64_t iid = 0;
    // The first 8 hash bytes, read big-endian, are the interface identifier and also become the
    // low 64 bits of the address.
    for (std::size_t i = 0; i < 8; ++i)
      iid = (iid << 8) | d[i];
    // A reserved identifier moves on to the next counter rather than changing bits, so every
    // member makes the same choice.
    if (reservedIID(iid)) continue;
    std::array<std::uint8_t, 16> address = mesh;
    for (std::size_t i = 0; i < 8; ++i)
      address[8 + i] = d[i];
    result.localAddress_ = IPPrefix::From(IPAddr::From16(address), 128);
    break;
  }

  result.ipv4MeshPrefix_ = IPPrefix::From(IPAddr::From4({10, 0, 0, 0}), 8);

  for (std::uint32_t counter = 0;; ++counter) {
    const Sha256Digest d = digest(kNodeIPv4AddressLabel, invite, key, counter);
    // Only 24 bits come from the hash. A last octet of 0 or 255 forces a retry, 2 times in 256 per
    // attempt.
    const std::array<std::uint8_t, 4> address = {10, d[0], d[1], d[2]};
    if (reservedIPv4Address(address)) continue;
    result.ipv4LocalAddress_ = IPPrefix::From(IPAddr::From4(address), 32);
    break;
  }

  const Sha256Digest d = digest(kNodeIDLabel, invite, key, 0);
  // The first 10 hash bytes become 20 hex digits after "node-".
  result.nodeID_ = "node-" + HexEncode(std::span(d).first(10));
  return result;
}

}  // namespace tvn::enrollment
