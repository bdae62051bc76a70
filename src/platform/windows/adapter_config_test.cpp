/*
 * Tests the adapter configuration codec against a byte image written out from the layout.
 * SampleConfiguration and SampleBytes describe the same two-peer configuration, one as records and
 * one as labelled hex fields. The tests check that encoding produces exactly those bytes and that
 * decoding recovers those records. Malformed, truncated, patched and random inputs must either be
 * refused with kErrMalformedAdapterConfiguration or survive a decode–encode–decode round trip.
 * With overwrites one field of a copy at a byte offset, and SecretKeyMaterial's zeroing on move
 * and its redaction are tested on their own.
 */
#include "platform/windows/adapter_config.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/hex.h"

namespace tvn::windows {
namespace {

// One field of a hand-written byte fixture: what it is and its bytes in hex.
struct Field {
  const char* name;
  const char* hex;
};

// Concatenates the fields in order after stripping spaces from each hex string. A field that fails
// to decode fails the test under its name and adds no bytes, so the total then comes up short.
std::vector<std::uint8_t> Bytes(std::initializer_list<Field> fields) {
  std::vector<std::uint8_t> out;
  for (const Field& field : fields) {
    std::string text = field.hex;
    std::erase(text, ' ');
    Result<std::vector<std::uint8_t>> bytes = HexDecode(text);
    EXPECT_TRUE(bytes.has_value()) << field.name;
    if (bytes) out.insert(out.end(), bytes->begin(), bytes->end());
  }
  return out;
}

// Keys whose bytes count up from `first`, so Ascending(0x40) runs 40 41 … 5f and each key is
// recognisable in a hex dump; values past 0xff wrap.
std::array<std::uint8_t, 32> Ascending(std::uint8_t first) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

// Dereferences the parse result, so `text` must be a valid address.
std::array<std::uint8_t, 16> Address16(std::string_view text) {
  const IPAddr address = *IPAddr::Parse(text);
  std::array<std::uint8_t, 16> out{};
  const std::span<const std::uint8_t> bytes = address.Bytes();
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// The fixture below as records.
AdapterConfiguration SampleConfiguration() {
  // Two peers cover both endpoint layouts. The first has IPv4, both keys, keepalive, counters and
  // one allowed IP of each family. The second has an IPv6 endpoint with nonzero flowInfo and
  // scopeId, a zero preshared key and no allowed IPs.
  AdapterConfiguration configuration;
  configuration.iface.flags =
      kInterfaceHasPrivateKey | kInterfaceHasListenPort | kInterfaceReplacePeers;
  configuration.iface.listenPort = 51820;
  configuration.iface.privateKey = SecretKeyMaterial(Ascending(0x00));
  configuration.iface.publicKey = Ascending(0x80);

  AdapterPeer& first = configuration.peers.emplace_back();
  first.flags = kPeerHasPublicKey | kPeerHasPresharedKey | kPeerHasPersistentKeepalive |
                kPeerHasEndpoint | kPeerReplaceAllowedIPs;
  first.publicKey = Ascending(0x40);
  first.presharedKey = SecretKeyMaterial(Ascending(0xc0));
  first.persistentKeepalive = 25;
  first.endpoint = AdapterEndpoint::From(*IPAddr::Parse("192.0.2.1"), 51821);
  // Every byte of these counters differs, so a swapped or misplaced byte shows in the hex
  // comparison.
  first.txBytes = 0x0102030405060708;
  first.rxBytes = 0x1112131415161718;
  first.lastHandshake = 0x01d9a0b0c0d0e0f0;
  first.allowedIPs = {AdapterAllowedIP::From(*IPPrefix::Parse("10.0.0.1/32")),
                      AdapterAllowedIP::From(*IPPrefix::Parse("fd00::/64"))};

  AdapterPeer& second = configuration.peers.emplace_back();
  second.flags = kPeerHasPublicKey | kPeerRemove | kPeerUpdateOnly;
  second.publicKey = Ascending(0xe0);
  // From sets only family, port and address, so flowInfo and scopeId are filled in afterwards.
  second.endpoint = AdapterEndpoint::From(*IPAddr::Parse("2001:db8::1"), 443);
  second.endpoint.flowInfo = 0x12345678;
  second.endpoint.scopeId = 7;
  return configuration;
}

// The same configuration written out field by field from the layout.
std::vector<std::uint8_t> SampleBytes() {
  // The fields must add up to 80 + 2 × 136 + 2 × 24 = 400 bytes. Every multi-byte field is
  // little-endian except the two endpoint ports.
  return Bytes({
      // Interface record, 80 bytes.
      {"interface flags: private key | listen port | replace peers", "0e000000"},
      {"listen port 51820", "6cca"},
      {"private key", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
      {"public key", "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"},
      {"padding", "0000"},
      {"peer count", "02000000"},
      {"padding to 80", "00000000"},
      // First peer record, 136 bytes.
      {"peer flags: public | preshared | keepalive | endpoint | replace allowed IPs", "2f000000"},
      {"reserved", "00000000"},
      {"public key", "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f"},
      {"preshared key", "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"},
      {"keepalive 25", "1900"},
      {"padding", "0000"},
      {"endpoint family AF_INET", "0200"},
      {"endpoint port 51821, network order", "ca6d"},
      {"endpoint address 192.0.2.1", "c0000201"},
      {"sin_zero and the rest of the union", "0000000000000000 00000000 00000000 00000000"},
      {"transmitted bytes", "0807060504030201"},
      {"received bytes", "1817161514131211"},
      {"last handshake", "f0e0d0c0b0a0d901"},
      {"allowed-IP count", "02000000"},
      {"padding to 136", "00000000"},
      // Its allowed IPs, 24 bytes each.
      {"10.0.0.1", "0a000001 000000000000000000000000"},
      {"family AF_INET", "0200"},
      {"cidr 32", "20"},
      {"padding", "00"},
      {"flags", "00000000"},
      {"fd00::", "fd000000000000000000000000000000"},
      {"family AF_INET6", "1700"},
      {"cidr 64", "40"},
      {"padding", "00"},
      {"flags", "00000000"},
      // Second peer record.
      {"peer flags: public | remove | update only", "c1000000"},
      {"reserved", "00000000"},
      {"public key", "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"},
      {"preshared key", "0000000000000000000000000000000000000000000000000000000000000000"},
      {"keepalive", "0000"},
      {"padding", "0000"},
      {"endpoint family AF_INET6", "1700"},
      {"endpoint port 443, network order", "01bb"},
      {"flow info", "78563412"},
      {"endpoint address 2001:db8::1", "20010db8000000000000000000000001"},
      {"scope id", "07000000"},
      {"transmitted bytes", "0000000000000000"},
      {"received bytes", "0000000000000000"},
      {"last handshake", "0000000000000000"},
      {"allowed-IP count", "00000000"},
      {"padding to 136", "00000000"},
  });
}

// Comparing hex strings makes a mismatch print as readable text that shows where the bytes differ.
std::string Hex(const std::vector<std::uint8_t>& bytes) {
  return HexEncode(bytes);
}

// Guards the fixture itself, so that a missing or extra hex digit is not mistaken for an encoder
// or decoder fault.
TEST(AdapterConfigurationTest, FixtureMatchesTheRecordSizes) {
  EXPECT_EQ(SampleBytes().size(), kAdapterInterfaceRecordSize + 2 * kAdapterPeerRecordSize +
                                      2 * kAdapterAllowedIPRecordSize);
  EXPECT_EQ(AdapterConfigurationSize(SampleConfiguration()), SampleBytes().size());
}

TEST(AdapterConfigurationTest, EncodesTheLayoutByteForByte) {
  Result<std::vector<std::uint8_t>> encoded = EncodeAdapterConfiguration(SampleConfiguration());
  ASSERT_TRUE(encoded.has_value()) << encoded.error().Text();
  EXPECT_EQ(Hex(*encoded), Hex(SampleBytes()));
}

// Each field is checked so that a failure names it; the last line compares whole records, keys
// included through SecretKeyMaterial's constant-time operator==.
TEST(AdapterConfigurationTest, DecodesTheLayoutFieldByField) {
  Result<AdapterConfiguration> decoded = DecodeAdapterConfiguration(SampleBytes());
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  const AdapterConfiguration& c = *decoded;
  EXPECT_EQ(c.iface.flags, 0x0eu);
  EXPECT_EQ(c.iface.listenPort, 51820);
  EXPECT_EQ(c.iface.privateKey.Bytes(), Ascending(0x00));
  EXPECT_EQ(c.iface.publicKey, Ascending(0x80));
  ASSERT_EQ(c.peers.size(), 2u);

  const AdapterPeer& first = c.peers[0];
  EXPECT_EQ(first.flags, 0x2fu);
  EXPECT_EQ(first.publicKey, Ascending(0x40));
  EXPECT_EQ(first.presharedKey.Bytes(), Ascending(0xc0));
  EXPECT_EQ(first.persistentKeepalive, 25);
  EXPECT_EQ(first.endpoint.family, kAddressFamilyIPv4);
  EXPECT_EQ(first.endpoint.port, 51821);
  EXPECT_EQ(first.endpoint.Address()->String(), "192.0.2.1");
  EXPECT_EQ(first.txBytes, 0x0102030405060708u);
  EXPECT_EQ(first.rxBytes, 0x1112131415161718u);
  EXPECT_EQ(first.lastHandshake, 0x01d9a0b0c0d0e0f0u);
  ASSERT_EQ(first.allowedIPs.size(), 2u);
  EXPECT_EQ(first.allowedIPs[0].family, kAddressFamilyIPv4);
  EXPECT_EQ(first.allowedIPs[0].cidr, 32);
  EXPECT_EQ(first.allowedIPs[0].Prefix()->String(), "10.0.0.1/32");
  EXPECT_EQ(first.allowedIPs[1].family, kAddressFamilyIPv6);
  EXPECT_EQ(first.allowedIPs[1].cidr, 64);
  EXPECT_EQ(first.allowedIPs[1].Prefix()->String(), "fd00::/64");

  const AdapterPeer& second = c.peers[1];
  EXPECT_EQ(second.flags, kPeerHasPublicKey | kPeerRemove | kPeerUpdateOnly);
  // Zero bytes decode to a zero SecretKeyMaterial, equal to the default that SampleConfiguration
  // leaves in place.
  EXPECT_TRUE(second.presharedKey.IsZero());
  EXPECT_EQ(second.endpoint.family, kAddressFamilyIPv6);
  EXPECT_EQ(second.endpoint.port, 443);
  EXPECT_EQ(second.endpoint.flowInfo, 0x12345678u);
  EXPECT_EQ(second.endpoint.scopeId, 7u);
  EXPECT_EQ(second.endpoint.Address()->String(), "2001:db8::1");
  EXPECT_TRUE(second.allowedIPs.empty());

  EXPECT_EQ(c, SampleConfiguration());
}

// With no peers the encoding is a single 80-byte interface record with a count of 0, and default
// keys become zero bytes.
TEST(AdapterConfigurationTest, EmptyConfigurationIsOneInterfaceRecord) {
  AdapterConfiguration configuration;
  configuration.iface.flags = kInterfaceHasListenPort;
  configuration.iface.listenPort = 1;
  const std::vector<std::uint8_t> expected = Bytes({
      {"flags: listen port", "04000000"},
      {"listen port 1", "0100"},
      {"private key", "0000000000000000000000000000000000000000000000000000000000000000"},
      {"public key", "0000000000000000000000000000000000000000000000000000000000000000"},
      {"padding", "0000"},
      {"peer count", "00000000"},
      {"padding", "00000000"},
  });
  Result<std::vector<std::uint8_t>> encoded = EncodeAdapterConfiguration(configuration);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(Hex(*encoded), Hex(expected));
  Result<AdapterConfiguration> decoded = DecodeAdapterConfiguration(expected);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, configuration);
}

// Each offset is a gap the decoder skips: 70 after the public key, 76 after the peer count, peer +
// 4 reserved, peer + 74 after keepalive, and peer + 92 in the unused part of the IPv4 sockaddr (76
// + 16). The last two are peer + 132 after the allowed-IP count and byte 19 of the first
// allowed-IP record.
TEST(AdapterConfigurationTest, ReservedAndPaddingBytesAreNotRead) {
  std::vector<std::uint8_t> bytes = SampleBytes();
  const std::size_t peer = kAdapterInterfaceRecordSize;
  for (const std::size_t at : {std::size_t{70}, std::size_t{76}, peer + 4, peer + 74, peer + 92,
                               peer + 132, peer + kAdapterPeerRecordSize + 19})
    bytes[at] = 0xa5;
  Result<AdapterConfiguration> decoded = DecodeAdapterConfiguration(bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  EXPECT_EQ(*decoded, SampleConfiguration());
}

// Byte offsets of fields the cases below overwrite.
constexpr std::size_t kPeer0 = kAdapterInterfaceRecordSize;
// kPeer0 is 80, so the endpoint starts at 156, the first allowed IP at 216 and the second at 240.
constexpr std::size_t kPeer0Endpoint = kPeer0 + 76;
constexpr std::size_t kAllowed0 = kPeer0 + kAdapterPeerRecordSize;
constexpr std::size_t kAllowed1 = kAllowed0 + kAdapterAllowedIPRecordSize;

// `bytes` is taken by value, so each case patches its own copy; the patch must fit between `at`
// and the end.
std::vector<std::uint8_t> With(std::vector<std::uint8_t> bytes, std::size_t at,
                               std::vector<std::uint8_t> patch) {
  std::copy(patch.begin(), patch.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  return bytes;
}

// Each case must fail with the exact text, so its numbers check the decoder's arithmetic. The
// 400-byte sample fits 2 peers, so 3 is refused. After peer 0, 184 bytes fit 7 allowed IPs, so 8
// is refused. Cutting one byte leaves peer 1 at 264 with only 135 bytes.
TEST(AdapterConfigurationTest, RefusesMalformedInput) {
  const std::vector<std::uint8_t> good = SampleBytes();
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0);
  std::vector<std::uint8_t> padded_record = good;
  // resize appends zeros: one extra allowed-IP-sized block after the last record.
  padded_record.resize(good.size() + kAdapterAllowedIPRecordSize);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "0 bytes are shorter than the interface record"},
      {"short interface", std::vector<std::uint8_t>(good.begin(), good.begin() + 79),
       "79 bytes are shorter than the interface record"},
      {"peer count past the end", With(good, 72, {3, 0, 0, 0}), "peer count 3 runs past the end"},
      {"huge peer count", With(good, 72, {0xff, 0xff, 0xff, 0xff}),
       "peer count 4294967295 runs past the end"},
      {"allowed-IP count past the end", With(good, kPeer0 + 128, {8, 0, 0, 0}),
       "peer 0 allowed-IP count 8 runs past the end"},
      {"huge allowed-IP count", With(good, kPeer0 + 128, {0xff, 0xff, 0xff, 0xff}),
       "peer 0 allowed-IP count 4294967295 runs past the end"},
      {"second peer record cut", std::vector<std::uint8_t>(good.begin(), good.end() - 1),
       "peer 1 record runs past the end"},
      {"trailing byte", trailing, "1 trailing bytes after the last record"},
      {"trailing record", padded_record, "24 trailing bytes after the last record"},
      {"fewer peers than records", With(good, 72, {1, 0, 0, 0}),
       "136 trailing bytes after the last record"},
      {"endpoint family 10", With(good, kPeer0Endpoint, {10, 0}),
       "peer 0 endpoint has unknown address family 10"},
      {"allowed IP family 0", With(good, kAllowed0 + 16, {0, 0}),
       "peer 0 allowed IP 0 has unknown address family 0"},
      {"allowed IP family 10", With(good, kAllowed1 + 16, {10, 0}),
       "peer 0 allowed IP 1 has unknown address family 10"},
      {"IPv4 cidr 33", With(good, kAllowed0 + 18, {33}),
       "peer 0 allowed IP 0 prefix length 33 exceeds 32"},
      {"IPv6 cidr 129", With(good, kAllowed1 + 18, {129}),
       "peer 0 allowed IP 1 prefix length 129 exceeds 128"},
  };
  // Both Is and the full text are checked, so an error that is not wrapped in
  // kErrMalformedAdapterConfiguration fails even when its text matches.
  for (const Case& c : cases) {
    Result<AdapterConfiguration> decoded = DecodeAdapterConfiguration(c.bytes);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_TRUE(decoded.error().Is(kErrMalformedAdapterConfiguration)) << c.name;
    EXPECT_EQ(decoded.error().Text(), "malformed WireGuardNT adapter configuration: " + c.text)
        << c.name;
  }
}

// Every cut length from 0 to 399 must be refused, since any cut leaves either a short record or a
// count that runs past the end.
TEST(AdapterConfigurationTest, EveryTruncationIsRefused) {
  const std::vector<std::uint8_t> good = SampleBytes();
  for (std::size_t size = 0; size < good.size(); ++size) {
    // An exact-size copy, so that the sanitizer sees any read past it.
    const std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<long>(size));
    EXPECT_FALSE(DecodeAdapterConfiguration(cut).has_value()) << size;
  }
}

// Family 7 and cidr 200 fail strict decoding but are kept under kLayoutOnly, and Prefix() still
// refuses both.
TEST(AdapterConfigurationTest, LayoutOnlyKeepsAllowedIPsAsTheyAre) {
  const std::vector<std::uint8_t> bytes =
      With(With(SampleBytes(), kAllowed0 + 16, {7, 0}), kAllowed1 + 18, {200});
  Result<AdapterConfiguration> decoded =
      DecodeAdapterConfiguration(bytes, AdapterDecoding::kLayoutOnly);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  const std::vector<AdapterAllowedIP>& allowed = decoded->peers[0].allowedIPs;
  EXPECT_EQ(allowed[0].family, 7);
  EXPECT_FALSE(allowed[0].Prefix().has_value());
  EXPECT_EQ(allowed[1].cidr, 200);
  EXPECT_FALSE(allowed[1].Prefix().has_value());
  // Such records are written back exactly as they were read.
  Result<std::vector<std::uint8_t>> encoded = EncodeAdapterConfiguration(*decoded);
  // Re-encoding reproduces the patched bytes because encoding does not judge allowed-IP families
  // or lengths.
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(Hex(*encoded), Hex(bytes));
  // The layout itself is still judged.
  EXPECT_FALSE(
      DecodeAdapterConfiguration(With(bytes, kPeer0Endpoint, {9, 0}), AdapterDecoding::kLayoutOnly)
          .has_value());
}

// Family 10 has no sockaddr layout, so encoding fails before anything is written and names peer 1.
TEST(AdapterConfigurationTest, EncodingRefusesAnEndpointWithoutLayout) {
  AdapterConfiguration configuration = SampleConfiguration();
  configuration.peers[1].endpoint.family = 10;
  Result<std::vector<std::uint8_t>> encoded = EncodeAdapterConfiguration(configuration);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().Text(),
            "encoding WireGuardNT adapter configuration: peer 1 endpoint has unknown address "
            "family 10");
}

