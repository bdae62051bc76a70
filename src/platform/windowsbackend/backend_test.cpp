/*
 * Exercises the Windows backend on a simulated machine: a TunnelBench holds the stored config
 * file, a fake controller driving a fake tunnel, and the backend under test. Each test plants a
 * config, boots the tunnel and builds a backend, then calls Apply, Inspect and AdvertisedPeer,
 * injecting faults into the file system, the store or the controller at chosen steps. Afterwards
 * the tests compare error texts exactly, check that the Network Key never appears in them, count
 * loads, saves, restarts and live reads, and read back the file and the running state on their
 * own.
 */
#include "platform/windowsbackend/backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "core/peer/snapshot.h"
#include "platform/windows/sim/faulty_files.h"
#include "platform/windows/windows_error.h"
#include "platform/windowsbackend/backend_testing.h"
#include "platform/windowsbackend/peer_conversion.h"

namespace tvn::windowsbackend {
namespace {

using namespace std::chrono_literals;
using namespace testing_backend;
using windows::FileOperation;

// The store's messages for a failed load, decode and save; they carry no config details, and the
// tests expect them word for word.
constexpr std::string_view kLoadRedacted =
    "loading DPAPI-protected WireGuard tunnel config failed; protected config details were "
    "redacted";
constexpr std::string_view kDecodeRedacted =
    "decoding DPAPI-protected WireGuard tunnel config failed; protected config details were "
    "redacted";
constexpr std::string_view kSaveRedacted =
    "saving DPAPI-protected WireGuard tunnel config failed; protected config details were "
    "redacted";
// The start of Apply's error when the rollback succeeded; the activation error follows it.
const std::string kRestored =
    "activating candidate WireGuard config failed; previous protected config was saved and its "
    "tunnel identity, listen port, and peers were restored and verified: ";

// The message of a rollback that did not complete.
std::string NotRestored(std::string_view activation, std::string_view restore) {
  // Matches the first message of applyLocked's rollback, the activation cause followed by the
  // restore cause.
  return "activating candidate WireGuard config failed: " + std::string(activation) +
         "; restoring previous config also failed: " + std::string(restore);
}

// The Network Key every BackendTest backend and its planted peers use.
const std::string kKey = NetworkKey(1);

// Both overloads take their argument by value and return the changed copy, leaving the caller's
// peers as they were.
peer::Peer WithKey(peer::Peer p, const std::string& key) {
  p.PresharedKey = key;
  return p;
}

std::vector<peer::Peer> WithKey(std::vector<peer::Peer> peers, const std::string& key) {
  for (peer::Peer& p : peers)
    p.PresharedKey = key;
  return peers;
}

// What the server distributed before: two peers.
std::vector<peer::Peer> PreviousPeers() {
  return {RemotePeer(1, 10), RemotePeer(2, 20, 2)};
}

// What it distributes now: peer 1 gone, peer 2 with other routes, peer 3 new
// with an endpoint and a keepalive.
std::vector<peer::Peer> CandidatePeers() {
  peer::Peer third = RemotePeer(3, 30);
  third.Endpoint = "192.0.2.3:51820";
  third.PersistentKeepalive = 25;
  return {third, RemotePeer(2, 22)};
}

// The text of each peer in turn, appended after InterfaceText to plant a file.
std::string PeersText(const std::vector<peer::Peer>& peers) {
  std::string text;
  for (const peer::Peer& p : peers)
    text += PeerText(p);
  return text;
}

// An inspection that expects `snapshot` committed, with the test's local peer and mesh policy.
reconcile::Inspection InspectionOf(const peer::Snapshot& snapshot) {
  return {snapshot.Digest, LocalPeer(), MeshPolicy()};
}

// Null when no live peer has that public key; the callers dereference the result, so the key must
// be present.
livePeerState* LivePeer(liveTunnelState& state, const std::string& key) {
  for (livePeerState& p : state.peers)
    if (p.publicKey == key) return &p;
  return nullptr;
}

// The tunnel as it runs the candidate peers.
liveTunnelState LiveOf(const std::vector<peer::Peer>& peers) {
  // The running state the fake tunnel must report for `peers`: the bench's public key and listen
  // port, and the peers as LivePeersOf renders them.
  liveTunnelState state;
  state.publicKey = kPublicKey;
  state.listenPort = kListenPort;
  // Without the flag the port counts as absent, which the live comparison refuses.
  state.hasListenPort = true;
  state.peers = LivePeersOf(peers);
  return state;
}

// A machine whose tunnel runs the previous peers with the Network Key, and a
// backend built with that key.
class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The planted peers already carry kKey, so the backend built with that key accepts them from
    // the start.
    ASSERT_TRUE(bench.Plant(InterfaceText() + PeersText(WithKey(PreviousPeers(), kKey))));
    ASSERT_TRUE(bench.Boot());
    ASSERT_TRUE(bench.Build(TestOptions(kKey)));
    // Captured before any test step, so later comparisons can show that a failure left the machine
    // as it was.
    previousText = bench.StoredText();
    previousLive = bench.Running();
    ASSERT_TRUE(previousLive.has_value());
  }

  // The candidate peers as they must be stored: sorted by key, each with the
  // Network Key.
  static std::vector<peer::Peer> StoredCandidate(const std::string& key = kKey) {
    // Starts from SnapshotOf's peers rather than CandidatePeers, so the order is the one the
    // backend stores.
    return WithKey(SnapshotOf(CandidatePeers()).Peers, key);
  }

  TunnelBench bench;
  std::string previousText;
  std::optional<liveTunnelState> previousLive;
};

TEST_F(BackendTest, ApplySavesRestartsAndProvesTheSnapshot) {
  const peer::Snapshot snapshot = SnapshotOf(CandidatePeers());
  // One Apply must end with exactly one save and one restart.
  Result<void> applied = bench.backend().Apply(Context::Background(), snapshot);
  ASSERT_TRUE(applied.has_value()) << applied.error().Text();

  Result<tunnelConfig> stored = bench.Stored();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->peers, StoredCandidate());
  // What the mesh does not manage stays as it was.
  EXPECT_EQ(stored->opaque->iface.dns, std::vector<std::string>{"192.0.2.53"});
  EXPECT_EQ(stored->opaque->iface.addresses,
            (std::vector<IPPrefix>{P("10.0.0.1/32"), P("fd00::1/128")}));
  // The driver runs the candidate with the key, not the key-free snapshot.
  EXPECT_EQ(bench.Running(), LiveOf(StoredCandidate()));
  EXPECT_EQ(bench.controller().Restarts().size(), 1u);
  EXPECT_EQ(bench.store().Saves(), 1);

  // The engine's next pass finds the committed snapshot installed; the
  // digest it committed leaves the Network Key out.
  Result<void> inspected = bench.backend().Inspect(Context::Background(), InspectionOf(snapshot));
  EXPECT_TRUE(inspected.has_value()) << inspected.error().Text();
  Result<peer::Peer> advertised = bench.backend().AdvertisedPeer(Context::Background(), {});
  ASSERT_TRUE(advertised.has_value());
  EXPECT_EQ(*advertised, LocalPeer());
}

