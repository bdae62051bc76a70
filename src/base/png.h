// PNG encoding (ISO/IEC 15948) of RGBA pictures: 8 bits per sample, colour
// type 6, no interlacing. zlib does the compression and the chunk CRC-32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "base/rgba_image.h"

namespace tvn {

// The image data is split into IDAT chunks of at most this many bytes.
inline constexpr std::size_t kPngIdatChunkLimit = 64 * 1024;

// The PNG file of `image`: signature, IHDR, IDAT chunks and IEND. Fails for
// a picture without pixels, one larger than the format allows (2^31 − 1 in
// each direction), or when compression fails.
Result<std::vector<std::uint8_t>> EncodePng(const RgbaImage& image);

}  // namespace tvn
