/*
 * Tests DeriveAddressing with a fixed token and key and with 600 random keys. The tests cover
 * refusal of bad invites and keys, the shape of each derived value, and exact repetition of a
 * derivation. They also check that the mesh prefix depends only on the invite, and that distinct
 * keys give distinct addresses and node IDs.
 */
#include "core/enrollment/addressing.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/random.h"
#include "base/text.h"

namespace tvn::enrollment {
namespace {

constexpr std::string_view kToken = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
constexpr std::string_view kPublicKey = "uln1NP9VkvilkBDKuJhwI1EcH5NkywXSxwd1lqYUTA8=";

Invite MustParse(std::string_view token) {
  Result<Invite> invite = ParseInvite(token);
  EXPECT_TRUE(invite.has_value()) << token;
  // On a parse failure the test is marked failed and the zero invite is returned, so later calls
  // see an invalid invite instead of an empty result.
  return invite.value_or(Invite());
}

std::string RandomKey() {
  std::array<std::uint8_t, 32> bytes{};
  EXPECT_TRUE(SecureRandomFill(bytes).has_value());
  bytes[0] |= 1;  // never all zero
  return Base64Encode(bytes);
}

TEST(DeriveAddressingTest, RefusesInvalidInvites) {
  // A high nibble of 5 in byte 6 gives version 5 with correct variant bits, so only the version
  // check refuses it. The zero invite fails both checks.
  std::array<std::uint8_t, 16> version5{};
  version5[6] = 0x50;
  version5[8] = 0x80;
  for (const Invite& invite : {Invite(), Invite::FromBytes(version5)}) {
    Result<Addressing> addressing = DeriveAddressing(kPublicKey, invite);
    ASSERT_FALSE(addressing.has_value());
    EXPECT_TRUE(addressing.error().SameAs(ErrInvalidInvite));
  }
}

TEST(DeriveAddressingTest, RefusesKeysThatParseKeyRefuses) {
  const std::string key(kPublicKey);
  const std::string cases[] = {
      key.substr(0, 43),
      key + "A",
      // URL-safe alphabet
      "uln1NP9VkvilkBDKuJhwI1EcH5NkywXSxwd1lqYUTA8_",
      "-ln1NP9VkvilkBDKuJhwI1EcH5NkywXSxwd1lqYUTA8=",
      // the last significant character carries non-zero spare bits
      "uln1NP9VkvilkBDKuJhwI1EcH5NkywXSxwd1lqYUTA9=",
      // 32 zero bytes
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
      "",
      " " + key.substr(1),
  };
  const Invite invite = MustParse(kToken);
  // After the fixed prefix, each message must carry some further reason from ParseKey. It must
  // echo neither the token nor the first 8 characters of the key text.
  for (const std::string& text : cases) {
    Result<Addressing> addressing = DeriveAddressing(text, invite);
    ASSERT_FALSE(addressing.has_value()) << Quote(text);
    const std::string& message = addressing.error().Text();
    EXPECT_TRUE(message.starts_with("local WireGuard public key is invalid: ")) << message;
    EXPECT_GT(message.size(), std::string_view("local WireGuard public key is invalid: ").size());
    EXPECT_EQ(message.find(kToken), std::string::npos);
    // Only the empty case is skipped: the first 8 characters of an empty text form an empty
    // string, which find locates in every message.
    if (text.size() > 8) {
      EXPECT_EQ(message.find(text.substr(0, 8)), std::string::npos) << message;
    }
  }
}

TEST(DeriveAddressingTest, ShapesOfTheDerivedValues) {
  const Invite invite = MustParse(kToken);
  std::set<std::string> ipv6;
  std::set<std::string> node_ids;
  IPPrefix mesh;
  // Enough keys that, at 2 in 256 per key, some first IPv4 candidates are
  // refused along the way.
  for (int i = 0; i < 600; ++i) {
    const std::string key = RandomKey();
    Result<Addressing> addressing = DeriveAddressing(key, invite);
    ASSERT_TRUE(addressing.has_value()) << addressing.error().Text();

    const IPPrefix prefix = addressing->MeshPrefix();
    ASSERT_TRUE(prefix.Is6());
    EXPECT_EQ(prefix.Bits(), 64);
    EXPECT_TRUE(prefix.IsMasked());
    EXPECT_EQ(prefix.Addr().AsArray16()[0], 0xFD);
    // The first key's prefix becomes the reference that every later key must match.
    if (i == 0) mesh = prefix;
    EXPECT_EQ(prefix, mesh) << "the mesh prefix depends on the invite alone";

    const IPPrefix local = addressing->LocalAddress();
    ASSERT_TRUE(local.Is6());
    EXPECT_EQ(local.Bits(), 128);
    EXPECT_TRUE(prefix.Contains(local.Addr()));
    ipv6.insert(local.String());

    const std::vector<IPPrefix> locals = addressing->LocalAddresses();
    ASSERT_EQ(locals.size(), 2u);
    EXPECT_EQ(locals[1], local);
    const IPPrefix ipv4 = locals[0];
    ASSERT_TRUE(ipv4.Is4());
    EXPECT_EQ(ipv4.Bits(), 32);
    const IPAddr v4_addr = ipv4.Addr();
    const auto v4 = v4_addr.Bytes();
    EXPECT_EQ(v4[0], 10);
    // A last octet within 1..254 confirms that any 0 or 255 candidate was retried.
    EXPECT_GE(v4[3], 1);
    EXPECT_LE(v4[3], 254);

    const std::vector<IPPrefix> permitted = addressing->PermittedMeshCIDRs();
    ASSERT_EQ(permitted.size(), 2u);
    EXPECT_EQ(permitted[0].String(), "10.0.0.0/8");
    EXPECT_EQ(permitted[1], prefix);

    const std::string node_id = addressing->NodeID();
    // 25 is 5 characters for "node-" plus 20 hex digits.
    ASSERT_EQ(node_id.size(), 25u);
    EXPECT_TRUE(node_id.starts_with("node-"));
    for (const char c : node_id.substr(5))
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << node_id;
    node_ids.insert(node_id);

    // Deriving again gives the same result.
    Result<Addressing> again = DeriveAddressing(key, invite);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *addressing);
  }
  // Set sizes equal to the loop count mean no two random keys shared an IPv6 address or node ID. A
  // hash collision would fail this.
  EXPECT_EQ(ipv6.size(), 600u);
  EXPECT_EQ(node_ids.size(), 600u);
}

TEST(DeriveAddressingTest, DifferentInvitesGiveDifferentMeshes) {
  Result<Invite> other = GenerateInvite();
  ASSERT_TRUE(other.has_value());
  Result<Addressing> a = DeriveAddressing(kPublicKey, MustParse(kToken));
  Result<Addressing> b = DeriveAddressing(kPublicKey, *other);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  // Same key, different invite: the prefix and the node ID both change, because both hashes
  // include the invite bytes.
  EXPECT_NE(a->MeshPrefix(), b->MeshPrefix());
  EXPECT_NE(a->NodeID(), b->NodeID());
}

}  // namespace
}  // namespace tvn::enrollment
