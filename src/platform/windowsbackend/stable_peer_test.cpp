/*
 * Tests stable-peer extraction and comparison using shared fixtures that make peers, keys and the
 * matching live states. StoredPeers gives a fixed three-peer starting point. Each refusal table
 * takes a fresh copy, applies one change through a lambda, and checks the exact message. Results
 * are also checked to leak no preshared key text.
 */
#include "platform/windowsbackend/stable_peer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "platform/windowsbackend/backend_testing.h"

namespace tvn::windowsbackend {
namespace {

using testing_backend::LivePeersOf;
using testing_backend::NetworkKey;
using testing_backend::P;
using testing_backend::RemotePeer;
using testing_backend::TestKey;

// Three stored peers: one with a Network Key and an endpoint, one with a
// keepalive and two routes, one plain.
std::vector<peer::Peer> StoredPeers() {
  std::vector<peer::Peer> peers = {RemotePeer(1, 10), RemotePeer(2, 20, 2), RemotePeer(3, 30)};
  peers[0].PresharedKey = NetworkKey(1);
  peers[0].Endpoint = "[2001:db8::1]:51820";
  peers[1].PersistentKeepalive = 25;
  return peers;
}

TEST(ParsePresharedKeyTest, DecodesOrRefuses) {
  Result<parsedPresharedKey> none = parsePresharedKey("");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->present);
  // With no key, the material equals a default-constructed one.
  EXPECT_EQ(none->key, presharedKeyMaterial());

  Result<parsedPresharedKey> key = parsePresharedKey(NetworkKey(1));
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(key->present);
  Result<std::vector<std::uint8_t>> bytes = Base64Decode(NetworkKey(1));
  ASSERT_TRUE(bytes.has_value());
  // The parsed key holds exactly the bytes its base64 text decodes to.
  EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), key->key.Bytes().begin()));

  for (const std::string& bad :
       {NetworkKey(1).substr(0, 43), std::string(43, 'A') + "=", std::string(44, '*')}) {
    Result<parsedPresharedKey> refused = parsePresharedKey(bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    // A refusal never quotes the refused text.
    EXPECT_EQ(refused.error().Text().find(bad), std::string::npos);
  }
}

TEST(StablePeerSetTest, TakesTheStableStateOfEachPeer) {
  const std::vector<peer::Peer> peers = StoredPeers();
  Result<stablePeerMap> set = stablePeerSet(peers);
  ASSERT_TRUE(set.has_value()) << set.error().Text();
  ASSERT_EQ(set->size(), 3u);
  const stablePeer& first = set->at(TestKey(1));
  EXPECT_TRUE(first.hasPresharedKey);
  // Only stable fields are kept; the first peer's endpoint has no place in stablePeer.
  EXPECT_EQ(first.presharedKey, parsePresharedKey(NetworkKey(1))->key);
  EXPECT_EQ(first.keepalive, 0);
  const stablePeer& second = set->at(TestKey(2));
  EXPECT_FALSE(second.hasPresharedKey);
  EXPECT_EQ(second.presharedKey, presharedKeyMaterial());
  EXPECT_EQ(second.allowedIPs, peers[1].AllowedIPs);
  EXPECT_EQ(second.keepalive, 25);
}

TEST(StablePeerSetTest, Refusals) {
  struct Case {
    std::string what;
    std::function<void(std::vector<peer::Peer>&)> change;
    std::string want;
  };
  // Each error names the index of the changed peer. The "too many" case replaces the list with
  // 4097 peers and fails before any peer is looked at.
  const Case cases[] = {
      {"invalid peer", [](auto& peers) { peers[1].AllowedIPs.clear(); },
       "peer 1: allowed IPs must contain at least one prefix"},
      {"invalid preshared key",
       [](auto& peers) { peers[2].PresharedKey = std::string(43, 'A') + "="; },
       "peer 2: preshared key: must not be the all-zero key"},
      {"repeated key", [](auto& peers) { peers[2].PublicKey = peers[0].PublicKey; },
       "peer 2 duplicates public key"},
      {"too many",
       [](auto& peers) {
         peers.clear();
         for (std::size_t n = 0; n < 4097; ++n)
           peers.push_back(RemotePeer(n, n));
       },
       "peer count exceeds 4096"},
  };
  for (const Case& c : cases) {
    std::vector<peer::Peer> peers = StoredPeers();
    c.change(peers);
    Result<stablePeerMap> set = stablePeerSet(peers);
    ASSERT_FALSE(set.has_value()) << c.what;
    EXPECT_EQ(set.error().Text(), c.want) << c.what;
  }
  // Exactly 4096 distinct peers are accepted.
  std::vector<peer::Peer> limit;
  for (std::size_t n = 0; n < 4096; ++n)
    limit.push_back(RemotePeer(n, n));
  EXPECT_TRUE(stablePeerSet(limit).has_value());
}

