// The ICO container (the Windows icon resource file format) holding one
// PNG-compressed image, the form in which Windows takes an icon from bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace tvn {

// The ICONDIR header (6 bytes) and its one ICONDIRENTRY (16 bytes).
inline constexpr std::size_t kIcoHeaderSize = 22;

// The ICO file of one image whose bytes are the PNG file `png`: the header
// and its one directory entry, then `png` unchanged. The entry's width and
// height come from the PNG's header; the entry says 32 bits per pixel and
// no palette. Fails when `png` does not start with a PNG signature and IHDR
// chunk, when the image is larger than an icon's 256 by 256 pixels, or when
// `png` is too long for the entry's 32-bit length.
Result<std::vector<std::uint8_t>> WrapPngInIco(std::span<const std::uint8_t> png);

}  // namespace tvn