TEST_F(BackendTest, AnEmptySnapshotRunsNoPeers) {
  // The empty snapshot's digest is pinned to a fixed value; an empty peer list is stored, run and
  // inspected like any other.
  const peer::Snapshot empty = SnapshotOf({});
  EXPECT_EQ(empty.Digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  ASSERT_TRUE(bench.backend().Apply(Context::Background(), empty).has_value());
  EXPECT_TRUE(bench.Stored()->peers.empty());
  ASSERT_TRUE(bench.Running().has_value());
  EXPECT_TRUE(bench.Running()->peers.empty());
  EXPECT_TRUE(bench.backend().Inspect(Context::Background(), InspectionOf(empty)).has_value());
}

TEST_F(BackendTest, AdvertisedPeerIsADeepCopy) {
  // AdvertisedPeer reads only the store, so no restart and no live read may happen.
  Result<peer::Peer> first = bench.backend().AdvertisedPeer(Context::Background(), {});
  ASSERT_TRUE(first.has_value());
  // Emptying fields of the returned copy must not reach the backend's own advertised peer.
  first->AllowedIPs.clear();
  first->PublicKey.clear();
  Result<peer::Peer> second = bench.backend().AdvertisedPeer(Context::Background(), {});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, LocalPeer());
  EXPECT_TRUE(bench.controller().Restarts().empty());
  EXPECT_EQ(bench.controller().LiveReads(), 0);
}

TEST_F(BackendTest, ApplyRefusesBadSnapshotsBeforeLoadingAnything) {
  // Each case changes a copy of this good snapshot; every one must fail before the store is read.
  const peer::Snapshot good = SnapshotOf(CandidatePeers());
  struct Case {
    std::string what;
    std::function<void(peer::Snapshot&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"digest of other peers",
       [](peer::Snapshot& s) { s.Digest = SnapshotOf(PreviousPeers()).Digest; },
       "candidate peer snapshot digest does not match its contents"},
      {"peer changed after digesting",
       [](peer::Snapshot& s) { s.Peers[0].Endpoint = "192.0.2.9:1"; },
       "candidate peer snapshot digest does not match its contents"},
      {"invalid peer", [](peer::Snapshot& s) { s.Peers[1].AllowedIPs.clear(); },
       "validating candidate peer snapshot: peer 1: allowed IPs must contain at least one "
       "prefix"},
      {"default route", [](peer::Snapshot& s) { s.Peers[1].AllowedIPs = {P("0.0.0.0/0")}; },
       "validating candidate peer snapshot: peer 1 advertises forbidden default route "
       "0.0.0.0/0"},
      {"route collision", [](peer::Snapshot& s) { s.Peers[1].AllowedIPs = {P("10.64.0.16/28")}; },
       "validating candidate peer snapshot: mesh peer route collision: peer 0 route "
       "10.64.0.22/32 overlaps peer 1 route 10.64.0.16/28"},
      // Numbered in the prepared (key) order: the peer listed first here is
      // the second by key.
      {"distributed preshared key",
       [](peer::Snapshot& s) {
         std::vector<peer::Peer> peers = {WithKey(RemotePeer(2, 22), NetworkKey(5)),
                                          RemotePeer(1, 10)};
         // Redigested, so the digest check passes and only the preshared key check can fail.
         s.Digest = SnapshotOf(peers).Digest;
         s.Peers = std::move(peers);
       },
       "candidate peer 1 contains a centrally distributed preshared key, which is not "
       "supported"},
      {"explicit zero keepalive",
       [](peer::Snapshot& s) {
         std::vector<peer::Peer> peers = {RemotePeer(2, 22), RemotePeer(1, 10)};
         // Setting 0 makes the keepalive explicit, unlike a peer that leaves it unset.
         peers[0].PersistentKeepalive = 0;
         s.Digest = SnapshotOf(peers).Digest;
         s.Peers = std::move(peers);
       },
       "candidate peer 1 uses an explicit zero persistent keepalive; omit the field on Windows"},
  };
  for (const Case& c : cases) {
    peer::Snapshot snapshot = good;
    c.change(snapshot);
    Result<void> applied = bench.backend().Apply(Context::Background(), snapshot);
    ASSERT_FALSE(applied.has_value()) << c.what;
    EXPECT_EQ(applied.error().Text(), c.want) << c.what;
    // No message may contain the distributed key.
    EXPECT_EQ(applied.error().Text().find(NetworkKey(5)), std::string::npos) << c.what;
  }
  // Checked after the whole table: not one case reached the store or the service.
  EXPECT_EQ(bench.store().Loads(), 0);
  EXPECT_EQ(bench.store().Saves(), 0);
  EXPECT_TRUE(bench.controller().Restarts().empty());
  EXPECT_EQ(bench.StoredText(), previousText);

  // The same peer without the keepalive is fine.
  std::vector<peer::Peer> peers = {RemotePeer(2, 22), RemotePeer(1, 10)};
  Result<void> applied = bench.backend().Apply(Context::Background(), SnapshotOf(peers));
  EXPECT_TRUE(applied.has_value()) << applied.error().Text();
}

TEST_F(BackendTest, ABuildFailureChangesNothing) {
  // WithPeers fails after the load and before the save, so there is no save, no restart, and the
  // file is unchanged.
  bench.store().FailNextWithPeers(Error::New("converting peer 0: something"));
  Result<void> applied = bench.backend().Apply(Context::Background(), SnapshotOf(CandidatePeers()));
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().Text(),
            "building protected WireGuard tunnel config: converting peer 0: something");
  EXPECT_EQ(bench.store().Saves(), 0);
  EXPECT_TRUE(bench.controller().Restarts().empty());
  EXPECT_EQ(bench.StoredText(), previousText);
}

