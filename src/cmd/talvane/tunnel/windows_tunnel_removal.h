// A mesh's tunnel service taken off the machine when the mesh is left.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cmd/talvane/tunnel/windows_tunnel.h"

namespace tvn::program {

// Stops the tunnel service of `name` (waiting until it has stopped) and
// deletes it. A service that does not exist, or is already marked for
// deletion, is what this call wants: it succeeds, so that a removal cut
// short is finished by the next one. Ending `ctx` ends the wait for the
// stop with the context's own error, and nothing is deleted.
Result<void> removeWindowsTunnelService(const Context& ctx, std::string_view name,
                                        WindowsTunnelDeps deps);

}  // namespace tvn::program
