/*
 * Drives Engine::Sync through three in-memory fakes: a server that hands out queued answers, a
 * checkpoint store that records every save, and a tunnel whose installed state is the digest it
 * last applied. Each test queues answers, builds an engine through New, runs one or more passes,
 * then checks what was registered, saved, applied and inspected. The fixture's shared pointers are
 * handed to the engine at construction, so tests that loop over cases replace all three fakes
 * before building each case's engine. Expected digests come from peer::PrepareSnapshot, so they
 * match whatever digest rule the engine uses.
 */
#include "core/reconcile/engine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "core/peer/snapshot.h"

namespace tvn::reconcile {
namespace {

using checkpoint::Checkpoint;
using peer::Peer;
using talvane::Registration;
using talvane::Response;

// Fills 32 bytes with the seed and overwrites only the first one, so distinct seeds give distinct
// keys; base64 of 32 bytes is 44 characters, the length the advertised-peer check demands.
std::string Key(std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(32, seed);
  bytes[0] = 0x42;
  return Base64Encode(bytes);
}

// Test literals must parse; value() is taken without a check.
IPPrefix Prefix(std::string_view text) {
  return IPPrefix::Parse(text).value();
}

Peer Remote(std::uint8_t n) {
  Peer p;
  p.PublicKey = Key(n);
  p.AllowedIPs = {Prefix("10.0." + std::to_string(n) + ".0/24")};
  return p;
}

Peer PeerWith(std::string key, std::string_view prefix) {
  Peer p;
  p.PublicKey = std::move(key);
  p.AllowedIPs = {Prefix(prefix)};
  return p;
}

// Seed 200 is the fake tunnel's default advertised peer; tests pass 201 to model a changed local
// key, which also changes Scope().
Peer Local(std::uint8_t seed = 200) {
  Peer p;
  p.PublicKey = Key(seed);
  p.AllowedIPs = {Prefix("10.255.0.1/32")};
  return p;
}

profile::Profile TestProfile() {
  profile::Profile p;
  p.ID = "mesh-test";
  p.TalvaneURL = "https://talvane.example/peer";
  p.NetworkUUID = "0b0c8a52-7c63-4e0e-9a3e-5b1f7cbe1d2a";
  p.NodeID = "node-1";
  p.PermittedMeshCIDRs = {Prefix("10.0.0.0/8")};
  p.RefreshInterval = std::chrono::minutes(5);
  return p;
}

Time At(std::int64_t seconds) {
  return Time::FromUnix(seconds, 0);
}

// The default observed time 1000 is what the next registration sends as LastUpdated after this
// answer is committed.
Response Full(std::vector<Peer> peers, std::string revision, Time observed = At(1000)) {
  Response r;
  r.Peers = std::move(peers);
  r.Revision = std::move(revision);
  r.ObservedAt = observed;
  return r;
}

// Defaults to 2000 so a no_changes answer visibly moves LastUpdated forward from a Full answer's
// default 1000.
Response NoChanges(std::string revision, Time observed = At(2000)) {
  Response r;
  r.NoChanges = true;
  r.Revision = std::move(revision);
  r.ObservedAt = observed;
  return r;
}

class FakeTalvane : public talvane::Talvane {
 public:
  // Records the registration before checking the queue, so registrations counts attempts,
  // including one made when no answer was scripted.
  Result<Response> Register(const Context&, const profile::Profile&,
                            const Registration& registration) override {
    registrations.push_back(registration);
    if (answers.empty()) return Error::New("no scripted answer");
    Result<Response> next = std::move(answers.front());
    answers.pop_front();
    return next;
  }
  std::deque<Result<Response>> answers;
  std::vector<Registration> registrations;
};

class MemoryStore : public checkpoint::CheckpointStore {
 public:
  // Counts every call, even failing ones, so tests can tell when the engine re-reads the store; an
  // empty store yields a default Checkpoint.
  Result<Checkpoint> Load(const Context&) override {
    ++loads;
    if (load_error) return *load_error;
    return stored.value_or(Checkpoint{});
  }
  // The attempt is recorded before it may fail, so saves counts attempts and fail_save_at indexes
  // them: 1 fails the second save ever made; a failed save leaves stored untouched.
  Result<void> Save(const Context&, const Checkpoint& c) override {
    const std::size_t index = saves.size();
    saves.push_back(c);
    if (fail_save_at && *fail_save_at == index) return Error::New("disk full");
    stored = c;
    return {};
  }
  std::optional<Checkpoint> stored;
  std::optional<Error> load_error;
  std::optional<std::size_t> fail_save_at;  // index into `saves` of the save that fails
  std::vector<Checkpoint> saves;
  int loads = 0;
};

// Keeps the last applied snapshot as the installed state, so that Inspect
// reports drift exactly when the installed digest differs.
class FakeTunnel : public TunnelBackend {
 public:
  // Returns a clone so tests can change advertised between passes without touching what the engine
  // already holds.
  Result<Peer> AdvertisedPeer(const Context&, const profile::Profile&) override {
    if (advertised_error) return *advertised_error;
    return advertised.Clone();
  }
  // Failing applies are recorded too, but only a successful one moves installed_digest, so after a
  // failed apply Inspect still matches the previous snapshot.
  Result<void> Apply(const Context&, const peer::Snapshot& snapshot) override {
    applied.push_back(snapshot);
    if (apply_error) return *apply_error;
    installed_digest = snapshot.Digest;
    return {};
  }
  // Compares digests only; the recorded inspection lets tests check the advertised peer and CIDRs
  // the engine passed.
  Result<void> Inspect(const Context&, const Inspection& inspection) override {
    inspections.push_back(inspection);
    if (inspection.ExpectedDigest != installed_digest) return Error::New("peer set differs");
    return {};
  }
  Peer advertised = Local();
  std::optional<Error> advertised_error;
  std::optional<Error> apply_error;
  std::string installed_digest;
  std::vector<peer::Snapshot> applied;
  std::vector<Inspection> inspections;
};

std::vector<std::string> Texts(const std::vector<Error>& errors) {
  std::vector<std::string> texts;
  for (const Error& e : errors)
    texts.push_back(e.Text());
  return texts;
}

class EngineTest : public ::testing::Test {
 public:
  // Always uses TestProfile and the fixture's current fakes.
  std::unique_ptr<Engine> MakeEngine() {
    auto engine = New(server, store, tunnel, TestProfile());
    EXPECT_TRUE(engine.has_value());
    return std::move(*engine);
  }
  // Uses an empty local peer and no permitted prefixes, so the result is the digest of a list that
  // needs no host-route filtering; the engine's digest for the same peers in any answer order
  // matches it.
  std::string Digest(std::vector<Peer> peers) {
    return peer::PrepareSnapshot(peers, Peer{}, {}, false).value().Digest;
  }
  // Depends on the profile and the local key, so Scope(Local(201)) differs from Scope().
  std::string Scope(const Peer& local = Local()) {
    return TestProfile().ScopeDigest(local.PublicKey);
  }
  // Runs one pass that must succeed with `want`.
  SyncResult Pass(Engine& engine, SyncOutcome want) {
    auto [result, status] = engine.Sync(Context::Background());
    EXPECT_TRUE(status.has_value()) << status.error().Text();
    EXPECT_EQ(result.Outcome, want);
    return result;
  }
  // Returns an empty string on an unexpected success so a following text comparison fails as well.
  std::string Failure(Engine& engine) {
    auto [result, status] = engine.Sync(Context::Background());
    EXPECT_FALSE(status.has_value());
    EXPECT_EQ(result.Outcome, SyncOutcome::SyncNone);
    return status.has_value() ? "" : status.error().Text();
  }

