/*
 * Tests the election and its helpers. They cover scoring against fixed hashes, URI derivation from
 * endpoints, and ranking that ignores input order and stops at kMaxProbedCandidates. They also
 * cover lease reuse and expiry, term counting across failures, and trusted and unusable
 * candidates. A fixture supplies a settable clock and a probe table that records every URI probed.
 */
#include "core/rendezvous/election.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tvn::rendezvous {
namespace {

using namespace std::chrono_literals;

// Only fed to the score hash; every test uses it so rankings stay the same.
constexpr std::string_view kMesh = "0b0c8a52-7c63-4e0e-9a3e-5b1f7cbe1d2a";

// Member n has key "key-n" and endpoint 192.0.2.n:51820, so URI(n) equals candidateSTUNURI of its
// endpoint.
Candidate Member(int n, bool trusted = false) {
  return Candidate{"key-" + std::to_string(n), "192.0.2." + std::to_string(n) + ":51820", trusted};
}

std::string URI(int n) {
  return "stun:192.0.2." + std::to_string(n) + ":3478";
}

std::vector<Candidate> Members(int count) {
  std::vector<Candidate> members;
  for (int n = 1; n <= count; ++n)
    members.push_back(Member(n));
  return members;
}

// The candidates in ranking order, computed from their scores.
std::vector<Candidate> Ranked(std::vector<Candidate> candidates) {
  // Orders by score alone; Elect also breaks ties by key, so the two agree unless scores tie.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return candidateScore(kMesh, a) < candidateScore(kMesh, b);
  });
  return candidates;
}

// A probe that answers from a table of reachable URIs and records every call.
struct Probes {
  std::set<std::string> reachable;
  std::vector<std::string> calls;
  ProbeFunc Func() {
    // The lambda captures this, so the Probes object must outlive every elector holding the
    // function.
    return [this](const Context& ctx, std::string_view uri) -> Result<void> {
      calls.emplace_back(uri);
      const auto deadline = ctx.Deadline();
      EXPECT_TRUE(deadline.has_value());
      if (deadline) {
        // Checks that each probe gets a deadline no more than kProbeTimeout away.
        EXPECT_LE(*deadline - std::chrono::steady_clock::now(), 1s);
      }
      if (reachable.contains(std::string(uri))) return {};
      return Error::New("no answer");
    };
  }
};

class ElectorTest : public ::testing::Test {
 protected:
  std::unique_ptr<Elector> Make() {
    // The clock lambda reads the member on every call, so tests move time by assigning to clock.
    return NewElector(45s, probes.Func(), [this] { return clock; });
  }
  Probes probes;
  Time clock = Time::FromUnix(1'700'000'000, 0);
};

TEST(CandidateScore, IsTheFramedHashOfMeshAndKey) {
  // Computed independently with Python's hashlib: the first 8 bytes, big
  // endian, of sha256(b"talvane/stun-election/v1\0" + mesh + b"\0" + key).
  EXPECT_EQ(candidateScore(kMesh, {"QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=", "", false}),
            11932224130993431441ull);
  // The endpoint and TrustedLocal differ from the first case yet only key and mesh feed the score.
  EXPECT_EQ(candidateScore("m", {"k", "ignored:1", true}), 5619580509210840540ull);
}

// The cases show that an empty port is accepted while an empty host, a missing separator,
// unbracketed IPv6 or an empty string give no URI.
TEST(CandidateSTUNURI, NamesTheHostOnTheSTUNPort) {
  const struct {
    std::string endpoint;
    std::optional<std::string> want;
  } cases[] = {
      {"192.0.2.1:51820", "stun:192.0.2.1:3478"},
      {"[2001:db8::1]:51820", "stun:[2001:db8::1]:3478"},
      {"relay.example.com:1", "stun:relay.example.com:3478"},
      {"10.0.0.1:", "stun:10.0.0.1:3478"},
      {"no-port-separator", std::nullopt},
      {":51820", std::nullopt},
      {"2001:db8::1:51820", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(candidateSTUNURI(c.endpoint), c.want) << c.endpoint;
  }
}

TEST_F(ElectorTest, RankingIsTheSameInEveryInputOrderAndStopsAtEight) {
  const std::vector<Candidate> members = Members(12);
  std::vector<std::string> want;
  for (const Candidate& c : Ranked(members))
    want.push_back(*candidateSTUNURI(c.Endpoint));
  // With 12 members only the eight lowest scores are expected, in score order.
  want.resize(kMaxProbedCandidates);

  // Fixed seed so the shuffled orders repeat across runs.
  std::mt19937 shuffle(7);
  for (int round = 0; round < 5; ++round) {
    std::vector<Candidate> input = members;
    std::shuffle(input.begin(), input.end(), shuffle);
    probes.calls.clear();
    // A fresh elector each round keeps a previous round's state from affecting the probes.
    auto elector = Make();
    auto result = elector->Elect(Context::Background(), kMesh, input);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Text(), "no eligible mesh STUN leader");
    EXPECT_EQ(probes.calls, want) << "round " << round;
  }
}

TEST_F(ElectorTest, FirstReachableCandidateLeadsForTheLease) {
  const std::vector<Candidate> ranked = Ranked(Members(4));
  // The best-ranked candidate is unreachable, so the second wins after exactly two probes.
  probes.reachable = {*candidateSTUNURI(ranked[1].Endpoint), *candidateSTUNURI(ranked[2].Endpoint)};
  auto elector = Make();

  auto first = elector->Elect(Context::Background(), kMesh, Members(4));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Term, 1u);
  EXPECT_EQ(first->Leader, ranked[1]);
  EXPECT_EQ(first->STUNURI, *candidateSTUNURI(ranked[1].Endpoint));
  EXPECT_TRUE(first->ExpiresAt.Equal(clock.Add(45s)));
  EXPECT_EQ(probes.calls.size(), 2u);

