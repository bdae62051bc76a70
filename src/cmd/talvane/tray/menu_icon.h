// The tray icon, drawn at start instead of loaded from a file: three black
// nodes joined into a triangle on a transparent 36 by 36 square, encoded as
// PNG and wrapped in a one-image ICO container for the tray.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "base/rgba_image.h"

namespace tvn::program {

inline constexpr std::uint32_t kMenuBarIconSize = 36;

struct IconPoint {
  std::int64_t X = 0;
  std::int64_t Y = 0;
};

// Sets every pixel whose centre lies within `radius` of `centre` (distance
// squared at most radius squared). Radius 1 is a plus of five pixels.
// Pixels outside the image are left out.
void drawIconDisc(RgbaImage& image, IconPoint centre, std::int64_t radius, Rgba colour);

// Integer Bresenham steps from `start` to `end`, both included, stamping a
// disc of radius 1 at every point visited.
void drawIconLine(RgbaImage& image, IconPoint start, IconPoint end, Rgba colour);

// The icon's pixels.
RgbaImage drawMenuBarIcon();

// The icon as a PNG file; the encoder's error when encoding fails.
Result<std::vector<std::uint8_t>> renderMenuBarIcon();

// The icon as an ICO file holding renderMenuBarIcon's PNG; its error when it
// has none.
Result<std::vector<std::uint8_t>> renderWindowsTrayIcon();

}  // namespace tvn::program
