// The Windows tunnel of one mesh as the reconcile engine sees it. Every change
// is saved to the protected configuration, read back and compared, made live
// by restarting the tunnel service and compared again with what the driver
// runs; when anything after the save fails, the previous configuration is put
// back and proven the same way.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/peer/peer.h"
#include "core/peer/snapshot.h"
#include "core/profile/profile.h"
#include "core/reconcile/engine.h"
#include "platform/windowsbackend/options.h"
#include "platform/windowsbackend/tunnel_config_store.h"
#include "platform/windowsbackend/tunnel_controller.h"

namespace tvn::windowsbackend {

class Backend final : public reconcile::TunnelBackend {
 public:
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // The local peer to register, once the stored configuration is proven to
  // belong to it. `profile` is not consulted.
  Result<peer::Peer> AdvertisedPeer(const Context& ctx, const profile::Profile& profile) override;
  Result<void> Apply(const Context& ctx, const peer::Snapshot& snapshot) override;
  Result<void> Inspect(const Context& ctx, const reconcile::Inspection& inspection) override;

 private:
  friend Result<std::unique_ptr<Backend>> newBackend(std::unique_ptr<tunnelConfigStore> store,
                                                     std::unique_ptr<tunnelController> controller,
                                                     Options options);
  Backend(Options options, std::unique_ptr<tunnelConfigStore> configs,
          std::unique_ptr<tunnelController> controller);

  Result<void> applyLocked(const Context& ctx, const peer::Snapshot& snapshot);
  Result<void> activate(const Context& ctx, const tunnelConfig& candidate);
  Result<void> restore(const Context& ctx, const tunnelConfig& previous);
  Result<void> verifyStored(const Context& ctx, const tunnelConfig& expected);
  Result<void> verifyIdentity(const tunnelConfig& config) const;
  // The stored peers as the server distributed them: each must carry exactly
  // the configured Network Key (or none without one), which is then removed.
  Result<std::vector<peer::Peer>> serverPeers(std::span<const peer::Peer> stored) const;

  // Held for the whole of every public operation, waits on the service
  // manager and the rollback included, so that operations on one mesh never
  // interleave.
  std::mutex mu;
  const Options options;
  const std::unique_ptr<tunnelConfigStore> configs;
  const std::unique_ptr<tunnelController> controller;
};

// Checks the options and builds the backend over any store and controller.
Result<std::unique_ptr<Backend>> newBackend(std::unique_ptr<tunnelConfigStore> store,
                                            std::unique_ptr<tunnelController> controller,
                                            Options options);

}  // namespace tvn::windowsbackend
