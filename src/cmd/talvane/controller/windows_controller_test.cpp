/*
 * Exercises the Windows mesh controller end to end against a simulated service manager and
 * WireGuard driver, a server double and a loopback STUN server. The ControllerTest fixture binds
 * short names to the members of one SimControllerMachine, so each test reaches the store, the
 * tunnel machine, the server and the controller directly. Tests join meshes by invite token, then
 * check the stored enrollment, the tunnel service's state and control history, the written tunnel
 * configuration and the server's counts of metadata requests, registrations and STUN probes. A
 * separate limits test runs a join on its own thread against stuck tunnel programs or silent STUN
 * servers and expects another controller call to return within a fixed bound.
 */
#include "cmd/talvane/controller/windows_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/output.h"
#include "base/sha256.h"
#include "base/x25519.h"
#include "cmd/talvane/testing/sim_controller_machine.h"
#include "cmd/talvane/testing/sim_tunnel_machine.h"
#include "cmd/talvane/testing/talvane_server_double.h"
#include "core/enrollment/invite.h"
#include "core/meshprofile/derive.h"
#include "net/udp_socket.h"
#include "platform/windows/sim/sim_service_manager.h"
#include "platform/windows/sim/sim_wireguard.h"
#include "platform/windowsstate/errors.h"

namespace tvn::program {
namespace {

using namespace std::chrono_literals;

// Two invite tokens for two distinct meshes; the helpers below call value() on their parse, so
// both must stay valid invites.
constexpr std::string_view kToken = "2f1b7c3e-9a44-4d5e-8b6f-0c1d2e3f4a5b";
constexpr std::string_view kOtherToken = "7d0e5a91-3c2b-4f8a-9e71-5b6c7d8e9f01";

// Builds the name the simulated service manager files a tunnel's service under, from the tunnel's
// interface ID.
std::string serviceNameOf(std::string_view tunnel) {
  return "WireGuardTunnel$" + std::string(tunnel);
}

// Derives a mesh's profile ID from its invite, the same ID the store and the controller are
// queried with.
std::string profileIDOf(std::string_view token) {
  return meshprofile::ProfileID(enrollment::ParseInvite(token).value());
}

// A member of the mesh of `token` other than this machine.
peer::Peer memberOf(std::string_view token, std::string_view origin, std::uint32_t index,
                    std::string_view endpoint) {
  // Hashing a label with the index gives each member a distinct key that is the same on every run;
  // clamping turns the digest bytes into a valid X25519 private key.
  const Sha256Digest digest = Sha256("controller test member " + std::to_string(index));
  Key25519 key{};
  std::copy(digest.begin(), digest.end(), key.begin());
  ClampX25519PrivateKey(key);
  meshprofile::EnrollmentOptions options;
  options.Endpoint = std::string(endpoint);
  options.ListenPort = 51820;
  // On failure this records a nonfatal test failure and returns an empty peer, so the calling test
  // still runs to its own checks.
  Result<meshprofile::Enrollment> made = meshprofile::NewWithOptions(
      origin, Time::FromUnix(1714979289, 0), enrollment::ParseInvite(token).value(), key, options);
  EXPECT_TRUE(made) << made.error().Text();
  return made ? made->Config().AdvertisedPeer() : peer::Peer{};
}

class ControllerTest : public ::testing::Test {
 protected:
  // Stops each test at once if the simulated machine could not be built.
  void SetUp() override { ASSERT_TRUE(m.status) << m.status.error().Text(); }

  void TearDown() override {
    // The controller goes first, so nothing it runs still drives the services while they are being
    // stopped.
    controller.reset();
    machine.StopAllServices();
  }

  Result<bool> Join(std::string_view token, joinRequest request = {}) {
    // The token always overrides whatever token the passed request held.
    request.MeshToken = std::string(token);
    return controller->join(Context::Background(), request);
  }

  std::string Log() const { return m.Log(); }

  std::optional<windows::SimServiceRecord> TunnelService(std::string_view token) {
    // Returns nullopt when the mesh is not stored, and also when the service lookup finds nothing.
    Result<meshprofile::Enrollment> stored = state->Load(Context::Background(), profileIDOf(token));
    if (!stored) return std::nullopt;
    return machine.scmState->Find(serviceNameOf(stored->InterfaceID()));
  }

  // Sets which STUN URIs answer probes; the election tests use it to decide which member can
  // become leader.
  void SetReachable(std::set<std::string> uris) { m.SetReachable(std::move(uris)); }

