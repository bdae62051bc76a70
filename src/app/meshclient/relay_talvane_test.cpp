/*
 * Tests RelayTalvane against a fake upstream and a fake elector. The upstream records each
 * registration and returns a settable answer. The elector records mesh IDs and candidate lists and
 * elects whichever candidate has a chosen key. The fixture builds a relay over three members with
 * endpoints and registers as member 100 with a revision and a time, so tests can check what
 * Register strips and what it returns. Separate tests cover the factory, candidate listing, an
 * empty candidate list and clonePeers.
 */
#include "app/meshclient/relay_talvane.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"

namespace tvn::meshclient {
namespace {

using peer::Peer;
using rendezvous::Candidate;
using rendezvous::ElectionResult;

// 32 bytes all equal to seed except the first, which is 0x17, then base64; distinct seeds give
// distinct keys, and seed 100 is this machine.
std::string Key(std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(32, seed);
  bytes[0] = 0x17;
  return Base64Encode(bytes);
}

IPPrefix Prefix(std::string_view text) {
  return IPPrefix::Parse(text).value();
}

// Routes are kept in the given order. Without an endpoint a member never becomes a candidate.
Peer Member(std::uint8_t n, std::vector<std::string> routes, std::string endpoint = "") {
  Peer p;
  p.PublicKey = Key(n);
  for (const std::string& r : routes)
    p.AllowedIPs.push_back(Prefix(r));
  p.Endpoint = std::move(endpoint);
  return p;
}

// Key 100 is not among ThreePeers, so this machine is appended as a fourth candidate.
const Candidate kSelf{Key(100), "203.0.113.100:51820", false};

profile::Profile TestProfile() {
  profile::Profile p;
  p.ID = "mesh-a";
  p.TalvaneURL = "https://talvane.example/peer";
  p.NetworkUUID = "6a0e1f6c-3c57-4c38-8f0b-2f6f7f0e9a11";
  return p;
}

class FakeUpstream : public talvane::Talvane {
 public:
  Result<talvane::Response> Register(const Context&, const profile::Profile&,
                                     const talvane::Registration& registration) override {
    seen.push_back(registration);
    return answer;
  }
  // Defaults to an empty Response, so a relay built without setting this sees no peers.
  Result<talvane::Response> answer = talvane::Response{};
  std::vector<talvane::Registration> seen;
};

class FakeElector : public rendezvous::RelayElector {
 public:
  // Records the call, then defers to decide. decide must be set, either by Choose or directly,
  // before any election reaches it.
  Result<ElectionResult> Elect(const Context&, std::string_view meshID,
                               std::span<const Candidate> candidates) override {
    meshes.emplace_back(meshID);
    calls.emplace_back(candidates.begin(), candidates.end());
    return decide(candidates);
  }
  // Elects the candidate with this key, or fails.
  void Choose(std::string key) {
    // A key that no candidate has, such as "nobody", makes every election fail, which exercises
    // the warning path.
    decide = [key](std::span<const Candidate> candidates) -> Result<ElectionResult> {
      for (const Candidate& c : candidates) {
        if (c.PublicKey == key) return ElectionResult{7, c, "stun:x:3478", Time::FromUnix(9, 0)};
      }
      return Error::New("no eligible mesh STUN leader");
    };
  }
  std::function<Result<ElectionResult>(std::span<const Candidate>)> decide;
  std::vector<std::string> meshes;
  std::vector<std::vector<Candidate>> calls;
};

// Revision is set so tests can check it is not passed on; ObservedAt is set so tests can check it
// is.
talvane::Response Answer(std::vector<Peer> peers) {
  talvane::Response r;
  r.Peers = std::move(peers);
  r.Revision = "server-revision";
  r.ObservedAt = Time::FromUnix(1234, 5);
  return r;
}

// Member 1's routes sort after member 2's, so the relay's sorted route list differs from the
// concatenation order.
std::vector<Peer> ThreePeers() {
  return {Member(1, {"10.0.1.0/24", "fd00::1/128"}, "198.51.100.1:51820"),
          Member(2, {"10.0.0.0/24"}, "198.51.100.2:51820"),
          Member(3, {"10.0.2.0/24"}, "198.51.100.3:51820")};
}

class RelayTalvaneTest : public ::testing::Test {
 protected:
  RelayTalvaneTest() {
    upstream->answer = Answer(ThreePeers());
    relay = std::move(
        NewRelayTalvane(upstream, "6a0e1f6c-3c57-4c38-8f0b-2f6f7f0e9a11", kSelf, elector).value());
  }
  Result<talvane::Response> Register() {
    // The nonempty revision and nonzero time are what Register must not forward.
    talvane::Registration registration{Member(100, {"10.9.9.9/32"}), "r5", Time::FromUnix(77, 0)};
    return relay->Register(Context::Background(), TestProfile(), registration);
  }

