/*
 * Tests the snapshot builders, the two digest functions and Snapshot::Clone, using peers built
 * from synthetic keys and parsed prefixes. Several failure cases break more than one rule while
 * only the first broken rule is reported, so the table fixes the order in which the checks run.
 * Other tests pin how far the policy reaches, the peer and route limits, independence from input
 * order, and a digest taken over the rendered stanzas.
 */
#include "core/peer/snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "core/peer/wgquick.h"

namespace tvn::peer {
namespace {

// A distinct valid key for each number.
std::string Key(std::uint32_t n) {
  // Only the first four bytes vary, holding n big-endian over a 0x5A filler, so different n give
  // different keys and Key(1) sorts before Key(2).
  std::vector<std::uint8_t> raw(32, 0x5A);
  raw[0] = static_cast<std::uint8_t>(n >> 24);
  raw[1] = static_cast<std::uint8_t>(n >> 16);
  raw[2] = static_cast<std::uint8_t>(n >> 8);
  raw[3] = static_cast<std::uint8_t>(n);
  return Base64Encode(raw);
}

// A prefix that fails to parse is recorded as a test failure and replaced by a default IPPrefix,
// so the test goes on.
IPPrefix P(std::string_view text) {
  Result<IPPrefix> prefix = IPPrefix::Parse(text);
  EXPECT_TRUE(prefix.has_value()) << text;
  return prefix.value_or(IPPrefix());
}

Peer MakePeer(std::uint32_t key, std::vector<std::string> routes) {
  Peer peer;
  peer.PublicKey = Key(key);
  for (const std::string& route : routes)
    peer.AllowedIPs.push_back(P(route));
  return peer;
}

const std::vector<IPPrefix> kPolicy = {P("10.0.0.0/8"), P("fd00::/64")};

TEST(PrepareSnapshotTest, Failures) {
  const Peer local = MakePeer(1000, {"10.1.2.3/32", "fd00::1/128"});
  struct Case {
    std::string name;
    std::function<void(std::vector<Peer>&, Peer&, std::vector<IPPrefix>&, bool&)> setup;
    std::string want;
  };
  // The cases pin the order of the checks: peer count first, then an empty policy, the local
  // peer's own check, each peer's validation, a duplicated local key, duplicate keys, default
  // routes (refused even with enforcement off), the policy, and collisions last. Indexes in
  // messages are input positions, and a collision names the narrower route first, then the one
  // containing it.
  const Case cases[] = {
      {"too many peers, nothing else examined",
       [](std::vector<Peer>& peers, Peer& l, std::vector<IPPrefix>& policy, bool&) {
         // 4097 default peers would each fail validation, and the emptied local routes and policy
         // would fail too, so this message shows the count is checked before anything else.
         peers.assign(kMaxSnapshotPeers + 1, Peer());
         l.AllowedIPs.clear();
         policy.clear();
       },
       "peer snapshot contains 4097 peers; maximum is 4096"},
      {"empty policy",
       [](std::vector<Peer>& peers, Peer& l, std::vector<IPPrefix>& policy, bool&) {
         // The lone default peer and the local peer with no routes are both invalid, so the empty
         // policy is reported before either of them.
         peers.assign(1, Peer());
         l.AllowedIPs.clear();
         policy.clear();
       },
       "allowed peer CIDR policy is empty"},
      {"local peer",
       [](std::vector<Peer>& peers, Peer& l, std::vector<IPPrefix>&, bool&) {
         l.AllowedIPs.clear();
         peers.assign(1, Peer());
       },
       "local peer: allowed IPs must contain at least one prefix"},
      {"invalid peer",
       [](std::vector<Peer>& peers, Peer&, std::vector<IPPrefix>&, bool&) {
         // Peer 1's route has host bits set and peer 2 repeats peer 0's key, yet the validation
         // error comes first.
         peers = {MakePeer(1, {"10.2.0.0/16"}), MakePeer(2, {"10.3.0.1/16"}),
                  MakePeer(1, {"10.4.0.0/16"})};
       },
       "peer 1: allowed IPs: entry 0 must be the canonical network prefix 10.3.0.0/16"},
      {"local key, routes disjoint",
       [](std::vector<Peer>& peers, Peer&, std::vector<IPPrefix>&, bool&) {
         peers = {MakePeer(1, {"10.2.0.0/16"}), MakePeer(1000, {"10.3.0.0/16"})};
       },
       "peer 1 duplicates the local public key " + Key(1000)},
      {"duplicate keys by input position",
       [](std::vector<Peer>& peers, Peer&, std::vector<IPPrefix>&, bool&) {
         // Peer 2 also carries a default route; the duplicate key is reported first, naming input
         // positions 0 and 2.
         peers = {MakePeer(7, {"10.2.0.0/16"}), MakePeer(3, {"10.3.0.0/16"}),
                  MakePeer(7, {"0.0.0.0/0"})};
       },
       "peers 0 and 2 have duplicate public key " + Key(7)},
      {"default route without policy",
       [](std::vector<Peer>& peers, Peer&, std::vector<IPPrefix>&, bool& enforce) {
         peers = {MakePeer(1, {"10.2.0.0/16"}), MakePeer(2, {"192.168.0.0/16", "::/0"})};
         enforce = false;
       },
       "peer 1 advertises forbidden default route ::/0"},
      {"default route before policy",
       [](std::vector<Peer>& peers, Peer&, std::vector<IPPrefix>&, bool&) {
         peers = {MakePeer(1, {"0.0.0.0/0"})};
       },
       "peer 0 advertises forbidden default route 0.0.0.0/0"},
      {"outside policy",
       [](std::vector<Peer>& peers, Peer&, std::vector<IPPrefix>&, bool&) {
         peers = {MakePeer(1, {"10.2.0.0/16"}), MakePeer(2, {"10.3.0.0/16", "11.0.0.0/16"})};
       },
       "peer 1 route 11.0.0.0/16 is outside allowed_peer_cidrs"},
      {"wider than policy",
       [](std::vector<Peer>& peers, Peer&, std::vector<IPPrefix>&, bool&) {
         // fd00::/63 contains the policy prefix fd00::/64 instead of lying inside it, and that is
         // refused.
         peers = {MakePeer(1, {"fd00::/63"})};
       },
       "peer 0 route fd00::/63 is outside allowed_peer_cidrs"},
      {"local route collides",
       [](std::vector<Peer>& peers, Peer&, std::vector<IPPrefix>&, bool&) {
         peers = {MakePeer(1, {"10.1.0.0/16"})};
       },
       "mesh peer route collision: local peer route 10.1.2.3/32 overlaps peer 0 route 10.1.0.0/16"},
      {"remote routes collide",
       [](std::vector<Peer>& peers, Peer&, std::vector<IPPrefix>&, bool&) {
         peers = {MakePeer(1, {"10.3.0.0/16"}), MakePeer(2, {"10.5.0.0/16"}),
                  MakePeer(3, {"10.3.4.0/24", "fd00::2/128"})};
       },
       "mesh peer route collision: peer 2 route 10.3.4.0/24 overlaps peer 0 route 10.3.0.0/16"},
      {"IPv4 collisions sort before IPv6 ones",
       [](std::vector<Peer>& peers, Peer&, std::vector<IPPrefix>&, bool&) {
         // Peers 0 and 1 collide in IPv6 and peers 2 and 3 in IPv4; only the IPv4 pair is
         // reported.
         peers = {MakePeer(1, {"fd00::/120"}), MakePeer(2, {"fd00::80/128"}),
                  MakePeer(3, {"10.9.0.0/16"}), MakePeer(4, {"10.9.9.0/24"})};
       },
       "mesh peer route collision: peer 3 route 10.9.9.0/24 overlaps peer 2 route 10.9.0.0/16"},
      {"IPv6 collision, longer prefix later",
       [](std::vector<Peer>& peers, Peer&, std::vector<IPPrefix>&, bool&) {
         peers = {MakePeer(1, {"fd00::1:80/128"}), MakePeer(2, {"10.8.0.0/16", "fd00::1:0/120"})};
       },
       "mesh peer route collision: peer 0 route fd00::1:80/128 overlaps peer 1 route "
       "fd00::1:0/120"},
      {"collision found without policy",
       [](std::vector<Peer>& peers, Peer&, std::vector<IPPrefix>&, bool& enforce) {
         peers = {MakePeer(1, {"172.16.0.0/12"}), MakePeer(2, {"172.16.5.0/24"})};
         enforce = false;
       },
       "mesh peer route collision: peer 1 route 172.16.5.0/24 overlaps peer 0 route 172.16.0.0/12"},
  };
  // Each case starts from fresh copies of the local peer and the shared policy, with enforcement
  // on.
  for (const Case& c : cases) {
    std::vector<Peer> peers;
    Peer l = local;
    std::vector<IPPrefix> policy = kPolicy;
    bool enforce = true;
    c.setup(peers, l, policy, enforce);
    // The copying form and the one that takes the caller's peers refuse alike.
    for (Result<Snapshot> snapshot :
         {PrepareSnapshot(peers, l, policy, enforce),
          PrepareOwnedSnapshot(std::vector<Peer>(peers), l, policy, enforce)}) {
      ASSERT_FALSE(snapshot.has_value()) << c.name;
      EXPECT_EQ(snapshot.error().Text(), c.want) << c.name;
      // Is(ErrRouteCollision) must hold exactly for the collision messages and for no other error.
      EXPECT_EQ(snapshot.error().Is(ErrRouteCollision),
                c.want.starts_with("mesh peer route collision"))
          << c.name;
    }
  }
}

// With equal prefixes neither is narrower, so the order in which the two owners are named is not
// fixed.
TEST(PrepareSnapshotTest, IdenticalRoutesCollide) {
  const Peer local = MakePeer(1000, {"10.1.2.3/32"});
  const std::vector<Peer> peers = {MakePeer(1, {"10.9.0.0/16"}), MakePeer(2, {"10.1.2.3/32"})};
  Result<Snapshot> snapshot = PrepareSnapshot(peers, local, kPolicy, true);
  ASSERT_FALSE(snapshot.has_value());
  EXPECT_TRUE(snapshot.error().Is(ErrRouteCollision));
  // Either owner may come first.
  const std::string a =
      "mesh peer route collision: peer 1 route 10.1.2.3/32 overlaps local peer route 10.1.2.3/32";
  const std::string b =
      "mesh peer route collision: local peer route 10.1.2.3/32 overlaps peer 1 route 10.1.2.3/32";
  EXPECT_TRUE(snapshot.error().Text() == a || snapshot.error().Text() == b)
      << snapshot.error().Text();
}

TEST(PrepareSnapshotTest, Policy) {
  const Peer local = MakePeer(1000, {"192.168.7.1/32"});  // not held to the policy
  const std::vector<IPPrefix> policy = {P("10.0.0.0/8")};
  // These test the edges of the policy: a subnet, the policy prefix itself and its last host
  // address all count as inside.
  for (const char* route : {"10.2.0.0/16", "10.0.0.0/8", "10.255.255.255/32"}) {
    const std::vector<Peer> peers = {MakePeer(1, {route})};
    EXPECT_TRUE(PrepareSnapshot(peers, local, policy, true).has_value()) << route;
  }
  // Without the flag neither the policy nor its emptiness matters.
  const std::vector<Peer> outside = {MakePeer(1, {"11.0.0.0/16"})};
  EXPECT_FALSE(PrepareSnapshot(outside, local, policy, true).has_value());
  EXPECT_TRUE(PrepareSnapshot(outside, local, policy, false).has_value());
  EXPECT_TRUE(PrepareSnapshot(outside, local, {}, false).has_value());
  // An IPv4 route and its IPv4-mapped form belong to different families.
  const std::vector<Peer> mapped = {MakePeer(1, {"::ffff:192.168.7.1/128"})};
  EXPECT_TRUE(PrepareSnapshot(mapped, local, {}, false).has_value());
}

TEST(PrepareSnapshotTest, EmptyList) {
  const Peer local = MakePeer(1000, {"10.1.2.3/32"});
  for (const bool with_local : {true, false}) {
    // A default Peer has an empty PublicKey, so the false branch runs with no local peer; both
    // forms give no peers and the same digest HashSnapshot gives for an empty list.
    Result<Snapshot> snapshot = PrepareSnapshot({}, with_local ? local : Peer(), kPolicy, true);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().Text();
    EXPECT_TRUE(snapshot->Peers.empty());
    EXPECT_EQ(snapshot->Digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  }
}

TEST(PrepareSnapshotTest, Limits) {
  // 4096 peers with two routes each: exactly 8192 routes.
  std::vector<Peer> peers;
  for (std::uint32_t i = 0; i < kMaxSnapshotPeers; ++i) {
    peers.push_back(
        MakePeer(i, {Format("10.%d.%d.0/24", i >> 8, i & 0xFF), Format("fd00::%x:0/112", i)}));
  }
  Result<Snapshot> snapshot = PrepareSnapshot(peers, Peer(), kPolicy, true);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().Text();
  EXPECT_EQ(snapshot->Peers.size(), kMaxSnapshotPeers);

  // The local peer's routes count too.
  const Peer local = MakePeer(100000, {"192.168.0.1/32"});
  snapshot = PrepareSnapshot(peers, local, kPolicy, true);
  ASSERT_FALSE(snapshot.has_value());
  EXPECT_EQ(snapshot.error().Text(), "peer snapshot contains more than 8192 routes");
}

TEST(PrepareSnapshotTest, OrderIndependent) {
  std::vector<Peer> peers;
  std::mt19937 rng(42);
  for (std::uint32_t i = 0; i < 64; ++i) {
    Peer peer = MakePeer(static_cast<std::uint32_t>(rng()), {Format("10.%d.0.0/16", i)});
    // Preshared keys, endpoints and keepalives on some peers make sorting move whole peers with
    // all their fields; the keepalive is 25 for odd i and 0 for even i.
    if (i % 3 == 0) peer.PresharedKey = Key(0xAB000000u + i);
    if (i % 4 == 0) peer.Endpoint = Format("10.200.0.%d:51820", i);
    if (i % 5 == 0) peer.PersistentKeepalive = static_cast<std::uint16_t>(i % 2 ? 25 : 0);
    peers.push_back(peer);
  }
  const Peer local = MakePeer(1, {"10.255.0.1/32"});
  const std::vector<Peer> original = peers;
  Result<Snapshot> first = PrepareSnapshot(peers, local, kPolicy, true);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(peers, original);  // the input is not changed
  ASSERT_EQ(first->Peers.size(), peers.size());
  // Strictly ascending keys show both the sort order and that no key repeats.
  for (std::size_t i = 1; i < first->Peers.size(); ++i)
    EXPECT_LT(first->Peers[i - 1].PublicKey, first->Peers[i].PublicKey);
  EXPECT_EQ(first->Digest, HashSnapshot(first->Peers));

  for (int round = 0; round < 10; ++round) {
    // The generator keeps advancing, so each round is a new order, and the snapshot, digest
    // included, must equal the first one.
    std::shuffle(peers.begin(), peers.end(), rng);
    Result<Snapshot> again = PrepareSnapshot(peers, local, kPolicy, true);
    ASSERT_TRUE(again.has_value()) << again.error().Text();
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(again->Digest, first->Digest);
    Result<Snapshot> owned = PrepareOwnedSnapshot(std::vector<Peer>(peers), local, kPolicy, true);
    ASSERT_TRUE(owned.has_value()) << owned.error().Text();
    EXPECT_EQ(*owned, *first);
  }
}

TEST(HashSnapshotTest, Digest) {
  Peer peer = MakePeer(0, {"10.0.0.2/32", "fd00::2/128"});
  peer.PublicKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
  peer.Endpoint = "[2001:db8::1]:51820";
  peer.PersistentKeepalive = 25;
  // SHA-256 of the stanza text and one zero byte.
  EXPECT_EQ(HashSnapshot({&peer, 1}),
            "162844056d166566534392f3ebb86576d75c36e706003f201b367a897d341a55");
  EXPECT_EQ(HashSnapshot({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // Every rendered field takes part, and so does the order.
  const std::string base = HashSnapshot({&peer, 1});
  // Each change alters one rendered line; keepalive 0 and no keepalive differ because 0 still
  // renders a line.
  const std::vector<std::function<void(Peer&)>> changes = {
      [](Peer& p) { p.PresharedKey = Key(77); },
      [](Peer& p) { p.Endpoint = "[2001:db8::1]:51821"; },
      [](Peer& p) { p.PersistentKeepalive = 0; },
      [](Peer& p) { p.PersistentKeepalive.reset(); },
      [](Peer& p) { p.AllowedIPs.pop_back(); },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    Peer changed = peer;
    changes[i](changed);
    EXPECT_NE(HashSnapshot({&changed, 1}), base) << i;
  }
  const std::vector<Peer> two = {peer, MakePeer(5, {"10.9.0.0/16"})};
  const std::vector<Peer> swapped = {two[1], two[0]};
  EXPECT_NE(HashSnapshot(two), HashSnapshot(swapped));

  // The digest of a view in an order is that of the peers in that order.
  const std::vector<const Peer*> view = {&two[1], &two[0]};
  EXPECT_EQ(HashSnapshotView(view), HashSnapshot(swapped));
  EXPECT_EQ(HashSnapshotView({}), HashSnapshot({}));
}

TEST(SnapshotTest, CloneIsIndependent) {
  const std::vector<Peer> peers = {MakePeer(2, {"10.2.0.0/16"}), MakePeer(1, {"10.1.0.0/16"})};
  Result<Snapshot> snapshot = PrepareSnapshot(peers, Peer(), {}, false);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().Text();
  Snapshot clone = snapshot->Clone();
  EXPECT_EQ(clone, *snapshot);
  // Changing the clone's route and digest must leave the original untouched, so the clone holds
  // its own peers and string.
  clone.Peers[0].AllowedIPs[0] = P("10.7.0.0/16");
  clone.Digest.clear();
  EXPECT_EQ(snapshot->Peers[0].AllowedIPs[0], P("10.1.0.0/16"));
  EXPECT_FALSE(snapshot->Digest.empty());
}

}  // namespace
}  // namespace tvn::peer
