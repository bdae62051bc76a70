/*
 * Checks the secret helpers: SecureZero on spans and strings, ConstantTimeEqual through both
 * overloads and both argument orders, and SecretBytes ownership through construction, moves and
 * span copies. The compile-time checks at the top hold the type to its promises: no copying, a
 * move that cannot throw, and nothing the formatting code could turn into text.
 */
#include "base/secret.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "base/format.h"
#include "base/text.h"

namespace tvn {
namespace {

// No copies, and nothing that Format could turn into text.
static_assert(!std::is_copy_constructible_v<SecretBytes>);
static_assert(!std::is_copy_assignable_v<SecretBytes>);
static_assert(std::is_nothrow_move_constructible_v<SecretBytes>);
// Both traits must be false, so that Format finds no text form for SecretBytes, whether as a
// string or as a byte range.
static_assert(!format_internal::HasString<SecretBytes>);
static_assert(!format_internal::ByteRange<SecretBytes>);
static_assert(!std::is_convertible_v<SecretBytes, std::string_view>);

TEST(SecureZeroTest, ZeroesBytesAndTexts) {
  // One byte more than is zeroed: key[32] keeping 0x5c shows that SecureZero stops at the end of
  // the span.
  std::array<std::uint8_t, 33> key;
  key.fill(0x5c);
  SecureZero(std::span(key).first(32));
  for (std::size_t i = 0; i < 32; ++i)
    EXPECT_EQ(key[i], 0) << i;
  EXPECT_EQ(key[32], 0x5c);

  // Long enough to live outside the string object.
  std::string token = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
  // Pointer and length are saved first, because afterwards the string is empty and its size no
  // longer says how many bytes to check.
  const char* storage = token.data();
  const std::size_t length = token.size();
  SecureZero(token);
  EXPECT_TRUE(token.empty());
  // ASSERT stops the test before the loop below reads `storage` if the buffer has moved.
  ASSERT_EQ(token.data(), storage);  // the buffer is kept, so it can be inspected
  for (std::size_t i = 0; i < length; ++i)
    EXPECT_EQ(storage[i], '\0') << i;

  std::string empty;
  SecureZero(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(ConstantTimeEqualTest, ComparesLengthAndEveryByte) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  // Embedded NULs need explicit lengths; "\0\0" against "\0" differs only in length, and the
  // 0x80/0x81 pair uses bytes with the high bit set.
  const Case cases[] = {
      {"", "", true},
      {"a", "a", true},
      {"secret", "secret", true},
      {"secret", "secreT", false},
      {"secret", "Secret", false},
      {"secret", "secre", false},
      {"", "x", false},
      {std::string("\0\0", 2), std::string("\0", 1), false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {std::string(32, '\x80'), std::string(32, '\x80'), true},
      {std::string(31, '\x80') + '\x81', std::string(32, '\x80'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal) << Quote(c.a) << " " << Quote(c.b);
    // The swapped order is checked as well, since the length test and the byte loop could treat a
    // and b differently.
    EXPECT_EQ(ConstantTimeEqual(c.b, c.a), c.equal) << Quote(c.a) << " " << Quote(c.b);
    const std::vector<std::uint8_t> a(c.a.begin(), c.a.end());
    const std::vector<std::uint8_t> b(c.b.begin(), c.b.end());
    EXPECT_EQ(ConstantTimeEqual(a, b), c.equal) << Quote(c.a) << " " << Quote(c.b);
  }
  // A difference in any single bit of any byte is seen.
  std::array<std::uint8_t, 32> x{};
  for (std::size_t i = 0; i < x.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::array<std::uint8_t, 32> y = x;
      // y differs from x in exactly one bit: 32 bytes times 8 bits gives 256 comparisons, each of
      // which must be unequal.
      y[i] ^= static_cast<std::uint8_t>(1 << bit);
      EXPECT_FALSE(ConstantTimeEqual(x, y)) << i << " " << bit;
    }
  }
}

TEST(SecretBytesTest, HoldsAndHandsOverItsBytes) {
  std::vector<std::uint8_t> raw = {1, 2, 3, 'k', 'e', 'y'};
  const std::uint8_t* storage = raw.data();
  SecretBytes secret(std::move(raw));
  // Equal data pointers show that the vector's heap buffer was adopted.
  EXPECT_EQ(secret.Data().data(), storage);  // taken over, not copied
  EXPECT_EQ(secret.Size(), 6u);
  EXPECT_EQ(secret.View(), std::string_view("\1\2\3key", 6));

  SecretBytes moved(std::move(secret));
  EXPECT_EQ(moved.Data().data(), storage);
  // A moved-from SecretBytes is guaranteed empty, not just left in some unspecified state, so
  // reading it here is intended.
  EXPECT_EQ(secret.Size(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(secret.Data().empty());

  SecretBytes target(std::size_t{4});
  EXPECT_EQ(target.View(), std::string_view("\0\0\0\0", 4));
  target.Data()[0] = 0x7a;
  EXPECT_EQ(target.Data()[0], 0x7a);
  // Assigning over a holder with contents: target gives up its four bytes and takes moved's
  // buffer.
  target = std::move(moved);
  EXPECT_EQ(target.Data().data(), storage);
  EXPECT_EQ(target.Size(), 6u);
  EXPECT_EQ(moved.Size(), 0u);  // NOLINT(bugprone-use-after-move)

  const std::array<std::uint8_t, 3> source = {9, 8, 7};
  // The explicit span selects the copying constructor; the differing data pointer below shows a
  // fresh buffer.
  const SecretBytes copy{std::span<const std::uint8_t>(source)};
  EXPECT_NE(copy.Data().data(), source.data());
  EXPECT_TRUE(ConstantTimeEqual(copy.Data(), source));
  EXPECT_EQ(SecretBytes().Size(), 0u);
}

}  // namespace
}  // namespace tvn
