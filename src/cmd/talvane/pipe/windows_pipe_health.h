// The pipe's "health" operation: any client of the console session may ask
// how the meshes fare; nothing in the answer is secret and nothing changes.
#pragma once

#include "base/context.h"
#include "cmd/talvane/controller/controller_operations.h"
#include "cmd/talvane/pipe/windows_pipe.h"

namespace tvn::program {

// The answer to "health": the controller's record, or its error in the
// pipe's public wording.
windowsPipeResponse answerWindowsHealth(const Context& ctx, controllerOperations& controller);

}  // namespace tvn::program
