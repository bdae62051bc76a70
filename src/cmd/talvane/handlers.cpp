#include "cmd/talvane/handlers.h"

namespace tvn::program {

CommandHandlers defaultCommandHandlers() {
  return CommandHandlers{};
}

}  // namespace tvn::program
