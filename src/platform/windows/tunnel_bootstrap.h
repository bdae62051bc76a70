// The first protected tunnel configuration of a mesh, made from its
// enrollment, and the check that a stored configuration still belongs to the
// mesh before this client uses it. The check never rewrites anything: peers
// the tunnel backend stored later stay, and a configuration that belongs to
// something else is left for its owner.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/x25519.h"
#include "core/bootstrap/config.h"
#include "core/meshprofile/enrollment.h"
#include "platform/windows/tunnel_config.h"

namespace tvn::windows {

// The configuration named after the enrollment's interface ID with its
// private key, the bootstrap configuration's addresses (in their order),
// listen port and MTU, and no peers, DNS or hooks. The bootstrap
// configuration's endpoint and keepalive belong to the advertised peer, not
// here. A listen port is required: the tunnel must keep its port.
Result<TunnelConfig> newWindowsBootstrapConfig(const meshprofile::Enrollment& enrollment);

// Success when `configuration` exists and has the enrollment's name,
// identity, listen port and addresses and no command hooks; otherwise an
// error naming the first of those that does not match. MTU and peers may
// differ.
Result<void> verifyWindowsBootstrapConfig(const TunnelConfig* configuration,
                                          const meshprofile::Enrollment& enrollment);

// The two above on the parts of an enrollment they use, so that bootstrap
// configurations no enrollment would carry can be handled too.
Result<TunnelConfig> newBootstrapTunnelConfig(std::string_view name, const Key25519& privateKey,
                                              const bootstrap::Config& config);
Result<void> verifyBootstrapTunnelConfig(const TunnelConfig* configuration, std::string_view name,
                                         const bootstrap::Config& config);

}  // namespace tvn::windows