  SimControllerMachine m;
  // These are references into m, so assigning to `controller` replaces m.controller itself, as the
  // reboot test does.
  LoopbackStunServer& stun = m.stun;
  std::unique_ptr<TalvaneServerDouble>& server = m.server;
  SimTunnelMachine& machine = m.machine;
  std::shared_ptr<windowsstate::Store>& state = m.store;
  std::shared_ptr<windowsController>& controller = m.controller;
};

TEST_F(ControllerTest, JoinOfANewMeshStoresRunsDiscoversAndSyncs) {
  const peer::Peer member = memberOf(kToken, server->Origin(), 1, "198.51.100.20:51820");
  server->AddMember(std::string(kToken), member);
  Result<bool> joined = Join(kToken);
  ASSERT_TRUE(joined) << joined.error().Text() << "\n" << Log();
  EXPECT_TRUE(*joined);

  const std::string id = profileIDOf(kToken);
  Result<meshprofile::Enrollment> stored = state->Load(Context::Background(), id);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->Origin(), server->Origin());
  // The listen port is not chosen freely: it must equal the stable port derived from the local
  // public key and the invite.
  const std::uint16_t port = stored->Config().ListenPort().value_or(0);
  EXPECT_EQ(port, meshprofile::StableListenPort(stored->Config().LocalPublicKey(),
                                                enrollment::ParseInvite(kToken).value())
                      .value());
  // With an endpoint left to discovery, no keepalive is stored in the enrollment.
  EXPECT_FALSE(stored->Config().PersistentKeepalive().has_value());

  // The tunnel's configuration and service exist, and the service runs.
  EXPECT_TRUE(machine.configs.Load(stored->InterfaceID()).has_value());
  const std::optional<windows::SimServiceRecord> service = TunnelService(kToken);
  ASSERT_TRUE(service);
  EXPECT_EQ(service->status.state, windows::ServiceState::kRunning);
  // It was stopped twice: paused for discovery, and restarted by the
  // first apply. Discovery found the address by the metadata's STUN
  // server, from the tunnel's own port.
  EXPECT_EQ(service->controls.size(), 2u);
  EXPECT_EQ(server->MetadataRequests(), 1);
  EXPECT_EQ(stun.Requests(), 1);
  // The discovered endpoint carries the tunnel's own listen port, since the probe was sent from
  // that port.
  const std::string endpoint = "203.0.113.7:" + std::to_string(port);
  EXPECT_EQ(controller->advertisedEndpoint(id), endpoint);

  // The server knows this machine by the discovered endpoint and keepalive.
  const std::optional<peer::Peer> registered =
      server->Member(std::string(kToken), stored->Config().LocalPublicKey());
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->Endpoint, endpoint);
  // The registered peer carries a keepalive of 25 even though the stored configuration has none.
  EXPECT_EQ(registered->PersistentKeepalive, std::optional<std::uint16_t>(25));
  // The first sync was committed, and the other member is in the tunnel.
  Result<checkpoint::Checkpoint> committed = state->Checkpoints(id)->Load(Context::Background());
  ASSERT_TRUE(committed) << committed.error().Text();
  // Pending being false means the first sync's checkpoint was committed, not just begun.
  EXPECT_FALSE(committed->Pending);
  EXPECT_FALSE(committed->SnapshotDigest.empty());
  Result<windows::TunnelConfig> config = machine.configs.Load(stored->InterfaceID());
  ASSERT_TRUE(config) << config.error().Text();
  ASSERT_EQ(config->peers.size(), 1u);
  EXPECT_EQ(Base64Encode(config->peers[0].publicKey), member.PublicKey);
}

TEST_F(ControllerTest, JoiningAgainReusesTheIdentityAndStoresNothing) {
  ASSERT_TRUE(Join(kToken));
  const std::string id = profileIDOf(kToken);
  const meshprofile::Enrollment first = state->Load(Context::Background(), id).value();

  Result<bool> again = Join(kToken);
  ASSERT_TRUE(again) << again.error().Text();
  // A repeat join reports false because nothing new was stored.
  EXPECT_FALSE(*again);
  const meshprofile::Enrollment second = state->Load(Context::Background(), id).value();
  EXPECT_TRUE(first.Equal(second));
  EXPECT_EQ(first.Config().LocalPublicKey(), second.Config().LocalPublicKey());
  // The session was reused: no second discovery.
  EXPECT_EQ(server->MetadataRequests(), 1);
  // Two registrations show the repeat join still synced, over the reused session.
  EXPECT_EQ(server->Registrations(std::string(kToken)), 2);

  joinRequest otherPort;
  otherPort.ListenPort = 40001;
  Result<bool> different = Join(kToken, otherPort);
  ASSERT_FALSE(different);
  // The same token with another listen port is refused instead of overwriting the stored settings.
  EXPECT_TRUE(different.error().Is(windowsstate::ErrDifferentSettings));
}

