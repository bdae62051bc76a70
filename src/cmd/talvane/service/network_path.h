// The signature of the machine's network path: which interfaces are up and
// which usable addresses they carry. The controller's schedule compares it
// every few seconds and rebuilds the mesh sessions when it changes, since a
// new or lost address changes what STUN discovery and the tunnels see.
#pragma once

#include <string>

#include "platform/windows/network_interfaces.h"

namespace tvn::program {

// One "name=address" entry per usable address of every interface that is up
// and not a loopback interface, sorted by bytes and joined by a zero byte.
// Loopback and link-local unicast addresses do not count, nor do this
// client's own tunnel adapters (see isOwnTunnelAdapter): they come and go
// with joins and tunnel restarts, which change nothing on the path to the
// server or the STUN servers. Empty when the interfaces cannot be listed, so
// that a failed listing is never taken for a change of path.
std::string networkPathSignature(windows::NetworkInterfaces& interfaces);

// Whether the interface is an adapter this client's tunnel runtime made: its
// alias is a tunnel name this client gives a mesh ("tvn-" and 10 lower-case
// hexadecimal digits) and its adapter GUID is the one the runtime fixes for
// that name. Any other adapter, another WireGuard program's included, even
// one that took such a name, is not.
bool isOwnTunnelAdapter(const windows::NetworkInterface& iface);

}  // namespace tvn::program
