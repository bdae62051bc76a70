/*
 * Runs every mesh operation of the Windows service. Join, key changes, reloads and the schedule
 * each load enrollments from the store and pass them to syncEnrollment. That method holds `mu` and
 * either syncs the mesh's live session or builds one. Building a session installs and starts the
 * tunnel, may pause it for STUN discovery, then wires a native backend, a protocol client, a relay
 * elector and a reconcile engine into `sessions`, and runs the first sync. The sessions map and
 * the preferred STUN URIs are shared under `mu`, and each sync outcome is recorded while `mu` is
 * still held.
 */
#include "cmd/talvane/controller/windows_controller.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/x25519.h"
#include "cmd/talvane/menu/profile_id_text.h"
#include "cmd/talvane/tunnel/windows_tunnel.h"
#include "core/enrollment/invite.h"
#include "core/meshprofile/derive.h"
#include "core/rendezvous/discovery.h"
#include "platform/windowsbackend/native_backend.h"
#include "platform/windowsstate/errors.h"
#include "protocol/v1/client.h"

namespace tvn::program {

namespace {

using namespace std::chrono_literals;

// Caps each engine Sync run by syncWindowsEngine, on top of whatever deadline the caller's context
// already carries.
constexpr std::chrono::seconds kEngineSyncLimit{180};
// Per-exchange bound for the HTTP client of each session's protocol client; the metadata lookup
// during discovery uses the shorter bound below.
constexpr std::chrono::seconds kProtocolExchangeLimit{120};
constexpr std::chrono::seconds kMetadataExchangeLimit{30};
// Lease handed to every session's relay elector in buildSessionLocked.
constexpr std::chrono::seconds kElectionLease{45};
// Keepalive in seconds, used for a join that names an endpoint but no keepalive, and for every
// endpoint STUN discovers.
constexpr std::uint16_t kDiscoveredKeepalive = 25;

// What the tunnel steps need of the controller's machine.
WindowsTunnelDeps tunnelDepsOf(const windowsControllerDeps& deps) {
  // Built afresh at each use; it copies the facility references and the poll interval from deps.
  return WindowsTunnelDeps{deps.files, deps.configs, deps.scm, deps.pollInterval};
}

// The peer a mesh registers: this machine's side of the tunnel, without a
// preshared key.
peer::Peer advertisedPeerOf(const bootstrap::Config& config) {
  // Built from the enrollment's configuration alone, so its endpoint is empty when none is
  // configured, until discovery fills it in.
  peer::Peer advertised;
  advertised.PublicKey = config.LocalPublicKey();
  advertised.AllowedIPs = config.LocalAddresses();
  advertised.Endpoint = config.Endpoint();
  advertised.PersistentKeepalive = config.PersistentKeepalive();
  return advertised;
}

}  // namespace

windowsController::windowsController(windowsControllerDeps deps) : deps(std::move(deps)) {}

std::shared_ptr<windowsController> newWindowsControllerWithDeps(windowsControllerDeps deps) {
  return std::make_shared<windowsController>(std::move(deps));
}

// ---------------------------------------------------------------------------
// Operations

Result<bool> windowsController::join(const Context& ctx, const joinRequest& request) {
  // The token is parsed before anything is read or written, so a bad token changes nothing.
  Result<enrollment::Invite> invite = enrollment::ParseInvite(request.MeshToken);
  if (!invite) return Error::New("the Mesh Token is invalid");
  // The profile ID comes from the invite, so joining again with the same token finds the
  // enrollment stored earlier.
  const std::string profileID = meshprofile::ProfileID(*invite);

  std::optional<meshprofile::Enrollment> found;
  if (Result<meshprofile::Enrollment> loaded = deps.store->Load(ctx, profileID)) {
    found = std::move(*loaded);
  } else if (!loaded.error().Is(windowsstate::ErrNotFound)) {
    return loaded.error();
  }

  meshprofile::SecretKey privateKey;
  Time createdAt;
  // A rejoin keeps the stored private key and creation time, so the machine's WireGuard identity
  // stays the same across joins.
  if (found) {
    privateKey = found->PrivateKey();
    createdAt = found->CreatedAt();
  } else {
    Result<Key25519> generated = GenerateX25519PrivateKey();
    if (!generated) return Error::New("generating this machine's WireGuard identity");
    privateKey = meshprofile::SecretKey(*generated);
    // The generated bytes are zeroed once they have been copied into the SecretKey.
    SecureZero(*generated);
    createdAt = Time::Now();
  }

  // The listen port comes from the request, then from the stored configuration, then from
  // StableListenPort. For example, request 0 and stored 51820 gives 51820; 0 in both derives a
  // port from the public key and the invite.
  std::uint16_t listenPort = request.ListenPort;
  if (listenPort == 0 && found) listenPort = found->Config().ListenPort().value_or(0);
  if (listenPort == 0) {
    Result<Key25519> publicKey = X25519BasePoint(privateKey.Bytes());
    if (!publicKey) return publicKey.error();
    Result<std::uint16_t> stable = meshprofile::StableListenPort(Base64Encode(*publicKey), *invite);
    if (!stable) return stable.error();
    listenPort = *stable;
  }

  std::uint16_t keepalive = request.PersistentKeepalive;
  if (keepalive == 0 && found) keepalive = found->Config().PersistentKeepalive().value_or(0);
  // A named endpoint with no keepalive from the request or the store gets kDiscoveredKeepalive
  // (25).
  if (!request.Endpoint.empty() && keepalive == 0) keepalive = kDiscoveredKeepalive;

  meshprofile::EnrollmentOptions options;
  options.Endpoint = request.Endpoint;
  // A zero keepalive leaves the option unset instead of storing 0.
  if (keepalive != 0) options.PersistentKeepalive = keepalive;
  options.ListenPort = listenPort;
  const std::string& origin =
      request.TalvaneOrigin.empty() ? deps.defaultOrigin : request.TalvaneOrigin;
  Result<meshprofile::Enrollment> candidate =
      meshprofile::NewWithOptions(origin, createdAt, *invite, privateKey.Bytes(), options);
  if (!candidate) return candidate.error();

  // The sync below runs on saved->Enrollment, the enrollment the store holds after the call, and
  // Created alone tells the caller whether this join stored it.
  Result<windowsstate::SaveResult> saved = deps.store->SaveIfAbsent(ctx, *candidate);
  if (!saved) return saved.error();
  if (Result<void> synced = syncEnrollment(ctx, saved->Enrollment); !synced) return synced.error();
  return saved->Created;
}

Result<void> windowsController::setNetworkKey(const Context& ctx, const std::string& profileID,
                                              const std::string& networkKey) {
  // The ID text is checked before the store is touched.
  if (!isProfileIDText(profileID)) return Error::New("the mesh profile ID is invalid");
  Result<std::string> parsed = peer::ParseKey(networkKey);
  if (!parsed) return Error::New("network key must be an exact canonical WireGuard preshared key");
  Result<void> stored = deps.store->SetNetworkKey(ctx, profileID, *parsed);
  // The parsed key is zeroed whether or not the store accepted it, before the result is checked.
  SecureZero(*parsed);
  if (!stored) return stored.error();
  // The backend reads the Network Key only when a session is built, so the session is dropped and
  // rebuilt to apply the new key.
  return reloadEnrollment(ctx, profileID);
}

Result<void> windowsController::clearNetworkKey(const Context& ctx, const std::string& profileID) {
  if (!isProfileIDText(profileID)) return Error::New("the mesh profile ID is invalid");
  if (Result<void> cleared = deps.store->ClearNetworkKey(ctx, profileID); !cleared)
    return cleared.error();
  // A cleared key also needs a rebuilt session, because the old backend still holds the key.
  return reloadEnrollment(ctx, profileID);
}

// A missing stored enrollment returns its error before the session is touched.
Result<void> windowsController::reloadEnrollment(const Context& ctx, const std::string& profileID) {
  Result<meshprofile::Enrollment> loaded = deps.store->Load(ctx, profileID);
  if (!loaded) return loaded.error();
  {
    const std::lock_guard lock(mu);
    // Erasing the session makes syncEnrollment build a new one, instead of rejecting the changed
    // settings with ErrDifferentSettings.
    sessions.erase(profileID);
  }
  return syncEnrollment(ctx, *loaded);
}

Result<void> windowsController::reloadWindowsProfiles(const Context& ctx) {
  Result<std::vector<meshprofile::Enrollment>> all = deps.store->LoadAll(ctx);
  if (!all) return all.error();
  {
    const std::lock_guard lock(mu);
    // Every session is dropped, so each mesh in the store is rebuilt from its stored enrollment.
    sessions.clear();
  }
  return syncEnrollments(ctx, *all);
}

Result<program::menuState> windowsController::menuState(const Context& ctx) {
  Result<std::vector<meshprofile::Enrollment>> all = deps.store->LoadAll(ctx);
  if (!all) return all.error();
  // Maps each profile ID to whether a Network Key is stored for it; one failed lookup fails the
  // whole menu state.
  std::map<std::string, bool> keys;
  for (const meshprofile::Enrollment& enrollment : *all) {
    const std::string id = enrollment.Profile().ID;
    Result<windowsstate::NetworkKeyLookup> key = deps.store->NetworkKey(ctx, id);
    if (!key) return key.error();
    keys[id] = key->Present;
  }
  return buildMenuStateWithNetworkKeys(*all, keys);
}

// ---------------------------------------------------------------------------
// Synchronisation

Result<void> windowsController::syncAll(const Context& ctx) {
  Result<std::vector<meshprofile::Enrollment>> all = deps.store->LoadAll(ctx);
  if (!all) return all.error();
  return syncEnrollments(ctx, *all);
}

Result<void> windowsController::syncEnrollments(
    const Context& ctx, const std::vector<meshprofile::Enrollment>& enrollments) {
  std::vector<Error> failures;
  for (const meshprofile::Enrollment& enrollment : enrollments) {
    // A failed mesh is noted and the loop goes on, so later meshes still sync.
    if (Result<void> synced = syncEnrollment(ctx, enrollment); !synced)
      failures.push_back(Errorf("mesh %s: %w", enrollment.Profile().ID, synced.error()));
  }
  return Join(std::move(failures));
}

Result<void> windowsController::syncEnrollment(const Context& ctx,
                                               const meshprofile::Enrollment& enrollment) {
  // `mu` is held for the whole sync, including the tunnel and STUN waits, and the outcome is
  // recorded before the lock is released.
  const std::lock_guard lock(mu);
  Result<void> synced = syncEnrollmentLocked(ctx, enrollment);
  recordSyncLocked(enrollment, synced);
  return synced;
}

Result<void> windowsController::syncEnrollmentLocked(const Context& ctx,
                                                     const meshprofile::Enrollment& enrollment) {
  const std::string id = enrollment.Profile().ID;
  if (auto it = sessions.find(id); it != sessions.end()) {
    // A live session whose enrollment differs is not synced; only dropping the session, as
    // reloadEnrollment does, applies new settings.
    if (!it->second.enrollment.Equal(enrollment)) return windowsstate::ErrDifferentSettings;
    return syncSessionLocked(ctx, enrollment, it->second);
  }
  // The enrollment may have been read before a leave that has run since:
  // building its session would put the left mesh's tunnel back.
  if (Result<meshprofile::Enrollment> stored = deps.store->Load(ctx, id); !stored) {
    // A mesh that is no longer stored counts as success, and nothing is built.
    if (stored.error().Is(windowsstate::ErrNotFound)) return {};
    return stored.error();
  }
  return buildSessionLocked(ctx, enrollment);
}

Result<void> windowsController::syncSessionLocked(const Context& ctx,
                                                  const meshprofile::Enrollment& enrollment,
                                                  windowsProfileSession& session) {
  const std::string id = enrollment.Profile().ID;
  // A configuration or service deleted while the controller runs is made
  // again (a new configuration has no peers, which the engine's inspection
  // takes for drift and its apply rewrites); a tunnel that runs is left
  // alone.
  if (Result<void> installed = ensureWindowsTunnelInstalled(ctx, enrollment, tunnelDepsOf(deps));
      !installed) {
    deps.logger.Logf("repairing Windows WireGuard tunnel: %v", installed.error());
  } else {
    // The tunnel is started only when the install step succeeded; an install failure is only
    // logged, and the sync goes on.
    startTunnelLocked(ctx, enrollment, "starting Windows WireGuard tunnel before mesh sync");
  }

  // A session whose discovery failed registers without an endpoint; once
  // one is found, the session is built again to advertise it (its backend
  // and its relay candidate both carry the advertised peer).
  if (session.advertisedEndpoint.empty() && discoversEndpoint(enrollment)) {
    // May pause the tunnel for discovery; a still-empty endpoint keeps the existing session.
    peer::Peer advertised = discoverAdvertisedPeerLocked(ctx, enrollment);
    if (!advertised.Endpoint.empty())
      return buildSessionLocked(ctx, enrollment, std::move(advertised));
  }

  // The SyncResult is only logged inside syncWindowsEngine. The relay state is updated whatever
  // the sync outcome.
  auto [result, synced] = syncWindowsEngine(ctx, *session.engine);
  updateWindowsRelay(id, &session);
  return synced;
}

void windowsController::startTunnelLocked(const Context& ctx,
                                          const meshprofile::Enrollment& enrollment,
                                          std::string_view why) {
  // The start is bounded by limits.tunnelStart, so a service that hangs holds `mu` no longer than
  // that.
  const CancelContext bounded = WithTimeout(ctx, deps.limits.tunnelStart);
  Result<void> started =
      startWindowsTunnelService(bounded.context, enrollment.InterfaceID(), tunnelDepsOf(deps));
  bounded.cancel();
  if (!started) deps.logger.Logf("%s: %v", why, started.error());
}

bool windowsController::discoversEndpoint(const meshprofile::Enrollment& enrollment) {
  const bootstrap::Config config = enrollment.Config();
  // Example: endpoint "" with listen port 51820 gives true; any configured endpoint, or no listen
  // port, gives false.
  return config.Endpoint().empty() && config.ListenPort().value_or(0) != 0;
}

peer::Peer windowsController::discoverAdvertisedPeerLocked(
    const Context& ctx, const meshprofile::Enrollment& enrollment) {
  const bootstrap::Config config = enrollment.Config();
  peer::Peer advertised = advertisedPeerOf(config);
  // This guard matters because buildSessionLocked calls this method without checking
  // discoversEndpoint first.
  if (!discoversEndpoint(enrollment)) return advertised;
  const std::uint16_t listenPort = config.ListenPort().value_or(0);

  const WindowsTunnelDeps tunnelDeps = tunnelDepsOf(deps);
  // Discovery sends from the listen port, which the running tunnel holds.
  const CancelContext stopping = WithTimeout(ctx, deps.limits.tunnelStop);
  Result<void> paused =
      stopWindowsTunnelService(stopping.context, enrollment.InterfaceID(), tunnelDeps);
  stopping.cancel();
  // When the stop fails, discovery is skipped and the tunnel is left as it is; the peer is
  // advertised without an endpoint.
  if (!paused) {
    deps.logger.Logf("pausing Windows tunnel for STUN discovery: %v", paused.error());
    return advertised;
  }

  // The preferred server first, then the server's list, no more servers than
  // the cap in all and all of them within one bound: the tunnel is down
  // meanwhile.
  const CancelContext discovering = WithTimeout(ctx, deps.limits.discovery);
  std::vector<std::string> servers;
  if (auto it = preferred.find(enrollment.Profile().ID); it != preferred.end())
    servers.push_back(it->second);
  Result<rendezvous::DiscoveredEndpoint> discovered =
      rendezvous::DiscoverFirst(discovering.context, servers, listenPort);
  // The metadata list is fetched only when the preferred server is missing or failed.
  if (!discovered) {
    v1::Client metadataClient;
    metadataClient.HTTPClient = deps.newHTTPClient(kMetadataExchangeLimit);
    Result<std::vector<std::string>> listed =
        metadataClient.Metadata(discovering.context, enrollment.Profile());
    if (!listed) {
      deps.logger.Logf("Windows talvane STUN metadata: %v", listed.error());
    } else {
      std::vector<std::string> rest;
      for (std::string& uri : *listed) {
        // The cap counts the preferred server too, so with one preferred server, one fewer listed
        // server is tried. Duplicates of the preferred server are skipped.
        if (servers.size() + rest.size() >= rendezvous::kMaxDiscoveryServers) break;
        if (std::find(servers.begin(), servers.end(), uri) == servers.end())
          rest.push_back(std::move(uri));
      }
      // The second round shares the one discovery context, so both rounds together stay within
      // limits.discovery.
      discovered = rendezvous::DiscoverFirst(discovering.context, rest, listenPort);
    }
  }
  discovering.cancel();
  if (!discovered) {
    deps.logger.Logf("Windows STUN endpoint discovery: %v", discovered.error());
  } else {
    advertised.Endpoint = discovered->address.String();
    // A discovered endpoint always gets the 25-second keepalive, replacing the configured one.
    advertised.PersistentKeepalive = kDiscoveredKeepalive;
  }

  // The tunnel comes back whatever discovery found, even when the caller
  // has given up meanwhile. One that does not come back is the engine's to
  // restart: its inspection finds the tunnel down.
  const CancelContext restartCtx = WithTimeout(WithoutCancel(ctx), deps.limits.tunnelStart);
  Result<void> restarted = ensureWindowsTunnel(restartCtx.context, enrollment, tunnelDeps);
  restartCtx.cancel();
  if (!restarted)
    deps.logger.Logf("restarting Windows WireGuard tunnel after STUN discovery: %v",
                     restarted.error());
  return advertised;
}

Result<void> windowsController::buildSessionLocked(const Context& ctx,
                                                   const meshprofile::Enrollment& enrollment,
                                                   std::optional<peer::Peer> discovered) {
  const std::string id = enrollment.Profile().ID;
  const WindowsTunnelDeps tunnelDeps = tunnelDepsOf(deps);
  // An install failure aborts the build, unlike a failed start below.
  if (Result<void> prepared = ensureWindowsTunnelInstalled(ctx, enrollment, tunnelDeps); !prepared)
    return Errorf("preparing Windows WireGuard tunnel: %w", prepared.error());
  // A tunnel that is installed but does not start (stored content it cannot
  // run, a listen port taken) still gets its session: the engine finds the
  // tunnel down, and its apply rewrites and restarts it with the current
  // list.
  startTunnelLocked(ctx, enrollment, "starting Windows WireGuard tunnel (its session is built)");

  // When syncSessionLocked already discovered the peer, it is passed in, so the tunnel is not
  // paused a second time.
  peer::Peer advertised =
      discovered ? std::move(*discovered) : discoverAdvertisedPeerLocked(ctx, enrollment);

  Result<windowsstate::NetworkKeyLookup> key = deps.store->NetworkKey(ctx, id);
  if (!key) return Errorf("loading protected Network Key: %w", key.error());

  windowsbackend::Options options;
  options.TunnelName = enrollment.InterfaceID();
  options.AdvertisedPeer = advertised.Clone();
  // The Network Key is fixed in the backend options at build time; a later key change needs a
  // rebuilt session.
  if (key->Present) options.NetworkKey = key->Key;
  Result<std::unique_ptr<windowsbackend::Backend>> backend =
      windowsbackend::NewNative(std::move(options), deps.configs, deps.scm, deps.driver);
  if (!backend) return Errorf("opening Windows WireGuard backend: %w", backend.error());

  auto client = std::make_shared<v1::Client>();
  client->HTTPClient = deps.newHTTPClient(kProtocolExchangeLimit);
  const enrollment::Invite invite = enrollment.Invite();
  // The id and invite are captured by value. A token request for any other profile is refused, and
  // the invite is revealed only on demand.
  client->TokenSource = [id, invite](const Context&,
                                     const profile::Profile& profile) -> Result<std::string> {
    if (profile.ID != id) return Error::New("mesh token profile mismatch");
    return invite.Reveal();
  };

  rendezvous::ProbeFunc probe = deps.probe;
  // With no probe given in deps, elections use rendezvous::ProbeRelay.
  if (!probe) probe = rendezvous::ProbeRelay;
  std::shared_ptr<rendezvous::Elector> elector =
      rendezvous::NewElector(kElectionLease, std::move(probe), [] { return Time::Now(); });
  const rendezvous::Candidate self{
      .PublicKey = advertised.PublicKey, .Endpoint = advertised.Endpoint, .TrustedLocal = false};
  Result<std::unique_ptr<meshclient::RelayTalvane>> relay = meshclient::NewRelayTalvane(
      client, enrollment.Profile().NetworkUUID, self, std::move(elector));
  if (!relay) return Errorf("constructing Windows mesh relay: %w", relay.error());
  std::shared_ptr<meshclient::RelayTalvane> relayShared = std::move(*relay);

  // The engine works through the relay, the store's checkpoints for this mesh, and the backend,
  // which is moved into shared ownership here.
  Result<std::unique_ptr<reconcile::Engine>> engine = reconcile::New(
      relayShared, deps.store->Checkpoints(id),
      std::shared_ptr<windowsbackend::Backend>(std::move(*backend)), enrollment.Profile());
  if (!engine) return Errorf("constructing Windows mesh engine: %w", engine.error());

  // In place before its first sync: a failing first sync keeps the session.
  windowsProfileSession& session = sessions[id];
  session = windowsProfileSession{.enrollment = enrollment,
                                  .engine = std::move(*engine),
                                  .relay = relayShared,
                                  .appliedRelay = {},
                                  .advertisedEndpoint = advertised.Endpoint};
  auto [result, synced] = syncWindowsEngine(ctx, *session.engine);
  updateWindowsRelay(id, &session);
  // appliedRelay is set only after a successful sync, so the next election pass re-syncs whenever
  // the leader differs from it.
  if (synced) session.appliedRelay = session.relay->Current().Leader.PublicKey;
  return synced;
}

std::pair<reconcile::SyncResult, Result<void>> windowsController::syncWindowsEngine(
    const Context& ctx, reconcile::Engine& engine) {
  const CancelContext limited = WithTimeout(ctx, kEngineSyncLimit);
  // A timed-out sync still comes back with its result, and that result is logged like any other.
  auto [result, synced] = engine.Sync(limited.context);
  limited.cancel();
  for (const Error& warning : result.Warnings)
    deps.logger.Logf("mesh synchronization warning: %v", warning);
  for (const Error& followUp : result.FollowUpErrors)
    deps.logger.Logf("mesh synchronization follow-up error: %v", followUp);
  // Both parts are returned; the callers in this file use only the sync outcome.
  return {std::move(result), std::move(synced)};
}

void windowsController::updateWindowsRelay(const std::string& profileID,
                                           windowsProfileSession* session) {
  // With no session or no relay there is nothing to report or remember.
  if (session == nullptr || !session->relay) return;
  if (std::optional<Error> warning = session->relay->Warning())
    deps.logger.Logf("Windows mesh relay election: %v", *warning);
  const rendezvous::ElectionResult current = session->relay->Current();
  // An empty STUN URI keeps the earlier preferred server instead of erasing it.
  if (!current.STUNURI.empty()) preferred[profileID] = current.STUNURI;
}

Result<void> windowsController::refreshWindowsElections(const Context& ctx) {
  // The whole pass holds `mu`; sessions are visited in profile ID order.
  const std::lock_guard lock(mu);
  std::vector<std::string> ids;
  ids.reserve(sessions.size());
  for (const auto& [id, session] : sessions)
    ids.push_back(id);
  std::sort(ids.begin(), ids.end());

  std::vector<Error> failures;
  for (const std::string& id : ids) {
    windowsProfileSession& session = sessions.at(id);
    // Each mesh's probes get their own bound, so one slow mesh does not use up the others' time.
    const CancelContext probing = WithTimeout(ctx, deps.limits.electionRefresh);
    const meshclient::RefreshResult refreshed = session.relay->Refresh(probing.context);
    probing.cancel();
    if (!refreshed.Current.STUNURI.empty()) preferred[id] = refreshed.Current.STUNURI;
    if (refreshed.Err) failures.push_back(Errorf("profile %s: %w", id, *refreshed.Err));
    // When the leader is unchanged, the mesh is not synced and no new sync record is written.
    if (refreshed.Current.Leader.PublicKey == session.appliedRelay) continue;
    auto [result, synced] = syncWindowsEngine(ctx, *session.engine);
    updateWindowsRelay(id, &session);
    if (!synced) {
      failures.push_back(Errorf("profile %s relay transition: %w", id, synced.error()));
    } else {
      // A failed transition leaves appliedRelay at the old leader, so the next pass tries the sync
      // again.
      session.appliedRelay = session.relay->Current().Leader.PublicKey;
    }
    // The outcome of this re-sync is recorded whether it failed or succeeded.
    recordSyncLocked(session.enrollment, synced);
  }
  return Join(std::move(failures));
}

// ---------------------------------------------------------------------------
// Views

bool windowsController::hasSession(const std::string& profileID) {
  // Each view takes `mu`, so it waits for any sync in progress.
  const std::lock_guard lock(mu);
  return sessions.contains(profileID);
}

std::string windowsController::appliedRelay(const std::string& profileID) {
  const std::lock_guard lock(mu);
  auto it = sessions.find(profileID);
  // An empty string when the mesh has no session, or no successful sync yet.
  return it == sessions.end() ? std::string() : it->second.appliedRelay;
}

std::string windowsController::preferredSTUN(const std::string& profileID) {
  const std::lock_guard lock(mu);
  auto it = preferred.find(profileID);
  // An empty string when no election has yet reported a STUN URI for the mesh.
  return it == preferred.end() ? std::string() : it->second;
}

std::string windowsController::advertisedEndpoint(const std::string& profileID) {
  const std::lock_guard lock(mu);
  auto it = sessions.find(profileID);
  return it == sessions.end() ? std::string() : it->second.advertisedEndpoint;
}

}  // namespace tvn::program
