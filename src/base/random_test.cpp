#include "base/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <vector>

namespace tvn {
namespace {

TEST(SecureRandomTest, FillsExactlyTheGivenBytes) {
  std::array<std::uint8_t, 80> buffer;
  buffer.fill(0xa5);
  const std::span<std::uint8_t> inner = std::span(buffer).subspan(8, 64);
  ASSERT_TRUE(SecureRandomFill(inner).has_value());
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(buffer[i], 0xa5);
    EXPECT_EQ(buffer[buffer.size() - 1 - i], 0xa5);
  }
  // Each eight-byte stretch, the last one included, was written (a stretch
  // left as it was has a chance of 2^-64).
  for (std::size_t at = 0; at < inner.size(); at += 8) {
    const auto stretch = inner.subspan(at, 8);
    EXPECT_FALSE(
        std::all_of(stretch.begin(), stretch.end(), [](std::uint8_t b) { return b == 0xa5; }))
        << "at " << at;
  }
}

TEST(SecureRandomTest, SuccessiveFillsDiffer) {
  std::array<std::uint8_t, 32> first{};
  std::array<std::uint8_t, 32> second{};
  ASSERT_TRUE(SecureRandomFill(first).has_value());
  ASSERT_TRUE(SecureRandomFill(second).has_value());
  EXPECT_NE(first, second);
  EXPECT_NE(first, (std::array<std::uint8_t, 32>{}));
}

TEST(SecureRandomTest, EveryByteValueTurnsUp) {
  // With 8192 bytes a missing value has a chance of about 3e-12.
  std::vector<std::uint8_t> bytes(8192);
  ASSERT_TRUE(SecureRandomFill(bytes).has_value());
  std::bitset<256> seen;
  for (const std::uint8_t b : bytes)
    seen.set(b);
  EXPECT_TRUE(seen.all()) << seen.count() << " values seen";
}

TEST(SecureRandomTest, AnEmptyFillSucceeds) {
  EXPECT_TRUE(SecureRandomFill({}).has_value());
}

}  // namespace
}  // namespace tvn
