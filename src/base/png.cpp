/*
 * Encodes an RgbaImage as a PNG byte vector. EncodePng first checks the dimensions, then
 * FilteredRows puts a filter-type byte of 0 before each row and Deflate compresses the result with
 * zlib. The output is assembled as the signature, a 13-byte IHDR, the compressed data cut into
 * IDAT chunks of at most kPngIdatChunkLimit bytes, and an empty IEND. AppendChunk writes every
 * chunk with its length and CRC.
 */
#include "base/png.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>

#include "base/format.h"

namespace tvn {
namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::uint32_t kMaxDimension = 0x7fffffff;
constexpr std::uint8_t kBitDepth = 8;
constexpr std::uint8_t kColourTypeRgba = 6;
constexpr std::uint8_t kFilterNone = 0;

// PNG stores every multi-byte integer most significant byte first.
void AppendBigEndian32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 24));
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// Length, type, data and the CRC-32 of type and data. Callers keep `data`
// below kPngIdatChunkLimit, far inside both the format's 2^31 − 1 and zlib's
// per-call limit.
void AppendChunk(std::vector<std::uint8_t>& out, std::string_view type,
                 std::span<const std::uint8_t> data) {
  // The length counts only the data, not the type or the CRC.
  AppendBigEndian32(out, static_cast<std::uint32_t>(data.size()));
  // The CRC covers the type and data but not the length, so its starting point is recorded before
  // they are appended.
  const std::size_t type_start = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  // crc32 called with a null buffer returns the initial CRC value to continue from.
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, out.data() + type_start, static_cast<uInt>(out.size() - type_start));
  AppendBigEndian32(out, static_cast<std::uint32_t>(crc));
}

// Each row preceded by its filter type. Filtering would shrink photographs,
// not the flat drawings this encoder is for.
std::vector<std::uint8_t> FilteredRows(const RgbaImage& image) {
  // Four samples per pixel. Width is widened to size_t before the multiply so that widths near
  // 2^31 do not overflow 32 bits.
  const std::size_t row_bytes = static_cast<std::size_t>(image.Width()) * 4;
  const std::span<const std::uint8_t> samples = image.Samples();
  std::vector<std::uint8_t> rows;
  // Each row takes row_bytes plus one filter byte; for example, a 3×2 image needs (12 + 1) × 2 =
  // 26 bytes.
  rows.reserve((row_bytes + 1) * image.Height());
  for (std::size_t y = 0; y < image.Height(); ++y) {
    rows.push_back(kFilterNone);
    // Row y is taken from Samples at y × row_bytes, so the samples are read row after row from the
    // top.
    const auto row = samples.subspan(y * row_bytes, row_bytes);
    rows.insert(rows.end(), row.begin(), row.end());
  }
  return rows;
}

Result<std::vector<std::uint8_t>> Deflate(std::span<const std::uint8_t> raw) {
  // uLong is 32 bits on Windows.
  if (raw.size() > std::numeric_limits<uLong>::max() / 2)
    return Errorf("png: %d bytes of image data are too many to compress", raw.size());
  // compressBound is zlib's worst-case output size for this input, so compress2 always has enough
  // room.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> out(size);
  const int status =
      compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION);
  if (status != Z_OK) return Errorf("png: compression failed with zlib status %d", status);
  // compress2 has set `size` to the bytes actually produced; the unused tail is dropped.
  out.resize(size);
  return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> EncodePng(const RgbaImage& image) {
  // Runs before the zero check, so a 2147483648×0 image is reported as too large rather than as
  // having no pixels.
  if (image.Width() > kMaxDimension || image.Height() > kMaxDimension)
    return Errorf("png: a %dx%d image is larger than the format allows", image.Width(),
                  image.Height());
  if (image.Width() == 0 || image.Height() == 0)
    return Errorf("png: a %dx%d image has no pixels", image.Width(), image.Height());

  // Any Deflate error is returned unchanged to the caller.
  const Result<std::vector<std::uint8_t>> compressed = Deflate(FilteredRows(image));
  if (!compressed) return compressed.error();

  std::vector<std::uint8_t> header;
  // Both dimensions fit in 31 bits after the check above, so the 32-bit fields hold them exactly.
  AppendBigEndian32(header, image.Width());
  AppendBigEndian32(header, image.Height());
  // Bit depth, colour type, compression method, filter method, interlace
  // method: the three methods are the only ones defined (or none).
  header.insert(header.end(), {kBitDepth, kColourTypeRgba, 0, 0, 0});

  std::vector<std::uint8_t> png(kSignature.begin(), kSignature.end());
  AppendChunk(png, "IHDR", header);
  const std::span<const std::uint8_t> data = *compressed;
  // For example, 150000 bytes of compressed data become IDAT chunks of 65536, 65536 and 18928
  // bytes.
  for (std::size_t offset = 0; offset < data.size(); offset += kPngIdatChunkLimit) {
    AppendChunk(png, "IDAT",
                data.subspan(offset, std::min(kPngIdatChunkLimit, data.size() - offset)));
  }
  // IEND carries no data but still gets a length of 0 and a CRC.
  AppendChunk(png, "IEND", {});
  return png;
}

}  // namespace tvn
