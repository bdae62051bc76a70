// Test helper: reads a PNG file back without any code of the encoder. It
// walks the chunks, checks each CRC-32, inflates the image data with zlib and
// undoes every filter type the format defines, so a test learns the pixels a
// decoder would show and the chunk sequence that carried them.
#pragma once

#include <zlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace tvn::testing {

// chunk_types and chunk_lengths run in parallel, with one entry per chunk in file order up to and
// including IEND.
struct ReadBackPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t bit_depth = 0;
  std::uint8_t colour_type = 0;
  std::uint8_t interlace = 0;
  std::vector<std::string> chunk_types;
  std::vector<std::size_t> chunk_lengths;
  // Width × height × 4 samples, rows from the top.
  std::vector<std::uint8_t> samples;
};

// Reads four bytes big-endian; the caller must make sure that at + 4 is within `bytes`.
inline std::uint32_t PngBigEndian32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
         std::uint32_t{bytes[at + 2]} << 8 | std::uint32_t{bytes[at + 3]};
}

// Reads only 8-bit RGBA without interlacing: the form the encoder promises.
inline Result<ReadBackPng> ReadPngBack(std::span<const std::uint8_t> png) {
  static constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P',  'N',  'G',
                                                             '\r', '\n', 0x1a, '\n'};
  if (png.size() < 8 || !std::equal(kSignature.begin(), kSignature.end(), png.begin()))
    return Errorf("no PNG signature");
  ReadBackPng out;
  std::vector<std::uint8_t> compressed;
  std::size_t at = 8;
  while (at < png.size()) {
    // Each chunk needs at least 12 bytes: a length of 4, a type of 4 and a CRC of 4.
    if (png.size() - at < 12) return Errorf("chunk header cut at byte %d", at);
    const std::size_t length = PngBigEndian32(png, at);
    // Written as a subtraction so that a huge length cannot overflow at + 12 + length. The check
    // above keeps size − at − 12 from going below zero.
    if (png.size() - at - 12 < length) return Errorf("chunk data cut at byte %d", at);
    const std::string type(png.begin() + at + 4, png.begin() + at + 8);
    const std::span<const std::uint8_t> data = png.subspan(at + 8, length);
    // The CRC starts at the type, so length + 4 bytes are covered: type and data.
    const uLong crc = crc32(0L, png.data() + at + 4, static_cast<uInt>(length + 4));
    if (crc != PngBigEndian32(png, at + 8 + length)) return Errorf("bad CRC in %s", type);
    out.chunk_types.push_back(type);
    out.chunk_lengths.push_back(length);
    at += 12 + length;
    // IHDR is 13 bytes: width 4, height 4, then bit depth, colour type, compression, filter and
    // interlace, the last at offset 12.
    if (type == "IHDR") {
      if (length != 13) return Errorf("IHDR of %d bytes", length);
      out.width = PngBigEndian32(data, 0);
      out.height = PngBigEndian32(data, 4);
      out.bit_depth = data[8];
      out.colour_type = data[9];
      out.interlace = data[12];
    } else if (type == "IDAT") {
      compressed.insert(compressed.end(), data.begin(), data.end());
    } else if (type == "IEND") {
      // Leaves `at` just past IEND, so the check after the loop finds any bytes that follow it.
      break;
    }
  }
  if (at != png.size()) return Errorf("%d bytes after IEND", png.size() - at);
  // This also rejects a file without IHDR, since the fields then remain zero.
  if (out.bit_depth != 8 || out.colour_type != 6 || out.interlace != 0)
    return Errorf("not 8-bit RGBA without interlacing");

  const std::size_t stride = std::size_t{out.width} * 4;
  // The inflated size must be (stride + 1) × height; for example, 2×1 pixels give 9 bytes.
  uLongf raw_size = static_cast<uLongf>((stride + 1) * out.height);
  std::vector<std::uint8_t> raw(raw_size + 1);  // one spare byte reveals excess data
  // `room` goes in as the buffer's capacity and comes back as the number of bytes inflated. Data
  // that inflates to fewer bytes, or into the spare byte, fails the comparison below.
  uLongf room = static_cast<uLongf>(raw.size());
  const int status =
      uncompress(raw.data(), &room, compressed.data(), static_cast<uLong>(compressed.size()));
  if (status != Z_OK) return Errorf("inflate failed with zlib status %d", status);
  if (room != raw_size) return Errorf("inflated %d bytes, want %d", room, raw_size);

  // The row above the first row counts as all zeros, as the format defines.
  std::vector<std::uint8_t> previous(stride, 0);
  for (std::size_t y = 0; y < out.height; ++y) {
    const std::uint8_t filter = raw[y * (stride + 1)];
    std::vector<std::uint8_t> row(raw.begin() + y * (stride + 1) + 1,
                                  raw.begin() + (y + 1) * (stride + 1));
    for (std::size_t x = 0; x < stride; ++x) {
      // Pixels are four bytes wide, so the byte four places back is the same channel of the pixel
      // to the left.
      const int left = x >= 4 ? row[x - 4] : 0;
      const int up = previous[x];
      const int up_left = x >= 4 ? previous[x - 4] : 0;
      int predictor = 0;
      switch (filter) {
        case 0:
          break;
        case 1:
          predictor = left;
          break;
        case 2:
          predictor = up;
          break;
        case 3:
          // The average is rounded down.
          predictor = (left + up) / 2;
          break;
        // Paeth prediction: ties go to left first, then to up.
        case 4: {
          const int p = left + up - up_left;
          const int pa = std::abs(p - left), pb = std::abs(p - up), pc = std::abs(p - up_left);
          predictor = pa <= pb && pa <= pc ? left : pb <= pc ? up : up_left;
          break;
        }
        default:
          return Errorf("filter type %d in row %d", filter, y);
      }
      // The uint8_t cast wraps the sum modulo 256, for example 200 + 100 gives 44.
      row[x] = static_cast<std::uint8_t>(row[x] + predictor);
    }
    out.samples.insert(out.samples.end(), row.begin(), row.end());
    // The reconstructed row, not the filtered bytes, serves as "up" for the next row.
    previous = std::move(row);
  }
  return out;
}

}  // namespace tvn::testing