// Each operation proves first that the stored configuration is the tunnel's
// own, whatever it is asked.
TEST(BackendIdentityTest, EveryOperationRefusesAForeignOrIncompleteTunnel) {
  struct Case {
    std::string what;
    std::optional<std::string> stored;  // none: no file at all
    std::function<void(Options&)> change;
    std::string want;
  };
  const std::string peers = PeersText(WithKey(PreviousPeers(), kKey));
  // An interface section with a private key and no ListenPort; it is refused like an explicit port
  // 0.
  const std::string noPort = "[Interface]\nPrivateKey = " + kPrivateKey + "\n";
  const Case cases[] = {
      {"no file", std::nullopt, nullptr,
       "loading protected WireGuard tunnel config: " + std::string(kLoadRedacted)},
      {"listen port 0", InterfaceText(0) + peers, nullptr,
       "protected WireGuard tunnel config must specify an explicit non-zero listen port"},
      {"no listen port", noPort + peers, nullptr,
       "protected WireGuard tunnel config must specify an explicit non-zero listen port"},
      {"other tunnel name", InterfaceText() + peers,
       [](Options& o) { o.TunnelName = "tvn-9999999999"; },
       "protected WireGuard config has an unexpected tunnel name"},
      {"other machine's key", InterfaceText() + peers,
       [](Options& o) { o.AdvertisedPeer.PublicKey = kOtherPublicKey; },
       "advertised public key does not match the protected WireGuard tunnel private key"},
      {"command hook", InterfaceText(kListenPort, "PostUp = calc.exe\n") + peers, nullptr,
       "loading protected WireGuard tunnel config: WireGuard PostUp command hooks are not "
       "supported by the Windows mesh client"},
      {"undecodable peers",
       InterfaceText() + "\n[Peer]\nPublicKey = " + TestKey(1) + "\nAllowedIPs = 10.64.0.1/24\n",
       nullptr, "loading protected WireGuard tunnel config: " + std::string(kDecodeRedacted)},
  };
  const peer::Snapshot snapshot = SnapshotOf(PreviousPeers());
  for (const Case& c : cases) {
    // A fresh bench per case and no Boot: every case must fail before the controller is used, so
    // no tunnel is needed.
    TunnelBench bench;
    if (c.stored) {
      ASSERT_TRUE(bench.Plant(*c.stored)) << c.what;
    }
    Options options = TestOptions(kKey);
    if (c.change) c.change(options);
    ASSERT_TRUE(bench.Build(options)) << c.what;
    const std::string before = bench.StoredText();

    // All three operations must give the same message, since each loads and checks identity first.
    Result<peer::Peer> advertised = bench.backend().AdvertisedPeer(Context::Background(), {});
    ASSERT_FALSE(advertised.has_value()) << c.what;
    EXPECT_EQ(advertised.error().Text(), c.want) << c.what;
    Result<void> inspected = bench.backend().Inspect(Context::Background(), InspectionOf(snapshot));
    ASSERT_FALSE(inspected.has_value()) << c.what;
    EXPECT_EQ(inspected.error().Text(), c.want) << c.what;
    Result<void> applied = bench.backend().Apply(Context::Background(), snapshot);
    ASSERT_FALSE(applied.has_value()) << c.what;
    EXPECT_EQ(applied.error().Text(), c.want) << c.what;

    // Not one operation may save, restart or read the driver.
    EXPECT_EQ(bench.store().Saves(), 0) << c.what;
    EXPECT_TRUE(bench.controller().Restarts().empty()) << c.what;
    EXPECT_EQ(bench.controller().LiveReads(), 0) << c.what;
    EXPECT_EQ(bench.StoredText(), before) << c.what;
  }
}

TEST_F(BackendTest, InspectFindsDrift) {
  // Applies the candidate once; each case then changes either the inspection or the running
  // tunnel.
  ASSERT_TRUE(bench.backend().Apply(Context::Background(), SnapshotOf(CandidatePeers())));
  const peer::Snapshot committed = SnapshotOf(CandidatePeers());
  ASSERT_TRUE(bench.backend().Inspect(Context::Background(), InspectionOf(committed)));

  // Code 2 is kErrorFileNotFound, which the driver interface gives for a missing adapter.
  const Error adapterGone = Errorf("opening WireGuardNT adapter: %w", windows::WindowsError(2));
  struct Case {
    std::string what;
    std::function<void(reconcile::Inspection&)> inspection;
    std::function<void(TunnelBench&)> drift;
    std::string want;
  };
  const Case cases[] = {
      {"other committed digest",
       [](auto& i) { i.ExpectedDigest = SnapshotOf(PreviousPeers()).Digest; }, nullptr,
       "stored WireGuard peer snapshot does not match committed state"},
      {"route outside the policy", [](auto& i) { i.PermittedMeshCIDRs = {P("10.64.0.0/28")}; },
       nullptr,
       "validating stored WireGuard peers: peer 0 route 10.64.0.22/32 is outside "
       "allowed_peer_cidrs"},
      {"collision with the local peer",
       [](auto& i) {
         i.AdvertisedPeer.AllowedIPs = {P("10.64.0.16/28"), P("fd00::1/128")};
       },
       nullptr,
       "validating stored WireGuard peers: mesh peer route collision: peer 0 route "
       "10.64.0.22/32 overlaps local peer route 10.64.0.16/28"},
      {"driver dropped a peer", nullptr,
       [](TunnelBench& t) {
         // Drift is written to the fake tunnel's running state under its mutex, where the
         // controller reads it.
         const std::lock_guard lock(t.tunnel().mu);
         t.tunnel().running->peers.pop_back();
       },
       "live WireGuardNT state: peer count is 1, want 2"},
      {"driver runs another preshared key", nullptr,
       [](TunnelBench& t) {
         const std::lock_guard lock(t.tunnel().mu);
         // One bit of one byte of peer 0's live key flipped; the message names the peer by public
         // key and shows no key material.
         t.tunnel().running->peers[0].presharedKey.MutableBytes()[7] ^= 0x40;
       },
       "live WireGuardNT state: peer " + TestKey(2) + " preshared key state does not match"},
      {"tunnel stopped", nullptr,
       [](TunnelBench& t) {
         const std::lock_guard lock(t.tunnel().mu);
         // No running state reads as the adapter being down.
         t.tunnel().running.reset();
       },
       "reading live WireGuardNT state: live WireGuardNT adapter is not up"},
      {"adapter unreadable", nullptr,
       [adapterGone](TunnelBench& t) { t.controller().FailLiveState(adapterGone); },
       "reading live WireGuardNT state: " + adapterGone.Text()},
  };
  // Kept so that each case's drift can be undone and cases do not add up.
  const std::optional<liveTunnelState> running = bench.Running();
  for (const Case& c : cases) {
    reconcile::Inspection inspection = InspectionOf(committed);
    if (c.inspection) c.inspection(inspection);
    if (c.drift) c.drift(bench);
    Result<void> inspected = bench.backend().Inspect(Context::Background(), inspection);
    ASSERT_FALSE(inspected.has_value()) << c.what;
    EXPECT_EQ(inspected.error().Text(), c.want) << c.what;
    // Texts must not leak the Network Key, even when a key differs.
    EXPECT_EQ(inspected.error().Text().find(kKey), std::string::npos) << c.what;
    const std::lock_guard lock(bench.tunnel().mu);
    // Put back under the lock after each case, so the next case starts from the committed state.
    bench.tunnel().running = running;
  }
  // Inspect only looks.
  EXPECT_EQ(bench.controller().Restarts().size(), 1u);
  // Still the single save and restart of the Apply above.
  EXPECT_EQ(bench.store().Saves(), 1);
}

