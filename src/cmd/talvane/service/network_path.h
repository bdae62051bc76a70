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
// Loopback and link-local unicast addresses do not count. Empty when the
// interfaces cannot be listed, so that a failed listing is never taken for a
// change of path.
std::string networkPathSignature(windows::NetworkInterfaces& interfaces);

}  // namespace tvn::program
