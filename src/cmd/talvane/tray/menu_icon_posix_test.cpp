// The tray icon read by programs nobody here wrote: pngcheck for the PNG,
// icotool for the ICO container, Python for the pixels.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/png_external_readers_test.h"
#include "cmd/talvane/tray/menu_icon.h"
#include "tests/support/process.h"

namespace tvn::program {
namespace {

using testing::kIcotool;
using testing::kPngcheck;
using testing::kPython;

// Renders both files once for each test and writes them into a scratch directory, so the external
// tools can open them by path.
class MenuIconReadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops before rendering if the scratch directory could not be made, since every write below
    // depends on it.
    ASSERT_TRUE(dir_.ok());
    const Result<std::vector<std::uint8_t>> png = renderMenuBarIcon();
    ASSERT_TRUE(png.has_value()) << png.error().Text();
    const Result<std::vector<std::uint8_t>> ico = renderWindowsTrayIcon();
    ASSERT_TRUE(ico.has_value()) << ico.error().Text();
    // Keeps the PNG bytes so they can be compared with the copy that icotool extracts from the
    // ICO.
    png_ = *png;
    png_path_ = dir_.Write("icon.png", png_);
    ico_path_ = dir_.Write("icon.ico", *ico);
  }

  testing::ScratchDir dir_;
  std::vector<std::uint8_t> png_;
  std::string png_path_;
  std::string ico_path_;
};

TEST_F(MenuIconReadersTest, PngcheckFindsNoErrors) {
  // Each reader test skips, rather than fails, on a machine without the tool.
  if (!testing::Installed(kPngcheck)) GTEST_SKIP() << kPngcheck << " missing (package pngcheck)";
  const Result<testing::ProcessOutput> run = testing::RunProcess(kPngcheck, {"-v", png_path_});
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  EXPECT_EQ(run->exit_code, 0) << run->standard_output << run->standard_error;
  // Matches pngcheck's verbose line exactly, checking size, colour type and interlacing in one
  // comparison.
  EXPECT_NE(run->standard_output.find("36 x 36 image, 32-bit RGB+alpha, non-interlaced"),
            std::string::npos)
      << run->standard_output;
  EXPECT_NE(run->standard_output.find("No errors detected"), std::string::npos)
      << run->standard_output;
}

TEST_F(MenuIconReadersTest, IcotoolListsOneIconAndExtractsThePng) {
  if (!testing::Installed(kIcotool)) GTEST_SKIP() << kIcotool << " missing (package icoutils)";
  const Result<testing::ProcessOutput> list = testing::RunProcess(kIcotool, {"-l", ico_path_});
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  EXPECT_EQ(list->exit_code, 0) << list->standard_error;
  // The whole of standard output is compared, so a second image in the container, or a different
  // size or depth, fails here.
  EXPECT_EQ(list->standard_output,
            "--icon --index=1 --width=36 --height=36 --bit-depth=32 --palette-size=0\n");
  EXPECT_EQ(list->standard_error, "");

  const std::filesystem::path out = dir_.path() / "extracted";
  // A fresh subdirectory ensures that the directory walk below sees only what icotool extracted.
  std::filesystem::create_directory(out);
  const Result<testing::ProcessOutput> extract =
      testing::RunProcess(kIcotool, {"-x", "-o", out.string(), ico_path_});
  ASSERT_TRUE(extract.has_value()) << extract.error().Text();
  EXPECT_EQ(extract->exit_code, 0) << extract->standard_error;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(out))
    files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0], std::ios::binary);
  const std::vector<std::uint8_t> extracted{std::istreambuf_iterator<char>(in), {}};
  // Byte-for-byte equality shows the ICO holds the encoder's PNG unaltered.
  EXPECT_EQ(extracted, png_);
}

TEST_F(MenuIconReadersTest, PythonDecodesTheDrawnPixels) {
  if (!testing::Installed(kPython)) GTEST_SKIP() << kPython << " missing (package python3)";
  // The PNG as the tray gets it: inside the ICO, after the 22-byte header.
  std::ifstream in(ico_path_, std::ios::binary);
  const std::vector<std::uint8_t> ico{std::istreambuf_iterator<char>(in), {}};
  ASSERT_GT(ico.size(), 22u);
  const std::string inner =
      dir_.Write("inner.png", std::vector<std::uint8_t>(ico.begin() + 22, ico.end()));

  const Result<testing::PythonDecodedPng> decoded = testing::DecodePngWithPython(inner);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  EXPECT_EQ(decoded->width, 36u);
  EXPECT_EQ(decoded->height, 36u);
  // Compares against a freshly drawn image, so the decoded samples must equal the drawing exactly.
  // The single pixels checked below are readable spot checks on top of that.
  const RgbaImage icon = drawMenuBarIcon();
  EXPECT_EQ(decoded->samples,
            std::vector<std::uint8_t>(icon.Samples().begin(), icon.Samples().end()));

  // Asserts the length before the lambda indexes into the samples, so a short decode stops the
  // test instead of reading out of range.
  ASSERT_EQ(decoded->samples.size(), 36u * 36u * 4u);
  auto pixel = [&](std::size_t x, std::size_t y) {
    const std::size_t at = (y * 36 + x) * 4;
    return std::vector<std::uint8_t>(
        decoded->samples.begin() + static_cast<std::ptrdiff_t>(at),
        decoded->samples.begin() + static_cast<std::ptrdiff_t>(at + 4));
  };
  const std::vector<std::uint8_t> transparent{0, 0, 0, 0}, black{0, 0, 0, 255};
  EXPECT_EQ(pixel(0, 0), transparent);
  // (26,18) lies on the vertical edge, halfway between the top and bottom nodes and 10 pixels from
  // each, so only the line can have painted it.
  EXPECT_EQ(pixel(26, 18), black);
  EXPECT_EQ(pixel(8, 18), black);
}

}  // namespace
}  // namespace tvn::program