  std::shared_ptr<FakeUpstream> upstream = std::make_shared<FakeUpstream>();
  std::shared_ptr<FakeElector> elector = std::make_shared<FakeElector>();
  std::unique_ptr<RelayTalvane> relay;
};

TEST(NewRelayTalvane, NeedsAMeshIDAndItsParts) {
  auto missing = NewRelayTalvane(nullptr, "", kSelf, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "relay talvane requires a mesh ID");

  // The factory accepts null parts once a mesh ID is given; the failures come only from the calls.
  auto hollow = NewRelayTalvane(nullptr, "mesh", kSelf, nullptr).value();
  auto registered = hollow->Register(Context::Background(), TestProfile(), {});
  ASSERT_FALSE(registered.has_value());
  EXPECT_EQ(registered.error().Text(), "relay talvane is uninitialized");
  RefreshResult refreshed = hollow->Refresh(Context::Background());
  ASSERT_TRUE(refreshed.Err.has_value());
  EXPECT_EQ(refreshed.Err->Text(), "relay talvane is uninitialized");
}

TEST_F(RelayTalvaneTest, AlwaysAsksForTheFullListAndHidesTheRevision) {
  elector->Choose(kSelf.PublicKey);
  auto response = Register();
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  ASSERT_EQ(upstream->seen.size(), 1u);
  EXPECT_EQ(upstream->seen[0].Revision, "");
  EXPECT_TRUE(upstream->seen[0].LastUpdated.IsZero());
  EXPECT_EQ(upstream->seen[0].Peer, Member(100, {"10.9.9.9/32"}));
  EXPECT_FALSE(response->NoChanges);
  EXPECT_EQ(response->Revision, "");
  EXPECT_EQ(response->ObservedAt, Time::FromUnix(1234, 5));
  EXPECT_EQ(elector->meshes, std::vector<std::string>{"6a0e1f6c-3c57-4c38-8f0b-2f6f7f0e9a11"});
}

TEST_F(RelayTalvaneTest, RefusesNoChangesAndPassesUpstreamErrorsThrough) {
  talvane::Response unchanged;
  unchanged.NoChanges = true;
  unchanged.Revision = "r5";
  upstream->answer = unchanged;
  auto refused = Register();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "talvane omitted the complete peer snapshot required for relay routing");

  const Error down = Error::New("sending request: connection refused");
  upstream->answer = down;
  // Neither failure reaches the election: the NoChanges answer is refused first, and the upstream
  // error comes back as the same error, not wrapped.
  auto failed = Register();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().SameAs(down));
  EXPECT_TRUE(elector->calls.empty());
}

TEST_F(RelayTalvaneTest, AnotherLeaderCarriesEveryRouteAlone) {
  elector->Choose(Key(3));
  // The single returned peer is member 3 with routes from all three members, sorted, and keepalive
  // 25.
  auto response = Register();
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  ASSERT_EQ(response->Peers.size(), 1u);
  const Peer& relayPeer = response->Peers[0];
  EXPECT_EQ(relayPeer.PublicKey, Key(3));
  EXPECT_EQ(relayPeer.Endpoint, "198.51.100.3:51820");
  EXPECT_EQ(relayPeer.PersistentKeepalive, std::optional<std::uint16_t>(25));
  EXPECT_EQ(peer::joinPrefixes(relayPeer.AllowedIPs),
            "10.0.0.0/24, 10.0.1.0/24, 10.0.2.0/24, fd00::1/128");
  EXPECT_EQ(relay->Current().Leader.PublicKey, Key(3));
  EXPECT_FALSE(relay->Warning().has_value());
}

