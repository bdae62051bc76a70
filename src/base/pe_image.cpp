/*
 * Reads the machine and characteristics fields of a PE image from its first bytes. It checks the
 * MZ DOS header, follows the 32-bit offset stored at 0x3C to the "PE\0\0" signature, and reads two
 * little-endian fields from the COFF header that follows it. Every read is bounds-checked against
 * the span first, and any failure returns an Error.
 */
#include "base/pe_image.h"

namespace tvn {
namespace {

constexpr std::size_t kDOSHeaderSize = 64;
constexpr std::size_t kLfanewOffset = 0x3C;
constexpr std::size_t kSignatureSize = 4;
constexpr std::size_t kCOFFHeaderSize = 20;
constexpr std::size_t kCharacteristicsOffset = 18;

// Assembles the value in little-endian order; the caller must ensure at + 1 is within the span.
std::uint16_t Little16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::uint32_t Little32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

}  // namespace

Result<PEHeader> ReadPEHeader(std::span<const std::uint8_t> image) {
  if (image.size() < kDOSHeaderSize || image[0] != 'M' || image[1] != 'Z') {
    return Error::New("pe: missing DOS header");
  }
  // The 64-byte minimum checked above guarantees that offsets 0x3C to 0x3F are readable.
  const std::uint64_t signature = Little32(image, kLfanewOffset);
  // Compared in 64 bits: an offset near 4 GiB must not wrap around.
  if (signature + kSignatureSize + kCOFFHeaderSize > image.size()) {
    return Error::New("pe: headers beyond the data read");
  }
  const std::size_t at = static_cast<std::size_t>(signature);
  if (image[at] != 'P' || image[at + 1] != 'E' || image[at + 2] != 0 || image[at + 3] != 0) {
    return Error::New("pe: missing PE signature");
  }
  const std::size_t coff = at + kSignatureSize;
  // In the COFF header, machine is at offset 0 and characteristics at offset 18, both inside the
  // 20 bytes already checked.
  return PEHeader{.machine = Little16(image, coff),
                  .characteristics = Little16(image, coff + kCharacteristicsOffset)};
}

}  // namespace tvn
