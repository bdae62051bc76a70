// Known answers for everything an enrollment derives, so that any other
// implementation can be checked against the same values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/x25519.h"
#include "core/enrollment/addressing.h"
#include "core/meshprofile/derive.h"
#include "core/meshprofile/enrollment.h"
#include "tests/support/process.h"

namespace tvn::meshprofile {
namespace {

// One known-answer row: the invite and private key are the inputs, and every other field is a
// derived value compared as text.
struct Vector {
  std::string_view invite;
  std::string_view private_key;
  std::string_view public_key;
  std::string_view profile_id;
  std::string_view interface_id;
  std::string_view mesh_prefix;
  std::string_view local_address;
  std::string_view ipv4_local_address;
  std::string_view node_id;
  std::uint16_t stable_listen_port;
};

// Computed by tests/support/derive_vectors.py, which shares no code with this
// implementation: Python's hashlib for every digest, its ipaddress module for
// the address texts, and `wg pubkey` (wireguard-tools) for the public keys.
// The private keys are SHA-256 digests of fixed seeds, clamped.
constexpr Vector kVectors[] = {
    {"3f2504e0-4f89-41d3-9a0c-0305e82c3301",
     "ECNgohyZIOkPBrMeXzYuGbT1oDiFBzVb0D4i5xDITHs=", "uln1NP9VkvilkBDKuJhwI1EcH5NkywXSxwd1lqYUTA8=",
     "mesh-35185bacb3435fa48c4fddf1614fe7c96295b2ffa9a53e8827070737ed4169d5", "tvn-35185bacb3",
     "fd03:435:f2fa:aef9::/64", "fd03:435:f2fa:aef9:5583:56e:5d9c:7e93/128", "10.201.143.58/32",
     "node-2528c30c68b5e8a479c1", 60545},
    {"00000000-0000-4000-8000-000000000000",
     "qCGg0kg18HqcGKOltJSyUgJzJvkFCdyhe4Rw+FRMQWg=", "34GbaYClx5F2Ai/cRLd5IcvyExwTvfqUrlQ64EuuB08=",
     "mesh-0a97d4f4c1d2b1fa52a9c90b3166b944b5013cfb070d1972127bb7606b148e62", "tvn-0a97d4f4c1",
     "fdf4:6ff4:4ce0:2d03::/64", "fdf4:6ff4:4ce0:2d03:132d:34ce:74c:6d00/128", "10.107.66.72/32",
     "node-2762b9b5b7473f63c1e3", 62833},
    {"ffffffff-ffff-4fff-bfff-ffffffffffff",
     "eFrDffd+xRb3cy19dns7b53dBoKE6clmlaTjrt8l43g=", "zWGWxxkfXK+QKnuRoGG0nM0zh9suqhIDyO0HcjODNEQ=",
     "mesh-49f8228f8eff962980912bb6cd38eb2da3cbf3f4f907aa4d46c909c0a9023b21", "tvn-49f8228f8e",
     "fdae:477a:c62d:6090::/64", "fdae:477a:c62d:6090:92c8:4af7:439d:4e9a/128", "10.146.6.200/32",
     "node-4aa3d71e11f81ba125f6", 62214},
    // The first invite with a key whose first IPv4 candidate (10.132.62.0) is
    // refused, so the address comes from counter 1.
    {"3f2504e0-4f89-41d3-9a0c-0305e82c3301",
     "4MNsoz9f2zqBaSFVjjU+MSVKGa36DH9rTPymSiNqxGw=", "HM4Nkq5j2m/7YswurYSJW2/nxQt1rkwvZylMvLpN8Eg=",
     "mesh-35185bacb3435fa48c4fddf1614fe7c96295b2ffa9a53e8827070737ed4169d5", "tvn-35185bacb3",
     "fd03:435:f2fa:aef9::/64", "fd03:435:f2fa:aef9:f4dd:834e:31d4:926c/128", "10.102.109.113/32",
     "node-e678919e6a1f1c5259d9", 63129},
    // The second invite with a key whose first IPv4 candidate (10.129.7.255)
    // is refused.
    {"00000000-0000-4000-8000-000000000000",
     "sLxHd9aJlKr6XN7pEkoMuaAMXUwGKX1daipS27DJAFg=", "m1xoUpykm+XRnhFM5ILkD12sWvNyHiEYv3wpfOA38n8=",
     "mesh-0a97d4f4c1d2b1fa52a9c90b3166b944b5013cfb070d1972127bb7606b148e62", "tvn-0a97d4f4c1",
     "fdf4:6ff4:4ce0:2d03::/64", "fdf4:6ff4:4ce0:2d03:cda9:3ecb:6ad1:4efe/128", "10.151.118.41/32",
     "node-713ff27e8740cae1ff0d", 51023},
};

// The record the same script writes for the first vector, created at
// 2024-05-06T07:08:09Z at https://talvane.example.net with the stable listen
// port and no endpoint.
constexpr std::string_view kRecord =
    R"({"version":2,"profile_id":"mesh-35185bacb3435fa48c4fddf1614fe7c96295b2ffa9a53e8827070737ed4169d5",)"
    R"("talvane_origin":"https://talvane.example.net","talvane_url":"https://talvane.example.net/peer",)"
    R"("invite":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","node_id":"node-2528c30c68b5e8a479c1",)"
    R"("mesh_prefix":"fd03:435:f2fa:aef9::/64","local_address":"fd03:435:f2fa:aef9:5583:56e:5d9c:7e93/128",)"
    R"("ipv4_mesh_prefix":"10.0.0.0/8","ipv4_local_address":"10.201.143.58/32",)"
    R"("interface_id":"tvn-35185bacb3","public_key":"uln1NP9VkvilkBDKuJhwI1EcH5NkywXSxwd1lqYUTA8=",)"
    R"("private_key":"ECNgohyZIOkPBrMeXzYuGbT1oDiFBzVb0D4i5xDITHs=","refresh_seconds":300,)"
    R"("listen_port":60545,"created_at":"2024-05-06T07:08:09Z"})"
    "\n";

// Unlike the helper in record_test.cpp, a bad constant is reported here, because a zero key would
// make every derived value wrong without saying why.
Key25519 Key(std::string_view text) {
  Result<std::vector<std::uint8_t>> bytes = Base64Decode(text);
  EXPECT_TRUE(bytes.has_value() && bytes->size() == 32) << text;
  Key25519 key{};
  if (bytes && bytes->size() == 32) std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

Time Created() {
  return ParseRFC3339("2024-05-06T07:08:09Z").value_or(Time());
}

TEST(VectorsTest, Derivations) {
  for (const Vector& v : kVectors) {
    // The private key labels each failure, because rows 0 and 3, and rows 1 and 4, share an
    // invite.
    SCOPED_TRACE(v.private_key);
    Result<enrollment::Invite> invite = enrollment::ParseInvite(v.invite);
    ASSERT_TRUE(invite.has_value());

    Result<Key25519> public_key = X25519BasePoint(Key(v.private_key));
    ASSERT_TRUE(public_key.has_value());
    EXPECT_EQ(Base64Encode(*public_key), v.public_key);

    // Addressing is derived from the base64 public key text and the invite, not from the private
    // key.
    Result<enrollment::Addressing> addressing = enrollment::DeriveAddressing(v.public_key, *invite);
    ASSERT_TRUE(addressing.has_value());
    EXPECT_EQ(addressing->MeshPrefix().String(), v.mesh_prefix);
    EXPECT_EQ(addressing->LocalAddress().String(), v.local_address);
    EXPECT_EQ(addressing->LocalAddresses()[0].String(), v.ipv4_local_address);
    EXPECT_EQ(addressing->NodeID(), v.node_id);

    EXPECT_EQ(ProfileID(*invite), v.profile_id);
    // The stable port is fed back as ListenPort below, so the enrollment is built the way the
    // generating script built it.
    Result<std::uint16_t> port = StableListenPort(v.public_key, *invite);
    ASSERT_TRUE(port.has_value());
    EXPECT_EQ(*port, v.stable_listen_port);

    // Builds a whole enrollment so its assembly is checked against the same values the derivation
    // functions gave separately.
    Result<Enrollment> e = NewWithOptions("https://talvane.example.net", Created(), *invite,
                                          Key(v.private_key), {.ListenPort = *port});
    ASSERT_TRUE(e.has_value()) << e.error().Text();
    EXPECT_EQ(e->Profile().ID, v.profile_id);
    EXPECT_EQ(e->InterfaceID(), v.interface_id);
    EXPECT_EQ(e->Profile().NodeID, v.node_id);
    EXPECT_EQ(e->Config().LocalPublicKey(), v.public_key);
    const std::vector<IPPrefix> local = e->Config().LocalAddresses();
    ASSERT_EQ(local.size(), 2u);
    EXPECT_EQ(local[0].String(), v.ipv4_local_address);
    EXPECT_EQ(local[1].String(), v.local_address);
    // The IPv4 mesh prefix comes first, so the vector's IPv6 prefix is at index 1.
    ASSERT_EQ(e->Profile().PermittedMeshCIDRs.size(), 2u);
    EXPECT_EQ(e->Profile().PermittedMeshCIDRs[1].String(), v.mesh_prefix);
  }
}

TEST(VectorsTest, Record) {
  const Vector& v = kVectors[0];
  Result<enrollment::Invite> invite = enrollment::ParseInvite(v.invite);
  ASSERT_TRUE(invite.has_value());
  Result<Enrollment> e = NewWithOptions("https://talvane.example.net", Created(), *invite,
                                        Key(v.private_key), {.ListenPort = v.stable_listen_port});
  ASSERT_TRUE(e.has_value());
  Result<std::string> record = e->MarshalRecord();
  ASSERT_TRUE(record.has_value());
  // The writer must match the script's bytes exactly, including member order and the final line
  // feed.
  EXPECT_EQ(*record, kRecord);
  Result<Enrollment> parsed = ParseRecord(kRecord);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->Equal(*e));

  // The version 1 form of the same record: no IPv4 members. It is read as the
  // version 2 enrollment.
  std::string v1(kRecord);
  // 11 is the length of "version" with its quotes, colon and digit.
  v1.replace(v1.find("\"version\":2"), 11, "\"version\":1");
  const std::string ipv4 =
      R"("ipv4_mesh_prefix":"10.0.0.0/8","ipv4_local_address":"10.201.143.58/32",)";
  // With the version changed and the IPv4 members removed, the text is a valid version 1 record.
  v1.erase(v1.find(ipv4), ipv4.size());
  parsed = ParseRecord(v1);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->RecordVersion(), 2);
  EXPECT_TRUE(parsed->Equal(*e));
  Result<std::string> rewritten = parsed->MarshalRecord();
  ASSERT_TRUE(rewritten.has_value());
  // Reading version 1 and writing again must give the script's version 2 bytes.
  EXPECT_EQ(*rewritten, kRecord);
}

