// The controller of all meshes: one session per joined mesh (its tunnel
// backend, protocol client, relay wrapper and reconcile engine), built on
// the mesh's first sync in this process, and the operations the pipe and the
// schedule run on it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/meshclient/relay_talvane.h"
#include "base/log.h"
#include "base/rfc3339.h"
#include "cmd/talvane/controller/controller_operations.h"
#include "core/meshprofile/enrollment.h"
#include "core/peer/peer.h"
#include "core/reconcile/engine.h"
#include "core/rendezvous/election.h"
#include "net/http_transport.h"
#include "platform/windows/config_store.h"
#include "platform/windows/files.h"
#include "platform/windows/service_manager.h"
#include "platform/windows/wireguard_adapter.h"
#include "platform/windowsstate/store.h"

namespace tvn::program {

// The bounds of the waits the controller runs under its lock, which every
// other operation on any mesh waits for: however long the caller would wait,
// no tunnel service and no STUN server can hold the controller for longer.
// A tunnel service's start (or restart) until it runs.
inline constexpr std::chrono::seconds kTunnelStartLimit{30};
// A tunnel service's stop, for STUN discovery, until it has stopped.
inline constexpr std::chrono::seconds kTunnelStopLimit{30};
// One STUN discovery: the preferred server, the server's metadata and its
// STUN list (of which kMaxDiscoveryServers are tried) together.
inline constexpr std::chrono::seconds kDiscoveryLimit{30};
// One mesh's relay election (its probes) in an election pass.
inline constexpr std::chrono::seconds kElectionRefreshLimit{30};

struct windowsControllerLimits {
  std::chrono::nanoseconds tunnelStart = kTunnelStartLimit;
  std::chrono::nanoseconds tunnelStop = kTunnelStopLimit;
  std::chrono::nanoseconds discovery = kDiscoveryLimit;
  std::chrono::nanoseconds electionRefresh = kElectionRefreshLimit;
};

// What the controller works with. The facilities must outlive the
// controller and every task that uses it.
struct windowsControllerDeps {
  std::shared_ptr<windowsstate::Store> store;
  windows::Files& files;
  windows::ConfigStore& configs;
  windows::ServiceManagerConnector& scm;
  windows::WireGuardDriver& driver;
  Logger& logger;
  // The origin of a join that names none.
  std::string defaultOrigin;
  // An HTTP client whose every exchange ends after `timeout`.
  std::function<std::shared_ptr<net::HTTPClient>(std::chrono::nanoseconds timeout)> newHTTPClient;
  // How often a tunnel service's state is polled while waiting for it.
  std::chrono::nanoseconds pollInterval = std::chrono::milliseconds(200);
  // The relay probe of the elections; null means the STUN probe.
  rendezvous::ProbeFunc probe;
  // The bounds of the waits under the controller's lock.
  windowsControllerLimits limits;
  // The clock of the sync records and the handshake ages.
  std::function<Time()> now = [] { return Time::Now(); };
};

// One mesh's live session.
struct windowsProfileSession {
  meshprofile::Enrollment enrollment;
  std::shared_ptr<reconcile::Engine> engine;
  std::shared_ptr<meshclient::RelayTalvane> relay;
  // The relay leader through which the engine last synced successfully.
  std::string appliedRelay;
  // The endpoint the mesh registers with: the configured one, or the one
  // STUN discovered when the session was built (empty when discovery
  // failed: each sync tries it again).
  std::string advertisedEndpoint;
};

class windowsController final : public controllerOperations {
 public:
  explicit windowsController(windowsControllerDeps deps);
  windowsController(const windowsController&) = delete;
  windowsController& operator=(const windowsController&) = delete;

  Result<program::menuState> menuState(const Context& ctx) override;
  Result<program::healthState> health(const Context& ctx) override;
  Result<bool> join(const Context& ctx, const joinRequest& request) override;
  Result<void> setNetworkKey(const Context& ctx, const std::string& profileID,
                             const std::string& networkKey) override;
  Result<void> clearNetworkKey(const Context& ctx, const std::string& profileID) override;
  // Under the lock, so that no sync runs meanwhile: the session goes, then
  // the tunnel service, the configuration and, in one write, the state's
  // enrollment, Network Key and checkpoint.
  Result<void> leave(const Context& ctx, const std::string& profileID) override;
  Result<void> syncAll(const Context& ctx) override;
  Result<void> refreshWindowsElections(const Context& ctx) override;
  Result<void> reloadWindowsProfiles(const Context& ctx) override;

