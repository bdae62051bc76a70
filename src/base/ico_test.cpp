/*
 * Tests WrapPngInIco with PNGs made by EncodePng: each header field is read back at its byte
 * offset for several sizes, the PNG must follow the header unchanged, and damaged or oversized
 * inputs must be refused with the expected text.
 */
#include "base/ico.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/png.h"
#include "base/rgba_image.h"

namespace tvn {
namespace {

// Reads size bytes starting at at as a little-endian value: the loop begins with the last byte, so
// the first byte ends up least significant.
std::uint32_t LittleEndian(const std::vector<std::uint8_t>& bytes, std::size_t at,
                           std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = size; i-- > 0;)
    value = value << 8 | bytes[at + i];
  return value;
}

// A width by height image with one pixel set, encoded as PNG; if encoding fails the test is marked
// failed and an empty vector is returned.
std::vector<std::uint8_t> Png(std::uint32_t width, std::uint32_t height) {
  RgbaImage image(width, height);
  image.Set(0, 0, Rgba{1, 2, 3, 4});
  Result<std::vector<std::uint8_t>> png = EncodePng(image);
  EXPECT_TRUE(png.has_value()) << png.error().Text();
  return png.value_or(std::vector<std::uint8_t>{});
}

TEST(IcoTest, WritesOneEntryForThePngAndThePngUnchanged) {
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    std::uint8_t entry_width;
    std::uint8_t entry_height;
  };
  const Case cases[] = {
      {1, 1, 1, 1},
      {36, 36, 36, 36},
      {255, 3, 255, 3},
      {3, 255, 3, 255},
      // A side of 256 does not fit the entry's byte and is written as 0.
      {256, 256, 0, 0},
      {256, 17, 0, 17},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> png = Png(c.width, c.height);
    const Result<std::vector<std::uint8_t>> ico = WrapPngInIco(png);
    ASSERT_TRUE(ico.has_value()) << c.width << "x" << c.height << ": " << ico.error().Text();
    ASSERT_EQ(ico->size(), kIcoHeaderSize + png.size());
    struct Field {
      std::size_t offset;
      std::size_t size;
      std::uint32_t value;
    };
    // Offsets 0 to 5 are the ICONDIR and 6 to 21 its one entry; the length at 14 must equal the
    // PNG size and the offset at 18 the header size, 22.
    const Field fields[] = {
        {0, 2, 0},                                        // reserved
        {2, 2, 1},                                        // icon, not cursor
        {4, 2, 1},                                        // one image
        {6, 1, c.entry_width},                            //
        {7, 1, c.entry_height},                           //
        {8, 1, 0},                                        // no palette
        {9, 1, 0},                                        // reserved
        {10, 2, 1},                                       // colour planes
        {12, 2, 32},                                      // bits per pixel
        {14, 4, static_cast<std::uint32_t>(png.size())},  //
        {18, 4, 22},                                      // where the PNG starts
    };
    for (const Field& f : fields) {
      EXPECT_EQ(LittleEndian(*ico, f.offset, f.size), f.value)
          << c.width << "x" << c.height << " at offset " << f.offset;
    }
    // Everything after the header must be the PNG, byte for byte.
    EXPECT_EQ(std::vector<std::uint8_t>(ico->begin() + kIcoHeaderSize, ico->end()), png);
  }
}

TEST(IcoTest, RefusesWhatIsNotAPngOfAnIconsSize) {
  const std::vector<std::uint8_t> good = Png(2, 2);
  // Each copy damages one part of a valid 2x2 PNG: byte 1 of the signature, byte 12 (the first
  // letter of the chunk type), byte 11 (the low byte of the IHDR length 13), and bytes 16 to 19
  // (the width).
  std::vector<std::uint8_t> bad_signature = good;
  bad_signature[1] = 'J';
  std::vector<std::uint8_t> not_ihdr_first = good;
  not_ihdr_first[12] = 'i';
  std::vector<std::uint8_t> wrong_ihdr_length = good;
  wrong_ihdr_length[11] = 12;
  std::vector<std::uint8_t> zero_width = good;
  for (std::size_t i = 16; i < 20; ++i)
    zero_width[i] = 0;

  struct Case {
    std::string name;
    std::vector<std::uint8_t> data;
    std::string error;
  };
  const std::string not_png = "ico: the image is not a PNG file";
  // 23 bytes is one short of the 24 that hold the height, so that input is refused as not a PNG;
  // the check after the loop shows that exactly 24 bytes wrap, since nothing past the height is
  // read.
  const Case cases[] = {
      {"empty", {}, not_png},
      {"signature only", std::vector<std::uint8_t>(good.begin(), good.begin() + 8), not_png},
      {"cut inside the height", std::vector<std::uint8_t>(good.begin(), good.begin() + 23),
       not_png},
      {"other signature", bad_signature, not_png},
      {"another chunk first", not_ihdr_first, not_png},
      {"header of the wrong length", wrong_ihdr_length, not_png},
      {"no width", zero_width, "ico: a 0x2 image cannot be an icon"},
      {"too wide", Png(257, 1), "ico: a 257x1 image cannot be an icon"},
      {"too tall", Png(1, 257), "ico: a 1x257 image cannot be an icon"},
  };
  // Too-large sides come from real 257-pixel PNGs, and a zero width from the damaged copy, so the
  // message prints the numbers read from the header.
  for (const Case& c : cases) {
    const Result<std::vector<std::uint8_t>> ico = WrapPngInIco(c.data);
    ASSERT_FALSE(ico.has_value()) << c.name;
    EXPECT_EQ(ico.error().Text(), c.error) << c.name;
  }
  // The shortest input that carries the whole header is enough.
  EXPECT_TRUE(WrapPngInIco(std::vector<std::uint8_t>(good.begin(), good.begin() + 24)).has_value());
}

}  // namespace
}  // namespace tvn
