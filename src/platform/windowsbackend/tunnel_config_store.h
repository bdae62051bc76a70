// The protected WireGuard configuration of one mesh tunnel as the tunnel
// backend sees it: the tunnel's identity and its peers in the mesh's own
// form, with the full stored configuration riding along untouched.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/peer/peer.h"
#include "platform/windows/tunnel_config.h"

namespace tvn::windowsbackend {

inline constexpr std::size_t kMaxStoredPeers = 4096;

struct tunnelConfig {
  std::string name;               // the tunnel name stored in the configuration
  std::string publicKey;          // X25519 public key of the stored private key, base64
  std::uint16_t listenPort = 0;   // as stored; 0: none
  std::vector<peer::Peer> peers;  // in stored order
  // The whole stored configuration this value came from: DNS, table,
  // comments and every other field the mesh does not manage ride along.
  // Never changed once made; without it the value cannot be saved.
  std::shared_ptr<const windows::TunnelConfig> opaque;
};

// The only way the tunnel backend reads and writes the protected
// configuration of its tunnel.
class tunnelConfigStore {
 public:
  virtual ~tunnelConfigStore() = default;
  virtual Result<tunnelConfig> Load(const Context& ctx) = 0;
  // Writes the configuration object of `config`; `config.peers` is not
  // consulted.
  virtual Result<void> Save(const Context& ctx, const tunnelConfig& config) = 0;
  // A new value whose configuration object carries `peers`; writes nothing.
  virtual Result<tunnelConfig> WithPeers(const tunnelConfig& config,
                                         std::span<const peer::Peer> peers) = 0;
};

// Identifies every protectedConfigError.
inline const Error kErrProtectedConfig = Error::New("protected config details were redacted");

// The error for a failed operation on the protected configuration: the
// operation's name and " failed; protected config details were redacted".
// The cause is dropped, never wrapped or logged: the configuration library's
// messages may quote the configuration.
Error protectedConfigError(std::string_view operation);

}  // namespace tvn::windowsbackend
