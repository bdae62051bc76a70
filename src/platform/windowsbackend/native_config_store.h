// The tunnel config store of one mesh tunnel over the WireGuard for Windows
// configuration store. It refuses what a managed tunnel must never contain or
// lose (command hooks, the private key, its identity, its listen port) and
// keeps the configuration library's messages, which can quote the
// configuration, out of every error.
#pragma once

#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "core/peer/peer.h"
#include "platform/windows/config_store.h"
#include "platform/windowsbackend/tunnel_config_store.h"

namespace tvn::windowsbackend {

class nativeConfigStore final : public tunnelConfigStore {
 public:
  // `store` must outlive this object. Nothing is checked or read here.
  nativeConfigStore(std::string name, windows::ConfigStore& store);

  Result<tunnelConfig> Load(const Context& ctx) override;
  Result<void> Save(const Context& ctx, const tunnelConfig& config) override;
  Result<tunnelConfig> WithPeers(const tunnelConfig& config,
                                 std::span<const peer::Peer> peers) override;

 private:
  std::string name;  // the tunnel this store serves
  windows::ConfigStore& store;
};

}  // namespace tvn::windowsbackend
