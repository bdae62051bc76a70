#include "cmd/talvane-server/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "cmd/talvane-server/limits.h"
#include "core/peer/wgquick.h"

namespace tvn::server {
namespace {

using namespace std::chrono_literals;

// A key and host address from a number, distinct for every number.
peer::Peer Member(std::uint32_t n, std::string endpoint = "") {
  std::vector<std::uint8_t> key(32, 0x5a);
  key[0] = static_cast<std::uint8_t>(n);
  key[1] = static_cast<std::uint8_t>(n >> 8);
  key[2] = static_cast<std::uint8_t>(n >> 16);
  peer::Peer p;
  p.PublicKey = Base64Encode(key);
  p.AllowedIPs = {
      IPPrefix::Parse(Format("10.%d.%d.%d/32", (n >> 16) & 255, (n >> 8) & 255, n & 255)).value()};
  p.Endpoint = std::move(endpoint);
  return p;
}

MeshKey Mesh(std::uint8_t n) {
  MeshKey key{};
  key[0] = n;
  return key;
}

Registration Of(const MeshKey& mesh, const peer::Peer& member, std::string revision = "") {
  Registration r;
  r.mesh = mesh;
  r.peer = member.Clone();
  r.nodeID = "node-" + member.PublicKey.substr(0, 4);
  r.revision = std::move(revision);
  return r;
}

// The public keys of the stanzas in an answer.
std::vector<std::string> Keys(const Registered& answer) {
  std::vector<std::string> keys;
  for (const auto& stanza : nlohmann::json::parse(answer.peersJSON)) {
    keys.push_back(peer::ParseWGQuick(stanza.get<std::string>()).value().PublicKey);
  }
  return keys;
}

class RegistryTest : public ::testing::Test {
 protected:
  Registry Make(std::chrono::seconds expiry = 60s, std::size_t maxMeshes = 16,
                bool allowIPv4Collision = false) {
    return Registry(RegistryOptions{.peerExpiry = expiry,
                                    .maxMeshes = maxMeshes,
                                    .now = [this] { return now; },
                                    .allowIPv4Collision = allowIPv4Collision});
  }
  void Advance(std::chrono::seconds by) { now = now.Add(by); }

