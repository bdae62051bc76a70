/*
 * Tests hex encoding and decoding: lower-case output, either case accepted on input, a round trip
 * through all 256 byte values, and the exact error text and wrapped error for each kind of bad
 * input.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tvn {
namespace {

TEST(HexTest, EncodesInLowerCase) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff};
  EXPECT_EQ(HexEncode(bytes), "00017f80abcdefff");
  EXPECT_EQ(HexEncode({}), "");
}

TEST(HexTest, DecodesEitherCase) {
  struct Case {
    std::string text;
    std::vector<std::uint8_t> want;
  };
  const Case cases[] = {
      {"", {}},
      {"00", {0x00}},
      {"0123456789abcdef", {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
      {"ABCDEF", {0xab, 0xcd, 0xef}},
      {"aBcD", {0xab, 0xcd}},
      {"fF", {0xff}},
  };
  for (const Case& c : cases) {
    // The empty text is among the cases and must decode to an empty vector, not an error.
    const Result<std::vector<std::uint8_t>> decoded = HexDecode(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text << ": " << decoded.error().Text();
    EXPECT_EQ(*decoded, c.want) << c.text;
  }
}

TEST(HexTest, RoundTripsEveryByteValue) {
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 256; ++i)
    all.push_back(static_cast<std::uint8_t>(i));
  const std::string text = HexEncode(all);
  // Two digits per byte: 256 bytes give 512 characters.
  ASSERT_EQ(text.size(), 512u);
  const Result<std::vector<std::uint8_t>> back = HexDecode(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, all);
}

// Texts as Go's encoding/hex.DecodeString words them.
TEST(HexTest, RefusesBadDigitsBeforeAnOddLength) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Inputs that hold both a bad digit and an odd length, such as "abg" or "zz0", must report the
  // digit; control bytes and the non-printable 0x7F, 0x80, 0xA0 and 0xAD get no quoted form after
  // the code point.
  const Case cases[] = {
      {"0", "encoding/hex: odd length hex string"},
      {"aBc", "encoding/hex: odd length hex string"},
      {"g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"g0", "encoding/hex: invalid byte: U+0067 'g'"},
      {"abg", "encoding/hex: invalid byte: U+0067 'g'"},
      {"zz0", "encoding/hex: invalid byte: U+007A 'z'"},
      {"00z", "encoding/hex: invalid byte: U+007A 'z'"},
      {"00 ", "encoding/hex: invalid byte: U+0020 ' '"},
      {"0x00", "encoding/hex: invalid byte: U+0078 'x'"},
      {"a\n", "encoding/hex: invalid byte: U+000A"},
      {std::string("0\0", 2), "encoding/hex: invalid byte: U+0000"},
      {"0\x7f", "encoding/hex: invalid byte: U+007F"},
      {"0\x80", "encoding/hex: invalid byte: U+0080"},
      {"0\xa0", "encoding/hex: invalid byte: U+00A0"},
      {"0\xad", "encoding/hex: invalid byte: U+00AD"},
      // A byte is named as the code point of its value, written in UTF-8.
      {"\xe9", "encoding/hex: invalid byte: U+00E9 '\xc3\xa9'"},
      {"0\xff", "encoding/hex: invalid byte: U+00FF '\xc3\xbf'"},
  };
  for (const Case& c : cases) {
    const Result<std::vector<std::uint8_t>> decoded = HexDecode(c.text);
    ASSERT_FALSE(decoded.has_value()) << testing::PrintToString(c.text);
    EXPECT_EQ(decoded.error().Text(), c.message) << testing::PrintToString(c.text);
    // The expected kind of error is read from the message: an odd-length message must match only
    // kErrOddLengthHex, any other message only kErrInvalidHexByte.
    const bool odd = c.message.ends_with("odd length hex string");
    EXPECT_EQ(decoded.error().Is(kErrOddLengthHex), odd);
    EXPECT_EQ(decoded.error().Is(kErrInvalidHexByte), !odd);
  }
}

}  // namespace
}  // namespace tvn
