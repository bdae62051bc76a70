// The controller's health on a simulated machine: each mesh's last sync as
// the syncs left it, and its tunnel's peers as the simulated driver reports
// them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json_writer.h"
#include "base/rfc3339.h"
#include "base/sha256.h"
#include "base/x25519.h"
#include "cmd/talvane/controller/windows_controller.h"
#include "cmd/talvane/testing/sim_controller_machine.h"
#include "core/enrollment/invite.h"
#include "core/meshprofile/derive.h"
#include "platform/windows/sim/sim_wireguard.h"

namespace tvn::program {
namespace {

using namespace std::chrono_literals;

// The one mesh every case joins. profileIDOf turns its token into the profile ID that the store
// and the health report use for that mesh.
constexpr std::string_view kToken = "2f1b7c3e-9a44-4d5e-8b6f-0c1d2e3f4a5b";
constexpr std::string_view kRelayURI = "stun:198.51.100.20:3478";

std::string profileIDOf(std::string_view token) {
  return meshprofile::ProfileID(enrollment::ParseInvite(token).value());
}

// A member of the mesh of `token` other than this machine.
peer::Peer memberOf(std::string_view origin, std::uint32_t index, std::string_view endpoint) {
  // The key depends only on `index`, so a second call with the same index but another endpoint
  // gives the same public key. The relayed case relies on that to name its expected relay.
  // Clamping turns the digest into a usable X25519 private key.
  const Sha256Digest digest = Sha256("controller health member " + std::to_string(index));
  Key25519 key{};
  std::copy(digest.begin(), digest.end(), key.begin());
  ClampX25519PrivateKey(key);
  meshprofile::EnrollmentOptions options;
  options.Endpoint = std::string(endpoint);
  options.ListenPort = 51820;
  // A whole enrollment is built only to get the member's advertised peer. If building fails, the
  // test is marked failed and an empty peer is returned.
  Result<meshprofile::Enrollment> made = meshprofile::NewWithOptions(
      origin, Time::FromUnix(1714979289, 0), enrollment::ParseInvite(kToken).value(), key, options);
  EXPECT_TRUE(made) << made.error().Text();
  return made ? made->Config().AdvertisedPeer() : peer::Peer{};
}

// Any MeshToken already in `request` is overwritten, so every join targets kToken.
Result<bool> join(SimControllerMachine& m, joinRequest request = {}) {
  request.MeshToken = std::string(kToken);
  return m.controller->join(Context::Background(), request);
}

// The one mesh's health.
healthMesh healthOf(SimControllerMachine& m) {
  Result<healthState> health = m.controller->health(Context::Background());
  EXPECT_TRUE(health) << health.error().Text();
  // If health does not list exactly one mesh, the failure is recorded and an empty mesh is
  // returned. The caller's checks then fail instead of indexing past the end.
  if (!health || health->Meshes.size() != 1) {
    ADD_FAILURE() << "one mesh expected";
    return {};
  }
  EXPECT_EQ(health->Version, kHealthStateVersion);
  return health->Meshes[0];
}

std::string tunnelOf(SimControllerMachine& m) {
  // The mesh must already be stored. The name returned is the tunnel name that the simulated
  // driver's reports are keyed by, the same one health opens.
  return m.store->Load(Context::Background(), profileIDOf(kToken)).value().InterfaceID();
}

TEST(ControllerHealthTest, EachMeshStateIsReported) {
  const struct {
    std::string name;
    // Brings the machine to the state; returns the expected outcome fields.
    std::function<void(SimControllerMachine&)> make;
    std::function<void(SimControllerMachine&, const healthMesh&)> check;
  } cases[] = {
      {"synced, endpoint discovered",
       [](SimControllerMachine& m) { ASSERT_TRUE(join(m)) << m.Log(); },
       [](SimControllerMachine& m, const healthMesh& h) {
         EXPECT_EQ(h.LastSync, kHealthSyncOK);
         EXPECT_EQ(h.SyncError, "");
         EXPECT_TRUE(ParseRFC3339(h.LastSyncAt).has_value()) << h.LastSyncAt;
         // No endpoint was given to the join, so health falls back to the one the session
         // advertised. The sync recorded it with `discovered` set. The port is the enrollment's
         // listen port, or 0 if it has none.
         const std::uint16_t port = m.store->Load(Context::Background(), profileIDOf(kToken))
                                        .value()
                                        .Config()
                                        .ListenPort()
                                        .value_or(0);
         EXPECT_EQ(h.Endpoint, "203.0.113.7:" + std::to_string(port));
         EXPECT_TRUE(h.EndpointDiscovered);
         EXPECT_EQ(h.Relay, "");
         EXPECT_TRUE(h.TunnelUp);
       }},
      {"synced, endpoint configured",
       [](SimControllerMachine& m) {
         joinRequest request;
         request.Endpoint = "vpn.example.org:51820";
         request.ListenPort = 51820;
         ASSERT_TRUE(join(m, request)) << m.Log();
       },
       [](SimControllerMachine&, const healthMesh& h) {
         // A configured endpoint belongs to the enrollment itself, so health reports it as stored
         // and never marks it discovered.
         EXPECT_EQ(h.LastSync, kHealthSyncOK);
         EXPECT_EQ(h.Endpoint, "vpn.example.org:51820");
         EXPECT_FALSE(h.EndpointDiscovered);
       }},
      {"never synced since the service started",
       [](SimControllerMachine& m) {
         joinRequest request;
         request.Endpoint = "vpn.example.org:51820";
         request.ListenPort = 51820;
         ASSERT_TRUE(join(m, request)) << m.Log();
         // The new controller shares the store but has none of the old controller's in-memory sync
         // records, so no last sync is reported.
         m.controller = m.NewController();
       },
       [](SimControllerMachine&, const healthMesh& h) {
         EXPECT_EQ(h.LastSync, "");
         EXPECT_EQ(h.LastSyncAt, "");
         EXPECT_EQ(h.SyncError, "");
         // The configured endpoint is known without a sync.
         EXPECT_EQ(h.Endpoint, "vpn.example.org:51820");
         // Its tunnel service kept running.
         EXPECT_TRUE(h.TunnelUp);
       }},
      {"failing",
       [](SimControllerMachine& m) {
         ASSERT_TRUE(join(m)) << m.Log();
         // The successful join comes first, so the session already holds an advertised endpoint.
         // The failed sync that follows still copies that endpoint into its record.
         m.server->FailRegistrations(503);
         ASSERT_FALSE(m.controller->syncAll(Context::Background()));
       },
       [](SimControllerMachine&, const healthMesh& h) {
         EXPECT_EQ(h.LastSync, kHealthSyncFailed);
         // Health shows only the fixed public wording chosen by the error text's prefix, never the
         // error's own text.
         EXPECT_EQ(h.SyncError, "the coordination server refused the registration");
         EXPECT_TRUE(ParseRFC3339(h.LastSyncAt).has_value()) << h.LastSyncAt;
         // What it registers with is still shown.
         EXPECT_TRUE(h.EndpointDiscovered);
       }},
      {"failing, then synced again",
       [](SimControllerMachine& m) {
         // The join itself fails. Setting zero lets registrations through again, as the next
         // assertion requires. The later record replaces the failed one, which clears its error.
         m.server->FailRegistrations(500);
         ASSERT_FALSE(join(m));
         m.server->FailRegistrations(0);
         ASSERT_TRUE(m.controller->syncAll(Context::Background())) << m.Log();
       },
       [](SimControllerMachine&, const healthMesh& h) {
         EXPECT_EQ(h.LastSync, kHealthSyncOK);
         EXPECT_EQ(h.SyncError, "");
       }},
      {"relayed",
       [](SimControllerMachine& m) {
         // With this member and the reachable relay, the sync applies a relay. Health names the
         // relay by the member's public key, which memberOf gives again for the same index.
         m.server->AddMember(std::string(kToken),
                             memberOf(m.server->Origin(), 1, "198.51.100.20:51820"));
         m.SetReachable({std::string(kRelayURI)});
         ASSERT_TRUE(join(m)) << m.Log();
       },
       [](SimControllerMachine& m, const healthMesh& h) {
         EXPECT_EQ(h.LastSync, kHealthSyncOK);
         EXPECT_EQ(h.Relay, memberOf(m.server->Origin(), 1, "").PublicKey);
       }},
      {"tunnel down",
       [](SimControllerMachine& m) {
         joinRequest request;
         request.Endpoint = "vpn.example.org:51820";
         request.ListenPort = 51820;
         ASSERT_TRUE(join(m, request)) << m.Log();
         // A tunnel reported down is skipped before its configuration is read. TunnelUp, PeerCount
         // and the peer list therefore keep their empty defaults.
         m.machine.driverState->ReportState(tunnelOf(m), windows::AdapterState::kDown);
       },
       [](SimControllerMachine&, const healthMesh& h) {
         EXPECT_EQ(h.LastSync, kHealthSyncOK);
         EXPECT_FALSE(h.TunnelUp);
         EXPECT_EQ(h.PeerCount, 0u);
         EXPECT_TRUE(h.Peers.empty());
       }},
  };
  // Each case gets a fresh simulated machine, so no sync record or tunnel carries over from an
  // earlier case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimControllerMachine m;
    ASSERT_TRUE(m.status) << m.status.error().Text();
    c.make(m);
    // An ASSERT inside `make` only returns from the lambda, so a fatal failure there has to stop
    // the case here.
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const healthMesh h = healthOf(m);
    EXPECT_EQ(h.ProfileID, profileIDOf(kToken));
    // Health copies identity and addresses from the menu's entries, so they must match what
    // menuState reports. No case sets a Network Key.
    Result<menuState> menu = m.controller->menuState(Context::Background());
    ASSERT_TRUE(menu && menu->Meshes && menu->Meshes->size() == 1);
    const menuMesh& entry = menu->Meshes->front();
    EXPECT_EQ(h.MachineIdentifier, entry.MachineIdentifier);
    EXPECT_EQ(h.IPv4Address, entry.IPv4Address);
    EXPECT_EQ(h.IPv6Address, entry.IPv6Address);
    EXPECT_FALSE(h.NetworkKeySet);
    c.check(m, h);
    m.controller.reset();
    m.machine.StopAllServices();
  }
}

// Windows counts handshake times in 100 ns units from 1601-01-01 UTC.
std::uint64_t windowsTime(const Time& at) {
  // This is the inverse of the conversion health applies, so a time passed in comes back as the
  // same Unix seconds.
  return static_cast<std::uint64_t>(at.Unix()) * 10000000ULL + 116444736000000000ULL;
}

TEST(ControllerHealthTest, PeersComeFromTheDriversLiveState) {
  SimControllerMachine m;
  ASSERT_TRUE(m.status) << m.status.error().Text();
  // One member gets an endpoint and, below, a handshake and traffic. The other gets neither, so
  // its fields show the empty forms.
  const peer::Peer shaken = memberOf(m.server->Origin(), 1, "198.51.100.21:51820");
  const peer::Peer silent = memberOf(m.server->Origin(), 2, "");
  m.server->AddMember(std::string(kToken), shaken);
  m.server->AddMember(std::string(kToken), silent);
  ASSERT_TRUE(join(m)) << m.Log();

  // The driver reports a handshake 42 seconds old and traffic for one peer
  // only, and a key the controller never wrote for both: only public keys
  // may leave it.
  windows::SecretKeyMaterial::Bytes32 preshared{};
  preshared.fill(7);
  // The change edits every report the driver gives for this tunnel, so health reads the altered
  // configuration.
  m.machine.driverState->AddReportChange(
      tunnelOf(m), [key = shaken.PublicKey, preshared](windows::AdapterConfiguration& reported) {
        for (windows::AdapterPeer& peer : reported.peers) {
          // Every peer gets a preshared key, so the JSON check below can show the key is dropped.
          peer.presharedKey = windows::SecretKeyMaterial(preshared);
          peer.flags |= windows::kPeerHasPresharedKey;
          if (Base64Encode(peer.publicKey) != key) continue;
          peer.lastHandshake = windowsTime(Time::Now().Add(-42s));
          peer.rxBytes = 123456789012ULL;
          peer.txBytes = 42;
        }
      });
  const healthMesh h = healthOf(m);
  ASSERT_TRUE(h.TunnelUp);
  // PeerCount counts every reported peer. Peers lists only those that carry a public key and still
  // fit the remaining room. Here both do.
  ASSERT_EQ(h.PeerCount, 2u);
  ASSERT_EQ(h.Peers.size(), 2u);
  for (const healthPeer& peer : h.Peers) {
    if (peer.PublicKey == shaken.PublicKey) {
      EXPECT_EQ(peer.Endpoint, "198.51.100.21:51820");
      ASSERT_TRUE(peer.LastHandshakeAge);
      EXPECT_GE(*peer.LastHandshakeAge, 42u);
      // The age is whole seconds from the reported handshake to health's clock, which is read
      // after the report was built. So it is at least 42, and the upper bound allows a few seconds
      // of test run time.
      EXPECT_LE(*peer.LastHandshakeAge, 47u);
      EXPECT_EQ(peer.ReceivedBytes, 123456789012ULL);
      EXPECT_EQ(peer.SentBytes, 42u);
      std::vector<std::string> allowed;
      for (const IPPrefix& prefix : shaken.AllowedIPs)
        allowed.push_back(prefix.String());
      EXPECT_EQ(peer.AllowedIPs, allowed);
      EXPECT_EQ(peer.AllowedIPCount, allowed.size());
    } else {
      EXPECT_EQ(peer.PublicKey, silent.PublicKey);
      // With no endpoint address the endpoint is an empty string, and a zero handshake time gives
      // no age at all.
      EXPECT_EQ(peer.Endpoint, "");
      EXPECT_FALSE(peer.LastHandshakeAge);
      EXPECT_EQ(peer.ReceivedBytes, 0u);
    }
  }
  // The record as the pipe writes it holds no key but the public ones.
  JSONWriter writer;
  // A second health call, rendered as the pipe sends it, is searched both for the preshared key's
  // Base64 and for any field named after it.
  writeHealthStateJSON(writer, m.controller->health(Context::Background()).value());
  const std::string text = writer.Take();
  EXPECT_EQ(text.find(Base64Encode(preshared)), std::string::npos) << text;
  EXPECT_EQ(text.find("preshared"), std::string::npos) << text;
  m.controller.reset();
  m.machine.StopAllServices();
}

// A tunnel program that stays start pending until released.
class stuckTunnel {
 public:
  // Every service the manager starts runs this program. It ignores every control, and its run
  // blocks until Release.
  windows::SimServiceManagerState::ProgramResolver Resolver() {
    return [this](const std::string&,
                  const windows::ServiceConfig&) -> std::optional<windows::ServiceMain> {
      windows::ServiceMain main;
      main.onControl = [](windows::ServiceControl) {};
      main.run = [this](const std::vector<std::string>&,
                        windows::ServiceStatusReporter&) -> std::uint32_t {
        std::unique_lock lock(mu_);
        released_.wait(lock, [this] { return free_; });
        return 0;
      };
      return main;
    };
  }
  // The flag is set under the lock before notifying, so a run that checks it cannot miss the
  // wakeup.
  void Release() {
    {
      const std::lock_guard lock(mu_);
      free_ = true;
    }
    released_.notify_all();
  }
  // Releasing on destruction lets any blocked run return before the mutex and condition variable
  // it waits on are destroyed.
  ~stuckTunnel() { Release(); }

