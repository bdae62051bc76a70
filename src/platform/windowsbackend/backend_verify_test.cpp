/*
 * Checks that the peer digest depends only on peer content and not on list order, and that it
 * refuses bad lists. Also checks that the live-state comparison reports the first mismatch it
 * finds, in the order identity, listen port, peers.
 */
#include "platform/windowsbackend/backend_verify.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/peer/snapshot.h"
#include "platform/windowsbackend/backend_testing.h"

namespace tvn::windowsbackend {
namespace {

using testing_backend::kListenPort;
using testing_backend::kOtherPublicKey;
using testing_backend::kPublicKey;
using testing_backend::LiveStateOf;
using testing_backend::NetworkKey;
using testing_backend::P;
using testing_backend::RemotePeer;
using testing_backend::TestKey;

std::vector<peer::Peer> Peers() {
  // The keys are in the order 3, 1, 2, so the key-sorted order is peers[1], peers[2], peers[0].
  // Each peer gets a different optional field below, so that a change to any of them shows up in
  // the digest.
  std::vector<peer::Peer> peers = {RemotePeer(3, 30), RemotePeer(1, 10, 2), RemotePeer(2, 20)};
  peers[0].PresharedKey = NetworkKey(1);
  peers[1].Endpoint = "192.0.2.1:51820";
  peers[2].PersistentKeepalive = 25;
  return peers;
}

TEST(CanonicalPeerDigestTest, IsTheSnapshotDigestOfTheSortedPeers) {
  const std::vector<peer::Peer> peers = Peers();
  Result<std::string> digest = canonicalPeerDigest(peers);
  ASSERT_TRUE(digest.has_value()) << digest.error().Text();
  // The same peers rebuilt in key order must give the snapshot digest exactly.
  const std::vector<peer::Peer> sorted = {peers[1], peers[2], peers[0]};
  EXPECT_EQ(*digest, peer::HashSnapshot(sorted));
  // The stored order does not count; nothing else may differ.
  EXPECT_EQ(canonicalPeerDigest(sorted).value_or(""), *digest);
  // An empty list is valid and digests like an empty snapshot.
  EXPECT_EQ(canonicalPeerDigest({}).value_or(""), peer::HashSnapshot({}));

  // Each change touches one field of peers[0] (preshared key set or cleared, endpoint, keepalive,
  // routes), and the digest must move for every one.
  const std::vector<std::function<void(peer::Peer&)>> changes = {
      [](peer::Peer& p) { p.PresharedKey = NetworkKey(2); },
      [](peer::Peer& p) { p.PresharedKey.clear(); },
      [](peer::Peer& p) { p.Endpoint = "192.0.2.2:51820"; },
      [](peer::Peer& p) { p.PersistentKeepalive = 24; },
      [](peer::Peer& p) { p.AllowedIPs = {P("10.64.0.99/32")}; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    std::vector<peer::Peer> changed = peers;
    changes[i](changed[0]);
    Result<std::string> other = canonicalPeerDigest(changed);
    ASSERT_TRUE(other.has_value()) << i;
    EXPECT_NE(*other, *digest) << i;
  }
}

TEST(CanonicalPeerDigestTest, Refusals) {
  std::vector<peer::Peer> peers = Peers();
  // A non-canonical endpoint fails validation, and the error carries the peer's position in the
  // input list, 2, not its place after sorting.
  peers[2].Endpoint = "Example.COM:1";
  EXPECT_EQ(canonicalPeerDigest(peers).error().Text(), "peer 2: endpoint is not canonical");
  peers = Peers();
  // Peer 2 repeats the key of peer 0, so the repeat is reported at index 2.
  peers[2].PublicKey = peers[0].PublicKey;
  EXPECT_EQ(canonicalPeerDigest(peers).error().Text(), "peer 2 duplicates public key");
}

TEST(VerifyLiveTunnelStateTest, ChecksIdentityPortThenPeers) {
  tunnelConfig expected;
  expected.name = "tvn-0123456789";
  expected.publicKey = kPublicKey;
  expected.listenPort = kListenPort;
  expected.peers = Peers();
  // The unchanged live state must pass. It is the baseline each case below breaks in one way.
  ASSERT_TRUE(verifyLiveTunnelState(LiveStateOf(expected), expected).has_value());

  struct Case {
    std::string what;
    std::function<void(liveTunnelState&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"invalid identity", [](auto& live) { live.publicKey = "not a key"; },
       "live interface public identity is invalid"},
      {"invalid identity before the port",
       [](auto& live) {
         live.publicKey.clear();
         live.hasListenPort = false;
       },
       "live interface public identity is invalid"},
      {"other identity", [](auto& live) { live.publicKey = kOtherPublicKey; },
       "live interface public identity does not match protected tunnel identity"},
      {"no listen port", [](auto& live) { live.hasListenPort = false; },
       "live interface has no listen port"},
      {"other listen port", [](auto& live) { live.listenPort = kListenPort + 1; },
       "live interface listen port does not match protected tunnel config"},
      {"other peers", [](auto& live) { live.peers.pop_back(); }, "peer count is 2, want 3"},
      {"other keepalive", [](auto& live) { live.peers[2].persistentKeepalive = 0; },
       "peer " + TestKey(2) + " persistent keepalive is 0, want 25"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh live state, so that no earlier change leaks into it.
    liveTunnelState live = LiveStateOf(expected);
    c.change(live);
    Result<void> same = verifyLiveTunnelState(live, expected);
    ASSERT_FALSE(same.has_value()) << c.what;
    EXPECT_EQ(same.error().Text(), c.want) << c.what;
  }
}

}  // namespace
}  // namespace tvn::windowsbackend
