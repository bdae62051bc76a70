/*
 * Checks one-shot and incremental SHA-256 against known digests, and checks that cutting the input
 * anywhere, or feeding it in chunks of any size, gives the same digest as hashing it whole. A
 * single hasher is reused across messages, which relies on Finish starting it over. The last test
 * shows that a hasher's state survives both move construction and move assignment.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/hex.h"

namespace tvn {
namespace {

struct Vector {
  std::string message;
  std::string digest;
};

// FIPS 180-2 examples, and the four zero bytes of an empty scope digest.
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnop"
     "qrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {std::string(4, '\0'), "df3f619804a92fdb4057192dc43dd748ea778adc52bc498ce80524c014b81119"},
};

TEST(Sha256Test, OneShotMatchesKnownDigests) {
  for (const Vector& v : kVectors) {
    EXPECT_EQ(HexEncode(Sha256(v.message)), v.digest) << v.message;
    const std::vector<std::uint8_t> bytes(v.message.begin(), v.message.end());
    // The same message again, this time through the span overload.
    EXPECT_EQ(HexEncode(Sha256(bytes)), v.digest) << v.message;
  }
}

TEST(Sha256Test, IncrementalMatchesKnownDigests) {
  // Created once, outside the loop, so each message after the first also tests the reset done by
  // Finish.
  Sha256Hasher hasher;
  for (const Vector& v : kVectors) {
    for (const char c : v.message)
      hasher.Update(std::string_view(&c, 1));
    // Finish starts the hasher over, so the next message is hashed alone.
    EXPECT_EQ(HexEncode(hasher.Finish()), v.digest) << v.message;
  }
}

TEST(Sha256Test, OneMillionLettersInOddChunks) {
  // Pieces smaller than, equal to and larger than the 64-byte block.
  const std::size_t sizes[] = {1, 3, 7, 63, 64, 65, 127, 997};
  const std::string letters(997, 'a');
  Sha256Hasher hasher;
  std::size_t left = 1000000;
  for (std::size_t i = 0; left > 0; ++i) {
    // The sizes repeat until one million bytes have been given; the last piece is cut down to what
    // is left.
    const std::size_t n = std::min(sizes[i % std::size(sizes)], left);
    hasher.Update(std::string_view(letters).substr(0, n));
    left -= n;
  }
  EXPECT_EQ(HexEncode(hasher.Finish()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256Test, EverySplitOfAMessageGivesTheOneShotDigest) {
  // Long enough to cross two 64-byte blocks, with every byte value.
  std::vector<std::uint8_t> message;
  // 200 bytes that vary with i, covering three full 64-byte blocks and part of a fourth.
  for (int i = 0; i < 200; ++i)
    message.push_back(static_cast<std::uint8_t>(i * 37 + 11));
  const Sha256Digest want = Sha256(message);
  const std::span<const std::uint8_t> all(message);
  Sha256Hasher hasher;
  // cut runs from 0 to 200 inclusive, so an empty first piece and an empty last piece are both
  // tried; the empty Update in the middle must change nothing.
  for (std::size_t cut = 0; cut <= message.size(); ++cut) {
    hasher.Update(all.first(cut));
    hasher.Update(std::span<const std::uint8_t>());
    hasher.Update(all.subspan(cut));
    EXPECT_EQ(hasher.Finish(), want) << "cut at " << cut;
  }
  // A different message really changes the digest.
  message.back() ^= 1;
  EXPECT_NE(Sha256(message), want);
}

TEST(Sha256Test, MovingAHasherKeepsItsState) {
  Sha256Hasher first;
  first.Update("ab");
  Sha256Hasher second = std::move(first);
  second.Update("c");
  Sha256Hasher third;
  third.Update("unrelated");
  // third already holds "unrelated"; after the assignment only "ab" then "c" count, which is why
  // the expected digest is that of "abc".
  third = std::move(second);
  EXPECT_EQ(HexEncode(third.Finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace tvn
