/*
 * Tests the conversion functions using deterministic keys. Bytes(seed) fills the key bytes with
 * seed, seed+1, and so on, and Key(seed) is their base64, so Key(n) and Bytes(n) name the same
 * key. P and Ps parse prefix texts; on a bad text they record a test failure but still return a
 * value. Each test covers one function's accepted inputs and its refusals, mostly by exact error
 * text.
 */
#include "platform/windowsbackend/peer_conversion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/ip_addr.h"
#include "core/peer/peer.h"

namespace tvn::windowsbackend {
namespace {

windows::KeyBytes Bytes(std::uint8_t seed) {
  windows::KeyBytes key{};
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(seed + i);
  return key;
}

std::string Key(std::uint8_t seed) {
  return Base64Encode(Bytes(seed));
}

IPPrefix P(std::string_view text) {
  Result<IPPrefix> prefix = IPPrefix::Parse(text);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void.
  EXPECT_TRUE(prefix.has_value()) << text;
  return prefix.value_or(IPPrefix());
}

std::vector<IPPrefix> Ps(std::initializer_list<std::string_view> texts) {
  std::vector<IPPrefix> prefixes;
  for (const std::string_view text : texts)
    prefixes.push_back(P(text));
  return prefixes;
}

TEST(RejectCommandHooksTest, FirstHookWithACommandInFixedOrder) {
  // A null configuration is refused before any hook is looked at.
  EXPECT_EQ(rejectCommandHooks(nullptr).error().Text(), "WireGuard tunnel config is required");

  windows::TunnelConfig config;
  config.iface.preUp = " \t ";
  config.iface.postDown = "\u00a0\u3000";  // white space beyond ASCII
  // Hooks holding nothing but white space are accepted.
  EXPECT_TRUE(rejectCommandHooks(&config).has_value());

  struct Case {
    std::string preUp, postUp, preDown, postDown;
    std::string named;
  };
  // The last two cases check the order: with PreDown and PostDown set and the earlier hooks blank,
  // PreDown is named, and with all four set, PreUp is named.
  const Case cases[] = {
      {"x", "", "", "", "PreUp"},    {"", "x", "", "", "PostUp"},     {"", "", "x", "", "PreDown"},
      {"", "", "", "x", "PostDown"}, {" ", " ", "y", "x", "PreDown"}, {"a", "b", "c", "d", "PreUp"},
  };
  // The same config is reused, so all four fields are reassigned each round to leave nothing over
  // from the previous case.
  for (const Case& c : cases) {
    config.iface.preUp = c.preUp;
    config.iface.postUp = c.postUp;
    config.iface.preDown = c.preDown;
    config.iface.postDown = c.postDown;
    Result<void> checked = rejectCommandHooks(&config);
    ASSERT_FALSE(checked.has_value()) << c.named;
    EXPECT_EQ(
        checked.error().Text(),
        "WireGuard " + c.named + " command hooks are not supported by the Windows mesh client");
  }
}

TEST(NativeKeyTest, DecodesCanonicalKeysOnly) {
  Result<windows::SecretKey> key = nativeKey(Key(9));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->Bytes(), Bytes(9));
  // Refused texts: empty, cut to 43 characters, and a valid key with a trailing space.
  const std::string bad[] = {"", Key(9).substr(0, 43), std::string(43, 'A') + "=", Key(9) + " "};
  for (const std::string& text : bad)
    EXPECT_FALSE(nativeKey(text).has_value()) << text;
  // The messages are those of ParseKey.
  EXPECT_EQ(nativeKey(std::string(43, 'A') + "=").error().Text(), "must not be the all-zero key");
}

TEST(CanonicalPrefixesTest, SortsAndRefusesWhatAllowedIPsRefuse) {
  Result<std::vector<IPPrefix>> sorted =
      canonicalPrefixes(Ps({"fd00::/64", "10.0.0.2/32", "10.0.0.1/32"}));
  ASSERT_TRUE(sorted.has_value());
  EXPECT_EQ(*sorted, Ps({"10.0.0.1/32", "10.0.0.2/32", "fd00::/64"}));

  // An empty list skips the fast path and fails in the parser at entry 0.
  Result<std::vector<IPPrefix>> empty = canonicalPrefixes({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text().rfind("entry 0 is invalid: ", 0), 0u) << empty.error().Text();
  // In turn: host bits set, overlapping prefixes, a duplicate, and a default-constructed prefix.
  EXPECT_FALSE(canonicalPrefixes(Ps({"10.0.0.1/24"})).has_value());
  EXPECT_FALSE(canonicalPrefixes(Ps({"10.0.0.0/8", "10.2.0.0/16"})).has_value());
  EXPECT_FALSE(canonicalPrefixes(Ps({"10.0.0.1/32", "10.0.0.1/32"})).has_value());
  EXPECT_FALSE(canonicalPrefixes(std::vector<IPPrefix>{IPPrefix()}).has_value());

  // A list already canonical comes back as it is, also at the count limit.
  const std::vector<IPPrefix> canonical = Ps({"10.0.0.1/32", "10.0.1.0/24", "fd00::/64"});
  EXPECT_EQ(canonicalPrefixes(canonical).value_or(std::vector<IPPrefix>()), canonical);
  std::vector<IPPrefix> full;
  for (std::size_t i = 0; i <= peer::kMaxAllowedIPs; ++i)
    full.push_back(IPPrefix::From(
        IPAddr::From4({10, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 0}),
        24));
  Result<std::vector<IPPrefix>> over = canonicalPrefixes(full);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Text(), "contains more than 8192 prefixes");
  // Removing the last prefix leaves exactly the limit, which is returned unchanged.
  full.pop_back();
  Result<std::vector<IPPrefix>> at = canonicalPrefixes(full);
  ASSERT_TRUE(at.has_value()) << at.error().Text();
  EXPECT_EQ(*at, full);
}

TEST(NativePeerTest, ConvertsEveryField) {
  peer::Peer p;
  p.PublicKey = Key(1);
  p.PresharedKey = Key(50);
  p.AllowedIPs = Ps({"10.0.0.2/32", "fd00::/64"});
  // The brackets of an IPv6 endpoint are not part of the stored host.
  p.Endpoint = "[fd00::1]:51820";
  p.PersistentKeepalive = 25;
  Result<windows::TunnelPeer> native = nativePeer(p);
  ASSERT_TRUE(native.has_value()) << native.error().Text();
  EXPECT_EQ(native->publicKey, Bytes(1));
  EXPECT_EQ(native->presharedKey.Bytes(), Bytes(50));
  EXPECT_EQ(native->allowedIPs, p.AllowedIPs);
  EXPECT_EQ(native->endpoint.host, "fd00::1");
  EXPECT_EQ(native->endpoint.port, 51820);
  EXPECT_EQ(native->persistentKeepalive, 25);

  // The second pass clears the optional fields: no preshared key stores a zero key, a host name
  // endpoint is split as is, and a reset keepalive stores 0.
  p.PresharedKey.clear();
  p.Endpoint = "vpn.example.com:1";
  p.PersistentKeepalive.reset();
  native = nativePeer(p);
  ASSERT_TRUE(native.has_value());
  EXPECT_TRUE(native->presharedKey.IsZero());
  EXPECT_EQ(native->endpoint, (windows::Endpoint{"vpn.example.com", 1}));
  EXPECT_EQ(native->persistentKeepalive, 0);

  // An empty endpoint stores an empty host and port 0.
  p.Endpoint.clear();
  p.PersistentKeepalive = 0;  // present and 0 is still "off" once stored
  native = nativePeer(p);
  ASSERT_TRUE(native.has_value());
  EXPECT_TRUE(native->endpoint.IsEmpty());
  EXPECT_EQ(native->endpoint.port, 0);
  EXPECT_EQ(native->persistentKeepalive, 0);
}

TEST(NativePeerTest, InvalidPeersFailWithTheirValidationError) {
  peer::Peer p;
  p.PublicKey = Key(1);
  // Validate runs before conversion, so the unsorted list fails with Validate's own message.
  p.AllowedIPs = Ps({"fd00::/64", "10.0.0.2/32"});
  Result<windows::TunnelPeer> native = nativePeer(p);
  ASSERT_FALSE(native.has_value());
  EXPECT_EQ(native.error().Text(), "allowed IPs are not canonically ordered");

  p.AllowedIPs = Ps({"10.0.0.2/32"});
  // A mixed-case host is refused here, although portablePeers lower-cases stored hosts.
  p.Endpoint = "Example.COM:1";
  EXPECT_EQ(nativePeer(p).error().Text(), "endpoint is not canonical");
  p.Endpoint.clear();
  p.PublicKey = "x";
  EXPECT_EQ(nativePeer(p).error().Text(),
            "public key: must be exactly 44 bytes of canonical base64");
}

// Sets only the key and allowed IPs; the endpoint, preshared key and keepalive stay default.
windows::TunnelPeer Stored(std::uint8_t seed, std::vector<IPPrefix> allowed) {
  windows::TunnelPeer stored;
  stored.publicKey = Bytes(seed);
  stored.allowedIPs = std::move(allowed);
  return stored;
}

TEST(PortablePeersTest, ConvertsInStoredOrder) {
  std::vector<windows::TunnelPeer> stored = {
      Stored(2, Ps({"10.0.0.2/32", "10.0.0.1/32"})),
      Stored(1, Ps({"fd00::1/128"})),
  };
  stored[0].presharedKey = windows::SecretKey(Bytes(60));
  // Mixed case and unsorted routes on the stored side come out canonical on the Peer side.
  stored[0].endpoint = {"Vpn.Example.COM", 51820};
  stored[0].persistentKeepalive = 25;
  stored[1].endpoint = {"", 51820};  // a port without a host is no endpoint
  Result<std::vector<peer::Peer>> peers = portablePeers(stored);
  ASSERT_TRUE(peers.has_value()) << peers.error().Text();
  ASSERT_EQ(peers->size(), 2u);
  const peer::Peer& first = (*peers)[0];
  EXPECT_EQ(first.PublicKey, Key(2));
  EXPECT_EQ(first.PresharedKey, Key(60));
  EXPECT_EQ(first.AllowedIPs, Ps({"10.0.0.1/32", "10.0.0.2/32"}));
  EXPECT_EQ(first.Endpoint, "vpn.example.com:51820");
  EXPECT_EQ(first.PersistentKeepalive, std::optional<std::uint16_t>(25));
  const peer::Peer& second = (*peers)[1];
  EXPECT_EQ(second.PublicKey, Key(1));
  EXPECT_EQ(second.PresharedKey, "");
  EXPECT_EQ(second.Endpoint, "");
  EXPECT_FALSE(second.PersistentKeepalive.has_value());
}

TEST(PortablePeersTest, RefusesWhatIsNoCanonicalPeer) {
  struct Case {
    std::string what;
    windows::TunnelPeer peer;
  };
  std::vector<Case> cases;
  cases.push_back({"zero public key", Stored(0, Ps({"10.0.0.1/32"}))});
  cases.back().peer.publicKey = {};
  cases.push_back({"no allowed IPs", Stored(1, {})});
  cases.push_back({"host bits", Stored(1, Ps({"10.0.0.1/24"}))});
  cases.push_back({"overlap", Stored(1, Ps({"10.0.0.0/8", "10.1.0.0/16"}))});
  cases.push_back({"bad endpoint", Stored(1, Ps({"10.0.0.1/32"}))});
  cases.back().peer.endpoint = {"a..b", 1};
  cases.push_back({"scoped endpoint", Stored(1, Ps({"10.0.0.1/32"}))});
  cases.back().peer.endpoint = {"fe80::1%eth0", 1};
  for (const Case& c : cases) {
    // Each bad peer sits second, behind a valid one, so every error must name index 1.
    std::vector<windows::TunnelPeer> stored = {Stored(9, Ps({"192.0.2.1/32"})), c.peer};
    Result<std::vector<peer::Peer>> peers = portablePeers(stored);
    ASSERT_FALSE(peers.has_value()) << c.what;
    EXPECT_EQ(peers.error().Text().rfind("stored peer 1: ", 0), 0u) << peers.error().Text();
  }
}

}  // namespace
}  // namespace tvn::windowsbackend
