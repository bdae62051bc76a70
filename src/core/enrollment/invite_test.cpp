/*
 * Tests the invite type. Parsing accepts only the exact lower-case token, the decoded bytes match
 * a fixed table, and Valid looks only at the version and variant bits. Reveal prints any bytes,
 * every text path prints the redaction, and equality and moves behave as declared. Generation is
 * driven by scripted sources that return short chunks, fail, run out or over-report, and by the
 * secure source.
 */
#include "core/enrollment/invite.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/hex.h"
#include "base/text.h"

namespace tvn::enrollment {
namespace {

constexpr std::string_view kToken = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
// The bytes that kToken must decode to, in text order.
constexpr std::array<std::uint8_t, 16> kTokenBytes = {
    0x3f, 0x25, 0x04, 0xe0, 0x4f, 0x89, 0x41, 0xd3, 0x9a, 0x0c, 0x03, 0x05, 0xe8, 0x2c, 0x33, 0x01};

TEST(ParseInviteTest, AcceptsOnlyTheCanonicalToken) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The accepted cases show that the variant digit may be 8, 9, a or b and the other digits
  // anything except the version 4. Each rejected case breaks a single rule.
  const Case cases[] = {
      {std::string(kToken), true},
      // every variant digit that gives the bits 10
      {"3f2504e0-4f89-41d3-8a0c-0305e82c3301", true},
      {"3f2504e0-4f89-41d3-aa0c-0305e82c3301", true},
      {"3f2504e0-4f89-41d3-ba0c-0305e82c3301", true},
      {"00000000-0000-4000-8000-000000000000", true},
      {"ffffffff-ffff-4fff-bfff-ffffffffffff", true},
      // capitals, anywhere
      {"3F2504E0-4F89-41D3-9A0C-0305E82C3301", false},
      {"3f2504e0-4f89-41d3-9A0c-0305e82c3301", false},
      {"3f2504e0-4f89-41d3-9a0c-0305e82c330A", false},
      // version digit other than 4
      {"3f2504e0-4f89-01d3-9a0c-0305e82c3301", false},
      {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", false},
      {"3f2504e0-4f89-51d3-9a0c-0305e82c3301", false},
      {"3f2504e0-4f89-f1d3-9a0c-0305e82c3301", false},
      // variant digit 0 to 7 or c to f
      {"3f2504e0-4f89-41d3-0a0c-0305e82c3301", false},
      {"3f2504e0-4f89-41d3-7a0c-0305e82c3301", false},
      {"3f2504e0-4f89-41d3-ca0c-0305e82c3301", false},
      {"3f2504e0-4f89-41d3-fa0c-0305e82c3301", false},
      // hyphen moved by one place, missing, or replaced
      {"3f2504e-04f89-41d3-9a0c-0305e82c3301", false},
      {"3f2504e04-f89-41d3-9a0c-0305e82c3301", false},
      {"3f2504e0-4f89-41d39-a0c-0305e82c3301", false},
      {"3f2504e0-4f89-41d3-9a0c0-305e82c3301", false},
      {"3f2504e0_4f89-41d3-9a0c-0305e82c3301", false},
      {"3f2504e04f8941d39a0c0305e82c3301", false},
      // surroundings and other spellings
      {std::string(kToken) + "\n", false},
      {" " + std::string(kToken), false},
      {std::string(kToken) + " ", false},
      {"{" + std::string(kToken) + "}", false},
      {"urn:uuid:" + std::string(kToken), false},
      {"3f2504e0-4f89-41d3-9a0c-0305e82c330", false},
      {"3f2504e0-4f89-41d3-9a0c-0305e82c33011", false},
      {"3f2504e0-4f89-41d3-9a0c-0305e82c330g", false},
      {"3f2504e0-4f89-41d3-9a0c-0305e82c33-1", false},
      {"3f2504e0-4f89-41d3-9a0c-0305e82c33\x01"
       "1",
       false},
      {"", false},
  };
  for (const Case& c : cases) {
    Result<Invite> invite = ParseInvite(c.text);
    // ASSERT on has_value keeps the branch below from reading a value or an error that is absent.
    ASSERT_EQ(invite.has_value(), c.ok) << Quote(c.text);
    if (c.ok) {
      EXPECT_TRUE(invite->Valid());
      // Accepted text must come back unchanged from Reveal. This holds because only lower-case
      // digits in canonical places are accepted.
      EXPECT_EQ(invite->Reveal(), c.text);
    } else {
      EXPECT_TRUE(invite.error().SameAs(ErrInvalidInvite)) << Quote(c.text);
      EXPECT_EQ(invite.error().Text(),
                "mesh invite token must be a canonical lowercase RFC 4122 UUIDv4");
    }
  }
}

TEST(ParseInviteTest, DecodesTheBytesInOrder) {
  Result<Invite> invite = ParseInvite(kToken);
  ASSERT_TRUE(invite.has_value());
  const auto bytes = invite->Bytes();
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
            std::vector<std::uint8_t>(kTokenBytes.begin(), kTokenBytes.end()));
  // Equality with FromBytes of the table shows that parsing stores the bytes with no reordering.
  EXPECT_EQ(*invite, Invite::FromBytes(kTokenBytes));
}

TEST(InviteTest, ValidChecksVersionAndVariantBitsOnly) {
  EXPECT_FALSE(Invite().Valid());
  std::array<std::uint8_t, 16> bytes{};
  bytes[6] = 0x40;
  bytes[8] = 0x80;
  EXPECT_TRUE(Invite::FromBytes(bytes).Valid());
  // 0xBF keeps the top bits at 10 and 0x4F keeps the nibble at 4, so setting every other bit
  // leaves Valid true.
  bytes[8] = 0xBF;  // variant bits still 10
  bytes[6] = 0x4F;
  EXPECT_TRUE(Invite::FromBytes(bytes).Valid());
  // The pairs are version 5, version C, variant 11 and variant 01. Each breaks one rule while the
  // other still holds.
  for (const auto& [byte6, byte8] : {std::pair{0x50, 0x80}, std::pair{0xC0, 0x80},
                                     std::pair{0x40, 0xC0}, std::pair{0x40, 0x40}}) {
    bytes[6] = static_cast<std::uint8_t>(byte6);
    bytes[8] = static_cast<std::uint8_t>(byte8);
    EXPECT_FALSE(Invite::FromBytes(bytes).Valid()) << byte6 << " " << byte8;
  }
}

TEST(InviteTest, RevealFormatsAnyBytes) {
  // The zero invite is printed too, even though Valid refuses it.
  EXPECT_EQ(Invite().Reveal(), "00000000-0000-0000-0000-000000000000");
  std::array<std::uint8_t, 16> bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(0xF0 + i);
  EXPECT_EQ(Invite::FromBytes(bytes).Reveal(), "f0f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeff");
}

TEST(InviteTest, EveryTextFormIsRedacted) {
  Result<Invite> invite = ParseInvite(kToken);
  ASSERT_TRUE(invite.has_value());
  // Neither the token nor its bytes, in text or in hex, in any verb's output.
  const std::string token_hex =
      HexEncode(std::span(reinterpret_cast<const std::uint8_t*>(kToken.data()), kToken.size()));
  // Every verb, width and flag writes the redaction text alone.
  for (const char* verb :
       {"%v", "%s", "%q", "%d", "%x", "%X", "%t", "%+v", "%10s", "%-5v", "%w", "%#v", "%08x"}) {
    EXPECT_EQ(Format(verb, *invite), "[redacted mesh invite]") << verb;
  }
  // Nor do its bytes show in hex.
  EXPECT_EQ(Format("%x", *invite).find(std::string_view(token_hex).substr(0, 16)),
            std::string::npos);
  // The zero invite is redacted as well, and the redaction sits inline within the surrounding
  // text.
  EXPECT_EQ(Format("invite %v failed", Invite()), "invite [redacted mesh invite] failed");
  EXPECT_EQ(invite->String(), "[redacted mesh invite]");
  EXPECT_EQ(invite->LogValue(), "[redacted mesh invite]");
  std::ostringstream stream;
  stream << *invite;
  EXPECT_EQ(stream.str(), "[redacted mesh invite]");
  EXPECT_EQ(::testing::PrintToString(*invite), "[redacted mesh invite]");
}

TEST(InviteTest, EqualityComparesEveryByte) {
  const Invite a = Invite::FromBytes(kTokenBytes);
  // Flipping the lowest bit of each byte in turn shows that the comparison reads all 16 bytes.
  for (std::size_t i = 0; i < 16; ++i) {
    std::array<std::uint8_t, 16> other = kTokenBytes;
    other[i] ^= 0x01;
    EXPECT_FALSE(a == Invite::FromBytes(other)) << i;
  }
  Invite copy = a;
  EXPECT_EQ(copy, a);
  // The copy above left its source intact; only this move zeroes copy.
  Invite moved = std::move(copy);
  EXPECT_EQ(moved, a);
  EXPECT_EQ(copy, Invite());  // NOLINT(bugprone-use-after-move): moves zero the source
}

// A source that hands out its bytes in chunks and may fail or end early.
struct ScriptedSource {
  std::vector<std::uint8_t> bytes;
  std::size_t chunk = 16;
  bool fail = false;
  std::size_t offset = 0;
  int calls = 0;