// The Network Key is the preshared key of every stored peer; the server's
// digest leaves it out.
TEST_F(BackendTest, NetworkKeyRidesWithEveryStoredPeer) {
  // The snapshot carries no key; Apply adds kKey to each stored peer.
  const peer::Snapshot snapshot = SnapshotOf(CandidatePeers());
  ASSERT_TRUE(bench.backend().Apply(Context::Background(), snapshot));
  const Result<tunnelConfig> stored = bench.Stored();
  ASSERT_TRUE(stored.has_value());
  for (const peer::Peer& p : stored->peers)
    EXPECT_EQ(p.PresharedKey, kKey);
  const std::optional<liveTunnelState> running = bench.Running();
  ASSERT_TRUE(running.has_value());
  // Every live peer must carry the key material of kKey, the same whichever peer it is.
  for (const livePeerState& p : running->peers) {
    EXPECT_TRUE(p.hasPresharedKey);
    EXPECT_EQ(p.presharedKey,
              LivePeersOf(std::vector{WithKey(RemotePeer(0, 0), kKey)})[0].presharedKey);
  }

  struct Case {
    std::string what;
    std::string networkKey;           // of the rebuilt backend
    std::vector<std::string> stored;  // per stored peer, in stored order
    std::string want;                 // empty: Inspect passes
  };
  // The first stored peer that fails is the one reported; a backend without a key refuses any
  // keyed peer, and only matching keys or no keys at all pass.
  const Case cases[] = {
      {"same key", kKey, {kKey, kKey}, ""},
      {"a peer without it",
       kKey,
       {kKey, ""},
       "stored peer 1 does not have the configured Network Key"},
      {"a peer with another",
       kKey,
       {NetworkKey(2), kKey},
       "stored peer 0 does not have the configured Network Key"},
      {"rebuilt without a key", "", {kKey, kKey}, "stored peer 0 has an unexpected Network Key"},
      {"rebuilt without a key, one peer keyed",
       "",
       {"", kKey},
       "stored peer 1 has an unexpected Network Key"},
      {"rebuilt with another key",
       NetworkKey(2),
       {kKey, kKey},
       "stored peer 0 does not have the configured Network Key"},
      {"no key anywhere", "", {"", ""}, ""},
  };
  for (const Case& c : cases) {
    // Rebuilds the backend with the case's key over the same file.
    ASSERT_TRUE(bench.Build(TestOptions(c.networkKey))) << c.what;
    // Writes each stored peer's native preshared key from the case, an empty entry clearing it.
    ASSERT_TRUE(bench.Rewrite([&](windows::TunnelConfig& config) {
      for (std::size_t i = 0; i < config.peers.size(); ++i) {
        config.peers[i].presharedKey =
            c.stored[i].empty() ? windows::SecretKey() : *nativeKey(c.stored[i]);
      }
    })) << c.what;
    // Boots the tunnel again after the rewrite, so the running state follows the rewritten file.
    ASSERT_TRUE(bench.Boot()) << c.what;
    Result<void> inspected = bench.backend().Inspect(Context::Background(), InspectionOf(snapshot));
    // An empty `want` means Inspect must pass.
    if (c.want.empty()) {
      EXPECT_TRUE(inspected.has_value()) << c.what << ": " << inspected.error().Text();
    } else {
      ASSERT_FALSE(inspected.has_value()) << c.what;
      EXPECT_EQ(inspected.error().Text(), c.want) << c.what;
    }
  }

  // A backend rebuilt without the key stores the peers without it.
  ASSERT_TRUE(bench.Build(TestOptions()));
  ASSERT_TRUE(bench.backend().Apply(Context::Background(), snapshot));
  // Stored peers then equal the snapshot's own peers, with no preshared key.
  EXPECT_EQ(bench.Stored()->peers, SnapshotOf(CandidatePeers()).Peers);
  EXPECT_EQ(bench.Running(), LiveOf(SnapshotOf(CandidatePeers()).Peers));
  EXPECT_TRUE(bench.backend().Inspect(Context::Background(), InspectionOf(snapshot)));
}

// Where the file and the driver stand after a failed Apply.
enum class After { kPrevious, kCandidate, kStopped, kOther };

// For failure messages; the fallback covers values outside the enum.
const char* Name(After state) {
  switch (state) {
    case After::kPrevious:
      return "previous";
    case After::kCandidate:
      return "candidate";
    case After::kStopped:
      return "stopped";
    case After::kOther:
      return "other";
  }
  return "?";
}

