/*
 * Puts the controller's health record into a pipe response: OK with the record, or not OK with
 * publicWindowsError's wording and no record.
 */
#include "cmd/talvane/pipe/windows_pipe_health.h"

#include <utility>

namespace tvn::program {

windowsPipeResponse answerWindowsHealth(const Context& ctx, controllerOperations& controller) {
  windowsPipeResponse response;
  Result<healthState> health = controller.health(ctx);
  if (!health) {
    response.Error = publicWindowsError(health.error());
    return response;
  }
  response.OK = true;
  response.Health = std::move(*health);
  return response;
}

}  // namespace tvn::program
