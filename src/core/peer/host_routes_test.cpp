/*
 * Checks how DropAmbiguousHostRoutes and DropAmbiguousHostRoutesInPlace handle host routes against
 * a fixed policy and a local peer. A table of peer lists gives the routes each peer should keep
 * and the warnings expected, and every case runs through both forms. Two further tests check that
 * fields other than the routes come through unchanged, and that an empty policy changes nothing.
 * Peers are built from a number that gives each a distinct key. Routes are compared as prefix
 * texts, and warnings as their text in the order returned, each of the ErrHostRouteDropped kind.
 */
#include "core/peer/host_routes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/base64.h"

namespace tvn::peer {
namespace {

// A distinct valid key for each number; Key(1) begins "AAAAAVpa", Key(2)
// "AAAAAlpa", Key(3) "AAAAA1pa", Key(4) "AAAABFpa", Key(1000) "AAAD6Fpa".
std::string Key(std::uint32_t n) {
  // Only the first four bytes vary, holding n high byte first, so distinct numbers give distinct
  // keys. The other 28 bytes are fixed and non-zero, so every key decodes to 32 bytes that are not
  // all zero.
  std::vector<std::uint8_t> raw(32, 0x5A);
  raw[0] = static_cast<std::uint8_t>(n >> 24);
  raw[1] = static_cast<std::uint8_t>(n >> 16);
  raw[2] = static_cast<std::uint8_t>(n >> 8);
  raw[3] = static_cast<std::uint8_t>(n);
  return Base64Encode(raw);
}

// Assumes the text parses; every caller passes a literal prefix.
IPPrefix P(std::string_view text) {
  return IPPrefix::Parse(text).value();
}

// Routes are kept in the order given, unsorted and possibly repeated. This lets a case hand the
// function lists that Validate would refuse, such as one route listed twice.
Peer MakePeer(std::uint32_t key, std::vector<std::string> routes) {
  Peer peer;
  peer.PublicKey = Key(key);
  for (const std::string& route : routes)
    peer.AllowedIPs.push_back(P(route));
  return peer;
}

// Compares routes as texts so that a mismatch prints as readable lists.
std::vector<std::string> Routes(const Peer& peer) {
  std::vector<std::string> texts;
  for (const IPPrefix& prefix : peer.AllowedIPs)
    texts.push_back(prefix.String());
  return texts;
}

const std::vector<IPPrefix> kPolicy = {P("10.0.0.0/8"), P("fd00::/64")};

TEST(DropAmbiguousHostRoutesTest, LeavesOutSharedHostRoutesAndCopiesOfOurOwn) {
  // No case peer uses key 1000 except the one that tests a peer with our key. The local peer's two
  // host routes are the addresses other peers must not copy.
  const Peer local = MakePeer(1000, {"10.1.2.3/32", "fd00::1/128"});
  struct Case {
    std::string name;
    std::vector<Peer> peers;
    std::vector<std::vector<std::string>> want;  // each peer's routes after
    std::vector<std::string> warnings;
  };
  // Warnings name carriers by the start of their key, in input order: in the third case peers 3,
  // 1, 2 appear in that order. One warning is given per prefix, in prefix order, and a peer can
  // lose every route, as peer 2 does in the sixth case.
  const Case cases[] = {
      {"nothing shared",
       {MakePeer(1, {"10.0.0.1/32", "fd00::a/128"}), MakePeer(2, {"10.0.0.2/32", "fd00::b/128"})},
       {{"10.0.0.1/32", "fd00::a/128"}, {"10.0.0.2/32", "fd00::b/128"}},
       {}},
      {"an IPv4 address two peers derived: both lose it, both keep their IPv6",
       {MakePeer(1, {"10.0.0.7/32", "fd00::a/128"}), MakePeer(2, {"10.0.0.7/32", "fd00::b/128"})},
       {{"fd00::a/128"}, {"fd00::b/128"}},
       {"mesh peer host route dropped: 10.0.0.7/32 is carried by 2 peers; left out of all: "
        "AAAAAVpa..., AAAAAlpa..."}},
      {"three peers share one, a fourth is untouched",
       {MakePeer(3, {"10.0.0.7/32", "fd00::c/128"}), MakePeer(4, {"10.0.0.8/32", "fd00::d/128"}),
        MakePeer(1, {"10.0.0.7/32", "fd00::a/128"}), MakePeer(2, {"10.0.0.7/32", "fd00::b/128"})},
       {{"fd00::c/128"}, {"10.0.0.8/32", "fd00::d/128"}, {"fd00::a/128"}, {"fd00::b/128"}},
       {"mesh peer host route dropped: 10.0.0.7/32 is carried by 3 peers; left out of all: "
        "AAAAA1pa..., AAAAAVpa..., AAAAAlpa..."}},
      {"an identical IPv6 host route too",
       {MakePeer(1, {"10.0.0.1/32", "fd00::a/128"}), MakePeer(2, {"10.0.0.2/32", "fd00::a/128"})},
       {{"10.0.0.1/32"}, {"10.0.0.2/32"}},
       {"mesh peer host route dropped: fd00::a/128 is carried by 2 peers; left out of all: "
        "AAAAAVpa..., AAAAAlpa..."}},
      {"a copy of this machine's own address",
       {MakePeer(1, {"10.1.2.3/32", "fd00::a/128"}), MakePeer(2, {"10.0.0.2/32", "fd00::b/128"})},
       {{"fd00::a/128"}, {"10.0.0.2/32", "fd00::b/128"}},
       {"mesh peer host route dropped: 10.1.2.3/32 is this machine's own address; left out of "
        "AAAAAVpa..."}},
      {"our own address carried by two peers, and a shared one, in prefix order",
       {MakePeer(2, {"10.0.0.9/32", "10.1.2.3/32", "fd00::1/128"}),
        MakePeer(1, {"10.0.0.9/32", "10.1.2.3/32", "fd00::a/128"})},
       {{}, {"fd00::a/128"}},
       {"mesh peer host route dropped: 10.0.0.9/32 is carried by 2 peers; left out of all: "
        "AAAAAlpa..., AAAAAVpa...",
        "mesh peer host route dropped: 10.1.2.3/32 is this machine's own address; left out of "
        "AAAAAlpa..., AAAAAVpa...",
        "mesh peer host route dropped: fd00::1/128 is this machine's own address; left out of "
        "AAAAAlpa..."}},
      {"overlaps that are not the same host route stay",
       {MakePeer(1, {"10.0.0.0/24", "fd00::a/128"}), MakePeer(2, {"10.0.0.7/32", "fd00::b/128"}),
        MakePeer(3, {"10.1.2.0/24"}), MakePeer(4, {"10.9.0.0/16"}), MakePeer(5, {"10.9.0.0/16"})},
       {{"10.0.0.0/24", "fd00::a/128"},
        {"10.0.0.7/32", "fd00::b/128"},
        {"10.1.2.0/24"},
        {"10.9.0.0/16"},
        {"10.9.0.0/16"}},
       {}},
      {"a shared host route inside a shorter route stays, for the collision to be refused",
       {MakePeer(1, {"10.0.0.7/32", "fd00::a/128"}), MakePeer(2, {"10.0.0.7/32", "fd00::b/128"}),
        MakePeer(3, {"10.0.0.0/24"})},
       {{"10.0.0.7/32", "fd00::a/128"}, {"10.0.0.7/32", "fd00::b/128"}, {"10.0.0.0/24"}},
       {}},
      {"a copy of our own address inside another peer's shorter route stays",
       {MakePeer(1, {"10.1.2.3/32", "fd00::a/128"}), MakePeer(2, {"10.1.0.0/16"})},
       {{"10.1.2.3/32", "fd00::a/128"}, {"10.1.0.0/16"}},
       {}},
      {"a shared host route outside the policy stays, for the policy to refuse",
       {MakePeer(1, {"11.0.0.7/32", "fd00::a/128"}), MakePeer(2, {"11.0.0.7/32", "fd00::b/128"})},
       {{"11.0.0.7/32", "fd00::a/128"}, {"11.0.0.7/32", "fd00::b/128"}},
       {}},
      {"a peer with our key neither carries nor loses",
       {MakePeer(1000, {"10.1.2.3/32", "10.0.0.7/32"}), MakePeer(2, {"10.0.0.7/32"})},
       {{"10.1.2.3/32", "10.0.0.7/32"}, {"10.0.0.7/32"}},
       {}},
      {"a peer listing the same route twice is one carrier",
       {MakePeer(1, {"10.0.0.7/32", "10.0.0.7/32"})},
       {{"10.0.0.7/32", "10.0.0.7/32"}},
       {}},
  };
  // The copying form and the one that mends the caller's own list agree.
  const std::function<HostRouteMend(const std::vector<Peer>&)> forms[] = {
      [&](const std::vector<Peer>& peers) {
        return DropAmbiguousHostRoutes(peers, local, kPolicy);
      },
      [&](const std::vector<Peer>& peers) {
        // The in-place form gets a fresh copy, so it cannot alter c.peers, which later checks read
        // keys from.
        return DropAmbiguousHostRoutesInPlace(std::vector<Peer>(peers), local, kPolicy);
      },
  };
  // Every case runs under both forms, and the form index goes into each failure message to tell
  // them apart.
  for (std::size_t form = 0; form < std::size(forms); ++form) {
    for (const Case& c : cases) {
      const HostRouteMend mend = forms[form](c.peers);
      // Asserted rather than expected, because the loop below indexes mend.Peers by the input's
      // size.
      ASSERT_EQ(mend.Peers.size(), c.peers.size()) << c.name << ", form " << form;
      for (std::size_t i = 0; i < c.peers.size(); ++i) {
        EXPECT_EQ(Routes(mend.Peers[i]), c.want[i])
            << c.name << ", form " << form << ", peer " << i;
        // Keys are compared by position, so both forms must keep the input order of peers.
        EXPECT_EQ(mend.Peers[i].PublicKey, c.peers[i].PublicKey) << c.name;
      }
      std::vector<std::string> warnings;
      for (const Error& warning : mend.Warnings) {
        warnings.push_back(warning.Text());
        EXPECT_TRUE(warning.Is(ErrHostRouteDropped)) << c.name;
      }
      // A plain vector comparison, so both the order and the count of warnings must match.
      EXPECT_EQ(warnings, c.warnings) << c.name << ", form " << form;
    }
  }
}

// A shared route dropped from a peer that also has an endpoint, a keepalive and a preshared key.
TEST(DropAmbiguousHostRoutesTest, KeepsEveryOtherFieldAndNamesNoWholeKey) {
  Peer first = MakePeer(1, {"10.0.0.7/32", "fd00::a/128"});
  first.Endpoint = "192.0.2.1:51820";
  first.PersistentKeepalive = 25;
  first.PresharedKey = Key(77);
  const Peer second = MakePeer(2, {"10.0.0.7/32", "fd00::b/128"});
  const std::vector<Peer> peers = {first, second};
  // An empty local peer: it has no routes, so no route counts as this machine's own.
  const HostRouteMend mend = DropAmbiguousHostRoutes(peers, Peer(), kPolicy);
  ASSERT_EQ(mend.Peers.size(), 2u);
  Peer want = first;
  want.AllowedIPs = {P("fd00::a/128")};
  // Compares the whole peer, so the endpoint, keepalive and preshared key must survive and only
  // the shared IPv4 route may go.
  EXPECT_EQ(mend.Peers[0], want);
  const HostRouteMend inPlace =
      DropAmbiguousHostRoutesInPlace(std::vector<Peer>(peers), Peer(), kPolicy);
  // The in-place form must give exactly the copying form's result.
  EXPECT_EQ(inPlace.Peers, mend.Peers);
  ASSERT_EQ(mend.Warnings.size(), 1u);
  // No full key of either carrier may appear in the warning text.
  for (const Peer& p : peers)
    EXPECT_EQ(mend.Warnings[0].Text().find(p.PublicKey), std::string::npos);
}

TEST(DropAmbiguousHostRoutesTest, AnEmptyPolicyLeavesEverything) {
  const std::vector<Peer> peers = {MakePeer(1, {"10.0.0.7/32"}), MakePeer(2, {"10.0.0.7/32"})};
  const HostRouteMend mend = DropAmbiguousHostRoutes(peers, Peer(), {});
  EXPECT_EQ(mend.Peers, peers);
  EXPECT_TRUE(mend.Warnings.empty());
}

}  // namespace
}  // namespace tvn::peer
