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
#include <string>
#include <vector>

#include "app/meshclient/relay_talvane.h"
#include "base/log.h"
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
};

// One mesh's live session.
struct windowsProfileSession {
  meshprofile::Enrollment enrollment;
  std::shared_ptr<reconcile::Engine> engine;
  std::shared_ptr<meshclient::RelayTalvane> relay;
  // The relay leader through which the engine last synced successfully.
  std::string appliedRelay;
  // The endpoint the mesh registers with: the configured one, or the one
  // STUN discovered when the session was built.
  std::string advertisedEndpoint;
};

class windowsController final : public controllerOperations {
 public:
  explicit windowsController(windowsControllerDeps deps);
  windowsController(const windowsController&) = delete;
  windowsController& operator=(const windowsController&) = delete;

  Result<program::menuState> menuState(const Context& ctx) override;
  Result<bool> join(const Context& ctx, const joinRequest& request) override;
  Result<void> setNetworkKey(const Context& ctx, const std::string& profileID,
                             const std::string& networkKey) override;
  Result<void> clearNetworkKey(const Context& ctx, const std::string& profileID) override;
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
  // Builds the session of `enrollment` into `sessions` and runs its first
  // sync. `mu` is held.
  Result<void> buildSessionLocked(const Context& ctx, const meshprofile::Enrollment& enrollment);
  // The advertised peer, with the endpoint STUN finds when none is set.
  peer::Peer discoverAdvertisedPeerLocked(const Context& ctx,
                                          const meshprofile::Enrollment& enrollment,
                                          Result<void>& restart);
  std::pair<reconcile::SyncResult, Result<void>> syncWindowsEngine(const Context& ctx,
                                                                   reconcile::Engine& engine);
  void updateWindowsRelay(const std::string& profileID, windowsProfileSession* session);

  const windowsControllerDeps deps;
  std::mutex mu;
  std::map<std::string, windowsProfileSession> sessions;
  std::map<std::string, std::string> preferred;
};

std::shared_ptr<windowsController> newWindowsControllerWithDeps(windowsControllerDeps deps);

}  // namespace tvn::program