// A fault at each step of Apply, and what it must leave behind. Above all:
// after any failure past the save, unless the rollback itself is made to
// fail, the previous configuration is back in the file and runs in the
// driver.
TEST(BackendApplyFaultTest, EveryStepFailsSafely) {
  using Arrange = std::function<void(TunnelBench&)>;
  // A timeout for the candidate's restart and, in one case, a disabled service for the rollback's
  // restart, so the two causes can be told apart.
  const Error restartCause = Errorf("starting WireGuard tunnel service: %w",
                                    windows::WindowsError(windows::kErrorServiceRequestTimeout));
  const Error secondRestartCause = Errorf("starting WireGuard tunnel service: %w",
                                          windows::WindowsError(windows::kErrorServiceDisabled));
  const Error liveCause = Errorf("opening WireGuardNT adapter: %w", windows::WindowsError(2));
  const std::string key2 = TestKey(2);
  const std::string key3 = TestKey(3);

  // The driver runs the stored state changed by `change`.
  auto disturb = [](std::function<void(liveTunnelState&)> change, int nth = 1) -> Arrange {
    return [change, nth](TunnelBench& b) { b.controller().DisturbStart(change, nth); };
  };
  // The stored configuration changes right after the candidate is saved.
  auto rewriteAfterSave = [](std::function<void(windows::TunnelConfig&)> change) -> Arrange {
    return [change](TunnelBench& b) {
      // The rewrite runs inside the store's post-save hook, so it lands between the save and
      // activate's reload.
      b.store().AfterNextSave([&b, change](const Context&) { ASSERT_TRUE(b.Rewrite(change)); });
    };
  };
  auto both = [](Arrange first, Arrange second) -> Arrange {
    return [first, second](TunnelBench& b) {
      first(b);
      second(b);
    };
  };
  // `nth` counts restarts the same way: 1 the candidate's, 2 the rollback's.
  auto failRestart = [](Error err, int nth = 1) -> Arrange {
    return [err, nth](TunnelBench& b) { b.controller().FailRestart(err, nth); };
  };
  // The fault is armed only after the first save, so that save succeeds and `nth` counts calls
  // from then on; with nth 2 on reads, activate's reload passes and restore's reload fails.
  auto failFileAfterSave = [](FileOperation operation, std::uint32_t code, int nth) -> Arrange {
    return [=](TunnelBench& b) {
      b.store().AfterNextSave([&b, operation, code, nth](const Context&) {
        b.machine().faulty().FailOn(operation, code, nth);
      });
    };
  };

  // `file` and `live` are where each must stand afterwards, `restarts` how many restarts the
  // controller saw.
  struct Case {
    std::string what;
    Arrange arrange;
    std::string want;
    After file;
    After live;
    std::size_t restarts;
    std::optional<Error> wrapped{};    // found through the error
    std::optional<Error> unwrapped{};  // shown, not wrapped
  };
  // The prefix activate adds to a failed live comparison.
  const std::string verifying = "verifying live WireGuardNT state: ";
  // Restart counts: a failure before the candidate's restart leaves only the rollback's (1), a
  // failure at or after it makes 2, and a rollback that stops before its own restart leaves 1.
  const Case cases[] = {
      // The save: nothing to roll back.
      {"save fails",
       [](TunnelBench& b) {
         // With no nth the first ReplaceFile fails, which is the candidate's save, so nothing is
         // rolled back and nothing restarts.
         b.machine().faulty().FailOn(FileOperation::kReplaceFile, windows::kErrorAccessDenied);
       },
       "persisting protected WireGuard tunnel config: " + std::string(kSaveRedacted),
       After::kPrevious, After::kPrevious, 0},
      // The reload: the candidate never reaches the service.
      {"reload fails",
       failFileAfterSave(FileOperation::kReadFile, windows::kErrorSharingViolation, 1),
       kRestored + "reloading protected WireGuard tunnel config: " + std::string(kLoadRedacted),
       After::kPrevious, After::kPrevious, 1},
      {"reload cannot decode",
       rewriteAfterSave([](auto& c) { c.peers[0].allowedIPs = {P("10.64.0.1/24")}; }),
       kRestored + "reloading protected WireGuard tunnel config: " + std::string(kDecodeRedacted),
       After::kPrevious, After::kPrevious, 1},
      {"reload finds other peers", rewriteAfterSave([](auto& c) { c.peers.pop_back(); }),
       kRestored + "reloaded WireGuard peer config does not match persisted contents",
       After::kPrevious, After::kPrevious, 1},
      {"reload finds a peer without the Network Key",
       rewriteAfterSave([](auto& c) { c.peers[1].presharedKey.Clear(); }),
       kRestored + "reloaded WireGuard peer config does not match persisted contents",
       After::kPrevious, After::kPrevious, 1},
      {"reload finds another endpoint",
       rewriteAfterSave([](auto& c) { c.peers[1].endpoint.port = 4500; }),
       kRestored + "reloaded WireGuard peer config does not match persisted contents",
       After::kPrevious, After::kPrevious, 1},
      {"reload finds another listen port",
       rewriteAfterSave([](auto& c) { c.iface.listenPort = kListenPort + 1; }),
       kRestored + "reloaded WireGuard tunnel listen port changed unexpectedly", After::kPrevious,
       After::kPrevious, 1},
      {"reload finds another identity", rewriteAfterSave([](auto& c) {
         // Another private key changes the identity derived from the file.
         c.iface.privateKey = *windows::ParsePrivateKey(kOtherPrivateKey);
       }),
       kRestored + "reloaded WireGuard tunnel identity changed unexpectedly", After::kPrevious,
       After::kPrevious, 1},
      // The restart and the live read.
      {"restart fails", failRestart(restartCause),
       kRestored + "restarting WireGuard tunnel service: " + restartCause.Text(), After::kPrevious,
       After::kPrevious, 2, restartCause},
      {"live read fails", [liveCause](TunnelBench& b) { b.controller().FailLiveState(liveCause); },
       kRestored + "reading live WireGuardNT state: " + liveCause.Text(), After::kPrevious,
       After::kPrevious, 2, liveCause},
      // The live comparison.
      {"driver dropped a peer", disturb([](auto& s) { s.peers.pop_back(); }),
       kRestored + verifying + "peer count is 1, want 2", After::kPrevious, After::kPrevious, 2},
      {"driver runs an extra peer",
       disturb([](auto& s) { s.peers.push_back(LivePeersOf(std::vector{RemotePeer(9, 90)})[0]); }),
       kRestored + verifying + "peer count is 3, want 2", After::kPrevious, After::kPrevious, 2},
      {"driver runs another peer",
       disturb([key2](auto& s) { LivePeer(s, key2)->publicKey = TestKey(9); }),
       kRestored + verifying + "peer " + key2 + " is missing", After::kPrevious, After::kPrevious,
       2},
      {"driver runs keepalive 25 where none is stored",
       disturb([key2](auto& s) { LivePeer(s, key2)->persistentKeepalive = 25; }),
       kRestored + verifying + "peer " + key2 + " persistent keepalive is 25, want 0",
       After::kPrevious, After::kPrevious, 2},
      {"driver runs another preshared key",
       disturb([key3](auto& s) { LivePeer(s, key3)->presharedKey.MutableBytes()[0] ^= 1; }),
       kRestored + verifying + "peer " + key3 + " preshared key state does not match",
       After::kPrevious, After::kPrevious, 2},
      {"driver runs no preshared key", disturb([key3](auto& s) {
         // Clearing both the material and the flag stands for a peer running with no preshared
         // key.
         LivePeer(s, key3)->presharedKey = presharedKeyMaterial();
         LivePeer(s, key3)->hasPresharedKey = false;
       }),
       kRestored + verifying + "peer " + key3 + " preshared key state does not match",
       After::kPrevious, After::kPrevious, 2},
      {"driver runs other routes",
       disturb([key3](auto& s) { LivePeer(s, key3)->allowedIPs = {HostRoute(31)}; }),
       kRestored + verifying + "peer " + key3 + " allowed IPs do not match", After::kPrevious,
       After::kPrevious, 2},
      {"driver runs another identity", disturb([](auto& s) { s.publicKey = kOtherPublicKey; }),
       kRestored + verifying +
           "live interface public identity does not match protected tunnel identity",
       After::kPrevious, After::kPrevious, 2},
      {"driver runs another listen port", disturb([](auto& s) { s.listenPort = 1; }),
       kRestored + verifying + "live interface listen port does not match protected tunnel config",
       After::kPrevious, After::kPrevious, 2},
      {"driver has no listen port", disturb([](auto& s) { s.hasListenPort = false; }),
       kRestored + verifying + "live interface has no listen port", After::kPrevious,
       After::kPrevious, 2},
      // The rollback fails too: the message says so, and what it says holds.
      {"restore cannot save",
       both(failRestart(restartCause),
            failFileAfterSave(FileOperation::kReplaceFile, windows::kErrorAccessDenied, 1)),
       NotRestored("restarting WireGuard tunnel service: " + restartCause.Text(),
                   "persisting previous protected config: " + std::string(kSaveRedacted)),
       After::kCandidate, After::kStopped, 1, restartCause},
      {"restore cannot reload",
       both(failRestart(restartCause),
            failFileAfterSave(FileOperation::kReadFile, windows::kErrorSharingViolation, 2)),
       NotRestored("restarting WireGuard tunnel service: " + restartCause.Text(),
                   "verifying previous protected config before restart: reloading protected "
                   "WireGuard tunnel config: " +
                       std::string(kLoadRedacted)),
       After::kPrevious, After::kStopped, 1, restartCause},
      {"restore cannot restart",
       both(failRestart(restartCause, 1), failRestart(secondRestartCause, 2)),
       NotRestored("restarting WireGuard tunnel service: " + restartCause.Text(),
                   "restarting tunnel with previous config: " + secondRestartCause.Text()),
       After::kPrevious, After::kStopped, 2, restartCause, secondRestartCause},
      {"restore cannot read the driver",
       both(failRestart(restartCause),
            [liveCause](TunnelBench& b) { b.controller().FailLiveState(liveCause); }),
       NotRestored("restarting WireGuard tunnel service: " + restartCause.Text(),
                   "reading restored live WireGuardNT state: " + liveCause.Text()),
       After::kPrevious, After::kPrevious, 2, restartCause, liveCause},
      {"restore finds the driver disagreeing",
       both(disturb([](auto& s) { s.peers.pop_back(); }, 1),
            disturb(
                [](auto& s) { s.peers.push_back(LivePeersOf(std::vector{RemotePeer(9, 90)})[0]); },
                2)),
       NotRestored(verifying + "peer count is 1, want 2",
                   "verifying restored live WireGuardNT state: peer count is 3, want 2"),
       After::kPrevious, After::kOther, 2},
  };

  // What the file must hold after a successful rollback, or after a rollback that could not save.
  const std::vector<peer::Peer> previousStored = WithKey(PreviousPeers(), kKey);
  const std::vector<peer::Peer> candidateStored = WithKey(SnapshotOf(CandidatePeers()).Peers, kKey);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TunnelBench bench;
    ASSERT_TRUE(bench.Plant(InterfaceText() + PeersText(previousStored)));
    ASSERT_TRUE(bench.Boot());
    ASSERT_TRUE(bench.Build(TestOptions(kKey)));
    const std::string previousText = bench.StoredText();
    const std::optional<liveTunnelState> previousLive = bench.Running();
    ASSERT_TRUE(previousLive.has_value());
    // Faults are armed only after the bench is built and its state captured.
    c.arrange(bench);

    Result<void> applied =
        bench.backend().Apply(Context::Background(), SnapshotOf(CandidatePeers()));
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error().Text(), c.want);
    // Whatever fails, the Network Key must not appear in the message.
    EXPECT_EQ(applied.error().Text().find(kKey), std::string::npos);
    if (c.wrapped) {
      // `wrapped` causes must be reachable through Is; `unwrapped` ones, joined with %v, must not.
      EXPECT_TRUE(applied.error().Is(*c.wrapped));
    }
    if (c.unwrapped) {
      EXPECT_FALSE(applied.error().Is(*c.unwrapped));
    }
    EXPECT_EQ(bench.controller().Restarts().size(), c.restarts);

    // The file, read back through a store of its own.
    Result<tunnelConfig> stored = bench.Stored();
    ASSERT_TRUE(stored.has_value()) << stored.error().Text();
    // kStopped and kOther are never expected of the file; the default reports them.
    switch (c.file) {
      case After::kPrevious:
        EXPECT_EQ(bench.StoredText(), previousText);
        EXPECT_EQ(stored->peers, previousStored);
        break;
      case After::kCandidate:
        EXPECT_EQ(stored->peers, candidateStored);
        break;
      default:
        ADD_FAILURE() << "no such file state: " << Name(c.file);
    }
    // The driver.
    const std::optional<liveTunnelState> running = bench.Running();
    switch (c.live) {
      case After::kPrevious:
        EXPECT_EQ(running, previousLive);
        break;
      case After::kCandidate:
        EXPECT_EQ(running, LiveOf(candidateStored));
        break;
      case After::kStopped:
        EXPECT_FALSE(running.has_value());
        break;
      // Running, but neither the previous nor the candidate state, as the two disturbed starts
      // produce.
      case After::kOther:
        ASSERT_TRUE(running.has_value());
        EXPECT_NE(running, previousLive);
        EXPECT_NE(running, LiveOf(candidateStored));
        break;
    }
    // What the backend itself now finds: the previous snapshot committed.
    if (c.file == After::kPrevious && c.live == After::kPrevious) {
      Result<void> inspected =
          bench.backend().Inspect(Context::Background(), InspectionOf(SnapshotOf(PreviousPeers())));
      EXPECT_TRUE(inspected.has_value()) << inspected.error().Text();
    }
  }
}