TEST_F(RelayTalvaneTest, HostRoutesNoMemberCanHaveAreLeftOutBeforeTheRelayCarriesThem) {
  // Members 1 and 2 derived the same IPv4 address; member 3 carries a copy of
  // this machine's own (10.9.9.9/32). Key(1) begins "FwEBAQEB", Key(2)
  // "FwICAgIC", Key(3) "FwMDAwMD".
  const std::vector<Peer> members = {
      Member(1, {"10.0.0.7/32", "fd00::1/128"}, "198.51.100.1:51820"),
      Member(2, {"10.0.0.7/32", "fd00::2/128"}, "198.51.100.2:51820"),
      Member(3, {"10.0.0.3/32", "10.9.9.9/32", "fd00::3/128"}, "198.51.100.3:51820")};
  const std::vector<std::string> warnings = {
      "mesh peer host route dropped: 10.0.0.7/32 is carried by 2 peers; left out of all: "
      "FwEBAQEB..., FwICAgIC...",
      "mesh peer host route dropped: 10.9.9.9/32 is this machine's own address; left out of "
      "FwMDAwMD..."};
  struct Case {
    std::string name;
    std::string leader;
    std::vector<std::string> routes;  // the tunnel's peers' routes, in order
  };
  const Case cases[] = {
      {"a third member relays", Key(3), {"10.0.0.3/32, fd00::1/128, fd00::2/128, fd00::3/128"}},
      {"one of the two relays", Key(1), {"10.0.0.3/32, fd00::1/128, fd00::2/128, fd00::3/128"}},
      {"this machine relays",
       kSelf.PublicKey,
       {"fd00::1/128", "fd00::2/128", "10.0.0.3/32, fd00::3/128"}},
      {"nobody relays", "nobody", {"fd00::1/128", "fd00::2/128", "10.0.0.3/32, fd00::3/128"}},
  };
  profile::Profile dualStack = TestProfile();
  // The mend step takes its permitted ranges from the profile, so both families are allowed here.
  dualStack.PermittedMeshCIDRs = {Prefix("10.0.0.0/8"), Prefix("fd00::/64")};
  // The same two warnings are expected in every case because the mend runs before the projection,
  // whoever leads. With a member leading, the one relay peer carries what remains; otherwise each
  // member keeps its own remaining routes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    upstream->answer = Answer(members);
    elector->Choose(c.leader);
    const talvane::Registration registration{Member(100, {"10.9.9.9/32", "fd00::64/128"}), "",
                                             Time::Zero()};
    auto response = relay->Register(Context::Background(), dualStack, registration);
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    std::vector<std::string> routes;
    for (const Peer& p : response->Peers)
      routes.push_back(peer::joinPrefixes(p.AllowedIPs));
    EXPECT_EQ(routes, c.routes);
    std::vector<std::string> texts;
    for (const Error& warning : response->Warnings)
      texts.push_back(warning.Text());
    EXPECT_EQ(texts, warnings);
  }
}

TEST_F(RelayTalvaneTest, LocalLeaderOrNoLeaderLeavesThePeersUnchanged) {
  elector->Choose(kSelf.PublicKey);
  auto local = Register();
  ASSERT_TRUE(local.has_value());
  // With this machine leading, the returned peers equal the upstream list.
  EXPECT_EQ(local->Peers, ThreePeers());

  elector->Choose("nobody");
  auto none = Register();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->Peers, ThreePeers());
  ASSERT_TRUE(relay->Warning().has_value());
  EXPECT_EQ(relay->Warning()->Text(), "no eligible mesh STUN leader");
  // A failed election stores its error as the warning and resets Current to the default result.
  EXPECT_EQ(relay->Current(), ElectionResult{});
}

TEST_F(RelayTalvaneTest, AbsentLeaderFailsAndKeepsThePreviousState) {
  elector->Choose(Key(2));
  ASSERT_TRUE(Register().has_value());
  const ElectionResult before = relay->Current();

  // The server's next list lacks member 2, but the elector still picks it.
  upstream->answer = Answer({ThreePeers()[0], ThreePeers()[2]});
  // decide ignores the candidates and returns the old leader, Key(2), which is absent from the new
  // list, so the projection fails.
  elector->decide = [&](std::span<const Candidate>) -> Result<ElectionResult> { return before; };
  auto failed = Register();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "elected relay is absent from peer snapshot");
  // Current is untouched because the failure returns before anything is stored.
  EXPECT_EQ(relay->Current(), before);

  // Refresh still elects over the three peers of the last good registration.
  elector->calls.clear();
  relay->Refresh(Context::Background());
  ASSERT_EQ(elector->calls.size(), 1u);
  // Four candidates are the three members stored by the first registration plus this machine, not
  // the two from the failed registration.
  EXPECT_EQ(elector->calls[0].size(), 4u);
}

TEST_F(RelayTalvaneTest, OverlappingMemberRoutesCannotBeProjected) {
  upstream->answer = Answer(
      {Member(1, {"10.0.0.0/16"}, "198.51.100.1:1"), Member(2, {"10.0.5.0/24"}, "198.51.100.2:1")});
  elector->Choose(Key(2));
  auto failed = Register();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "constructing elected relay route projection");
}

