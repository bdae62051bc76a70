/*
 * Derives a tunnel's GUID from its name: it hashes a label and the name, keeps the first 16 digest
 * bytes, stamps the version and variant bits, and packs the bytes big-endian into the GUID fields.
 */
#include "cmd/talvane/tunnel/tunnel_guid.h"

#include <array>
#include <cstdint>

#include "base/sha256.h"

namespace tvn::program {
namespace {

constexpr std::string_view kTunnelGuidLabel = "talvane/tunnel-adapter-guid/v1";
constexpr std::uint8_t kVersion = 8;

}  // namespace

windows::Guid fixedTunnelGuid(std::string_view tunnelName) {
  Sha256Hasher hasher;
  hasher.Update(kTunnelGuidLabel);
  // The zero byte separates label from name, so the two cannot run into each other.
  hasher.Update(std::string_view("\0", 1));
  hasher.Update(tunnelName);
  const Sha256Digest digest = hasher.Finish();

  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < b.size(); ++i)
    b[i] = digest[i];
  // Keeps the low nibble and sets the high one to 8: 0x3c becomes 0x8c.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | (kVersion << 4));
  // Keeps the low six bits and sets the top two to binary 10: 0xff becomes 0xbf.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);

  windows::Guid guid;
  guid.data1 = static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
               static_cast<std::uint32_t>(b[2]) << 8 | b[3];
  guid.data2 = static_cast<std::uint16_t>(b[4] << 8 | b[5]);
  guid.data3 = static_cast<std::uint16_t>(b[6] << 8 | b[7]);
  for (std::size_t i = 0; i < guid.data4.size(); ++i)
    guid.data4[i] = b[8 + i];
  return guid;
}

}  // namespace tvn::program
