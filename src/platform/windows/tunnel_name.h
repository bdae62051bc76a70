// Names of WireGuard tunnels: which names the configuration store and the
// service manager accept, and the name of a tunnel's service.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tvn::windows {

inline const Error kErrInvalidTunnelName = Error::New("Tunnel name is not valid");

inline constexpr std::size_t kMaxTunnelNameLength = 32;

// 1 to 32 characters from ASCII letters, digits and "_=+.-", neither first
// nor last a ".", and the part before the first "." no reserved device name
// (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, in any case): the name
// becomes a file name and a service name.
bool IsValidTunnelName(std::string_view name);

// "WireGuardTunnel$" followed by the name, or kErrInvalidTunnelName.
Result<std::string> ServiceNameOfTunnel(std::string_view name);

}  // namespace tvn::windows