TEST(AdapterConfigurationTest, RecordsFromAddressesAndBack) {
  struct Case {
    const char* prefix;
    std::uint16_t family;
    std::uint8_t cidr;
  };
  for (const Case& c : std::initializer_list<Case>{{"0.0.0.0/0", 2, 0},
                                                   {"10.1.2.3/8", 2, 8},
                                                   {"::/0", 23, 0},
                                                   {"::ffff:10.0.0.1/128", 23, 128},
                                                   {"2001:db8::/32", 23, 32}}) {
    const IPPrefix prefix = *IPPrefix::Parse(c.prefix);
    const AdapterAllowedIP allowed = AdapterAllowedIP::From(prefix);
    EXPECT_EQ(allowed.family, c.family) << c.prefix;
    EXPECT_EQ(allowed.cidr, c.cidr) << c.prefix;
    EXPECT_EQ(allowed.Prefix(), prefix) << c.prefix;
  }
  const AdapterAllowedIP v4 = AdapterAllowedIP::From(*IPPrefix::Parse("10.1.2.3/8"));
  // An IPv4 address fills only the first 4 bytes; the other 12 stay zero.
  EXPECT_EQ(v4.address, (std::array<std::uint8_t, 16>{10, 1, 2, 3}));

  // The zone of fe80::1%eth0 is not carried, so both the stored bytes and the address read back
  // are those of fe80::1.
  const AdapterEndpoint v6 = AdapterEndpoint::From(*IPAddr::Parse("fe80::1%eth0"), 9);
  EXPECT_EQ(v6.family, kAddressFamilyIPv6);
  EXPECT_EQ(v6.address, Address16("fe80::1"));
  EXPECT_EQ(v6.Address()->String(), "fe80::1");
  // A default IPAddr is neither IPv4 nor IPv6, so From returns the no-endpoint value and drops
  // port 9.
  EXPECT_EQ(AdapterEndpoint::From(IPAddr(), 9), AdapterEndpoint{});
  EXPECT_FALSE(AdapterEndpoint{}.Address().has_value());
}

