// The tunnel backend's hand on the running tunnel of one mesh: restart its
// service so that the saved configuration becomes live, and read back what the
// WireGuardNT driver actually runs.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ip_prefix.h"

namespace tvn::windowsbackend {

inline constexpr std::size_t kMaxLivePeers = 4096;
inline constexpr std::string_view kRedactedPresharedKey = "[redacted preshared key]";

// 32 preshared key bytes, all zero when a peer has none. Every text form is
// the redaction; the bytes are zeroed when the value goes away.
class presharedKeyMaterial {
 public:
  presharedKeyMaterial() = default;
  explicit presharedKeyMaterial(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}
  presharedKeyMaterial(const presharedKeyMaterial&) = default;
  presharedKeyMaterial& operator=(const presharedKeyMaterial&) = default;
  ~presharedKeyMaterial();

  const std::array<std::uint8_t, 32>& Bytes() const { return bytes_; }
  std::array<std::uint8_t, 32>& MutableBytes() { return bytes_; }

  // Examines all 32 bytes whatever they hold.
  friend bool operator==(const presharedKeyMaterial& a, const presharedKeyMaterial& b);

  std::string String() const { return std::string(kRedactedPresharedKey); }
  std::string Redacted() const { return std::string(kRedactedPresharedKey); }
  friend std::ostream& operator<<(std::ostream& out, const presharedKeyMaterial&) {
    return out << kRedactedPresharedKey;
  }

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

// One peer as the driver runs it.
struct livePeerState {
  std::string publicKey;  // standard padded base64
  presharedKeyMaterial presharedKey;
  bool hasPresharedKey = false;
  std::vector<IPPrefix> allowedIPs;  // canonical allowed-IP order
  std::uint16_t persistentKeepalive = 0;

  bool operator==(const livePeerState&) const = default;
  // "{publicKey:... presharedKey:[redacted preshared key] ...}": never the key.
  std::string String() const;
  friend std::ostream& operator<<(std::ostream& out, const livePeerState& p) {
    return out << p.String();
  }
};

// What the driver runs for the tunnel.
struct liveTunnelState {
  std::string publicKey;  // standard padded base64
  std::uint16_t listenPort = 0;
  bool hasListenPort = false;
  std::vector<livePeerState> peers;  // in the driver's order

  bool operator==(const liveTunnelState&) const = default;
};

class tunnelController {
 public:
  virtual ~tunnelController() = default;
  virtual Result<liveTunnelState> LiveState(const Context& ctx) = 0;
  // Stops the tunnel service if needed, starts it and returns once it runs.
  virtual Result<void> Restart(const Context& ctx) = 0;
};

}  // namespace tvn::windowsbackend
