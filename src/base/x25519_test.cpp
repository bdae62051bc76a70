/*
 * Checks X25519, X25519BasePoint and the private-key helpers against the RFC 7748 vectors, against
 * points that must be refused as low order, and against the WireGuard clamping rules. Key turns a
 * hex string into a Key25519, and Hex turns a result back into text. Each case therefore compares
 * strings, and a failed call shows its error text in the expectation message instead of being
 * dereferenced.
 */
#include "base/x25519.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hex.h"

namespace tvn {
namespace {

// A string that is not 64 hex digits records a failure and yields the all-zero key, so the test
// goes on to report its other mismatches.
Key25519 Key(std::string_view hex) {
  const Result<std::vector<std::uint8_t>> bytes = HexDecode(hex);
  EXPECT_TRUE(bytes.has_value() && bytes->size() == 32) << hex;
  Key25519 key{};
  if (bytes.has_value() && bytes->size() == 32)
    std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::string Hex(const Result<Key25519>& key) {
  // An error becomes "error: " plus its text, which never equals a hex product, so the mismatch
  // message names the error.
  if (!key.has_value()) return "error: " + key.error().Text();
  return HexEncode(*key);
}

// RFC 7748 section 5.2. The scalars are not clamped and the second point has
// its top bit set, so both rules of the function are exercised.
TEST(X25519Test, MatchesTheRfc7748Vectors) {
  struct Case {
    std::string scalar;
    std::string point;
    std::string product;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Hex(X25519(Key(c.scalar), Key(c.point))), c.product);
}

TEST(X25519Test, MatchesTheRfc7748IteratedVector) {
  // Only the first byte is 9 and the rest are zero: u = 9 in little-endian, the base point.
  Key25519 k{9};
  Key25519 u{9};
  for (int i = 1; i <= 1000; ++i) {
    const Result<Key25519> next = X25519(k, u);
    ASSERT_TRUE(next.has_value()) << next.error().Text();
    // Each round, the old k becomes the point and the product becomes the next scalar; the results
    // are checked after round 1 and after round 1000.
    u = k;
    k = *next;
    if (i == 1) {
      EXPECT_EQ(HexEncode(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(HexEncode(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// Both sides must reach the same shared key from their own private key and the other's public key.
TEST(X25519Test, MatchesTheRfc7748DiffieHellmanVectors) {
  const Key25519 alice = Key("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key25519 bob = Key("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const Result<Key25519> alice_public = X25519BasePoint(alice);
  const Result<Key25519> bob_public = X25519BasePoint(bob);
  EXPECT_EQ(Hex(alice_public), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(Hex(bob_public), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  ASSERT_TRUE(alice_public.has_value() && bob_public.has_value());
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(Hex(X25519(alice, *bob_public)), shared);
  EXPECT_EQ(Hex(X25519(bob, *alice_public)), shared);
  // The base point product is the product with u = 9.
  EXPECT_EQ(Hex(X25519(alice, Key25519{9})), Hex(alice_public));
}

TEST(X25519Test, ClampingBitsDoNotChangeTheProduct) {
  const Key25519 clamped = Key("70076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c6a");
  Key25519 unclamped = clamped;
  // Setting the three low bits of byte 0, setting bit 7 of byte 31 and clearing bit 6 flips every
  // bit clamping rewrites, so the products match only if X25519 clamps.
  unclamped[0] |= 7;
  unclamped[31] |= 0x80;
  unclamped[31] &= static_cast<std::uint8_t>(~0x40);
  EXPECT_EQ(Hex(X25519BasePoint(unclamped)), Hex(X25519BasePoint(clamped)));
  Key25519 other = clamped;
  // A bit outside the clamped ones must change the product, which shows the equality above does
  // not come from the scalar being ignored.
  other[1] ^= 1;
  EXPECT_NE(Hex(X25519BasePoint(other)), Hex(X25519BasePoint(clamped)));
}

TEST(X25519Test, RefusesLowOrderPoints) {
  const Key25519 scalar = Key("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  // u = 0, u = 1, a point of order 8, and p (= 0) and p + 1 (= 1) written
  // without reduction.
  const std::string points[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const std::string& point : points) {
    const Result<Key25519> product = X25519(scalar, Key(point));
    // The text after << is built only when the assertion fails, that is when the product has a
    // value, so *product is never read from an error.
    ASSERT_FALSE(product.has_value()) << point << " gave " << HexEncode(*product);
    EXPECT_TRUE(product.error().Is(kErrLowOrderPoint)) << product.error().Text();
  }
}

TEST(X25519Test, GeneratesDistinctClampedPrivateKeys) {
  const Result<Key25519> first = GenerateX25519PrivateKey();
  const Result<Key25519> second = GenerateX25519PrivateKey();
  ASSERT_TRUE(first.has_value() && second.has_value());
  // The two keys are only compared for inequality; each must then carry the clamping bits, stay
  // unchanged when clamped again and give a public key.
  EXPECT_NE(*first, *second);
  for (const Key25519& key : {*first, *second}) {
    EXPECT_EQ(key[0] & 7, 0);
    // 0xc0 selects the top two bits of byte 31: the top one must be clear and the next one set.
    EXPECT_EQ(key[31] & 0xc0, 0x40);
    Key25519 reclamped = key;
    ClampX25519PrivateKey(reclamped);
    EXPECT_EQ(reclamped, key);
    ASSERT_TRUE(X25519BasePoint(key).has_value());
  }
}

TEST(X25519Test, ClampsAsWireGuardDoes) {
  Key25519 ones;
  ones.fill(0xff);
  ClampX25519PrivateKey(ones);
  // From all ones only the cleared bits change (0xf8 and 0x7f); from all zeros only the set bit
  // appears (0x40).
  EXPECT_EQ(ones[0], 0xf8);
  EXPECT_EQ(ones[31], 0x7f);
  Key25519 zeros{};
  ClampX25519PrivateKey(zeros);
  EXPECT_EQ(zeros[0], 0x00);
  EXPECT_EQ(zeros[31], 0x40);
  // Clamping never touches bytes 1 to 30.
  for (std::size_t i = 1; i < 31; ++i) {
    EXPECT_EQ(ones[i], 0xff);
    EXPECT_EQ(zeros[i], 0x00);
  }
}

}  // namespace
}  // namespace tvn
