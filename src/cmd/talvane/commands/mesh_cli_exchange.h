// What the mesh commands share: their time limits, the check of the words
// left after the flags, and the one request each sends to the controller.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "base/flags.h"
#include "cmd/talvane/commands/mesh_cli_windows.h"

namespace tvn::program {

// Commands that change the machine wait for a whole join or sync; the ones
// that only read the state do not wait long for a service that is stuck.
// The pipe waits longer than either, so the command's limit is the one that
// ends the wait.
inline constexpr std::chrono::seconds kMeshChangeTimeLimit = kWindowsPipeOperationLimit;
inline constexpr std::chrono::seconds kMeshStatusTimeLimit{15};
static_assert(kMeshStatusTimeLimit <= kWindowsPipeOperationLimit);

// Parses the flags; then fails with `message` when words are left.
Result<void> parseCommandFlags(FlagSet& flags, std::span<const std::string> words,
                               std::string_view message);

// Sends `request` under a context that ends after `limit`. The response on
// success; otherwise the controller client's error as it is. The tokens of a
// response that is not returned are zeroed.
Result<windowsPipeResponse> exchangeWithController(const meshCommandDeps& deps,
                                                   std::chrono::seconds limit,
                                                   const windowsPipeRequest& request);

// Zeroes the Mesh Tokens a response's menu state carries.
void zeroResponseTokens(windowsPipeResponse& response);

}  // namespace tvn::program