  Time now = Time::FromUnix(1'800'000'000, 0);
};

TEST_F(RegistryTest, MembersSeeEveryOtherMemberButNotThemselves) {
  Registry registry = Make();
  const Registered first = registry.Register(Of(Mesh(1), Member(1))).value();
  EXPECT_FALSE(first.noChanges);
  EXPECT_EQ(first.peersJSON, "[]");
  EXPECT_TRUE(first.time.Equal(now));

  ASSERT_TRUE(registry.Register(Of(Mesh(1), Member(2))).has_value());
  const Registered third = registry.Register(Of(Mesh(1), Member(3))).value();
  EXPECT_EQ(Keys(third), (std::vector<std::string>{Member(1).PublicKey, Member(2).PublicKey}));
  const Registered again = registry.Register(Of(Mesh(1), Member(1))).value();
  EXPECT_EQ(Keys(again), (std::vector<std::string>{Member(2).PublicKey, Member(3).PublicKey}));
  const Registered middle = registry.Register(Of(Mesh(1), Member(2))).value();
  EXPECT_EQ(Keys(middle), (std::vector<std::string>{Member(1).PublicKey, Member(3).PublicKey}));
  // After a member changes, and after one leaves and joins again.
  ASSERT_TRUE(registry.Register(Of(Mesh(1), Member(1, "192.0.2.1:1"))).has_value());
  EXPECT_EQ(Keys(registry.Register(Of(Mesh(1), Member(2))).value()).size(), 2u);
  ASSERT_TRUE(registry.Register(Of(Mesh(1), Member(4))).has_value());
  for (std::uint32_t n : {1, 2, 3, 4})
    EXPECT_EQ(Keys(registry.Register(Of(Mesh(1), Member(n))).value()).size(), 3u) << n;
  // The stanzas are the canonical rendering of what was registered.
  const auto stanzas = nlohmann::json::parse(again.peersJSON);
  EXPECT_EQ(stanzas[0].get<std::string>(), peer::RenderWGQuick(Member(2)));
}

TEST_F(RegistryTest, RevisionChangesExactlyWhenTheMemberListChanges) {
  Registry registry = Make();
  const std::string r1 = registry.Register(Of(Mesh(1), Member(1))).value().revision;
  const std::string r2 = registry.Register(Of(Mesh(1), Member(2))).value().revision;
  EXPECT_NE(r1, r2);

  // Seen again unchanged: same revision, and no changes for whoever has it.
  Advance(10s);
  const Registered same = registry.Register(Of(Mesh(1), Member(1), r2)).value();
  EXPECT_EQ(same.revision, r2);
  EXPECT_TRUE(same.noChanges);
  EXPECT_EQ(same.peersJSON, "");
  // An older or unknown revision gets the full list.
  for (const std::string& held : {r1, std::string("elsewhere-2"), std::string()}) {
    const Registered full = registry.Register(Of(Mesh(1), Member(2), held)).value();
    EXPECT_FALSE(full.noChanges) << held;
    EXPECT_EQ(full.revision, r2);
    EXPECT_EQ(Keys(full), std::vector<std::string>{Member(1).PublicKey});
  }

  // A changed endpoint is a change: the holder of the old revision is told.
  const Registered moved =
      registry.Register(Of(Mesh(1), Member(1, "203.0.113.9:51820"), r2)).value();
  EXPECT_NE(moved.revision, r2);
  EXPECT_FALSE(moved.noChanges);
  const Registered seen = registry.Register(Of(Mesh(1), Member(2), r2)).value();
  EXPECT_FALSE(seen.noChanges);
  EXPECT_EQ(seen.revision, moved.revision);
}

TEST_F(RegistryTest, MembersExpireWhenNotSeenForTheExpiryTime) {
  Registry registry = Make(60s);
  ASSERT_TRUE(registry.Register(Of(Mesh(1), Member(1))).has_value());
  Advance(30s);
  const std::string both = registry.Register(Of(Mesh(1), Member(2))).value().revision;

  Advance(29s);  // member 1 last seen 59 s ago: still there
  Registered answer = registry.Register(Of(Mesh(1), Member(2), both)).value();
  EXPECT_TRUE(answer.noChanges);

  Advance(1s);  // 60 s: gone, and the list has a new revision
  answer = registry.Register(Of(Mesh(1), Member(2), both)).value();
  EXPECT_FALSE(answer.noChanges);
  EXPECT_NE(answer.revision, both);
  EXPECT_EQ(answer.peersJSON, "[]");
  const MeshView view = registry.View(Mesh(1)).value();
  ASSERT_EQ(view.members.size(), 1u);
  EXPECT_EQ(view.members[0].peer.PublicKey, Member(2).PublicKey);
  EXPECT_TRUE(view.members[0].lastSeen.Equal(now));

  // Reading the page after the last member expired shows an empty mesh with
  // a new revision; a sweep then forgets the mesh.
  Advance(60s);
  const MeshView empty = registry.View(Mesh(1)).value();
  EXPECT_TRUE(empty.members.empty());
  EXPECT_NE(empty.revision, answer.revision);
  EXPECT_EQ(registry.MeshCount(), 1u);
  registry.Sweep();
  EXPECT_EQ(registry.MeshCount(), 0u);
  EXPECT_FALSE(registry.View(Mesh(1)).has_value());
}

TEST_F(RegistryTest, SweepDropsExpiredMembersOfEveryMesh) {
  Registry registry = Make(60s);
  ASSERT_TRUE(registry.Register(Of(Mesh(1), Member(1))).has_value());
  ASSERT_TRUE(registry.Register(Of(Mesh(2), Member(1))).has_value());
  Advance(40s);
  const std::string kept = registry.Register(Of(Mesh(2), Member(2))).value().revision;
  Advance(20s);
  registry.Sweep();
  EXPECT_EQ(registry.MeshCount(), 1u);
  const MeshView view = registry.View(Mesh(2)).value();
  ASSERT_EQ(view.members.size(), 1u);
  EXPECT_EQ(view.members[0].peer.PublicKey, Member(2).PublicKey);
  EXPECT_NE(view.revision, kept);
}

TEST_F(RegistryTest, MeshesAreIsolated) {
  Registry registry = Make();
  const std::string a = registry.Register(Of(Mesh(1), Member(1))).value().revision;
  const std::string b = registry.Register(Of(Mesh(2), Member(2))).value().revision;
  // Both meshes are at their first list, yet their revisions differ, so a
  // revision of one is never current in the other.
  EXPECT_NE(a, b);
  const Registered crossed = registry.Register(Of(Mesh(2), Member(3), a)).value();
  EXPECT_FALSE(crossed.noChanges);
  EXPECT_EQ(Keys(crossed), std::vector<std::string>{Member(2).PublicKey});
  // The same machine may be in both meshes, each seeing only its own.
  const Registered other = registry.Register(Of(Mesh(1), Member(2))).value();
  EXPECT_EQ(Keys(other), std::vector<std::string>{Member(1).PublicKey});
  EXPECT_EQ(registry.View(Mesh(2)).value().members.size(), 2u);
}

TEST_F(RegistryTest, RefusedRegistrationsChangeNothing) {
  Registry registry = Make();
  const std::string revision = registry.Register(Of(Mesh(1), Member(1))).value().revision;
  peer::Peer thief = Member(2);
  thief.AllowedIPs = Member(1).AllowedIPs;
  const Result<Registered> taken = registry.Register(Of(Mesh(1), thief));
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(taken.error().Is(kErrRouteTaken));
  const MeshView view = registry.View(Mesh(1)).value();
  EXPECT_EQ(view.revision, revision);
  ASSERT_EQ(view.members.size(), 1u);
  EXPECT_EQ(view.members[0].peer.PublicKey, Member(1).PublicKey);

  // A machine may move its own addresses; the freed one is then anybody's.
  peer::Peer moved = Member(1);
  moved.AllowedIPs = Member(7).AllowedIPs;
  ASSERT_TRUE(registry.Register(Of(Mesh(1), moved)).has_value());
  EXPECT_TRUE(registry.Register(Of(Mesh(1), thief)).has_value());
}

// The lab's switch admits a second holder of an IPv4 /32 and nothing else:
// an IPv6 route stays its owner's, and without the switch both are refused.
TEST_F(RegistryTest, IPv4CollisionAdmittedOnlyWithTheLabSwitch) {
  const auto dualStack = [](std::uint32_t n, std::uint32_t ipv4Of) {
    peer::Peer p = Member(n);
    p.AllowedIPs = {Member(ipv4Of).AllowedIPs[0],
                    IPPrefix::Parse(Format("fd00::%x/128", n)).value()};
    return p;
  };
  const struct {
    bool allow;
    peer::Peer second;
    bool admitted;
  } cases[] = {
      {false, dualStack(2, 1), false},
      {true, dualStack(2, 1), true},
      {true,
       [&] {
         peer::Peer p = dualStack(2, 2);
         p.AllowedIPs[1] = dualStack(1, 1).AllowedIPs[1];
         return p;
       }(),
       false},
  };
  for (const auto& c : cases) {
    Registry registry = Make(60s, 16, c.allow);
    ASSERT_TRUE(registry.Register(Of(Mesh(1), dualStack(1, 1))).has_value());
    const Result<Registered> second = registry.Register(Of(Mesh(1), c.second));
    EXPECT_EQ(second.has_value(), c.admitted) << c.allow << " " << c.second.AllowedIPs[1].String();
    if (!second) {
      EXPECT_TRUE(second.error().Is(kErrRouteTaken));
      continue;
    }
    // Both are members, each listed to the other with its own addresses.
    EXPECT_EQ(Keys(*second), std::vector<std::string>{Member(1).PublicKey});
    EXPECT_EQ(registry.View(Mesh(1)).value().members.size(), 2u);
    // A third machine on the same IPv6 address is still refused.
    peer::Peer third = dualStack(3, 3);
    third.AllowedIPs[1] = c.second.AllowedIPs[1];
    const Result<Registered> refused = registry.Register(Of(Mesh(1), third));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().Is(kErrRouteTaken));
  }
}

TEST_F(RegistryTest, MeshLimitsKeepEveryAnswerWithinTheClientsLimits) {
  Registry registry = Make();
  // One route each: the member count is the limit.
  for (std::uint32_t n = 1; n <= kMaxMeshMembers; ++n) {
    ASSERT_TRUE(registry.Register(Of(Mesh(1), Member(n))).has_value()) << n;
  }
  const Result<Registered> one_more = registry.Register(Of(Mesh(1), Member(kMaxMeshMembers + 1)));
  ASSERT_FALSE(one_more.has_value());
  EXPECT_TRUE(one_more.error().Is(kErrMeshFull));
  const Registered last = registry.Register(Of(Mesh(1), Member(1))).value();
  EXPECT_EQ(Keys(last).size(), kMaxMeshMembers - 1);
  EXPECT_LE(last.peersJSON.size(), kMaxAnswerBytes);

  // Two routes each: the route total is the limit.
  for (std::uint32_t n = 1; n <= kMaxMeshRoutes / 2; ++n) {
    peer::Peer dual = Member(n);
    dual.AllowedIPs.push_back(IPPrefix::Parse(Format("fd00::%x/128", n)).value());
    ASSERT_TRUE(registry.Register(Of(Mesh(2), dual)).has_value()) << n;
  }
  const Result<Registered> beyond = registry.Register(Of(Mesh(2), Member(9999)));
  ASSERT_FALSE(beyond.has_value());
  EXPECT_TRUE(beyond.error().Is(kErrMeshFull));
}

TEST_F(RegistryTest, MeshCountIsBoundedUntilMeshesEmpty) {
  Registry registry = Make(60s, 2);
  ASSERT_TRUE(registry.Register(Of(Mesh(1), Member(1))).has_value());
  ASSERT_TRUE(registry.Register(Of(Mesh(2), Member(1))).has_value());
  const Result<Registered> third = registry.Register(Of(Mesh(3), Member(1)));
  ASSERT_FALSE(third.has_value());
  EXPECT_TRUE(third.error().Is(kErrTooManyMeshes));
  EXPECT_EQ(registry.MeshCount(), 2u);
  Advance(60s);
  registry.Sweep();
  EXPECT_TRUE(registry.Register(Of(Mesh(3), Member(1))).has_value());
}

TEST(MeshKeyTest, DependsOnTheWholeInvite) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[6] = 0x40;
  bytes[8] = 0x80;
  const MeshKey base = MeshKeyOf(enrollment::Invite::FromBytes(bytes));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::array<std::uint8_t, 16> changed = bytes;
    changed[i] ^= 1;
    EXPECT_NE(MeshKeyOf(enrollment::Invite::FromBytes(changed)), base) << i;
  }
  EXPECT_EQ(MeshKeyOf(enrollment::Invite::FromBytes(bytes)), base);
}

}  // namespace
}  // namespace tvn::server
