// What the tunnel backend of one mesh is built with, and the checks they must
// pass. The Network Key is a secret: no text form of the options shows it,
// and its buffer is zeroed when the options let go of it.
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>

#include "base/error.h"
#include "core/peer/peer.h"

namespace tvn::windowsbackend {

inline constexpr std::chrono::nanoseconds kDefaultOperationTimeout = std::chrono::seconds(120);
inline constexpr std::chrono::nanoseconds kMaxOperationTimeout = std::chrono::seconds(600);

struct Options {
  std::string TunnelName;
  // The peer this machine registers: never a preshared key.
  peer::Peer AdvertisedPeer;
  // Canonical key text; empty when the mesh has none.
  std::string NetworkKey;
  // The deadline of each backend operation; 0 means 120 s.
  std::chrono::nanoseconds OperationTimeout{0};

  Options() = default;
  Options(const Options& other);
  Options(Options&& other) noexcept;
  Options& operator=(const Options& other);
  Options& operator=(Options&& other) noexcept;
  ~Options();

  // "windowsbackend.Options{tunnel:%q advertised_peer_set:%t
  // network_key_set:%t operation_timeout:%s}".
  std::string String() const;
  std::string LogValue() const { return String(); }
  // What every formatting verb writes.
  std::string Redacted() const { return String(); }
};

std::ostream& operator<<(std::ostream& out, const Options& options);

// The options as the backend keeps them: checked, the advertised peer
// deep-copied and the timeout defaulted. The errors never show the Network
// Key.
Result<Options> validateOptions(const Options& options);

}  // namespace tvn::windowsbackend
