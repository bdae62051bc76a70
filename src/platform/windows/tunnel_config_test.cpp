/*
 * Tests for the values a tunnel configuration holds. It covers SecretKey's zero state, its
 * comparison, its redacted formatting and its zeroing on destruction, and the strict base64 check
 * of ParsePrivateKey. It also covers Endpoint rendering, the key name tables, and
 * WithReplacedPeers, which hands stored layouts to new peers by public key. Bytes(seed) builds
 * keys that differ from seed to seed, so values made from different seeds never match.
 */
#include "platform/windows/tunnel_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/format.h"

namespace tvn::windows {
namespace {

// The bytes are seed, seed+1 and so on, wrapping at 256. Seed 1 gives 1 through 32, so no byte is
// zero.
KeyBytes Bytes(std::uint8_t seed) {
  KeyBytes key{};
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(seed + i);
  return key;
}

TEST(SecretKeyTest, ZeroMeansNoKey) {
  EXPECT_TRUE(SecretKey().IsZero());
  KeyBytes last{};
  // A single non-zero byte in the last place is enough for the key to count as set.
  last[31] = 1;
  EXPECT_FALSE(SecretKey(last).IsZero());
  SecretKey key(Bytes(1));
  EXPECT_FALSE(key.IsZero());
  key.Clear();
  EXPECT_TRUE(key.IsZero());
  EXPECT_EQ(key.Bytes(), KeyBytes{});
}

TEST(SecretKeyTest, ComparesEveryByte) {
  const SecretKey a(Bytes(1));
  EXPECT_EQ(a, SecretKey(Bytes(1)));
  // Flipping the top bit of the first byte, a middle byte or the last byte must each break
  // equality.
  for (const std::size_t index : {0u, 15u, 31u}) {
    KeyBytes other = Bytes(1);
    other[index] ^= 0x80;
    EXPECT_NE(a, SecretKey(other)) << index;
  }
}

TEST(SecretKeyTest, NeverShowsItsBytes) {
  const SecretKey key(Bytes(1));
  const std::string text = Base64Encode(key.Bytes());
  // Every formatting verb must give the same placeholder, and none may contain the key's base64
  // text.
  for (const std::string_view verb : {"%v", "%s", "%q", "%x", "%d"}) {
    const std::string shown = Format(verb, key);
    EXPECT_EQ(shown, "[redacted key]") << verb;
    EXPECT_EQ(shown.find(text), std::string::npos);
  }
}

TEST(SecretKeyTest, ZeroesItsBytesWhenDestroyed) {
  // Placement new into plain storage lets the test read back the bytes the destructor leaves
  // behind.
  alignas(SecretKey) unsigned char storage[sizeof(SecretKey)];
  SecretKey* key = new (storage) SecretKey(Bytes(1));
  ASSERT_FALSE(key->IsZero());
  const SecretKey copy = *key;  // a copy lives on with its own bytes
  key->~SecretKey();
  EXPECT_TRUE(
      std::all_of(std::begin(storage), std::end(storage), [](unsigned char b) { return b == 0; }));
  // The copy's bytes are untouched, so the zeroing reached only the destroyed object's own
  // storage.
  EXPECT_EQ(copy.Bytes(), Bytes(1));
}

TEST(ParsePrivateKeyTest, ExactlyThirtyTwoBytesOfStrictBase64) {
  const std::string good = Base64Encode(Bytes(7));
  Result<SecretKey> parsed = ParsePrivateKey(good);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  EXPECT_EQ(parsed->Bytes(), Bytes(7));

  // The all-zero key parses: it stands for "no key".
  Result<SecretKey> zero = ParsePrivateKey(std::string(43, 'A') + "=");
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->IsZero());

