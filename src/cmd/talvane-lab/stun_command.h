// `talvane-lab stun`: the lab internet's own STUN server, which the
// development server offers to the machines for endpoint discovery. It is
// the mesh's own Binding responder without relay capability, started by the
// lab in the internet namespace, and serves until SIGINT or SIGTERM.
#pragma once

#include <span>
#include <string>

#include "base/error.h"

namespace tvn::lab {

Result<void> RunSTUNCommand(std::span<const std::string> args);

}  // namespace tvn::lab