// Marks the caller's context so the test can see its values reach the rollback.
inline const ContextKey<std::string> kCallerKey("caller");

// The caller gives up right after the save: the rollback still runs, under a
// deadline of its own, with the caller's values.
TEST(BackendCancelTest, RollbackOutlivesTheCaller) {
  struct Case {
    std::string what;
    std::chrono::nanoseconds callerTimeout;  // 0: none
    // Ends the caller's context at the chosen moment.
    std::function<void(TunnelBench&, const Canceler&)> arrange;
    std::string activation;
    const Error& cause;
  };
  const Case cases[] = {
      {"cancelled inside the save", 0ns,
       [](TunnelBench& b, const Canceler& cancel) {
         // The cancel runs inside the save hook: the save is done, and activate's reload is the
         // first step to see the ended context.
         b.store().AfterNextSave([cancel](const Context&) { cancel(); });
       },
       "reloading protected WireGuard tunnel config: context canceled", kErrCanceled},
      {"cancelled as the service restarts", 0ns,
       [](TunnelBench& b, const Canceler& cancel) {
         // Cancels during the candidate's restart, which then fails with the cancellation.
         b.controller().OnRestart([cancel](const Context&) { cancel(); });
       },
       "restarting WireGuard tunnel service: context canceled", kErrCanceled},
      {"deadline passes during the save", 300ms,
       [](TunnelBench& b, const Canceler&) {
         // Blocks until the caller's 300 ms deadline ends the operation context, which derives
         // from it.
         b.store().AfterNextSave([](const Context& ctx) { ctx.Wait(); });
       },
       "reloading protected WireGuard tunnel config: context deadline exceeded",
       kErrDeadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TunnelBench bench;
    ASSERT_TRUE(bench.Plant(InterfaceText() + PeersText(PreviousPeers())));
    ASSERT_TRUE(bench.Boot());
    // No Network Key here; the planted peers carry none.
    ASSERT_TRUE(bench.Build(TestOptions()));
    const std::string previousText = bench.StoredText();
    const std::optional<liveTunnelState> previousLive = bench.Running();

    const Context withValue = WithValue(Context::Background(), kCallerKey, std::string("sync"));
    // A timeout of 0 gives a plain cancellable context with no deadline.
    CancelContext caller =
        c.callerTimeout > 0ns ? WithTimeout(withValue, c.callerTimeout) : WithCancel(withValue);
    c.arrange(bench, caller.cancel);
    const auto started = std::chrono::steady_clock::now();
    Result<void> applied = bench.backend().Apply(caller.context, SnapshotOf(CandidatePeers()));
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error().Text(), kRestored + c.activation);
    EXPECT_TRUE(applied.error().Is(c.cause));
    // The caller's context has ended, yet the message says the rollback succeeded.
    EXPECT_TRUE(caller.context.Done());

    // The rollback's restart saw a live context with a fresh deadline of
    // the operation timeout and the caller's values.
    const std::vector<FakeController::Call> restarts = bench.controller().Restarts();
    ASSERT_FALSE(restarts.empty());
    const FakeController::Call& rollback = restarts.back();
    EXPECT_TRUE(rollback.live);
    ASSERT_TRUE(rollback.deadline.has_value());
    // At most the operation timeout from the rollback's own start, and more than that timeout less
    // 10 s from Apply's start, so it is a fresh deadline and not the caller's 300 ms.
    EXPECT_LE(*rollback.deadline - rollback.at, kDefaultOperationTimeout);
    EXPECT_GT(*rollback.deadline - started, kDefaultOperationTimeout - 10s);
    const std::string* value = rollback.ctx.Value(kCallerKey);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, "sync");

    EXPECT_EQ(bench.StoredText(), previousText);
    EXPECT_EQ(bench.Running(), previousLive);
    // Clears the restart hook, which holds the caller's canceler.
    bench.controller().OnRestart(nullptr);
  }
}