TEST_F(ControllerTest, AConfiguredEndpointIsAdvertisedWithoutPausingTheTunnel) {
  joinRequest request;
  request.Endpoint = "vpn.example.org:51820";
  request.ListenPort = 51820;
  Result<bool> joined = Join(kToken, request);
  ASSERT_TRUE(joined) << joined.error().Text() << "\n" << Log();

  const meshprofile::Enrollment stored =
      state->Load(Context::Background(), profileIDOf(kToken)).value();
  // Unlike a discovered endpoint, a configured one stores the keepalive of 25 in the enrollment.
  EXPECT_EQ(stored.Config().PersistentKeepalive(), std::optional<std::uint16_t>(25));
  // Stopped once only: by the first apply's restart, not for discovery.
  EXPECT_EQ(TunnelService(kToken)->controls.size(), 1u);
  // No metadata request means no discovery ran at all.
  EXPECT_EQ(server->MetadataRequests(), 0);
  const std::optional<peer::Peer> registered =
      server->Member(std::string(kToken), stored.Config().LocalPublicKey());
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->Endpoint, "vpn.example.org:51820");
}

TEST_F(ControllerTest, FailedDiscoveryIsLoggedAndTheTunnelComesBack) {
  // An empty STUN list makes discovery fail; the join must still succeed and leave the tunnel
  // running with nothing advertised.
  server->SetSTUNServers({});
  Result<bool> joined = Join(kToken);
  ASSERT_TRUE(joined) << joined.error().Text() << "\n" << Log();
  EXPECT_NE(Log().find("Windows STUN endpoint discovery: "), std::string::npos) << Log();
  EXPECT_EQ(TunnelService(kToken)->status.state, windows::ServiceState::kRunning);
  EXPECT_EQ(controller->advertisedEndpoint(profileIDOf(kToken)), "");
}

TEST_F(ControllerTest, AFailedPauseSkipsDiscoveryButBuildsTheSession) {
  // Failing the next stop makes the pause before discovery fail.
  machine.scmState->FailNext(windows::SimServiceOperation::kStop, 5);
  Result<bool> joined = Join(kToken);
  ASSERT_TRUE(joined) << joined.error().Text() << "\n" << Log();
  EXPECT_NE(Log().find("pausing Windows tunnel for STUN discovery: "), std::string::npos) << Log();
  // With the pause failed, neither metadata nor STUN is asked, yet the session is still built.
  EXPECT_EQ(server->MetadataRequests(), 0);
  EXPECT_EQ(stun.Requests(), 0);
  EXPECT_TRUE(controller->hasSession(profileIDOf(kToken)));
}

TEST_F(ControllerTest, TheElectedRelaysSTUNServerIsPreferredForTheNextDiscovery) {
  const std::string member = "198.51.100.20:51820";
  server->AddMember(std::string(kToken), memberOf(kToken, server->Origin(), 1, member));
  // Only the member's STUN URI answers, so it is the one the election can find and prefer.
  SetReachable({"stun:198.51.100.20:3478"});
  ASSERT_TRUE(Join(kToken));
  const std::string id = profileIDOf(kToken);
  EXPECT_EQ(controller->preferredSTUN(id), "stun:198.51.100.20:3478");
}

TEST_F(ControllerTest, AnElectionPassResyncsOnlyWhenTheLeaderChanges) {
  const peer::Peer member = memberOf(kToken, server->Origin(), 1, "198.51.100.20:51820");
  server->AddMember(std::string(kToken), member);
  // Nobody answers the probe: the first sync has no leader.
  ASSERT_TRUE(Join(kToken));
  const std::string id = profileIDOf(kToken);
  EXPECT_EQ(controller->appliedRelay(id), "");
  const int before = server->Registrations(std::string(kToken));

  // Still nobody: the leader stays empty, so nothing is synced.
  Result<void> quiet = controller->refreshWindowsElections(Context::Background());
  // With no leader found, the pass reports failure and no registration is made.
  EXPECT_FALSE(quiet);
  EXPECT_EQ(server->Registrations(std::string(kToken)), before);

  SetReachable({"stun:198.51.100.20:3478"});
  // Once the member answers, it becomes leader: exactly one more registration, and the applied
  // relay is its public key.
  Result<void> changed = controller->refreshWindowsElections(Context::Background());
  EXPECT_TRUE(changed) << changed.error().Text();
  EXPECT_EQ(server->Registrations(std::string(kToken)), before + 1);
  EXPECT_EQ(controller->appliedRelay(id), member.PublicKey);

  // The same leader again: no engine run.
  EXPECT_TRUE(controller->refreshWindowsElections(Context::Background()));
  EXPECT_EQ(server->Registrations(std::string(kToken)), before + 1);
}

