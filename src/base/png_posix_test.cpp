// Encoded pictures read by programs nobody here wrote: pngcheck judges the
// files, Python decodes their pixels.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/png.h"
#include "base/png_external_readers_test.h"
#include "base/rgba_image.h"
#include "tests/support/process.h"

namespace tvn {
namespace {

// The seed depends on both dimensions, so every size gets its own pixels and each run reproduces
// them.
RgbaImage Noise(std::uint32_t width, std::uint32_t height) {
  std::mt19937 random(width * 7919 + height);
  RgbaImage image(width, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // One 32-bit draw supplies all four channels, with the lowest byte becoming red.
      const std::uint32_t v = random();
      image.Set(x, y,
                Rgba{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                     static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)});
    }
  }
  return image;
}

struct Case {
  std::string name;
  RgbaImage image;
};

std::vector<Case> Cases() {
  // Even columns become opaque black and odd columns keep the image's initial pixels.
  RgbaImage stripes(40, 9);
  for (std::uint32_t x = 0; x < 40; x += 2)
    for (std::uint32_t y = 0; y < 9; ++y)
      stripes.Set(x, y, Rgba{0, 0, 0, 255});
  // The large noise case is 200×300×4 = 240000 samples plus 300 filter bytes. Noise barely
  // compresses, so the data spans several 65536-byte chunks.
  return {
      {"one pixel", RgbaImage(1, 1)},
      {"stripes", stripes},
      {"noise", Noise(33, 17)},
      // Several data chunks.
      {"large noise", Noise(200, 300)},
  };
}

TEST(PngReadersTest, PngcheckFindsNoErrors) {
  if (!testing::Installed(testing::kPngcheck))
    GTEST_SKIP() << testing::kPngcheck << " missing (package pngcheck)";
  // Every case writes into this directory, which is removed with its files when the test ends.
  testing::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  for (const Case& c : Cases()) {
    const Result<std::vector<std::uint8_t>> png = EncodePng(c.image);
    ASSERT_TRUE(png.has_value()) << c.name << ": " << png.error().Text();
    // Every case writes the same file name, and each write replaces the previous case's file.
    const std::string path = dir.Write("image.png", *png);
    const Result<testing::ProcessOutput> run = testing::RunProcess(testing::kPngcheck, {path});
    ASSERT_TRUE(run.has_value()) << run.error().Text();
    EXPECT_EQ(run->exit_code, 0) << c.name << ": " << run->standard_output;
    const std::string size =
        std::to_string(c.image.Width()) + "x" + std::to_string(c.image.Height());
    // pngcheck's summary line must name this path, the size (for example "33x17") and the RGBA
    // colour type.
    EXPECT_NE(run->standard_output.find("OK: " + path + " (" + size + ", 32-bit RGB+alpha"),
              std::string::npos)
        << c.name << ": " << run->standard_output;
  }
}

TEST(PngReadersTest, PythonDecodesTheSamePixels) {
  if (!testing::Installed(testing::kPython))
    GTEST_SKIP() << testing::kPython << " missing (package python3)";
  testing::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  for (const Case& c : Cases()) {
    const Result<std::vector<std::uint8_t>> png = EncodePng(c.image);
    ASSERT_TRUE(png.has_value()) << c.name << ": " << png.error().Text();
    // The decoded pixels come from Python's zlib and its own filter undoing, not from the
    // encoder's code.
    const Result<testing::PythonDecodedPng> decoded =
        testing::DecodePngWithPython(dir.Write("image.png", *png));
    ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().Text();
    EXPECT_EQ(decoded->width, c.image.Width()) << c.name;
    EXPECT_EQ(decoded->height, c.image.Height()) << c.name;
    // Comparing whole sample vectors catches swapped channels, shifted columns and lost rows
    // alike.
    EXPECT_EQ(decoded->samples,
              std::vector<std::uint8_t>(c.image.Samples().begin(), c.image.Samples().end()))
        << c.name;
  }
}

}  // namespace
}  // namespace tvn