  // Drops the mesh's session and syncs it again from its stored enrollment.
  Result<void> reloadEnrollment(const Context& ctx, const std::string& profileID);
  // Syncs one mesh, building its session first when it has none.
  Result<void> syncEnrollment(const Context& ctx, const meshprofile::Enrollment& enrollment);

  // What the controller holds for a mesh, for the service's own checks and
  // tests: whether it has a session, its applied relay and preferred STUN
  // URI.
  bool hasSession(const std::string& profileID);
  std::string appliedRelay(const std::string& profileID);
  std::string preferredSTUN(const std::string& profileID);
  // The advertised endpoint the session registers with (possibly
  // discovered); empty without a session.
  std::string advertisedEndpoint(const std::string& profileID);

 private:
  // Syncs each enrollment in turn; the failures are joined, each naming its
  // mesh, and one mesh failing does not keep the others from syncing.
  Result<void> syncEnrollments(const Context& ctx,
                               const std::vector<meshprofile::Enrollment>& enrollments);
  // Builds the session of `enrollment` into `sessions` (replacing the one
  // there) and runs its first sync, advertising `discovered` when given and
  // discovering the advertised peer otherwise. `mu` is held.
  Result<void> buildSessionLocked(const Context& ctx, const meshprofile::Enrollment& enrollment,
                                  std::optional<peer::Peer> discovered = std::nullopt);
  // Syncs the live session of `enrollment`: repairs its tunnel, retries a
  // failed discovery, then runs the engine. `mu` is held.
  Result<void> syncSessionLocked(const Context& ctx, const meshprofile::Enrollment& enrollment,
                                 windowsProfileSession& session);
  // Starts the mesh's installed tunnel when it is not running, within its
  // bound; a failure is logged with `why`, since the engine's next apply
  // restarts the tunnel with the current list.
  void startTunnelLocked(const Context& ctx, const meshprofile::Enrollment& enrollment,
                         std::string_view why);
  // The advertised peer, with the endpoint STUN finds when none is set.
  peer::Peer discoverAdvertisedPeerLocked(const Context& ctx,
                                          const meshprofile::Enrollment& enrollment);
  // Whether the mesh's endpoint is STUN's to find: none is configured and
  // the tunnel has a fixed listen port to send from.
  static bool discoversEndpoint(const meshprofile::Enrollment& enrollment);
  std::pair<reconcile::SyncResult, Result<void>> syncWindowsEngine(const Context& ctx,
                                                                   reconcile::Engine& engine);
  void updateWindowsRelay(const std::string& profileID, windowsProfileSession* session);

  // How a mesh's last sync in this process ended, with what its session
  // registered through: what "health" reports.
  struct syncRecord {
    Time at;
    bool ok = false;
    std::string failure;  // public wording
    std::string relay;
    std::string endpoint;
    bool discovered = false;
  };
  // Records how the sync of `enrollment` ended. `mu` is held; `healthMu` only
  // for the copy, so that "health" never waits for a sync.
  void recordSyncLocked(const meshprofile::Enrollment& enrollment, const Result<void>& outcome);
  std::optional<syncRecord> lastSync(const std::string& profileID);
  // Syncs one mesh, building its session first when it has none. `mu` is
  // held.
  Result<void> syncEnrollmentLocked(const Context& ctx, const meshprofile::Enrollment& enrollment);

  const windowsControllerDeps deps;
  std::mutex mu;
  std::map<std::string, windowsProfileSession> sessions;
  std::map<std::string, std::string> preferred;
  std::mutex healthMu;
  std::map<std::string, syncRecord> lastSyncs;  // guarded by healthMu
};

std::shared_ptr<windowsController> newWindowsControllerWithDeps(windowsControllerDeps deps);

}  // namespace tvn::program