TEST_F(ControllerTest, SyncFailuresAreJoinedPerMeshAndKeepTheSessions) {
  ASSERT_TRUE(Join(kToken));
  ASSERT_TRUE(Join(kOtherToken));
  // Every registration now fails, so each mesh's sync fails.
  server->FailRegistrations(503);
  Result<void> synced = controller->syncAll(Context::Background());
  ASSERT_FALSE(synced);
  std::vector<std::string> ids = {profileIDOf(kToken), profileIDOf(kOtherToken)};
  // The joined error lists one line per mesh in sorted profile ID order, each prefixed with its
  // mesh ID, so the expected order is sorted here.
  std::sort(ids.begin(), ids.end());
  const std::string text = synced.error().Text();
  const std::size_t newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("mesh " + ids[0] + ": ")) << text;
  EXPECT_TRUE(text.substr(newline + 1).starts_with("mesh " + ids[1] + ": ")) << text;
  EXPECT_NE(text.find("503"), std::string::npos) << text;
  // A failed sync does not drop either mesh's session.
  EXPECT_TRUE(controller->hasSession(ids[0]));
  EXPECT_TRUE(controller->hasSession(ids[1]));

  server->FailRegistrations(0);
  // Clearing the failure code lets the same sessions sync again.
  EXPECT_TRUE(controller->syncAll(Context::Background()));
}

TEST_F(ControllerTest, AFailedFirstSyncKeepsTheStoredMeshAndItsSession) {
  server->FailRegistrations(500);
  Result<bool> joined = Join(kToken);
  // The join fails on its first registration, yet the enrollment stays stored and its session
  // kept.
  ASSERT_FALSE(joined);
  const std::string id = profileIDOf(kToken);
  EXPECT_TRUE(state->Load(Context::Background(), id).has_value());
  EXPECT_TRUE(controller->hasSession(id));
  // One metadata request shows discovery ran before the registration failed.
  EXPECT_EQ(server->MetadataRequests(), 1);

  // The next sync reuses the session: no second discovery.
  server->FailRegistrations(0);
  EXPECT_TRUE(controller->syncAll(Context::Background()));
  EXPECT_EQ(server->MetadataRequests(), 1);
  // The retried sync has no reachable relay, so no relay is applied.
  EXPECT_EQ(controller->appliedRelay(id), "");
}

TEST_F(ControllerTest, NetworkKeysAreCheckedStoredAndRebuildTheSession) {
  ASSERT_TRUE(Join(kToken));
  const std::string id = profileIDOf(kToken);
  const std::string key = Base64Encode(std::vector<std::uint8_t>(32, 7));

  struct Case {
    std::string profileID;
    std::string key;
    std::string error;
  };
  // Profile IDs start with a five-character "mesh-" prefix; upper-casing everything after it gives
  // an ID that fails validation.
  std::string upper = id;
  std::transform(upper.begin() + 5, upper.end(), upper.begin() + 5, ::toupper);
  // A well-formed ID that no mesh was stored under.
  const std::string unknown = "mesh-" + std::string(64, '0');
  for (const Case& c : {
           // The first two cases show an invalid ID is reported before the key is even checked; a
           // trailing space makes a key non-canonical.
           Case{upper, key, "the mesh profile ID is invalid"},
           Case{upper, "not a key", "the mesh profile ID is invalid"},
           Case{id, key + " ", "network key must be an exact canonical WireGuard preshared key"},
           Case{unknown, key, "mesh enrollment not found"},
       }) {
    Result<void> set = controller->setNetworkKey(Context::Background(), c.profileID, c.key);
    ASSERT_FALSE(set) << c.profileID;
    EXPECT_EQ(set.error().Text(), c.error);
  }
  // None of the refused calls stored a key.
  EXPECT_FALSE(state->NetworkKey(Context::Background(), id)->Present);

  Result<void> set = controller->setNetworkKey(Context::Background(), id, key);
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_TRUE(state->NetworkKey(Context::Background(), id)->Present);
  // The session was rebuilt, discovery included.
  EXPECT_EQ(server->MetadataRequests(), 2);

  Result<void> cleared = controller->clearNetworkKey(Context::Background(), id);
  ASSERT_TRUE(cleared) << cleared.error().Text();
  EXPECT_FALSE(state->NetworkKey(Context::Background(), id)->Present);
  // Clearing the key rebuilds the session too, hence a third metadata request.
  EXPECT_EQ(server->MetadataRequests(), 3);
  Result<void> clearUnknown = controller->clearNetworkKey(Context::Background(), unknown);
  ASSERT_FALSE(clearUnknown);
  // Clearing on an unknown mesh fails with the store's not-found error.
  EXPECT_TRUE(clearUnknown.error().Is(windowsstate::ErrNotFound));
}

