/*
 * Helpers shared by the mesh commands: flag parsing that rejects leftover words, zeroing the Mesh
 * Tokens that a controller response carries, the command's own elevation check, and the one timed
 * request to the controller. Each command parses its flags, checks elevation, builds a
 * windowsPipeRequest and hands it to exchangeWithController under its own time limit.
 */
#include "cmd/talvane/commands/mesh_cli_exchange.h"

#include <utility>

#include "base/secret.h"

namespace tvn::program {

Result<void> parseCommandFlags(FlagSet& flags, std::span<const std::string> words,
                               std::string_view message) {
  // Errors from the flag parser pass through as they are, including the help request.
  if (Result<void> parsed = flags.Parse(words); !parsed) return parsed.error();
  if (!flags.Args().empty()) return Error::New(std::string(message));
  return {};
}

void zeroResponseTokens(windowsPipeResponse& response) {
  // A response without menu state has no tokens to zero.
  if (!response.State.Meshes) return;
  for (menuMesh& mesh : *response.State.Meshes)
    SecureZero(mesh.Token);
}

bool currentWindowsProcessElevated(windows::ProcessIdentity& identity) {
  const Result<bool> elevated = identity.IsElevated();
  // A failed query counts as not elevated.
  return elevated.has_value() && *elevated;
}

Result<windowsPipeResponse> exchangeWithController(const meshCommandDeps& deps,
                                                   std::chrono::seconds limit,
                                                   const windowsPipeRequest& request) {
  // Commands built without a controller link report the same error as a service that cannot be
  // reached.
  if (!deps.callController) return Error::New("the Talvane service is not available");
  const CancelContext timed = WithTimeout(Context::Background(), limit);
  std::pair<windowsPipeResponse, Result<void>> reply = deps.callController(timed.context, request);
  // Cancelled as soon as the call returns, so the timer does not outlive the exchange.
  timed.cancel();
  if (!reply.second) {
    // A failed call may still leave tokens in the response. They are zeroed before it is dropped.
    zeroResponseTokens(reply.first);
    return reply.second.error();
  }
  return std::move(reply.first);
}

}  // namespace tvn::program