TEST(BackendCancelTest, OperationsRunUnderTheOperationTimeout) {
  TunnelBench bench;
  ASSERT_TRUE(bench.Plant(InterfaceText() + PeersText(PreviousPeers())));
  ASSERT_TRUE(bench.Boot());
  Options options = TestOptions();
  options.OperationTimeout = 30s;
  ASSERT_TRUE(bench.Build(options));

  // The candidate's restart fails; by the rollback's restart the
  // operation's context has ended, and the rollback has a deadline of its
  // own, 30 s from its start.
  bench.controller().FailRestart(Error::New("service would not start"));
  std::optional<Result<void>> firstAtRollback;
  bench.controller().OnRestart([&](const Context&) {
    const std::vector<FakeController::Call> calls = bench.controller().Restarts();
    // At the second restart, records the first call's context error; op.cancel() has ended that
    // context by then.
    if (calls.size() == 2) firstAtRollback = calls[0].ctx.Err();
  });
  Result<void> applied = bench.backend().Apply(Context::Background(), SnapshotOf(CandidatePeers()));
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().Text(),
            kRestored + "restarting WireGuard tunnel service: service would not start");
  const std::vector<FakeController::Call> calls = bench.controller().Restarts();
  ASSERT_EQ(calls.size(), 2u);
  // Each restart's deadline lies 25 to 30 s after its call, so both run under the 30 s timeout,
  // the rollback under one of its own.
  for (const FakeController::Call& call : calls) {
    EXPECT_TRUE(call.live);
    ASSERT_TRUE(call.deadline.has_value());
    EXPECT_LE(*call.deadline - call.at, 30s);
    EXPECT_GT(*call.deadline - call.at, 25s);
  }
  ASSERT_TRUE(firstAtRollback.has_value());
  ASSERT_FALSE(firstAtRollback->has_value());
  EXPECT_TRUE(firstAtRollback->error().Is(kErrCanceled));

  // A caller's earlier deadline wins over the operation timeout.
  bench.controller().OnRestart(nullptr);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  ASSERT_TRUE(bench.backend().Apply(ctx, SnapshotOf(CandidatePeers())));
  const FakeController::Call last = bench.controller().Restarts().back();
  ASSERT_TRUE(last.deadline.has_value());
  // The caller's 5 s deadline is shorter than the operation timeout and bounds the operation.
  EXPECT_LE(*last.deadline - last.at, 5s);
  cancel();

  // An operation that starts with its caller's context already ended does
  // nothing.
  Result<void> late = bench.backend().Apply(ctx, SnapshotOf(PreviousPeers()));
  ASSERT_FALSE(late.has_value());
  // The snapshot checks use no context, so the refusal comes from the load.
  EXPECT_EQ(late.error().Text(), "loading protected WireGuard tunnel config: context canceled");
  // Still 3: two restarts from the first Apply and one from the second; the late Apply restarted
  // nothing.
  EXPECT_EQ(bench.controller().Restarts().size(), 3u);
}