TEST_F(ControllerTest, ReloadingEveryProfileRebuildsEverySession) {
  ASSERT_TRUE(Join(kToken));
  ASSERT_TRUE(Join(kOtherToken));
  EXPECT_EQ(server->MetadataRequests(), 2);
  Result<void> reloaded = controller->reloadWindowsProfiles(Context::Background());
  ASSERT_TRUE(reloaded) << reloaded.error().Text();
  // Each of the two sessions runs discovery again, taking metadata requests from 2 to 4.
  EXPECT_EQ(server->MetadataRequests(), 4);
}

TEST_F(ControllerTest, TheMenuStateListsTheJoinedMeshes) {
  Result<menuState> empty = controller->menuState(Context::Background());
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(empty->Version, kMenuStateVersion);
  // With no mesh joined, the mesh list is present and empty, not absent.
  ASSERT_TRUE(empty->Meshes);
  EXPECT_TRUE(empty->Meshes->empty());

  ASSERT_TRUE(Join(kToken));
  const std::string id = profileIDOf(kToken);
  ASSERT_TRUE(controller->setNetworkKey(Context::Background(), id,
                                        Base64Encode(std::vector<std::uint8_t>(32, 9))));
  Result<menuState> state = controller->menuState(Context::Background());
  ASSERT_TRUE(state) << state.error().Text();
  ASSERT_EQ(state->Meshes->size(), 1u);
  const menuMesh& mesh = state->Meshes->front();
  EXPECT_EQ(mesh.ProfileID, id);
  EXPECT_EQ(mesh.Token, kToken);
  EXPECT_EQ(mesh.Origin, server->Origin());
  // The menu reports that a key is set, alongside the mesh's ID, token and origin.
  EXPECT_TRUE(mesh.NetworkKeySet);
}

// --- A tunnel that does not run, or is gone

// Stops the tunnel service of `tunnel` and waits until it has stopped.
void StopTunnelService(SimTunnelMachine& machine, std::string_view tunnel) {
  Result<std::unique_ptr<windows::ServiceManager>> manager = machine.scm.Connect();
  ASSERT_TRUE(manager);
  Result<std::unique_ptr<windows::Service>> service = (*manager)->Open(serviceNameOf(tunnel));
  ASSERT_TRUE(service) << service.error().Text();
  (*service)->Stop().IgnoreError();  // one already stopped refuses it
  // Waits at most ten seconds for the stopped state, failing the test otherwise.
  ASSERT_TRUE(machine.scmState->WaitForState(serviceNameOf(tunnel), windows::ServiceState::kStopped,
                                             std::chrono::milliseconds(10s)));
}

