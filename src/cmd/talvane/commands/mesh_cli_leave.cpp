// The leave command: takes this machine off one mesh, through the
// controller, which does the work.
#include <string>
#include <string_view>

#include "base/flags.h"
#include "cmd/talvane/commands/mesh_cli_exchange.h"
#include "cmd/talvane/commands/mesh_cli_windows.h"
#include "cmd/talvane/menu/profile_id_text.h"

namespace tvn::program {

// Checks run in a fixed order: flags, argument count, elevation, then ID format. A missing ID is
// therefore reported even to a caller who is not elevated, and nothing is sent until all of them
// pass.
Result<void> runMeshLeaveCommand(std::span<const std::string> words, const meshCommandDeps& deps) {
  FlagSet flags("leave", deps.err);
  if (Result<void> parsed = flags.Parse(words); !parsed) return parsed;
  if (flags.Args().size() != 1) return Error::New("leave requires one mesh profile ID");
  if (!currentWindowsProcessElevated(deps.identity))
    return Error::New("leave must be run from an Administrator PowerShell or Terminal");
  const std::string profile = flags.Args().front();
  // Only the format is checked here. Whether such a mesh exists is for the controller to answer.
  if (!isProfileIDText(profile)) return Error::New("the mesh profile ID is invalid");

  windowsPipeRequest request;
  request.Operation = "leave";
  request.ProfileID = profile;
  // Uses the change limit: leaving waits as long as a join does.
  Result<windowsPipeResponse> response =
      exchangeWithController(deps, kMeshChangeTimeLimit, request);
  if (!response) return response.error();
  // The response is not used, but its tokens are still zeroed.
  zeroResponseTokens(*response);
  deps.out.Write("This machine left the mesh.\n");
  return {};
}

}  // namespace tvn::program
