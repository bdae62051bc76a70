/*
 * Checks the icon drawing in memory, with no external tools. The disc and line primitives are
 * drawn on small images and compared as sets of painted coordinates. The full icon is then checked
 * against geometry computed independently with doubles, and finally the PNG and ICO bytes are
 * checked. Painted collects what was drawn. Pluses predicts what radius-1 stamps produce, so a
 * line case only needs to list its Bresenham centres.
 */
#include "cmd/talvane/tray/menu_icon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/png_read_back_test.h"
#include "base/rgba_image.h"

namespace tvn::program {
namespace {

using Points = std::set<std::pair<std::int64_t, std::int64_t>>;

constexpr Rgba kTransparent{0, 0, 0, 0};
constexpr Rgba kBlack{0, 0, 0, 255};
constexpr Rgba kInk{10, 20, 30, 40};

// Compares the whole Rgba value, so an ink with low alpha such as kInk still counts as painted.
// The set orders points by (x, y), so results do not depend on drawing order or on repeated
// stamps.
Points Painted(const RgbaImage& image) {
  Points painted;
  for (std::int64_t y = 0; y < image.Height(); ++y) {
    for (std::int64_t x = 0; x < image.Width(); ++x) {
      if (image.At(x, y) != kTransparent) painted.insert({x, y});
    }
  }
  return painted;
}

// The plus of five pixels around each centre, clipped to a width × height
// picture.
Points Pluses(const std::vector<IconPoint>& centres, std::int64_t width, std::int64_t height) {
  // Overlapping pluses from neighbouring centres merge in the set, just as repeated stamps on the
  // same pixel do in the image.
  Points points;
  for (const IconPoint& c : centres) {
    for (const auto& [dx, dy] : {std::pair{0, 0}, {1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
      const std::int64_t x = c.X + dx, y = c.Y + dy;
      if (x >= 0 && y >= 0 && x < width && y < height) points.insert({x, y});
    }
  }
  return points;
}

TEST(MenuIconDiscTest, PaintsThePixelsWithinTheRadiusClippedToTheImage) {
  struct Case {
    std::string name;
    IconPoint centre;
    std::int64_t radius;
    std::size_t painted;
  };
  // For radius 4 inside, the rows dy 0, ±1, ±2, ±3 and ±4 hold 9, 7, 7, 5 and 1 pixels: 9 + 14 +
  // 14 + 10 + 2 = 49. The far corner (19,19) of a 20 square keeps the same quarter as (0,0).
  const Case cases[] = {
      {"radius 0 is one pixel", {5, 5}, 0, 1},
      {"radius 1 is a plus", {5, 5}, 1, 5},
      {"radius 4 inside", {10, 10}, 4, 49},
      // One quarter with its two half axes: 5 + 4 + 4 + 3 + 1 pixels.
      {"radius 4 in the corner", {0, 0}, 4, 17},
      {"radius 4 in the far corner", {19, 19}, 4, 17},
      // Only the columns 3 and 4 to the right of the centre reach the image.
      {"centre left of the image", {-3, 0}, 4, 4},
      {"centre far outside", {-10, -10}, 4, 0},
  };
  for (const Case& c : cases) {
    RgbaImage image(20, 20);
    drawIconDisc(image, c.centre, c.radius, kInk);
    const Points painted = Painted(image);
    EXPECT_EQ(painted.size(), c.painted) << c.name;
    for (const auto& [x, y] : painted) {
      const std::int64_t dx = x - c.centre.X, dy = y - c.centre.Y;
      // A right count with a wrong shape would still fail here, because every painted pixel must
      // also lie within the radius.
      EXPECT_LE(dx * dx + dy * dy, c.radius * c.radius) << c.name << " at " << x << "," << y;
      EXPECT_EQ(image.At(x, y), kInk) << c.name;
    }
  }
  // Counts alone cannot tell a plus from another five-pixel shape, so the radius-1 disc is
  // compared point by point.
  RgbaImage plus(20, 20);
  drawIconDisc(plus, {5, 5}, 1, kInk);
  EXPECT_EQ(Painted(plus), Pluses({{5, 5}}, 20, 20));
}

TEST(MenuIconDiscTest, LeavesOtherPixelsAsTheyWere) {
  RgbaImage image(20, 20);
  image.Set(0, 0, kBlack);
  image.Set(10, 6, kBlack);  // just outside the disc below
  drawIconDisc(image, {10, 10}, 3, kInk);
  EXPECT_EQ(image.At(0, 0), kBlack);
  EXPECT_EQ(image.At(10, 6), kBlack);
  // (10,7) is exactly 3 from the centre, so it is on the edge and included. (10,6) is 4 away,
  // outside radius 3.
  EXPECT_EQ(image.At(10, 7), kInk);
}

TEST(MenuIconLineTest, StampsAPlusAtEveryStepFromStartToEnd) {
  // The centres are Bresenham's steps worked out by hand.
  struct Case {
    std::string name;
    IconPoint start;
    IconPoint end;
    std::vector<IconPoint> centres;
  };
  // For "shallow", dx 4 and dy -2 start err at 2. The first doubled error, 4, passes both tests,
  // which gives the diagonal step to (1,1). The next, 8, passes only the x test, which gives
  // (2,1).
  const Case cases[] = {
      {"a single point", {3, 3}, {3, 3}, {{3, 3}}},
      {"rightwards", {2, 5}, {6, 5}, {{2, 5}, {3, 5}, {4, 5}, {5, 5}, {6, 5}}},
      {"upwards", {4, 6}, {4, 2}, {{4, 6}, {4, 5}, {4, 4}, {4, 3}, {4, 2}}},
      {"diagonal", {1, 1}, {4, 4}, {{1, 1}, {2, 2}, {3, 3}, {4, 4}}},
      {"shallow", {0, 0}, {4, 2}, {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 2}}},
      // Not the mirror of the line above: ties step the other way.
      {"shallow backwards", {4, 2}, {0, 0}, {{4, 2}, {3, 1}, {2, 1}, {1, 0}, {0, 0}}},
      {"steep", {0, 0}, {2, 5}, {{0, 0}, {0, 1}, {1, 2}, {1, 3}, {2, 4}, {2, 5}}},
      {"leaving the image", {-2, 1}, {2, 1}, {{-2, 1}, {-1, 1}, {0, 1}, {1, 1}, {2, 1}}},
  };
  for (const Case& c : cases) {
    // The 12 square is small enough that "leaving the image" clips the stamps at negative x, and
    // Pluses clips its prediction to the same bounds.
    RgbaImage image(12, 12);
    drawIconLine(image, c.start, c.end, kInk);
    EXPECT_EQ(Painted(image), Pluses(c.centres, 12, 12)) << c.name;
    for (const auto& [x, y] : Painted(image))
      EXPECT_EQ(image.At(x, y), kInk) << c.name;
  }
}

// The distance from the pixel centre (x, y) to the segment from a to b.
double SegmentDistance(double x, double y, IconPoint a, IconPoint b) {
  const double vx = static_cast<double>(b.X - a.X), vy = static_cast<double>(b.Y - a.Y);
  const double wx = x - static_cast<double>(a.X), wy = y - static_cast<double>(a.Y);
  // t is the projection of the point onto the segment, clamped to [0, 1], so points beyond either
  // end measure to that endpoint. a and b must differ, or the divisor is zero.
  const double t = std::clamp((wx * vx + wy * vy) / (vx * vx + vy * vy), 0.0, 1.0);
  return std::hypot(wx - t * vx, wy - t * vy);
}

// These must match the node constants in the drawing code. kEdges lists the same three pairs that
// drawMenuBarIcon passes to drawIconLine.
constexpr IconPoint kNodes[] = {{8, 18}, {26, 8}, {26, 28}};
constexpr std::pair<IconPoint, IconPoint> kEdges[] = {
    {{8, 18}, {26, 8}}, {{8, 18}, {26, 28}}, {{26, 8}, {26, 28}}};

TEST(MenuIconTest, IsATriangleOfThreeBlackNodesOnATransparentSquare) {
  const RgbaImage icon = drawMenuBarIcon();
  ASSERT_EQ(icon.Width(), 36u);
  ASSERT_EQ(icon.Height(), 36u);

  for (const auto& [x, y] : {std::pair{0, 0}, {35, 0}, {0, 35}, {35, 35}})
    EXPECT_EQ(icon.At(x, y), kTransparent) << x << "," << y;
  EXPECT_EQ(icon.At(26, 18), kBlack) << "on the vertical line";
  EXPECT_EQ(icon.At(8, 18), kBlack) << "a node's centre";

  for (std::int64_t y = 0; y < 36; ++y) {
    for (std::int64_t x = 0; x < 36; ++x) {
      const Rgba pixel = icon.At(x, y);
      EXPECT_TRUE(pixel == kTransparent || pixel == kBlack) << x << "," << y;
      double nearest = 1e9;
      for (const auto& [a, b] : kEdges)
        nearest = std::min(nearest,
                           SegmentDistance(static_cast<double>(x), static_cast<double>(y), a, b));
      // A stamp reaches 1 beyond a centre that lies under 1 from its segment, and node discs of
      // radius 4 sit on segment ends. So any pixel more than 4 from every edge must be untouched.
      if (nearest > 4) {
        EXPECT_EQ(pixel, kTransparent) << x << "," << y << " is far from the triangle";
      }
      for (const IconPoint& node : kNodes) {
        const std::int64_t dx = x - node.X, dy = y - node.Y;
        // 16 is the node radius squared, the same test drawIconDisc applies, so every pixel of
        // each node disc must be black.
        if (dx * dx + dy * dy <= 16) {
          EXPECT_EQ(pixel, kBlack) << x << "," << y << " is in a node";
        }
      }
      // The triangle is its own mirror image in the row of the left node.
      if (y > 0) {
        // Row y pairs with row 36 - y, a reflection about row 18; row 0 has no partner inside the
        // image. The two slanted edges run the same err sequence from the left node with opposite
        // sy, so their steps mirror exactly.
        EXPECT_EQ(pixel, icon.At(x, 36 - y)) << x << "," << y;
      }
    }
  }
}

TEST(MenuIconTest, LinesCoverEveryColumnOrRowTheirEdgesCross) {
  const RgbaImage icon = drawMenuBarIcon();
  for (const auto& [a, b] : kEdges) {
    // Works along the longer axis so that each column (or row) of the span has one ideal point.
    // Edge (8,18) to (26,8) is not steep, 10 < 18, and at x = 17 gives t = 0.5 and y = 18 - 5 =
    // 13.
    const bool steep = std::llabs(b.Y - a.Y) > std::llabs(b.X - a.X);
    const std::int64_t from = steep ? std::min(a.Y, b.Y) : std::min(a.X, b.X);
    const std::int64_t to = steep ? std::max(a.Y, b.Y) : std::max(a.X, b.X);
    for (std::int64_t major = from; major <= to; ++major) {
      const double t = steep ? static_cast<double>(major - a.Y) / static_cast<double>(b.Y - a.Y)
                             : static_cast<double>(major - a.X) / static_cast<double>(b.X - a.X);
      // The rounded point is at most one pixel from the Bresenham centre in that column along the
      // minor axis, and the plus stamp covers that gap.
      const auto minor = static_cast<std::int64_t>(
          std::lround(steep ? static_cast<double>(a.X) + t * static_cast<double>(b.X - a.X)
                            : static_cast<double>(a.Y) + t * static_cast<double>(b.Y - a.Y)));
      const std::int64_t x = steep ? minor : major, y = steep ? major : minor;
      EXPECT_EQ(icon.At(x, y), kBlack) << x << "," << y;
    }
  }
}

TEST(MenuIconTest, PngHoldsTheDrawnPixels) {
  const Result<std::vector<std::uint8_t>> png = renderMenuBarIcon();
  ASSERT_TRUE(png.has_value()) << png.error().Text();
  // Decodes the PNG back so the check is on samples, not on the encoder's choice of bytes.
  const Result<testing::ReadBackPng> read = testing::ReadPngBack(*png);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(read->width, 36u);
  EXPECT_EQ(read->height, 36u);
  const RgbaImage icon = drawMenuBarIcon();
  EXPECT_EQ(read->samples, std::vector<std::uint8_t>(icon.Samples().begin(), icon.Samples().end()));
}

TEST(MenuIconTest, TrayIconIsTheHeaderAndThePng) {
  const Result<std::vector<std::uint8_t>> ico = renderWindowsTrayIcon();
  ASSERT_TRUE(ico.has_value()) << ico.error().Text();
  const Result<std::vector<std::uint8_t>> png = renderMenuBarIcon();
  ASSERT_TRUE(png.has_value()) << png.error().Text();
  ASSERT_GT(ico->size(), 22u);
  const std::vector<std::uint8_t>& b = *ico;
  // Reads size bytes starting at at, little-endian: the loop goes from the highest byte down,
  // shifting earlier bytes up. Bytes 22, 0, 0, 0 at offset 18 give 22.
  auto le = [&b](std::size_t at, std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t i = size; i-- > 0;)
      value = value << 8 | b[at + i];
    return value;
  };
  struct Field {
    std::size_t offset;
    std::size_t size;
    std::uint32_t value;
  };
  const Field fields[] = {{0, 2, 0}, {2, 2, 1}, {4, 2, 1},  {6, 1, 36},  {7, 1, 36},
                          {8, 1, 0}, {9, 1, 0}, {10, 2, 1}, {12, 2, 32}, {18, 4, 22}};
  for (const Field& f : fields)
    EXPECT_EQ(le(f.offset, f.size), f.value) << "offset " << f.offset;
  // The field at 14 must hold the PNG's length. Together with the 22 stored at 18, this places the
  // PNG directly after the 22 header bytes, which the next line checks byte for byte.
  EXPECT_EQ(le(14, 4), ico->size() - 22);
  EXPECT_EQ(std::vector<std::uint8_t>(ico->begin() + 22, ico->end()), *png);
}

}  // namespace
}  // namespace tvn::program
