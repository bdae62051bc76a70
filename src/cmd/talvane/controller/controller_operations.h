// What the pipe's operations and the service's schedule run on: the
// controller of all meshes. The pipe server and the schedule depend on this
// interface only, so each is tested with a controller of its own.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cmd/talvane/menu/health_state.h"
#include "cmd/talvane/menu/menu_state.h"

namespace tvn::program {

// The fields of a "join" request.
struct joinRequest {
  std::string MeshToken;
  std::string TalvaneOrigin;  // empty for the built-in default origin
  std::string Endpoint;
  std::uint16_t ListenPort = 0;           // 0: not given
  std::uint16_t PersistentKeepalive = 0;  // 0: not given
};

class controllerOperations {
 public:
  virtual ~controllerOperations() = default;

  // The menu state of the stored enrollments.
  virtual Result<program::menuState> menuState(const Context& ctx) = 0;
  // How every stored mesh fares: its last sync and its tunnel's peers now.
  // Never waits for a sync in progress.
  virtual Result<program::healthState> health(const Context& ctx) = 0;
  // Joins the mesh of the token; true when a new enrollment was stored. An
  // error after the store (a failed first sync) still leaves it stored.
  virtual Result<bool> join(const Context& ctx, const joinRequest& request) = 0;
  virtual Result<void> setNetworkKey(const Context& ctx, const std::string& profileID,
                                     const std::string& networkKey) = 0;
  virtual Result<void> clearNetworkKey(const Context& ctx, const std::string& profileID) = 0;
  // Takes this machine off the mesh: its tunnel, its configuration and
  // everything the state holds for it. What is left after a failure is
  // named in the error, and leaving again finishes the work.
  virtual Result<void> leave(const Context& ctx, const std::string& profileID) = 0;
  // Syncs every mesh; the failures of the meshes joined, one per line.
  virtual Result<void> syncAll(const Context& ctx) = 0;
  // Re-runs each mesh's relay election, re-syncing a mesh whose leader
  // changed.
  virtual Result<void> refreshWindowsElections(const Context& ctx) = 0;
  // Drops every session and syncs every mesh again.
  virtual Result<void> reloadWindowsProfiles(const Context& ctx) = 0;
};

}  // namespace tvn::program
