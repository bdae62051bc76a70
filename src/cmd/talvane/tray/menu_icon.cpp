/*
 * Draws the tray icon with integer geometry and hands the pixels to the PNG encoder, then to the
 * ICO wrapper. drawIconLine walks Bresenham steps and stamps a small drawIconDisc at each one.
 * drawMenuBarIcon draws the three edges first and then the three node discs on top.
 * renderMenuBarIcon encodes that image, and renderWindowsTrayIcon wraps the resulting PNG. Each
 * failure gets a prefix naming its stage, and the ICO path passes a PNG error on unchanged.
 */
#include "cmd/talvane/tray/menu_icon.h"

#include <cstdlib>

#include "base/format.h"
#include "base/ico.h"
#include "base/png.h"

namespace tvn::program {
namespace {

constexpr Rgba kOpaqueBlack{0, 0, 0, 255};
constexpr std::int64_t kLineStampRadius = 1;
constexpr std::int64_t kNodeRadius = 4;
// The top and bottom nodes mirror each other about row 18, the left node's row. Every node sits at
// least 4 pixels inside the 36 square (8 - 4 = 4, 28 + 4 = 32), so no node disc is clipped.
constexpr IconPoint kLeftNode{8, 18};
constexpr IconPoint kTopNode{26, 8};
constexpr IconPoint kBottomNode{26, 28};

}  // namespace

void drawIconDisc(RgbaImage& image, IconPoint centre, std::int64_t radius, Rgba colour) {
  // The loops scan the (2r + 1) squared box around the centre and keep only points inside the
  // circle. For radius 4 that is 81 candidates, of which 49 are kept.
  for (std::int64_t py = centre.Y - radius; py <= centre.Y + radius; ++py) {
    for (std::int64_t px = centre.X - radius; px <= centre.X + radius; ++px) {
      const std::int64_t dx = px - centre.X;
      const std::int64_t dy = py - centre.Y;
      if (dx * dx + dy * dy <= radius * radius) image.Set(px, py, colour);
    }
  }
}

void drawIconLine(RgbaImage& image, IconPoint start, IconPoint end, Rgba colour) {
  const std::int64_t dx = std::llabs(end.X - start.X);
  // dy is negated so that err = dx + dy covers every octant with one pair of tests. For (0,0) to
  // (4,2): dx 4, dy -2, err 2. Then e2 is 4, which passes both tests, so the first step is
  // diagonal to (1,1).
  const std::int64_t dy = -std::llabs(end.Y - start.Y);
  const std::int64_t sx = start.X < end.X ? 1 : -1;
  const std::int64_t sy = start.Y < end.Y ? 1 : -1;
  std::int64_t err = dx + dy;
  IconPoint at = start;
  while (true) {
    drawIconDisc(image, at, kLineStampRadius, colour);
    // The check comes after the stamp, so the end point is drawn too. When start equals end,
    // exactly one disc is stamped.
    if (at.X == end.X && at.Y == end.Y) return;
    // Both steps are decided on the same doubled error, so a diagonal step
    // moves x and y together.
    const std::int64_t e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      at.X += sx;
    }
    if (e2 <= dx) {
      err += dx;
      at.Y += sy;
    }
  }
}

RgbaImage drawMenuBarIcon() {
  RgbaImage image(kMenuBarIconSize, kMenuBarIconSize);
  drawIconLine(image, kLeftNode, kTopNode, kOpaqueBlack);
  drawIconLine(image, kLeftNode, kBottomNode, kOpaqueBlack);
  drawIconLine(image, kTopNode, kBottomNode, kOpaqueBlack);
  drawIconDisc(image, kLeftNode, kNodeRadius, kOpaqueBlack);
  drawIconDisc(image, kTopNode, kNodeRadius, kOpaqueBlack);
  drawIconDisc(image, kBottomNode, kNodeRadius, kOpaqueBlack);
  return image;
}

Result<std::vector<std::uint8_t>> renderMenuBarIcon() {
  Result<std::vector<std::uint8_t>> png = EncodePng(drawMenuBarIcon());
  if (!png) return Errorf("menu bar icon: %w", png.error());
  return png;
}

Result<std::vector<std::uint8_t>> renderWindowsTrayIcon() {
  const Result<std::vector<std::uint8_t>> png = renderMenuBarIcon();
  // The error is returned unchanged because it already carries the "menu bar icon:" prefix.
  if (!png) return png.error();
  Result<std::vector<std::uint8_t>> ico = WrapPngInIco(*png);
  if (!ico) return Errorf("tray icon: %w", ico.error());
  return ico;
}

}  // namespace tvn::program
