// Learning this machine's public address from a STUN server, and probing
// whether a STUN server is a mesh relay.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ip_addr.h"
#include "net/udp_addr.h"

namespace tvn::rendezvous {

// The longest one exchange may take; an earlier context deadline wins.
inline constexpr std::chrono::seconds kExchangeTimeout{3};
// How long each attempt waits for an answer before the request is resent.
inline constexpr std::array<std::chrono::milliseconds, 3> kAttemptWaits = {
    std::chrono::milliseconds(300), std::chrono::milliseconds(600),
    std::chrono::milliseconds(1200)};
inline constexpr std::size_t kDiscoveryReceiveBufferSize = 1200;
// The most servers one discovery tries: a server's list of dead servers
// cannot keep the caller (and the tunnel it paused) waiting for long.
inline constexpr std::size_t kMaxDiscoveryServers = 8;

// The first line of DiscoverFirst's error; the failures of the servers tried
// follow it, one per line.
inline const Error kErrNoSTUNServer = Error::New("no STUN server is reachable");

struct DiscoveredEndpoint {
  net::UDPAddr address;
  std::string uri;  // the STUN URI that gave it
  bool operator==(const DiscoveredEndpoint&) const = default;
};

// One Binding exchange with the server named by `uri`, sent from
// `sourcePort` (0: any port). Returns the mapped address the server saw. A
// relay probe demands the relay tag and accepts any mapped address; a
// discovery demands a usable public address.
Result<net::UDPAddr> discover(const Context& ctx, std::string_view uri, std::uint16_t sourcePort,
                              bool relayProbe);

// Tries the first kMaxDiscoveryServers URIs in order from `sourcePort` and
// returns the first discovered address with the URI that gave it; the rest
// are never tried.
Result<DiscoveredEndpoint> DiscoverFirst(const Context& ctx, std::span<const std::string> uris,
                                         std::uint16_t sourcePort);

// No error means `uri` answers as a mesh relay. Fits the elector's ProbeFunc.
Result<void> ProbeRelay(const Context& ctx, std::string_view uri);

// Global unicast and not private, loopback, link-local or unspecified.
bool usablePublicAddress(const IPAddr& address);

}  // namespace tvn::rendezvous