  std::shared_ptr<FakeTalvane> server = std::make_shared<FakeTalvane>();
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<FakeTunnel> tunnel = std::make_shared<FakeTunnel>();
};

// The first case is wrong in every part and must report the profile, showing the profile is
// checked first, then the server, the store and the tunnel.
TEST(EngineNew, RefusesMissingPartsInOrder) {
  auto server = std::make_shared<FakeTalvane>();
  auto store = std::make_shared<MemoryStore>();
  auto tunnel = std::make_shared<FakeTunnel>();
  profile::Profile bad = TestProfile();
  bad.ID.clear();
  struct Case {
    std::shared_ptr<talvane::Talvane> server;
    std::shared_ptr<checkpoint::CheckpointStore> store;
    std::shared_ptr<TunnelBackend> tunnel;
    profile::Profile profile;
    std::string want;
  } cases[] = {
      {nullptr, nullptr, nullptr, bad, "invalid profile: profile ID is required"},
      {nullptr, store, tunnel, TestProfile(), "talvane is required"},
      {server, nullptr, tunnel, TestProfile(), "checkpoint store is required"},
      {server, store, nullptr, TestProfile(), "tunnel backend is required"},
  };
  for (const Case& c : cases) {
    auto engine = New(c.server, c.store, c.tunnel, c.profile);
    ASSERT_FALSE(engine.has_value()) << c.want;
    EXPECT_EQ(engine.error().Text(), c.want);
  }
  EXPECT_TRUE(New(server, store, tunnel, TestProfile()).has_value());
}

// The first pass has no baseline, so it registers with an empty revision and a zero time and
// inspects nothing; it saves a pending checkpoint before applying and a committed one afterwards,
// both with the same revision, digest and scope.
TEST_F(EngineTest, FirstPassRegistersBareAppliesAndSavesPendingThenCommitted) {
  server->answers.push_back(Full({Remote(2), Remote(1)}, "r1"));
  auto engine = MakeEngine();
  SyncResult result = Pass(*engine, SyncOutcome::SyncApplied);

  ASSERT_EQ(server->registrations.size(), 1u);
  EXPECT_EQ(server->registrations[0].Revision, "");
  EXPECT_TRUE(server->registrations[0].LastUpdated.IsZero());
  EXPECT_EQ(server->registrations[0].Peer, Local());
  EXPECT_TRUE(tunnel->inspections.empty());

  // Answered as Remote(2), Remote(1) but digested in key order; the equality shows the order of
  // the answer does not change the digest.
  const std::string digest = Digest({Remote(1), Remote(2)});
  ASSERT_EQ(store->saves.size(), 2u);
  EXPECT_EQ(store->saves[0], (Checkpoint{"r1", digest, Scope(), true}));
  EXPECT_EQ(store->saves[1], (Checkpoint{"r1", digest, Scope(), false}));
  ASSERT_EQ(tunnel->applied.size(), 1u);
  EXPECT_EQ(tunnel->applied[0].Digest, digest);
  ASSERT_EQ(result.Peers.size(), 2u);
  EXPECT_EQ(result.Peers[0], tunnel->applied[0].Peers[0]);
  EXPECT_TRUE(result.Warnings.empty());
  EXPECT_TRUE(result.FollowUpErrors.empty());
}

// After the applied pass, each no_changes answer for r1 inspects the tunnel once (three
// inspections) and saves and applies nothing more.
TEST_F(EngineTest, NoChangesForTheSentRevisionStoresAndAppliesNothing) {
  server->answers.push_back(Full({Remote(1)}, "r1", At(1000)));
  server->answers.push_back(NoChanges("r1", At(2000)));
  server->answers.push_back(NoChanges("r1", Time::Zero()));
  server->answers.push_back(NoChanges("r1"));
  auto engine = MakeEngine();
  Pass(*engine, SyncOutcome::SyncApplied);
  Pass(*engine, SyncOutcome::SyncNotChanged);
  Pass(*engine, SyncOutcome::SyncNotChanged);
  Pass(*engine, SyncOutcome::SyncNotChanged);

  EXPECT_EQ(store->saves.size(), 2u);
  EXPECT_EQ(tunnel->applied.size(), 1u);
  EXPECT_EQ(tunnel->inspections.size(), 3u);
  ASSERT_EQ(server->registrations.size(), 4u);
  EXPECT_EQ(server->registrations[1].Revision, "r1");
  // The second registration carries the committed answer's observed time 1000, the third the 2000
  // of the first no_changes answer.
  EXPECT_TRUE(server->registrations[1].LastUpdated.Equal(At(1000)));
  EXPECT_TRUE(server->registrations[2].LastUpdated.Equal(At(2000)));
  // An answer without a time keeps the last known one.
  EXPECT_TRUE(server->registrations[3].LastUpdated.Equal(At(2000)));
  // The store is read once per engine; later passes use the in-memory baseline.
  EXPECT_EQ(store->loads, 1);
}

// Same peers in another order with the same revision save nothing; the same peers under new
// revision r2 save one committed checkpoint for r2 and still never apply.
TEST_F(EngineTest, UnchangedPeersSaveOnlyANewRevisionAndNeverApply) {
  server->answers.push_back(Full({Remote(1), Remote(2)}, "r1"));
  server->answers.push_back(Full({Remote(2), Remote(1)}, "r1"));
  server->answers.push_back(Full({Remote(1), Remote(2)}, "r2", At(3000)));
  auto engine = MakeEngine();
  Pass(*engine, SyncOutcome::SyncApplied);
  SyncResult same = Pass(*engine, SyncOutcome::SyncPeersUnchanged);
  EXPECT_EQ(same.Peers.size(), 2u);
  EXPECT_EQ(store->saves.size(), 2u);

  Pass(*engine, SyncOutcome::SyncPeersUnchanged);
  ASSERT_EQ(store->saves.size(), 3u);
  EXPECT_EQ(store->saves[2], (Checkpoint{"r2", Digest({Remote(1), Remote(2)}), Scope(), false}));
  EXPECT_EQ(tunnel->applied.size(), 1u);

  server->answers.push_back(NoChanges("r2"));
  Pass(*engine, SyncOutcome::SyncNotChanged);
  // The next registration carries r2 and its observed time 3000, so the unchanged answer's
  // revision and time became the baseline.
  EXPECT_EQ(server->registrations.back().Revision, "r2");
  EXPECT_TRUE(server->registrations.back().LastUpdated.Equal(At(3000)));
}

// A full answer that repeats the baseline's revision with a different peer set fails the pass
// without saving or applying, and the baseline stays at r1.
TEST_F(EngineTest, ReusedRevisionForDifferentPeersChangesNothing) {
  server->answers.push_back(Full({Remote(1)}, "r1"));
  server->answers.push_back(Full({Remote(1), Remote(2)}, "r1"));
  auto engine = MakeEngine();
  Pass(*engine, SyncOutcome::SyncApplied);
  EXPECT_EQ(Failure(*engine), "server reused revision \"r1\" for a different peer snapshot");
  EXPECT_EQ(store->saves.size(), 2u);
  EXPECT_EQ(tunnel->applied.size(), 1u);

  server->answers.push_back(NoChanges("r1"));
  Pass(*engine, SyncOutcome::SyncNotChanged);
  EXPECT_EQ(server->registrations.back().Revision, "r1");
}

// Each case starts from fresh fakes with the tunnel already holding the stored digest, so only a
// trusted baseline can pass Inspect; untrusted cases register bare and fall through to the second
// queued answer.
TEST_F(EngineTest, StoredCheckpointIsTrustedOnlyWhenValidCommittedAndInScope) {
  const std::string digest = Digest({Remote(1)});
  struct Case {
    std::string name;
    Checkpoint stored;
    std::string warning;  // empty: the checkpoint becomes the baseline
  } cases[] = {
      {"trusted", {"r1", digest, Scope(), false}, ""},
      {"pending",
       {"r1", digest, Scope(), true},
       "ignoring pending client state from an interrupted apply"},
      {"other key",
       {"r1", digest, Scope(Local(201)), false},
       "ignoring client state from a different mesh, node, API, or local key"},
      {"invalid",
       {"r1", "abc", Scope(), false},
       "ignoring invalid client state and forcing a full resync: snapshot digest must be a "
       "SHA-256 digest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server = std::make_shared<FakeTalvane>();
    store = std::make_shared<MemoryStore>();
    tunnel = std::make_shared<FakeTunnel>();
    store->stored = c.stored;
    tunnel->installed_digest = digest;
    server->answers.push_back(NoChanges("r1"));
    server->answers.push_back(Full({Remote(1)}, "r2"));
    auto engine = MakeEngine();
    auto [result, status] = engine->Sync(Context::Background());
    ASSERT_TRUE(status.has_value()) << status.error().Text();
    const Registration& sent = server->registrations.at(0);
    // Even a trusted stored checkpoint gives no time; the first registration's LastUpdated is zero
    // in every case.
    EXPECT_TRUE(sent.LastUpdated.IsZero());
    if (c.warning.empty()) {
      EXPECT_TRUE(result.Warnings.empty());
      EXPECT_EQ(sent.Revision, "r1");
      EXPECT_EQ(tunnel->inspections.size(), 1u);
      EXPECT_EQ(result.Outcome, SyncOutcome::SyncNotChanged);
    } else {
      EXPECT_EQ(Texts(result.Warnings), std::vector<std::string>{c.warning});
      EXPECT_EQ(sent.Revision, "");
      EXPECT_TRUE(tunnel->inspections.empty());
    }
  }
}

// The engine's cached baseline is checked against the scope of the newly advertised key on every
// pass; a mismatch warns, registers bare without inspecting, and saves under the new scope.
TEST_F(EngineTest, LocalKeyChangeDropsTheCachedBaselineAndResyncs) {
  server->answers.push_back(Full({Remote(1)}, "r1"));
  auto engine = MakeEngine();
  Pass(*engine, SyncOutcome::SyncApplied);

  tunnel->advertised = Local(201);
  server->answers.push_back(Full({Remote(1)}, "r1"));
  SyncResult result = Pass(*engine, SyncOutcome::SyncApplied);
  EXPECT_EQ(Texts(result.Warnings),
            std::vector<std::string>{
                "cached checkpoint belongs to a different mesh, node, API, or local key"});
  EXPECT_EQ(server->registrations.back().Revision, "");
  EXPECT_TRUE(server->registrations.back().LastUpdated.IsZero());
  EXPECT_EQ(tunnel->inspections.size(), 0u);
  EXPECT_EQ(store->saves.back().ScopeDigest, Scope(Local(201)));
}

// The tunnel is made to report a different installed digest, so the pass's Inspect fails, turns
// into a warning, and the same snapshot is registered bare and applied again.
TEST_F(EngineTest, DriftForcesAFullResyncEvenForTheSameDigest) {
  server->answers.push_back(Full({Remote(1)}, "r1"));
  server->answers.push_back(Full({Remote(1)}, "r1"));
  auto engine = MakeEngine();
  Pass(*engine, SyncOutcome::SyncApplied);
  tunnel->installed_digest = "something else";
  SyncResult result = Pass(*engine, SyncOutcome::SyncApplied);
  EXPECT_EQ(Texts(result.Warnings),
            std::vector<std::string>{
                "installed peer state drifted; forcing a full resync: peer set differs"});
  const Registration& sent = server->registrations.back();
  EXPECT_EQ(sent.Revision, "");
  EXPECT_TRUE(sent.LastUpdated.IsZero());
  EXPECT_EQ(tunnel->applied.size(), 2u);
  ASSERT_EQ(tunnel->inspections.size(), 1u);
  // The inspection carries the advertised peer and the profile's permitted CIDRs, not just the
  // digest.
  EXPECT_EQ(tunnel->inspections[0].AdvertisedPeer, Local());
  EXPECT_EQ(tunnel->inspections[0].PermittedMeshCIDRs, TestProfile().PermittedMeshCIDRs);
}

// A load error that is not the corrupt-checkpoint error fails every pass before registering and is
// retried on each pass; a wrapped ErrCorruptCheckpoint only warns and forces a full resync.
TEST_F(EngineTest, UnreadableStoreFailsEveryPassWhileDamageOnlyWarns) {
  store->load_error = Error::New("access denied");
  server->answers.push_back(Full({Remote(1)}, "r1"));
  auto engine = MakeEngine();
  EXPECT_EQ(Failure(*engine), "reading client state: access denied");
  EXPECT_EQ(Failure(*engine), "reading client state: access denied");
  EXPECT_EQ(store->loads, 2);
  EXPECT_TRUE(server->registrations.empty());

  store->load_error = Errorf("mesh state: %w", checkpoint::ErrCorruptCheckpoint);
  SyncResult result = Pass(*engine, SyncOutcome::SyncApplied);
  EXPECT_EQ(Texts(result.Warnings),
            std::vector<std::string>{"ignoring invalid client state and forcing a full resync: "
                                     "mesh state: corrupt checkpoint"});
  server->answers.push_back(NoChanges("r1"));
  Pass(*engine, SyncOutcome::SyncNotChanged);
  // The third load is the last: once a pass has loaded, the next pass does not read the store
  // again.
  EXPECT_EQ(store->loads, 3);
}

// The first pass makes two saves and one apply; failures before the store is written keep those
// counts, while the save cases record a third failed attempt and the apply case a pending save and
// a second attempted apply.
TEST_F(EngineTest, FailuresLeaveTheStateTheirStepPromises) {
  // Each case runs a committed first pass ("r1"), then a failing second pass,
  // then checks what the third pass registers with.
  struct Case {
    std::string name;
    std::function<void(EngineTest&)> arrange;
    std::optional<Result<Response>> answer;  // none when the pass ends before registering
    std::string want;
    std::size_t saves_after;  // saves recorded after the failing pass
    std::size_t applies_after;
  };
  const Error boom = Error::New("boom");
  std::vector<Case> cases = {
      {"advertised peer", [&](EngineTest& t) { t.tunnel->advertised_error = boom; }, std::nullopt,
       "loading advertised peer: boom", 2, 1},
      {"invalid advertised peer", [](EngineTest& t) { t.tunnel->advertised.PublicKey = "short"; },
       std::nullopt,
       "invalid advertised peer: public key: must be exactly 44 bytes of canonical base64", 2, 1},
      {"register", [](EngineTest&) {}, Result<Response>(boom), "registering: boom", 2, 1},
      {"policy", [](EngineTest&) {}, Full({PeerWith(Key(9), "11.0.0.0/16")}, "r2"),
       "validating peer snapshot: peer 0 route 11.0.0.0/16 is outside allowed_peer_cidrs", 2, 1},
      {"unchanged save", [](EngineTest& t) { t.store->fail_save_at = 2; }, Full({Remote(1)}, "r2"),
       "persisting unchanged peer revision: disk full", 3, 1},
      {"pending save", [](EngineTest& t) { t.store->fail_save_at = 2; }, Full({Remote(2)}, "r2"),
       "persisting pending peer state: disk full", 3, 1},
      {"apply", [&](EngineTest& t) { t.tunnel->apply_error = boom; }, Full({Remote(2)}, "r2"),
       "applying WireGuard config: boom", 3, 2},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    server = std::make_shared<FakeTalvane>();
    store = std::make_shared<MemoryStore>();
    tunnel = std::make_shared<FakeTunnel>();
    server->answers.push_back(Full({Remote(1)}, "r1"));
    auto engine = MakeEngine();
    Pass(*engine, SyncOutcome::SyncApplied);
    // Copied before the failing pass so the stored checkpoint can be compared after it.
    const Checkpoint committed = *store->stored;

    // Arranged only after the first pass, so only the second pass meets the failure.
    c.arrange(*this);
    if (c.answer) server->answers.push_back(std::move(*c.answer));
    EXPECT_EQ(Failure(*engine), c.want);
    EXPECT_EQ(store->saves.size(), c.saves_after);
    EXPECT_EQ(tunnel->applied.size(), c.applies_after);
    if (c.name == "apply") {
      EXPECT_TRUE(store->stored->Pending);
      EXPECT_EQ(store->stored->Revision, "r2");
    } else {
      EXPECT_EQ(*store->stored, committed);
    }

    // The in-memory baseline is still the first commit.
    tunnel->advertised = Local();
    tunnel->advertised_error.reset();
    tunnel->apply_error.reset();
    store->fail_save_at.reset();
    server->answers.push_back(NoChanges("r1"));
    Pass(*engine, SyncOutcome::SyncNotChanged);
    EXPECT_EQ(server->registrations.back().Revision, "r1");
  }
}

// Builds a peer with several routes, in the order given.
Peer Member(std::uint8_t n, std::vector<std::string_view> routes) {
  Peer p;
  p.PublicKey = Key(n);
  for (const std::string_view route : routes)
    p.AllowedIPs.push_back(Prefix(route));
  return p;
}

// A host route held by several members, or a copy of a local host route, is stripped from those
// members with a warning listing their keys in answer order; any other overlap refuses the whole
// snapshot with ErrRouteCollision, and peer indices in the error are positions in the answer.
TEST_F(EngineTest, HostRoutesNoPeerCanHaveAreLeftOutWhileOtherOverlapsAreRefused) {
  // The local peer holds 10.255.0.1/32 and fd00::ff/128. Key(1) begins
  // "QgEBAQEB", Key(2) "QgICAgIC", Key(3) "QgMDAwMD", Key(4) "QgQEBAQE".
  struct Case {
    std::string name;
    std::vector<Peer> peers;
    std::vector<Peer> applied;  // sorted by key; empty when refused
    std::vector<std::string> warnings;
    std::string refused;
  };
  const Case cases[] = {
      {"an IPv4 address two members derived: both lose it, both keep their IPv6",
       {Member(2, {"10.0.0.7/32", "fd00::2/128"}), Member(1, {"10.0.0.7/32", "fd00::1/128"})},
       {Member(1, {"fd00::1/128"}), Member(2, {"fd00::2/128"})},
       {"mesh peer host route dropped: 10.0.0.7/32 is carried by 2 peers; left out of all: "
        "QgICAgIC..., QgEBAQEB..."},
       ""},
      {"a member's copy of this machine's own address",
       {Member(1, {"10.0.0.1/32", "fd00::1/128"}), Member(2, {"10.255.0.1/32", "fd00::2/128"})},
       {Member(1, {"10.0.0.1/32", "fd00::1/128"}), Member(2, {"fd00::2/128"})},
       {"mesh peer host route dropped: 10.255.0.1/32 is this machine's own address; left out "
        "of QgICAgIC..."},
       ""},
      {"three members share one address",
       {Member(1, {"10.0.0.7/32", "fd00::1/128"}), Member(2, {"10.0.0.7/32", "fd00::2/128"}),
        Member(3, {"10.0.0.7/32", "fd00::3/128"}), Member(4, {"10.0.0.8/32", "fd00::4/128"})},
       {Member(1, {"fd00::1/128"}), Member(2, {"fd00::2/128"}), Member(3, {"fd00::3/128"}),
        Member(4, {"10.0.0.8/32", "fd00::4/128"})},
       {"mesh peer host route dropped: 10.0.0.7/32 is carried by 3 peers; left out of all: "
        "QgEBAQEB..., QgICAgIC..., QgMDAwMD..."},
       ""},
      {"an identical IPv6 host route",
       {Member(1, {"10.0.0.1/32", "fd00::9/128"}), Member(2, {"10.0.0.2/32", "fd00::9/128"})},
       {Member(1, {"10.0.0.1/32"}), Member(2, {"10.0.0.2/32"})},
       {"mesh peer host route dropped: fd00::9/128 is carried by 2 peers; left out of all: "
        "QgEBAQEB..., QgICAgIC..."},
       ""},
      {"a /24 overlapping a member's /32",
       {Member(1, {"10.0.7.0/24"}), Member(2, {"10.0.7.7/32", "fd00::2/128"})},
       {},
       {},
       "validating peer snapshot: mesh peer route collision: peer 1 route 10.0.7.7/32 overlaps "
       "peer 0 route 10.0.7.0/24"},
      {"a /24 overlapping an address two members share",
       {Member(1, {"10.0.7.7/32", "fd00::1/128"}), Member(2, {"10.0.7.7/32", "fd00::2/128"}),
        Member(3, {"10.0.7.0/24"})},
       {},
       {},
       "validating peer snapshot: mesh peer route collision: peer 0 route 10.0.7.7/32 overlaps "
       "peer 2 route 10.0.7.0/24"},
      {"a /24 overlapping this machine's own address",
       {Member(1, {"10.255.0.0/24"})},
       {},
       {},
       "validating peer snapshot: mesh peer route collision: local peer route 10.255.0.1/32 "
       "overlaps peer 0 route 10.255.0.0/24"},
      {"two members with the same /24",
       {Member(1, {"10.0.7.0/24"}), Member(2, {"10.0.7.0/24"})},
       {},
       {},
       "validating peer snapshot: mesh peer route collision: peer 1 route 10.0.7.0/24 overlaps "
       "peer 0 route 10.0.7.0/24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server = std::make_shared<FakeTalvane>();
    store = std::make_shared<MemoryStore>();
    tunnel = std::make_shared<FakeTunnel>();
    // Gives the local peer one IPv4 and one IPv6 host route for members to collide with.
    tunnel->advertised.AllowedIPs = {Prefix("10.255.0.1/32"), Prefix("fd00::ff/128")};
    std::vector<Peer> answered;
    for (const Peer& p : c.peers)
      answered.push_back(p.Clone());
    server->answers.push_back(Full(std::move(answered), "r1"));
    profile::Profile dualStack = TestProfile();
    // Adds the IPv6 range so the members' fd00:: routes pass the policy check.
    dualStack.PermittedMeshCIDRs.push_back(Prefix("fd00::/64"));
    auto engine = New(server, store, tunnel, dualStack);
    ASSERT_TRUE(engine.has_value());
    auto [result, status] = (*engine)->Sync(Context::Background());
    // Checked in refused cases too, where no warning is expected.
    EXPECT_EQ(Texts(result.Warnings), c.warnings);
    if (!c.refused.empty()) {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().Text(), c.refused);
      EXPECT_TRUE(status.error().Is(peer::ErrRouteCollision));
      EXPECT_TRUE(tunnel->applied.empty());
      continue;
    }
    ASSERT_TRUE(status.has_value()) << status.error().Text();
    EXPECT_EQ(result.Outcome, SyncOutcome::SyncApplied);
    ASSERT_EQ(tunnel->applied.size(), 1u);
    EXPECT_EQ(tunnel->applied[0].Peers, c.applied);
    EXPECT_EQ(tunnel->applied[0].Digest, Digest(c.applied));
    EXPECT_EQ(result.Peers, c.applied);
  }
}

// Warnings carried in the server's answer are passed into the result.
TEST_F(EngineTest, WarningsOfTheAnswerReachTheResult) {
  Response answer = Full({Remote(1)}, "r1");
  answer.Warnings = {Error::New("relayed routes mended")};
  server->answers.push_back(std::move(answer));
  auto engine = MakeEngine();
  const SyncResult result = Pass(*engine, SyncOutcome::SyncApplied);
  EXPECT_EQ(Texts(result.Warnings), std::vector<std::string>{"relayed routes mended"});
}

// Index 1 is the commit save after a successful apply: the pass still succeeds, the failure
// becomes a follow-up error, and the store keeps the pending checkpoint.
TEST_F(EngineTest, FailedCommitSaveIsAFollowUpErrorOfASuccessfulPass) {
  store->fail_save_at = 1;
  server->answers.push_back(Full({Remote(1)}, "r1"));
  auto engine = MakeEngine();
  SyncResult result = Pass(*engine, SyncOutcome::SyncApplied);
  EXPECT_EQ(Texts(result.FollowUpErrors),
            std::vector<std::string>{
                "WireGuard update succeeded, but committed state could not be persisted: disk "
                "full"});
  EXPECT_TRUE(store->stored->Pending);
  server->answers.push_back(NoChanges("r1"));
  // The in-memory baseline was committed despite the failed save, so the next pass registers r1
  // and accepts no_changes.
  Pass(*engine, SyncOutcome::SyncNotChanged);
}

// A context cancelled before the call fails the pass with kErrCanceled before the store is read or
// the server contacted.
TEST_F(EngineTest, EndedContextFailsBeforeAnyCall) {
  auto engine = MakeEngine();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto [result, status] = engine->Sync(ctx);
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().Is(kErrCanceled));
  EXPECT_EQ(store->loads, 0);
  EXPECT_TRUE(server->registrations.empty());
}

}  // namespace
}  // namespace tvn::reconcile