 private:
  std::mutex mu_;
  std::condition_variable released_;
  bool free_ = false;
};

TEST(ControllerHealthTest, HealthDoesNotWaitForASyncInProgress) {
  SimControllerMachine m;
  ASSERT_TRUE(m.status) << m.status.error().Text();
  windowsControllerLimits limits;
  limits.tunnelStart = 3s;
  // tunnelStart is 3s, longer than the 2s health is given below, so a health call that waited for
  // the join would time out.
  m.controller = m.NewController(1ms, limits);
  stuckTunnel tunnel;
  m.machine.scmState->SetProgramResolver(tunnel.Resolver());
  // Registrations fail, so once the join is released its sync ends in a failed record.
  m.server->FailRegistrations(503);

  auto joining = std::async(std::launch::async, [&m] { return join(m); });
  // Once the tunnel service exists, the join holds the controller's lock.
  const std::string service =
      "WireGuardTunnel$" + meshprofile::InterfaceIDForProfile(profileIDOf(kToken));
  // This spins until the tunnel service exists or the join has ended, so health is asked while the
  // join is still inside the tunnel start.
  while (!m.machine.scmState->Find(service) &&
         joining.wait_for(1ms) == std::future_status::timeout) {
  }
  const auto asked = std::chrono::steady_clock::now();
  auto health =
      std::async(std::launch::async, [&m] { return m.controller->health(Context::Background()); });
  // Health takes only healthMu to read the records, not the lock the join holds, so it answers at
  // once.
  ASSERT_EQ(health.wait_for(2s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  Result<healthState> during = health.get();
  ASSERT_TRUE(during) << during.error().Text();
  ASSERT_EQ(during->Meshes.size(), 1u);
  // There is no record yet, because a join's outcome is recorded only when its sync ends.
  EXPECT_EQ(during->Meshes[0].LastSync, "");
  EXPECT_EQ(joining.wait_for(0s), std::future_status::timeout);
  tunnel.Release();
  EXPECT_FALSE(joining.get());
  // Once released, the join fails and its record now reads failed.
  EXPECT_EQ(healthOf(m).LastSync, kHealthSyncFailed);
  m.controller.reset();
  m.machine.StopAllServices();
}

}  // namespace
}  // namespace tvn::program
