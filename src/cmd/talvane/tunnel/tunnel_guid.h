// The GUID of a tunnel's WireGuardNT adapter. Windows keys an adapter's
// network profile, firewall category and interface settings by its GUID, so a
// tunnel that is recreated on every service start must come back with the same
// GUID to be the same network to Windows.
#pragma once

#include <string_view>

#include "platform/windows/wireguard_adapter.h"

namespace tvn::program {

// A name-based UUID of the tunnel name alone: the first 16 bytes of
// SHA-256("talvane/tunnel-adapter-guid/v1", a zero byte, the name), with the
// version nibble set to 8 (the RFC 9562 form for hash-based UUIDs other than
// MD5 and SHA-1) and the RFC 4122 variant bits (10). The 16 bytes are read as
// the UUID's text order: Data1, Data2 and Data3 big-endian, then Data4, so
// the GUID's text form is that of the UUID.
windows::Guid fixedTunnelGuid(std::string_view tunnelName);

}  // namespace tvn::program
