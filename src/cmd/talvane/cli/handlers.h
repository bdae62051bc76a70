// The composition root of the command handlers.
#pragma once

#include "cmd/talvane/cli/cli.h"

namespace tvn::program {

// The handlers this build provides. Roles that are not built yet are left
// empty, so their words fail with "<word> is not available in this build".
CommandHandlers defaultCommandHandlers();

}  // namespace tvn::program