  // Copies the smallest of chunk, the space asked for and the bytes left. Once the bytes run out
  // it returns 0, which generateInvite treats as the source ending.
  Result<std::size_t> Read(std::span<std::uint8_t> out) {
    ++calls;
    if (fail) return Error::New("source failed");
    const std::size_t n = std::min({chunk, out.size(), bytes.size() - offset});
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
    offset += n;
    return n;
  }
};

TEST(GenerateInviteTest, ReadsSixteenBytesAndSetsVersionAndVariant) {
  // The all-zero and all-one sources show exactly which bits are forced: version nibble 4 and
  // variant bits 10.
  ScriptedSource zeros{.bytes = std::vector<std::uint8_t>(16, 0)};
  Result<Invite> invite = generateInvite([&](auto out) { return zeros.Read(out); });
  ASSERT_TRUE(invite.has_value());
  EXPECT_EQ(invite->Reveal(), "00000000-0000-4000-8000-000000000000");
  EXPECT_TRUE(invite->Valid());

  ScriptedSource ones{.bytes = std::vector<std::uint8_t>(16, 0xFF)};
  invite = generateInvite([&](auto out) { return ones.Read(out); });
  ASSERT_TRUE(invite.has_value());
  EXPECT_EQ(invite->Reveal(), "ffffffff-ffff-4fff-bfff-ffffffffffff");

  // Short reads are continued until 16 bytes have arrived; no byte beyond
  // them is taken.
  std::vector<std::uint8_t> counting(20);
  for (std::size_t i = 0; i < counting.size(); ++i)
    counting[i] = static_cast<std::uint8_t>(i);
  ScriptedSource slow{.bytes = counting, .chunk = 3};
  invite = generateInvite([&](auto out) { return slow.Read(out); });
  ASSERT_TRUE(invite.has_value());
  // Bytes 6 and 8 arrive as 06 and 08 but print as 46 and 88 once the bits are forced.
  EXPECT_EQ(invite->Reveal(), "00010203-0405-4607-8809-0a0b0c0d0e0f");
  EXPECT_EQ(slow.offset, 16u);
  // Six calls read 3, 3, 3, 3, 3 and 1 bytes. The last asks only for the single byte still
  // missing, so offset stops at 16 of the 20 bytes available.
  EXPECT_EQ(slow.calls, 6);
}

TEST(GenerateInviteTest, MissingFailingOrShortSourcesFail) {
  ScriptedSource short_source{.bytes = std::vector<std::uint8_t>(15, 0x11)};
  ScriptedSource short_chunks{.bytes = std::vector<std::uint8_t>(15, 0x11), .chunk = 4};
  ScriptedSource failing{.bytes = std::vector<std::uint8_t>(16, 0x11), .fail = true};
  // Every failure becomes ErrInviteGeneration. The sources are no callback, one that ends after 15
  // bytes at once (15 then 0), one that ends in chunks of 4 (4, 4, 4, 3, 0), one that errors, and
  // one that reports more than was asked.
  const ByteSource sources[] = {
      nullptr,
      [&](auto out) { return short_source.Read(out); },
      [&](auto out) { return short_chunks.Read(out); },
      [&](auto out) { return failing.Read(out); },
      // a source that claims more than it was asked for
      [](std::span<std::uint8_t> out) -> Result<std::size_t> { return out.size() + 1; },
  };
  for (const ByteSource& source : sources) {
    Result<Invite> invite = generateInvite(source);
    ASSERT_FALSE(invite.has_value());
    EXPECT_TRUE(invite.error().SameAs(ErrInviteGeneration));
    EXPECT_EQ(invite.error().Text(), "could not generate a secure mesh invite token");
  }
}

TEST(GenerateInviteTest, SecureSourceGivesValidDistinctInvites) {
  Result<Invite> a = GenerateInvite();
  Result<Invite> b = GenerateInvite();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(a->Valid());
  EXPECT_TRUE(b->Valid());
  // Distinct draws are expected rather than guaranteed: 128 bits minus 6 forced ones leaves 122
  // random bits.
  EXPECT_FALSE(*a == *b);
  // Reveal followed by ParseInvite gives back an equal invite, tying generation, printing and
  // parsing together.
  Result<Invite> round_trip = ParseInvite(a->Reveal());
  ASSERT_TRUE(round_trip.has_value());
  EXPECT_EQ(*round_trip, *a);
}

}  // namespace
}  // namespace tvn::enrollment