  const std::vector<std::uint8_t> bytes31(31, 5), bytes33(33, 5);
  std::string spareBits = good;
  spareBits[42] = static_cast<char>(spareBits[42] + 1);  // non-zero spare bits
  // The rejected forms are empty text, missing padding, extra padding, a leading blank, an
  // embedded line feed, 31 and 33 bytes, characters outside the alphabet, and non-zero spare bits.
  const std::string bad[] = {
      "",
      good.substr(0, 43),
      good + "=",
      " " + good,
      good.substr(0, 20) + "\n" + good.substr(20),
      Base64Encode(bytes31),
      Base64Encode(bytes33),
      std::string(44, '*'),
      spareBits,
  };
  for (const std::string& text : bad) {
    Result<SecretKey> key = ParsePrivateKey(text);
    ASSERT_FALSE(key.has_value()) << text;
    EXPECT_EQ(key.error().Text().rfind("invalid private key", 0), 0u) << key.error().Text();
    // Errors start with "invalid private key" and never quote the input. For texts longer than 8
    // characters, their first 8 must not appear in the message.
    if (text.size() > 8) {
      EXPECT_EQ(key.error().Text().find(text.substr(0, 8)), std::string::npos);
    }
  }
}

TEST(EndpointTest, RendersHostAndPort) {
  struct Case {
    Endpoint endpoint;
    std::string want;
  };
  // A host with colons is put in brackets, and an empty host is still rendered with its port.
  const Case cases[] = {
      {{"203.0.113.1", 51820}, "203.0.113.1:51820"},
      {{"vpn.example.com", 1}, "vpn.example.com:1"},
      {{"fd00::1", 65535}, "[fd00::1]:65535"},
      {{"::ffff:10.0.0.1", 7}, "[::ffff:10.0.0.1]:7"},
      {{"", 51820}, ":51820"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.endpoint.String(), c.want);
  // IsEmpty depends on the host, not the port: an empty host with a port is empty, while a host
  // with port 0 is not.
  EXPECT_TRUE((Endpoint{"", 51820}.IsEmpty()));
  EXPECT_FALSE((Endpoint{"a", 0}.IsEmpty()));
}

TEST(KeyNameTest, NamesEveryKey) {
  const std::string_view interfaceNames[] = {"PrivateKey", "ListenPort", "Address", "DNS",
                                             "MTU",        "Table",      "PreUp",   "PostUp",
                                             "PreDown",    "PostDown"};
  // Each enum value indexes its name in order, and the renderer relies on this when it casts loop
  // indices to keys in the fixed key order.
  for (int i = 0; i < kInterfaceKeyCount; ++i)
    EXPECT_EQ(KeyName(static_cast<InterfaceKey>(i)), interfaceNames[i]);
  const std::string_view peerNames[] = {"PublicKey", "PresharedKey", "AllowedIPs", "Endpoint",
                                        "PersistentKeepalive"};
  for (int i = 0; i < kPeerKeyCount; ++i)
    EXPECT_EQ(KeyName(static_cast<PeerKey>(i)), peerNames[i]);
}

// Builds a peer as if read from text: a header, one kept comment line, then its PublicKey line
// with no comment.
TunnelPeer PeerWith(std::uint8_t seed, std::string comment) {
  TunnelPeer peer;
  peer.publicKey = Bytes(seed);
  peer.layout.header = "[Peer]";
  peer.layout.lines = {{-1, std::move(comment)}, {static_cast<int>(PeerKey::kPublicKey), ""}};
  return peer;
}

TEST(WithReplacedPeersTest, PeersKeepTheirLinesByPublicKey) {
  TunnelConfig config;
  config.name = "tvn-0123456789";
  config.iface.privateKey = SecretKey(Bytes(100));
  config.iface.listenPort = 51820;
  config.iface.table = "off";
  config.iface.layout.header = "[interface]";
  config.leadingLines = {"# mine"};
  // Key 1 is stored twice with different comments, around a peer of key 2.
  config.peers = {PeerWith(1, "# one"), PeerWith(2, "# two"), PeerWith(1, "# one again")};

  TunnelPeer kept;  // as made from a mesh peer: no lines of its own
  kept.publicKey = Bytes(1);
  kept.endpoint = {"fd00::1", 1};
  TunnelPeer keptTwice;
  keptTwice.publicKey = Bytes(1);
  TunnelPeer added;
  added.publicKey = Bytes(3);
  // The new list holds a new peer of key 3 and then two peers of key 1; the peer of key 2 is not
  // in it.
  const TunnelConfig replaced = WithReplacedPeers(config, {added, kept, keptTwice});

  // The interface and the lines before it are the original's.
  EXPECT_EQ(replaced.name, config.name);
  EXPECT_EQ(replaced.iface, config.iface);
  EXPECT_EQ(replaced.leadingLines, config.leadingLines);
  ASSERT_EQ(replaced.peers.size(), 3u);
  // The output follows the order of the new list, and a key with no stored layout gets an empty
  // one.
  EXPECT_EQ(replaced.peers[0].publicKey, Bytes(3));
  EXPECT_EQ(replaced.peers[0].layout, SectionLayout());
  // The two peers of key 1 take the two stored layouts in stored order; the
  // values are the new ones.
  EXPECT_EQ(replaced.peers[1].layout, config.peers[0].layout);
  EXPECT_EQ(replaced.peers[1].endpoint, (Endpoint{"fd00::1", 1}));
  EXPECT_EQ(replaced.peers[2].layout, config.peers[2].layout);
  // The source is left as it was.
  ASSERT_EQ(config.peers.size(), 3u);
  EXPECT_EQ(config.peers[1].layout.lines[0].text, "# two");
}

}  // namespace
}  // namespace tvn::windows
