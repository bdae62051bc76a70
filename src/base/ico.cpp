/*
 * Wraps a PNG file in a one-image ICO container: it checks the PNG signature and IHDR chunk, reads
 * the width and height, checks them against the icon limit, then writes a 22-byte little-endian
 * header followed by the PNG bytes. The PNG's fields are big-endian and the ICO's little-endian,
 * hence the separate reader and writers.
 */
#include "base/ico.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/format.h"

namespace tvn {
namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::array<std::uint8_t, 8> kIhdrLengthAndType = {0, 0, 0, 13, 'I', 'H', 'D', 'R'};
// Signature, IHDR length and type, then width and height.
constexpr std::size_t kPngWidthOffset = 16;
// The height follows the 4-byte width, so reading both needs 24 bytes, the minimum size checked
// below.
constexpr std::size_t kPngHeightOffset = 20;
constexpr std::uint32_t kMaxIconSide = 256;
constexpr std::uint16_t kResourceTypeIcon = 1;
constexpr std::uint16_t kColourPlanes = 1;
constexpr std::uint16_t kBitsPerPixel = 32;

// Reads bytes offset to offset + 3 as a big-endian value; the caller must make sure offset + 4
// does not exceed the size.
std::uint32_t ReadBigEndian32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return std::uint32_t{bytes[offset]} << 24 | std::uint32_t{bytes[offset + 1]} << 16 |
         std::uint32_t{bytes[offset + 2]} << 8 | std::uint32_t{bytes[offset + 3]};
}

void AppendLittleEndian16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void AppendLittleEndian32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  AppendLittleEndian16(out, static_cast<std::uint16_t>(value));
  AppendLittleEndian16(out, static_cast<std::uint16_t>(value >> 16));
}

// An icon entry's one-byte side, where 0 stands for 256.
std::uint8_t EntrySide(std::uint32_t side) {
  // Sides of 1 to 255 fit the byte unchanged; 256, the largest side allowed, becomes 0.
  return static_cast<std::uint8_t>(side == kMaxIconSide ? 0 : side);
}

}  // namespace

Result<std::vector<std::uint8_t>> WrapPngInIco(std::span<const std::uint8_t> png) {
  // The size check comes first, so both comparisons and both reads stay inside png.
  if (png.size() < kPngHeightOffset + 4 ||
      !std::equal(kPngSignature.begin(), kPngSignature.end(), png.begin()) ||
      !std::equal(kIhdrLengthAndType.begin(), kIhdrLengthAndType.end(),
                  png.begin() + kPngSignature.size()))
    return Errorf("ico: the image is not a PNG file");
  const std::uint32_t width = ReadBigEndian32(png, kPngWidthOffset);
  const std::uint32_t height = ReadBigEndian32(png, kPngHeightOffset);
  if (width == 0 || height == 0 || width > kMaxIconSide || height > kMaxIconSide)
    return Errorf("ico: a %dx%d image cannot be an icon", width, height);
  // With png.size() at most 2^32 - 1 - 22, the length written below fits its 32-bit field without
  // truncation.
  if (png.size() > std::numeric_limits<std::uint32_t>::max() - kIcoHeaderSize)
    return Errorf("ico: a PNG file of %d bytes is too long for an icon", png.size());

  std::vector<std::uint8_t> ico;
  ico.reserve(kIcoHeaderSize + png.size());
  // ICONDIR: reserved, resource type, image count.
  AppendLittleEndian16(ico, 0);
  AppendLittleEndian16(ico, kResourceTypeIcon);
  AppendLittleEndian16(ico, 1);
  // ICONDIRENTRY: width, height, palette size, reserved, colour planes, bits
  // per pixel, length of the image data, its offset from the file's start.
  ico.push_back(EntrySide(width));
  ico.push_back(EntrySide(height));
  ico.push_back(0);
  ico.push_back(0);
  AppendLittleEndian16(ico, kColourPlanes);
  AppendLittleEndian16(ico, kBitsPerPixel);
  AppendLittleEndian32(ico, static_cast<std::uint32_t>(png.size()));
  // The PNG is appended right after the header, so its offset is the header size.
  AppendLittleEndian32(ico, static_cast<std::uint32_t>(kIcoHeaderSize));
  ico.insert(ico.end(), png.begin(), png.end());
  return ico;
}

}  // namespace tvn