  // Within the lease the leader is kept without probing, lease not renewed.
  clock = clock.Add(44s);
  auto kept = elector->Elect(Context::Background(), kMesh, Members(4));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, *first);
  EXPECT_EQ(probes.calls.size(), 2u);

  // Once the lease ends, a new term elects the same leader again.
  clock = clock.Add(1s);
  auto again = elector->Elect(Context::Background(), kMesh, Members(4));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Term, 2u);
  EXPECT_EQ(again->Leader, ranked[1]);
  EXPECT_TRUE(again->ExpiresAt.Equal(clock.Add(45s)));
}

// Moving the leader's endpoint makes it unequal to the cached leader, so a new term starts. The
// score ignores endpoints, so it still ranks first and only its new URI is probed.
TEST_F(ElectorTest, LeaderIsKeptOnlyWhileAnEqualCandidateRemains) {
  const std::vector<Candidate> ranked = Ranked(Members(3));
  for (const Candidate& c : ranked)
    probes.reachable.insert(*candidateSTUNURI(c.Endpoint));
  auto elector = Make();
  ASSERT_EQ(elector->Elect(Context::Background(), kMesh, ranked)->Leader, ranked[0]);

  std::vector<Candidate> moved = ranked;
  moved[0].Endpoint = "198.51.100.7:51820";
  probes.reachable.insert("stun:198.51.100.7:3478");
  probes.calls.clear();
  auto result = elector->Elect(Context::Background(), kMesh, moved);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->Term, 2u);
  EXPECT_EQ(result->Leader, moved[0]);
  EXPECT_EQ(probes.calls, std::vector<std::string>{"stun:198.51.100.7:3478"});
}

// Trusted and first wins with no probe at all. Trusted but last is never reached, because the
// reachable first candidate wins.
TEST_F(ElectorTest, TrustedLocalCandidatesLeadWithoutAProbeOnlyWhenRankedFirst) {
  const std::vector<Candidate> ranked = Ranked(Members(3));
  for (const Candidate& c : ranked)
    probes.reachable.insert(*candidateSTUNURI(c.Endpoint));

  std::vector<Candidate> trusted_first = ranked;
  trusted_first[0].TrustedLocal = true;
  auto elector = Make();
  auto chosen = elector->Elect(Context::Background(), kMesh, trusted_first);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->Leader, trusted_first[0]);
  EXPECT_TRUE(probes.calls.empty());

  std::vector<Candidate> trusted_last = ranked;
  trusted_last[2].TrustedLocal = true;
  auto other = Make();
  auto reachable = other->Elect(Context::Background(), kMesh, trusted_last);
  ASSERT_TRUE(reachable.has_value());
  EXPECT_EQ(reachable->Leader, ranked[0]);
}

TEST_F(ElectorTest, FailedElectionsCountTermsAndLeaveNoLeader) {
  auto elector = Make();
  // An empty list still uses up term 1.
  auto empty = elector->Elect(Context::Background(), kMesh, {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "no eligible mesh STUN leader");

  const std::vector<Candidate> ranked = Ranked(Members(2));
  probes.reachable = {*candidateSTUNURI(ranked[0].Endpoint)};
  auto won = elector->Elect(Context::Background(), kMesh, ranked);
  ASSERT_TRUE(won.has_value());
  EXPECT_EQ(won->Term, 2u);

  // The leader drops out and nobody else answers: no leader, term 3.
  probes.reachable.clear();
  const std::vector<Candidate> remaining = {ranked[1]};
  // This failure takes term 3 and clears the leader.
  ASSERT_FALSE(elector->Elect(Context::Background(), kMesh, remaining).has_value());
  // Without a current leader the next call elects, even for the old list.
  probes.reachable = {*candidateSTUNURI(ranked[0].Endpoint)};
  probes.calls.clear();
  // With no cached leader the same list is probed again and wins as term 4.
  auto back = elector->Elect(Context::Background(), kMesh, ranked);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Term, 4u);
  EXPECT_FALSE(probes.calls.empty());
}

TEST_F(ElectorTest, CandidatesWithoutAURIAreSkipped) {
  // "no-port" does not split and ":51820" has no host, so even trusted "b" is skipped; only
  // Member(9) is probed.
  std::vector<Candidate> members = {{"a", "no-port", false}, {"b", ":51820", true}, Member(9)};
  probes.reachable = {URI(9)};
  auto elector = Make();
  auto result = elector->Elect(Context::Background(), kMesh, members);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->Leader, Member(9));
  EXPECT_EQ(probes.calls, std::vector<std::string>{URI(9)});
}

}  // namespace
}  // namespace tvn::rendezvous