TEST_F(RelayTalvaneTest, RefreshElectsFromTheLastPeersWithoutTheServer) {
  // Nothing has been registered yet, so Refresh returns the default result and never calls the
  // elector.
  RefreshResult before = relay->Refresh(Context::Background());
  EXPECT_FALSE(before.Changed);
  EXPECT_EQ(before.Current, ElectionResult{});
  EXPECT_FALSE(before.Err.has_value());
  EXPECT_TRUE(elector->calls.empty());

  elector->Choose(Key(1));
  ASSERT_TRUE(Register().has_value());
  RefreshResult same = relay->Refresh(Context::Background());
  EXPECT_FALSE(same.Changed);
  EXPECT_EQ(same.Current.Leader.PublicKey, Key(1));

  elector->Choose(Key(2));
  RefreshResult moved = relay->Refresh(Context::Background());
  EXPECT_TRUE(moved.Changed);
  EXPECT_EQ(relay->Current().Leader.PublicKey, Key(2));

  elector->Choose("nobody");
  // The empty leader key differs from Key(2), so Changed is true. upstream still saw one
  // registration, because Refresh does not call it.
  RefreshResult lost = relay->Refresh(Context::Background());
  EXPECT_TRUE(lost.Changed);
  ASSERT_TRUE(lost.Err.has_value());
  EXPECT_EQ(relay->Warning()->Text(), "no eligible mesh STUN leader");
  EXPECT_EQ(upstream->seen.size(), 1u);
}

TEST(RendezvousCandidates, MembersWithEndpointsThenTheLocalMachine) {
  // Key(1) appears twice with endpoints and yields two candidates; member 2 has no endpoint and is
  // skipped; this machine is appended with trusted set to true.
  const std::vector<Peer> peers = {Member(1, {"10.0.1.0/24"}, "198.51.100.1:1"),
                                   Member(2, {"10.0.2.0/24"}),
                                   Member(1, {"10.0.3.0/24"}, "198.51.100.9:1")};
  EXPECT_EQ(rendezvousCandidates(kSelf.PublicKey, kSelf.Endpoint, true, peers),
            (std::vector<Candidate>{{Key(1), "198.51.100.1:1", false},
                                    {Key(1), "198.51.100.9:1", false},
                                    {kSelf.PublicKey, kSelf.Endpoint, true}}));
  // Without an endpoint, or when the server lists it, the local machine is
  // not added.
  EXPECT_EQ(rendezvousCandidates(kSelf.PublicKey, "", false, peers).size(), 2u);
  const std::vector<Peer> listed = {Member(100, {"10.0.4.0/24"})};
  // This machine is listed by the server, though without an endpoint, so it is not appended; no
  // candidates remain.
  EXPECT_TRUE(rendezvousCandidates(kSelf.PublicKey, kSelf.Endpoint, false, listed).empty());
}

TEST(RelayElection, EmptyCandidateListIsAWarningNotAFailure) {
  auto upstream = std::make_shared<FakeUpstream>();
  auto elector = std::make_shared<FakeElector>();
  upstream->answer = Answer({Member(1, {"10.0.1.0/24"})});
  // Neither this machine nor the member has an endpoint, so the candidate list is empty: the
  // elector is never called, and Register still returns the peers.
  auto relay = NewRelayTalvane(upstream, "mesh", Candidate{Key(100), "", false}, elector).value();
  auto response = relay->Register(Context::Background(), TestProfile(), {});
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->Peers.size(), 1u);
  EXPECT_EQ(relay->Warning()->Text(), "no mesh relay candidates");
  EXPECT_TRUE(elector->calls.empty());
}

TEST(ClonePeers, SharesNothingWithTheSource) {
  std::vector<Peer> source = {Member(1, {"10.0.1.0/24"}, "198.51.100.1:1")};
  source[0].PersistentKeepalive = 10;
  std::vector<Peer> copy = clonePeers(source);
  // Changing the source after cloning leaves the copy's routes and keepalive as they were.
  source[0].AllowedIPs.push_back(Prefix("10.0.9.0/24"));
  source[0].PersistentKeepalive = 11;
  EXPECT_EQ(copy[0].AllowedIPs.size(), 1u);
  EXPECT_EQ(copy[0].PersistentKeepalive, std::optional<std::uint16_t>(10));
}

}  // namespace
}  // namespace tvn::meshclient