// One operation at a time on a backend, each held to its end, the waits on
// the service manager and the whole rollback included.
TEST(BackendLockTest, OperationsNeverInterleave) {
  TunnelBench bench;
  ASSERT_TRUE(bench.Plant(InterfaceText() + PeersText(PreviousPeers())));
  ASSERT_TRUE(bench.Boot());
  ASSERT_TRUE(bench.Build(TestOptions()));
  // The candidate's restart fails, so Apply rolls back and restarts a second time.
  bench.controller().FailRestart(Error::New("service would not start"));

  std::atomic<int> finished{0};
  std::vector<std::thread> others;
  std::vector<int> finishedAtRestart;
  // Starts the two other operations during the first restart only; each restart then sleeps 150 ms
  // and records how many of them have finished.
  bench.controller().OnRestart([&](const Context&) {
    if (others.empty()) {
      others.emplace_back([&] {
        if (bench.backend().AdvertisedPeer(Context::Background(), {}).has_value()) ++finished;
      });
      others.emplace_back([&] {
        const peer::Snapshot previous = SnapshotOf(PreviousPeers());
        if (bench.backend().Inspect(Context::Background(), InspectionOf(previous)).has_value())
          ++finished;
      });
    }
    std::this_thread::sleep_for(150ms);
    finishedAtRestart.push_back(finished.load());
  });
  Result<void> applied = bench.backend().Apply(Context::Background(), SnapshotOf(CandidatePeers()));
  ASSERT_EQ(others.size(), 2u);
  for (std::thread& other : others)
    other.join();
  ASSERT_FALSE(applied.has_value());
  // 0 at both restarts: the other operations waited on the mutex through the whole Apply, rollback
  // included.
  EXPECT_EQ(finishedAtRestart, (std::vector<int>{0, 0}));
  // Both ran after the rollback, and found the previous snapshot.
  EXPECT_EQ(finished.load(), 2);
}

TEST(NewBackendTest, Refusals) {
  struct Case {
    std::string what;
    bool store;
    bool controller;
    std::function<void(Options&)> change;
    std::string want;
  };
  // 601 s is just above the 10 minute limit; with both parts missing as well, the options error is
  // reported.
  const Case cases[] = {
      {"options before parts", false, false, [](Options& o) { o.OperationTimeout = 601s; },
       "operation timeout must be between 1 nanosecond and 10m0s"},
      {"no store", false, true, nullptr, "tunnel config store is required"},
      {"no store, no controller", false, false, nullptr, "tunnel config store is required"},
      {"no controller", true, false, nullptr, "tunnel controller is required"},
  };
  windows::testing_config::SimConfigMachine machine;
  FakeTunnel tunnel;
  for (const Case& c : cases) {
    Options options = TestOptions(kKey);
    if (c.change) c.change(options);
    Result<std::unique_ptr<Backend>> built = newBackend(
        c.store ? std::make_unique<nativeConfigStore>(std::string(kTunnelName), machine.store())
                : nullptr,
        c.controller ? std::make_unique<FakeController>(machine.store(), tunnel) : nullptr,
        options);
    ASSERT_FALSE(built.has_value()) << c.what;
    EXPECT_EQ(built.error().Text(), c.want) << c.what;
  }
  // Building reads nothing.
  Result<std::unique_ptr<Backend>> built =
      newBackend(std::make_unique<nativeConfigStore>(std::string(kTunnelName), machine.store()),
                 std::make_unique<FakeController>(machine.store(), tunnel), TestOptions(kKey));
  ASSERT_TRUE(built.has_value());
  // Building the backend did not read the file once.
  EXPECT_EQ(machine.faulty().Calls(FileOperation::kReadFile), 0);
}

// At the limits: 4096 peers, and 8192 routes with the local peer's two.
TEST(BackendLimitsTest, AppliesAndInspectsTheLargestSnapshot) {
  TunnelBench bench;
  ASSERT_TRUE(bench.Plant(InterfaceText()));
  ASSERT_TRUE(bench.Boot());
  ASSERT_TRUE(bench.Build(TestOptions(kKey)));
  std::vector<peer::Peer> peers;
  // 4094 peers of two routes each give 8188 routes; the two single-route peers bring the remote
  // total to 8190, which with the local peer's two makes 8192.
  for (std::size_t n = 0; n < 4094; ++n)
    peers.push_back(RemotePeer(n + 10, 2 * n, 2));
  peers.push_back(RemotePeer(4104, 8188));
  peers.push_back(RemotePeer(4105, 8189));
  const peer::Snapshot snapshot = SnapshotOf(peers);
  // All 4096 peers survive SnapshotOf, so none was dropped or merged.
  ASSERT_EQ(snapshot.Peers.size(), 4096u);

  // Both durations are printed for reference; no time limit is asserted.
  const auto start = std::chrono::steady_clock::now();
  Result<void> applied = bench.backend().Apply(Context::Background(), snapshot);
  const auto applyTime = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(applied.has_value()) << applied.error().Text();
  const auto inspectStart = std::chrono::steady_clock::now();
  Result<void> inspected = bench.backend().Inspect(Context::Background(), InspectionOf(snapshot));
  const auto inspectTime = std::chrono::steady_clock::now() - inspectStart;
  ASSERT_TRUE(inspected.has_value()) << inspected.error().Text();
  // The driver runs every peer with the Network Key.
  EXPECT_EQ(bench.Running(), LiveOf(WithKey(snapshot.Peers, kKey)));
  std::cout << "[ measured ] Apply of 4096 peers / 8190 remote routes: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(applyTime).count()
            << " ms; Inspect: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(inspectTime).count()
            << " ms\n";
}

}  // namespace
}  // namespace tvn::windowsbackend