// The public key of each private key, as WireGuard's own tool computes it.
TEST(VectorsTest, PublicKeysAgreeWithWireGuardTools) {
#ifdef _WIN32
  GTEST_SKIP() << "wg (wireguard-tools) is checked in the native build only";
#else
  // Four freshly generated keys join the fixed ones, so keys from this implementation's generator
  // are checked too.
  std::vector<std::string> private_keys;
  for (const Vector& v : kVectors)
    private_keys.emplace_back(v.private_key);
  for (int i = 0; i < 4; ++i) {
    Result<Key25519> key = GenerateX25519PrivateKey();
    ASSERT_TRUE(key.has_value());
    private_keys.push_back(Base64Encode(*key));
  }
  for (const std::string& private_key : private_keys) {
    // The key is base64, which needs no quoting inside single quotes.
    Result<testing::ProcessOutput> out = testing::RunProcess(
        "/bin/sh", {"-c", "command -v wg >/dev/null 2>&1 || exit 127; printf '%s\\n' '" +
                              private_key + "' | wg pubkey"});
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    // The skip happens on the first key, before any comparison.
    if (out->exit_code == 127) GTEST_SKIP() << "wg (wireguard-tools) is not installed";
    ASSERT_EQ(out->exit_code, 0) << out->standard_error;
    Result<Key25519> public_key = X25519BasePoint(Key(private_key));
    ASSERT_TRUE(public_key.has_value());
    // wg pubkey ends its output with a line feed, which the encoded key lacks.
    EXPECT_EQ(Base64Encode(*public_key) + "\n", out->standard_output);
  }
#endif
}

}  // namespace
}  // namespace tvn::meshprofile
