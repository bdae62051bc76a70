/*
 * Encodes images with EncodePng and reads them back with ReadPngBack, which shares no code with
 * the encoder. The first test compares the header fields and every sample, and checks that the
 * file opens with IHDR and closes with an empty IEND. The second test checks how large noise is
 * cut into IDAT chunks. The third checks the exact error text returned for empty and oversized
 * dimensions.
 */
#include "base/png.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/png_read_back_test.h"
#include "base/rgba_image.h"

namespace tvn {
namespace {

// Every sample a different value where the size allows, colour kept under
// every alpha (no premultiplication), so a swapped channel, a lost row or a
// shifted column changes what is read back.
RgbaImage Gradient(std::uint32_t width, std::uint32_t height) {
  // For example, the pixel at x=1, y=2 is (9, 27, 3, 37). The channels wrap modulo 256 in wide
  // images.
  RgbaImage image(width, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      image.Set(x, y,
                Rgba{static_cast<std::uint8_t>(x * 7 + y), static_cast<std::uint8_t>(y * 13 + 1),
                     static_cast<std::uint8_t>(x ^ y), static_cast<std::uint8_t>(x * 31 + y * 3)});
    }
  }
  return image;
}

RgbaImage Noise(std::uint32_t width, std::uint32_t height) {
  // Seeded from the size, so the pixels are the same on every run.
  std::mt19937 random(width * 1000 + height);
  RgbaImage image(width, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t v = random();
      image.Set(x, y,
                Rgba{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                     static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)});
    }
  }
  return image;
}

TEST(PngTest, ReadsBackEveryPixelAndTheHeader) {
  struct Case {
    std::string name;
    RgbaImage image;
  };
  // The first pixel has colour under zero alpha. Reading back 255,128,1 shows that colour is kept
  // rather than cleared or premultiplied.
  RgbaImage transparent_colours(2, 1);
  transparent_colours.Set(0, 0, Rgba{255, 128, 1, 0});
  transparent_colours.Set(1, 0, Rgba{0, 0, 0, 255});
  const Case cases[] = {
      {"one transparent pixel", RgbaImage(1, 1)},
      {"colour under zero alpha", transparent_colours},
      {"one row", Gradient(300, 1)},
      {"one column", Gradient(1, 300)},
      {"odd sizes", Gradient(37, 11)},
      {"icon size", Gradient(36, 36)},
      {"noise", Noise(64, 48)},
  };
  for (const Case& c : cases) {
    const Result<std::vector<std::uint8_t>> png = EncodePng(c.image);
    ASSERT_TRUE(png.has_value()) << c.name << ": " << png.error().Text();
    const Result<testing::ReadBackPng> read = testing::ReadPngBack(*png);
    ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().Text();
    EXPECT_EQ(read->width, c.image.Width()) << c.name;
    EXPECT_EQ(read->height, c.image.Height()) << c.name;
    EXPECT_EQ(read->bit_depth, 8) << c.name;
    EXPECT_EQ(read->colour_type, 6) << c.name;
    EXPECT_EQ(read->interlace, 0) << c.name;
    EXPECT_EQ(read->samples,
              std::vector<std::uint8_t>(c.image.Samples().begin(), c.image.Samples().end()))
        << c.name;
    // The minimum is three chunks: IHDR, at least one IDAT and IEND.
    ASSERT_GE(read->chunk_types.size(), 3u) << c.name;
    EXPECT_EQ(read->chunk_types.front(), "IHDR") << c.name;
    EXPECT_EQ(read->chunk_types.back(), "IEND") << c.name;
    // IEND must carry no data.
    EXPECT_EQ(read->chunk_lengths.back(), 0u) << c.name;
  }
}

TEST(PngTest, SplitsLargeImageDataIntoFullChunksThenTheRest) {
  // Noise does not compress: well over three chunks of data.
  const RgbaImage image = Noise(256, 256);
  const Result<std::vector<std::uint8_t>> png = EncodePng(image);
  ASSERT_TRUE(png.has_value()) << png.error().Text();
  const Result<testing::ReadBackPng> read = testing::ReadPngBack(*png);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(read->samples,
            std::vector<std::uint8_t>(image.Samples().begin(), image.Samples().end()));

  std::vector<std::size_t> idat_lengths;
  for (std::size_t i = 0; i < read->chunk_types.size(); ++i) {
    if (read->chunk_types[i] == "IDAT") {
      // The data chunks follow each other with nothing between them.
      EXPECT_EQ(i, idat_lengths.size() + 1);
      idat_lengths.push_back(read->chunk_lengths[i]);
    }
  }
  ASSERT_GE(idat_lengths.size(), 4u);
  // Every chunk except the last must be exactly full; the last holds the remainder.
  for (std::size_t i = 0; i + 1 < idat_lengths.size(); ++i)
    EXPECT_EQ(idat_lengths[i], kPngIdatChunkLimit) << "chunk " << i;
  EXPECT_GT(idat_lengths.back(), 0u);
  EXPECT_LE(idat_lengths.back(), kPngIdatChunkLimit);
}

TEST(PngTest, RefusesImagesTheFormatCannotHold) {
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    std::string error;
  };
  const Case cases[] = {
      {0, 0, "png: a 0x0 image has no pixels"},
      {0, 5, "png: a 0x5 image has no pixels"},
      {5, 0, "png: a 5x0 image has no pixels"},
      // Without pixels, so no memory is needed to ask.
      {0x80000000u, 0, "png: a 2147483648x0 image is larger than the format allows"},
      {0, 0xffffffffu, "png: a 0x4294967295 image is larger than the format allows"},
  };
  for (const Case& c : cases) {
    // A zero-sized dimension means the image holds no samples, so even a width of 2^31 costs no
    // memory.
    const Result<std::vector<std::uint8_t>> png = EncodePng(RgbaImage(c.width, c.height));
    ASSERT_FALSE(png.has_value()) << c.width << "x" << c.height;
    // The whole message is compared, including the dimensions printed in decimal.
    EXPECT_EQ(png.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace tvn