// Both move construction and move assignment zero the source. Equality compares the bytes, and
// every Format verb tried, like a stream, shows only the redaction.
TEST(SecretKeyMaterialTest, ZeroedWhenMovedFromAndNeverShown) {
  SecretKeyMaterial key(Ascending(1));
  EXPECT_FALSE(key.IsZero());
  SecretKeyMaterial moved(std::move(key));
  EXPECT_TRUE(key.IsZero());  // NOLINT(bugprone-use-after-move): the point of the test
  EXPECT_EQ(moved.Bytes(), Ascending(1));
  SecretKeyMaterial assigned;
  assigned = std::move(moved);
  EXPECT_TRUE(moved.IsZero());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(assigned, SecretKeyMaterial(Ascending(1)));
  EXPECT_NE(assigned, SecretKeyMaterial(Ascending(2)));
  for (const char* verb : {"%v", "%s", "%x", "%q"})
    EXPECT_EQ(Format(verb, assigned), "[redacted key]") << verb;
  std::ostringstream stream;
  stream << assigned;
  EXPECT_EQ(stream.str(), "[redacted key]");
}

// Random input and random damage to a valid encoding: decoding never reads
// outside the input (the sanitizer build checks), and whatever it accepts
// is written back to bytes that decode to the same records.
TEST(AdapterConfigurationTest, SurvivesRandomInput) {
  // A fixed seed makes every run identical, so a failing round number can be replayed.
  std::mt19937 random(20261205);
  const std::vector<std::uint8_t> good = SampleBytes();
  std::size_t accepted = 0;
  for (int round = 0; round < 8000; ++round) {
    std::vector<std::uint8_t> bytes;
    // Even rounds are fully random input of up to 599 bytes; odd rounds damage a copy of the valid
    // sample.
    if (round % 2 == 0) {
      bytes.resize(random() % 600);
      for (std::uint8_t& byte : bytes)
        byte = static_cast<std::uint8_t>(random());
      // Small peer counts, so that some inputs get past the interface record.
      if (bytes.size() >= 76) {
        // Bytes 72–75 are the little-endian peer count, set here to 0, 1 or 2.
        bytes[72] = static_cast<std::uint8_t>(random() % 3);
        std::fill(bytes.begin() + 73, bytes.begin() + 76, std::uint8_t{0});
      }
    } else {
      bytes = good;
      const int damage = 1 + static_cast<int>(random() % 4);
      for (int i = 0; i < damage; ++i)
        bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
      // One odd round in four resizes to anywhere from 0 to 47 bytes past the sample's size,
      // truncating it or padding it with zeros.
      if (random() % 4 == 0) bytes.resize(random() % (bytes.size() + 48));
    }
    // The re-encoding is decoded in the same mode, since kLayoutOnly can accept allowed IPs that
    // kStrict refuses.
    const bool strict = random() % 2 == 0;
    const AdapterDecoding decoding =
        strict ? AdapterDecoding::kStrict : AdapterDecoding::kLayoutOnly;
    Result<AdapterConfiguration> decoded = DecodeAdapterConfiguration(bytes, decoding);
    if (!decoded) continue;
    ++accepted;
    Result<std::vector<std::uint8_t>> again = EncodeAdapterConfiguration(*decoded);
    ASSERT_TRUE(again.has_value()) << round;
    // An accepted input is exactly the size its counts imply, so the length matches. Its bytes can
    // still differ where damage hit padding, which encoding writes as zero, so records rather than
    // bytes are compared.
    ASSERT_EQ(again->size(), bytes.size()) << round;
    Result<AdapterConfiguration> redecoded = DecodeAdapterConfiguration(*again, decoding);
    ASSERT_TRUE(redecoded.has_value()) << round;
    ASSERT_EQ(*redecoded, *decoded) << round;
  }
  // Damage that misses the checked fields leaves the input valid.
  EXPECT_GT(accepted, 400u);
}

}  // namespace
}  // namespace tvn::windows