TEST(StableLivePeerSetTest, Refusals) {
  struct Case {
    std::string what;
    std::function<void(std::vector<livePeerState>&)> change;
    std::string want;
  };
  // Live errors wrap Validate's message with "has invalid stable state".
  const Case cases[] = {
      {"no key", [](auto& live) { live[0].publicKey.clear(); },
       "peer 0 has invalid stable state: public key: must be exactly 44 bytes of canonical "
       "base64"},
      {"no routes", [](auto& live) { live[1].allowedIPs.clear(); },
       "peer 1 has invalid stable state: allowed IPs must contain at least one prefix"},
      {"host bits", [](auto& live) { live[2].allowedIPs = {P("10.1.2.3/24")}; },
       "peer 2 has invalid stable state: allowed IPs: entry 0 must be the canonical network "
       "prefix 10.1.2.0/24"},
      {"unordered routes",
       [](auto& live) { std::swap(live[1].allowedIPs[0], live[1].allowedIPs[1]); },
       "peer 1 has invalid stable state: allowed IPs are not canonically ordered"},
      {"repeated key", [](auto& live) { live[1].publicKey = live[0].publicKey; },
       "peer 1 duplicates public key"},
      {"too many", [](auto& live) { live.resize(4097, live[0]); }, "peer count exceeds 4096"},
  };
  for (const Case& c : cases) {
    std::vector<livePeerState> live = LivePeersOf(StoredPeers());
    c.change(live);
    Result<stablePeerMap> set = stableLivePeerSet(live);
    ASSERT_FALSE(set.has_value()) << c.what;
    EXPECT_EQ(set.error().Text(), c.want) << c.what;
  }
}

TEST(VerifyStableLivePeersTest, MatchesWhatTheDriverRuns) {
  const std::vector<peer::Peer> expected = StoredPeers();
  std::vector<livePeerState> live = LivePeersOf(expected);
  EXPECT_TRUE(verifyStableLivePeers(expected, live).has_value());
  // In any order, and whatever the endpoints: the driver follows a roaming
  // peer and reports no endpoint here at all.
  std::reverse(live.begin(), live.end());
  std::vector<peer::Peer> roamed = expected;
  // Changing only expected endpoints still matches, since endpoints are not compared.
  roamed[0].Endpoint = "192.0.2.77:4500";
  roamed[2].Endpoint = "peer.example:1";
  EXPECT_TRUE(verifyStableLivePeers(roamed, live).has_value());
  // Two empty sides match.
  EXPECT_TRUE(verifyStableLivePeers({}, {}).has_value());
}

TEST(VerifyStableLivePeersTest, ReportsTheDifference) {
  struct Case {
    std::string what;
    std::function<void(std::vector<livePeerState>&)> change;
    std::string want;
  };
  const std::string key2 = TestKey(2);
  // Checks run in order: count, missing key, allowed IPs, keepalive, preshared key. Replacing a
  // peer keeps the count the same, so the expected key that is not found gets named.
  const Case cases[] = {
      {"peer dropped", [](auto& live) { live.pop_back(); }, "peer count is 2, want 3"},
      {"peer added",
       [](auto& live) { live.push_back(LivePeersOf(std::vector{RemotePeer(9, 90)})[0]); },
       "peer count is 4, want 3"},
      {"peer replaced",
       [](auto& live) { live[1] = LivePeersOf(std::vector{RemotePeer(9, 20, 2)})[0]; },
       "peer " + key2 + " is missing"},
      {"route dropped", [](auto& live) { live[1].allowedIPs.pop_back(); },
       "peer " + key2 + " allowed IPs do not match"},
      {"route changed", [](auto& live) { live[1].allowedIPs[1] = P("10.64.0.99/32"); },
       "peer " + key2 + " allowed IPs do not match"},
      {"keepalive changed", [](auto& live) { live[1].persistentKeepalive = 26; },
       "peer " + key2 + " persistent keepalive is 26, want 25"},
      {"keepalive where none is stored", [](auto& live) { live[0].persistentKeepalive = 25; },
       "peer " + TestKey(1) + " persistent keepalive is 25, want 0"},
      {"preshared key changed", [](auto& live) { live[0].presharedKey.MutableBytes()[31] ^= 1; },
       "peer " + TestKey(1) + " preshared key state does not match"},
      {"preshared key missing",
       [](auto& live) {
         live[0].presharedKey = presharedKeyMaterial();
         live[0].hasPresharedKey = false;
       },
       "peer " + TestKey(1) + " preshared key state does not match"},
      {"preshared key flag missing", [](auto& live) { live[0].hasPresharedKey = false; },
       "peer " + TestKey(1) + " preshared key state does not match"},
      {"preshared key where none is stored",
       [](auto& live) {
         live[2].presharedKey = live[0].presharedKey;
         live[2].hasPresharedKey = true;
       },
       "peer " + TestKey(3) + " preshared key state does not match"},
      {"zero preshared key flagged", [](auto& live) { live[2].hasPresharedKey = true; },
       "peer " + TestKey(3) + " preshared key state does not match"},
      {"invalid live peer", [](auto& live) { live[2].allowedIPs.clear(); },
       "invalid live peers: peer 2 has invalid stable state: allowed IPs must contain at least "
       "one prefix"},
  };
  const std::vector<peer::Peer> expected = StoredPeers();
  for (const Case& c : cases) {
    std::vector<livePeerState> live = LivePeersOf(expected);
    c.change(live);
    Result<void> same = verifyStableLivePeers(expected, live);
    ASSERT_FALSE(same.has_value()) << c.what;
    EXPECT_EQ(same.error().Text(), c.want) << c.what;
    // No message contains the network key text.
    EXPECT_EQ(same.error().Text().find(NetworkKey(1)), std::string::npos) << c.what;
  }

  // An invalid expected side is refused before the live side is examined, with the "invalid
  // expected peers" prefix.
  std::vector<peer::Peer> invalid = expected;
  invalid[1].PublicKey = invalid[0].PublicKey;
  Result<void> refused = verifyStableLivePeers(invalid, LivePeersOf(expected));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "invalid expected peers: peer 1 duplicates public key");
}

}  // namespace
}  // namespace tvn::windowsbackend
