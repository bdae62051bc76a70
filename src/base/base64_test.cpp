#include "base/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tvn {
namespace {

std::vector<std::uint8_t> Bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(Base64Test, EncodesAndDecodesTheRfc4648Vectors) {
  struct Case {
    std::string plain;
    std::string encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},  // the two last letters of the alphabet
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(Bytes(c.plain)), c.encoded);
    const Result<std::vector<std::uint8_t>> decoded = Base64Decode(c.encoded);
    ASSERT_TRUE(decoded.has_value()) << c.encoded << ": " << decoded.error().Text();
    EXPECT_EQ(*decoded, Bytes(c.plain)) << c.encoded;
  }
}

TEST(Base64Test, RoundTripsEveryByteValueAtEveryAlignment) {
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 256; ++i)
    all.push_back(static_cast<std::uint8_t>(255 - i));
  for (std::size_t size = 0; size <= 6; ++size) {
    for (std::size_t start = 0; start + size <= all.size(); ++start) {
      const std::vector<std::uint8_t> piece(all.begin() + start, all.begin() + start + size);
      const std::string text = Base64Encode(piece);
      EXPECT_EQ(text.size(), (size + 2) / 3 * 4);
      const Result<std::vector<std::uint8_t>> back = Base64Decode(text);
      ASSERT_TRUE(back.has_value()) << text;
      EXPECT_EQ(*back, piece) << text;
    }
  }
  const Result<std::vector<std::uint8_t>> back = Base64Decode(Base64Encode(all));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, all);
}

TEST(Base64Test, AcceptsAKeyAndItsZeroForm) {
  // RFC 7748 Alice's public key, as WireGuard writes it.
  const Result<std::vector<std::uint8_t>> key =
      Base64Decode("hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");
  ASSERT_TRUE(key.has_value());
  ASSERT_EQ(key->size(), 32u);
  EXPECT_EQ((*key)[0], 0x85);
  EXPECT_EQ((*key)[31], 0x6a);
  const Result<std::vector<std::uint8_t>> zero =
      Base64Decode("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(*zero, std::vector<std::uint8_t>(32, 0));
}

// Positions are those Go's base64.StdEncoding.Strict().DecodeString reports
// for the same texts, except for line breaks, which it skips.
TEST(Base64Test, RefusesNonCanonicalTextAtGosPosition) {
  struct Case {
    std::string text;
    int position;
  };
  const Case cases[] = {
      // Ending inside a quantum without padding: the quantum's start.
      {"A", 0},
      {"AA", 0},
      {"AAA", 0},
      {"AAB", 0},
      {"AAAAA", 4},
      {"AAAAAAA", 4},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", 40},
      // Padding where a character is needed: the padding.
      {"=", 0},
      {"====", 0},
      {"A=", 1},
      {"A===", 1},
      {"AAAA=", 4},
      {"AAAA====", 4},
      // One "=" after two characters: the end, or the first "=" when
      // something else follows it.
      {"AA=", 3},
      {"AA=A", 2},
      {"AA=AA", 2},
      {"AB=x", 2},
      {"Zm9vYg=", 7},
      // Anything after the padding: the first byte after it.
      {"AA===", 4},
      {"AAA==", 4},
      {"AAA=A", 4},
      {"Zm9vYg==Zm9v", 8},
      {"AAAAAAAAAAA=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", 12},
      // Non-zero spare bits: the first padding character, even when data
      // follows the padding.
      {"AB==", 2},
      {"AAB=", 3},
      {"AB==x", 2},
      {"AAB=x", 3},
      {"WvLTlMrX9NpYDQlEIFlnDB==", 22},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB=", 43},
      // Characters outside the alphabet: their own position.
      {"!AAA", 0},
      {"A!AA", 1},
      {"AAA!", 3},
      {"AAAAA!AA", 5},
      {"AA-_", 2},  // the URL-safe alphabet
      {"AAAA AAAA", 4},
      {"A\xff==", 1},
      {std::string("AA\0A", 4), 2},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA!=", 42},
      // Line breaks are refused where they stand.
      {"\nAAAA", 0},
      {"AA\nAA", 2},
      {"AAAA\n", 4},
      {"AAAA\r\n", 4},
      {"AA\r\n==", 2},
      {"AAA\n=", 3},
      {"Zm9vYg==\n", 8},
  };
  for (const Case& c : cases) {
    const Result<std::vector<std::uint8_t>> decoded = Base64Decode(c.text);
    ASSERT_FALSE(decoded.has_value()) << "decoded " << testing::PrintToString(c.text);
    EXPECT_EQ(decoded.error().Text(),
              "illegal base64 data at input byte " + std::to_string(c.position))
        << testing::PrintToString(c.text);
    EXPECT_TRUE(decoded.error().Is(kErrIllegalBase64));
  }
}

}  // namespace
}  // namespace tvn