TEST_F(ControllerTest, ATunnelThatDoesNotStartStillGetsASessionThatRepairsIt) {
  const peer::Peer member = memberOf(kToken, server->Origin(), 1, "198.51.100.20:51820");
  server->AddMember(std::string(kToken), member);
  const struct {
    std::string name;
    std::function<void(SimTunnelMachine&, const std::string& service)> fault;
    std::string cause;
  } cases[] = {
      {"its process cannot start",
       [](SimTunnelMachine& machine, const std::string&) {
         // The next start of any service fails, so the tunnel's process never comes up.
         machine.scmState->FailNext(windows::SimServiceOperation::kStart, 1053);
       },
       "starting the Windows WireGuard tunnel service: "},
      {"its listen port is taken",
       [](SimTunnelMachine& machine, const std::string&) {
         // The driver's next configuration fails, so the service stops during its own startup.
         machine.driverState->FailNext(windows::SimDriverOperation::kSetConfiguration, 10048);
       },
       "the Windows WireGuard tunnel service stopped during startup"},
  };
  joinRequest request;
  request.Endpoint = "vpn.example.org:51820";
  request.ListenPort = 51820;
  // The join uses a configured endpoint, so the tunnel is not paused for discovery here.
  ASSERT_TRUE(Join(kToken, request)) << Log();
  const std::string id = profileIDOf(kToken);
  const meshprofile::Enrollment stored = state->Load(Context::Background(), id).value();
  const std::string tunnel = stored.InterfaceID();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // As after a reboot: the tunnel is down and a new controller starts.
    StopTunnelService(machine, tunnel);
    c.fault(machine, serviceNameOf(tunnel));
    // Log searches below begin at this offset, so text from the join or an earlier case cannot
    // match.
    const std::size_t mark = Log().size();
    // Assigns through the fixture's reference to m.controller, dropping the old controller so the
    // new one begins with no session.
    controller = m.NewController();
    Result<void> synced = controller->syncAll(Context::Background());
    // The sync succeeds even though the first start failed, because the fault is armed only once.
    ASSERT_TRUE(synced) << synced.error().Text() << "\n" << Log();
    EXPECT_TRUE(controller->hasSession(id));
    const std::string logged = "starting Windows WireGuard tunnel (its session is built): ";
    // The start failure is logged with its cause, after the session was built.
    EXPECT_NE(Log().find(logged + c.cause, mark), std::string::npos) << Log();
    // The engine found the tunnel down and restarted it with the list.
    EXPECT_EQ(TunnelService(kToken)->status.state, windows::ServiceState::kRunning);
    Result<windows::TunnelConfig> config = machine.configs.Load(tunnel);
    ASSERT_TRUE(config) << config.error().Text();
    ASSERT_EQ(config->peers.size(), 1u);
    EXPECT_EQ(Base64Encode(config->peers[0].publicKey), member.PublicKey);
  }
}

