// A picture held as 8-bit red, green, blue and alpha samples per pixel, not
// premultiplied, row by row from the top-left pixel. Drawing code may address
// points outside the picture: they read as transparent and ignore writes, so
// shapes near an edge are clipped without checks at every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tvn {

struct Rgba {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 0;

  friend bool operator==(const Rgba&, const Rgba&) = default;
};

class RgbaImage {
 public:
  // Every pixel starts fully transparent: (0, 0, 0, 0).
  RgbaImage(std::uint32_t width, std::uint32_t height)
      : width_(width),
        height_(height),
        samples_(static_cast<std::size_t>(width) * height * 4, std::uint8_t{0}) {}

  std::uint32_t Width() const { return width_; }
  std::uint32_t Height() const { return height_; }

  bool Contains(std::int64_t x, std::int64_t y) const {
    return x >= 0 && y >= 0 && x < std::int64_t{width_} && y < std::int64_t{height_};
  }

  // Transparent outside the picture.
  Rgba At(std::int64_t x, std::int64_t y) const {
    if (!Contains(x, y)) return Rgba{};
    const std::size_t i = Index(x, y);
    return Rgba{samples_[i], samples_[i + 1], samples_[i + 2], samples_[i + 3]};
  }

  // Does nothing outside the picture.
  void Set(std::int64_t x, std::int64_t y, Rgba colour) {
    if (!Contains(x, y)) return;
    const std::size_t i = Index(x, y);
    samples_[i] = colour.r;
    samples_[i + 1] = colour.g;
    samples_[i + 2] = colour.b;
    samples_[i + 3] = colour.a;
  }

  // Width × 4 bytes per row, rows from the top.
  std::span<const std::uint8_t> Samples() const { return samples_; }

  friend bool operator==(const RgbaImage&, const RgbaImage&) = default;

 private:
  std::size_t Index(std::int64_t x, std::int64_t y) const {
    return (static_cast<std::size_t>(y) * width_ + static_cast<std::size_t>(x)) * 4;
  }

  std::uint32_t width_;
  std::uint32_t height_;
  std::vector<std::uint8_t> samples_;
};

}  // namespace tvn
