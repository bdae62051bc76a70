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

#include "app/meshclient/relay_talvane.h"
#include "base/log.h"
#include "cmd/talvane/controller_operations.h"
#include "core/meshprofile/enrollment.h"
#include "core/reconcile/engine.h"
#include "core/rendezvous/election.h"
#include "platform/net/http_transport.h"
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
  std::function<std::shared_ptr<net::HTTPClient>(std::chrono::nanoseconds timeout)>
      newHTTPClient;
  // How often a tunnel service's state is polled while waiting for it.
  std::chrono::nanoseconds pollInterval = std::chrono::milliseconds(200);
};

class windowsController;
std::shared_ptr<windowsController> newWindowsControllerWithDeps(windowsControllerDeps deps);

}  // namespace tvn::program