TEST_F(ControllerTest, ALiveSessionRecreatesADeletedConfigurationOrService) {
  const peer::Peer member = memberOf(kToken, server->Origin(), 1, "198.51.100.20:51820");
  server->AddMember(std::string(kToken), member);
  ASSERT_TRUE(Join(kToken)) << Log();
  const std::string id = profileIDOf(kToken);
  const std::string tunnel = state->Load(Context::Background(), id).value().InterfaceID();

  // A healthy tunnel is left alone by a sync.
  const windows::SimServiceRecord before = TunnelService(kToken).value();
  ASSERT_TRUE(controller->syncAll(Context::Background())) << Log();
  EXPECT_EQ(TunnelService(kToken)->controls.size(), before.controls.size());
  EXPECT_EQ(TunnelService(kToken)->status.processId, before.status.processId);

  // The service is stopped before being deleted; the cases run in order on one machine, each
  // relying on the previous one having been repaired.
  const auto deleteService = [&] {
    StopTunnelService(machine, tunnel);
    Result<std::unique_ptr<windows::ServiceManager>> manager = machine.scm.Connect();
    ASSERT_TRUE(manager);
    Result<std::unique_ptr<windows::Service>> service = (*manager)->Open(serviceNameOf(tunnel));
    ASSERT_TRUE(service);
    ASSERT_TRUE((*service)->Delete());
  };
  const auto deleteConfig = [&] { ASSERT_TRUE(machine.configs.Delete(tunnel)); };
  const struct {
    std::string name;
    std::function<void()> fault;
  } cases[] = {
      {"configuration deleted", deleteConfig},
      {"service deleted", deleteService},
      {"both deleted",
       [&] {
         deleteService();
         deleteConfig();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault();
    // The live session must recreate whatever was deleted and restart the tunnel with the member
    // in its peer list.
    Result<void> synced = controller->syncAll(Context::Background());
    EXPECT_TRUE(synced) << synced.error().Text() << "\n" << Log();
    const std::optional<windows::SimServiceRecord> service = TunnelService(kToken);
    ASSERT_TRUE(service);
    EXPECT_EQ(service->status.state, windows::ServiceState::kRunning);
    Result<windows::TunnelConfig> config = machine.configs.Load(tunnel);
    ASSERT_TRUE(config) << config.error().Text();
    ASSERT_EQ(config->peers.size(), 1u);
    EXPECT_EQ(Base64Encode(config->peers[0].publicKey), member.PublicKey);
  }
}

// --- Waits under the controller's lock

// A tunnel program that never gets where it is told to go: it stays start
// pending, or once running it stays stop pending, until released.
class stuckTunnelPrograms {
 public:
  // kStarting never reports, so the service stays start pending; kStopping reports running first,
  // so a stop leaves it stop pending.
  enum class stuck { kStarting, kStopping };

  // Hands the same blocking program to every service; since onControl ignores all controls, only
  // Release ends it.
  windows::SimServiceManagerState::ProgramResolver Resolver(stuck where) {
    return [this, where](const std::string&,
                         const windows::ServiceConfig&) -> std::optional<windows::ServiceMain> {
      windows::ServiceMain main;
      main.onControl = [](windows::ServiceControl) {};
      main.run = [this, where](const std::vector<std::string>&,
                               windows::ServiceStatusReporter& reporter) -> std::uint32_t {
        if (where == stuck::kStopping)
          reporter.Report(windows::ServiceState::kRunning, windows::kAcceptStop).IgnoreError();
        std::unique_lock lock(mu_);
        // The predicate makes a Release that comes before run starts waiting still count.
        released_.wait(lock, [this] { return free_; });
        return 0;
      };
      return main;
    };
  }
  // The flag is set under the mutex before notifying, so no waiting run can miss it.
  void Release() {
    {
      const std::lock_guard lock(mu_);
      free_ = true;
    }
    released_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable released_;
  // Guarded by mu_; once true it stays true, so any later run returns at once.
  bool free_ = false;
};

TEST(ControllerLimitsTest, EveryWaitUnderTheLockIsBoundedAndAnotherOperationProceeds) {
  // Each wait the controller makes while holding its lock gets a short bound here.
  const windowsControllerLimits limits{
      .tunnelStart = 200ms, .tunnelStop = 200ms, .discovery = 500ms, .electionRefresh = 500ms};
  // Far beyond every bound above, and far below what the unbounded waits
  // take.
  constexpr auto kProceeds = 5s;
  // A STUN server that never answers, listed far more often than the cap.
  Result<std::unique_ptr<net::UDPSocket>> silent = net::ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(silent) << silent.error().Text();
  const std::string dead = "stun:" + (*silent)->LocalAddr().String();

  using stuck = stuckTunnelPrograms::stuck;
  const struct {
    std::string name;
    std::function<void(SimControllerMachine&, stuckTunnelPrograms&)> fault;
    std::string logged;
  } cases[] = {
      {"a tunnel that never runs",
       [](SimControllerMachine& m, stuckTunnelPrograms& programs) {
         m.machine.scmState->SetProgramResolver(programs.Resolver(stuck::kStarting));
       },
       "starting Windows WireGuard tunnel (its session is built): context deadline exceeded"},
      {"a tunnel that never stops",
       [](SimControllerMachine& m, stuckTunnelPrograms& programs) {
         m.machine.scmState->SetProgramResolver(programs.Resolver(stuck::kStopping));
       },
       "pausing Windows tunnel for STUN discovery: context deadline exceeded"},
      {"dead STUN servers",
       [&dead](SimControllerMachine& m, stuckTunnelPrograms&) {
         m.server->SetSTUNServers(std::vector<std::string>(50, dead));
       },
       "Windows STUN endpoint discovery: no STUN server is reachable"},
  };
  const std::string id = profileIDOf(kToken);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh program set and machine; programs is declared before m, so it
    // outlives the machine whose resolver points at it.
    stuckTunnelPrograms programs;
    SimControllerMachine m;
    ASSERT_TRUE(m.status) << m.status.error().Text();
    // Every stuck program ends before the machine goes.
    const struct releaseAtEnd {
      stuckTunnelPrograms& programs;
      ~releaseAtEnd() { programs.Release(); }
    } release{programs};
    m.controller = m.NewController(1ms, limits);
    // Registrations fail at once: what is measured is the tunnel and STUN.
    m.server->FailRegistrations(503);
    c.fault(m, programs);

    // A cancellable context lets the test end the join if a bound fails to hold.
    const CancelContext joinCtx = WithCancel(Context::Background());
    const auto begin = std::chrono::steady_clock::now();
    auto joining = std::async(std::launch::async, [&] {
      joinRequest request;
      request.MeshToken = std::string(kToken);
      return m.controller->join(joinCtx.context, request);
    });
    // Once the tunnel service exists, the join holds the controller.
    const std::string service = serviceNameOf(meshprofile::InterfaceIDForProfile(id));
    // Spins until the tunnel service exists, or until the join has already finished, so the loop
    // cannot run forever.
    while (!m.machine.scmState->Find(service) &&
           joining.wait_for(1ms) == std::future_status::timeout) {
    }
    // Another controller call, made while the join is still inside its bounded wait, must return
    // within kProceeds.
    auto other = std::async(std::launch::async, [&] { return m.controller->hasSession(id); });
    const bool proceeded = other.wait_for(kProceeds) == std::future_status::ready;
    EXPECT_TRUE(proceeded);
    // If it did not return, cancelling and releasing lets the join end, so the get() calls below
    // do not hang.
    if (!proceeded) {
      joinCtx.cancel();
      programs.Release();
    }
    Result<bool> joined = joining.get();
    other.get();
    // The whole join, stuck fault included, must also end within kProceeds.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, kProceeds);
    ASSERT_FALSE(joined);
    // The join still fails through the failing registration, after its bounded wait gave up.
    EXPECT_NE(joined.error().Text().find("503"), std::string::npos) << joined.error().Text();
    EXPECT_NE(m.Log().find(c.logged), std::string::npos) << m.Log();
    joinCtx.cancel();
    // The controller is dropped while m is still alive.
    m.controller.reset();
  }
}

// --- Discovery retried

TEST_F(ControllerTest, AFailedDiscoveryIsRetriedAtEachSyncUntilItFindsTheEndpoint) {
  // No STUN servers: the join's discovery fails and nothing is advertised or registered as the
  // endpoint.
  server->SetSTUNServers({});
  ASSERT_TRUE(Join(kToken)) << Log();
  const std::string id = profileIDOf(kToken);
  const meshprofile::Enrollment stored = state->Load(Context::Background(), id).value();
  const std::string publicKey = stored.Config().LocalPublicKey();
  EXPECT_EQ(controller->advertisedEndpoint(id), "");
  EXPECT_EQ(server->Member(std::string(kToken), publicKey)->Endpoint, "");
  EXPECT_EQ(server->MetadataRequests(), 1);

  // Still nothing to find: each sync asks again, and the session stays.
  ASSERT_TRUE(controller->syncAll(Context::Background())) << Log();
  // Each sync asks for metadata again while no endpoint has been found.
  EXPECT_EQ(server->MetadataRequests(), 2);
  EXPECT_EQ(controller->advertisedEndpoint(id), "");
  EXPECT_EQ(TunnelService(kToken)->status.state, windows::ServiceState::kRunning);

  // Giving the server a working STUN server lets the next sync's discovery succeed.
  server->SetSTUNServers({stun.URI()});
  ASSERT_TRUE(controller->syncAll(Context::Background())) << Log();
  const std::string endpoint =
      "203.0.113.7:" + std::to_string(stored.Config().ListenPort().value_or(0));
  EXPECT_EQ(controller->advertisedEndpoint(id), endpoint);
  const std::optional<peer::Peer> registered = server->Member(std::string(kToken), publicKey);
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->Endpoint, endpoint);
  EXPECT_EQ(registered->PersistentKeepalive, std::optional<std::uint16_t>(25));
  EXPECT_EQ(TunnelService(kToken)->status.state, windows::ServiceState::kRunning);

  // Found: the next syncs leave discovery (and the tunnel) alone.
  const std::size_t controls = TunnelService(kToken)->controls.size();
  ASSERT_TRUE(controller->syncAll(Context::Background())) << Log();
  // After the endpoint is found, a sync still fetches metadata but neither probes STUN again nor
  // controls the tunnel.
  EXPECT_EQ(server->MetadataRequests(), 3);
  EXPECT_EQ(stun.Requests(), 1);
  EXPECT_EQ(TunnelService(kToken)->controls.size(), controls);
}

TEST_F(ControllerTest, AConfiguredEndpointIsNeverDiscoveredAtASync) {
  joinRequest request;
  request.Endpoint = "vpn.example.org:51820";
  request.ListenPort = 51820;
  ASSERT_TRUE(Join(kToken, request)) << Log();
  const std::size_t controls = TunnelService(kToken)->controls.size();
  ASSERT_TRUE(controller->syncAll(Context::Background())) << Log();
  ASSERT_TRUE(controller->syncAll(Context::Background())) << Log();
  // With a configured endpoint, no sync ever fetches metadata or stops the tunnel.
  EXPECT_EQ(server->MetadataRequests(), 0);
  EXPECT_EQ(TunnelService(kToken)->controls.size(), controls);
}

}  // namespace
}  // namespace tvn::program
