// Reading the secrets and answers of the mesh commands: from standard input
// when they are piped in, else typed at the console without echo. Every
// buffer that held a secret is zeroed.
#pragma once

#include "base/error.h"
#include "base/secret.h"
#include "cmd/talvane/commands/mesh_cli_windows.h"

namespace tvn::program {

// A Mesh Token line without surrounding white space. Not checked beyond its
// length here.
Result<SecretBytes> readMeshToken(const meshCommandDeps& deps, bool fromStandardInput);

// A Network Key that passed the key check; typed keys are asked for twice.
Result<SecretBytes> readNetworkKey(const meshCommandDeps& deps, bool fromStandardInput);

// Asks whether to clear a Network Key; only "y" (in either case, blanks
// around it allowed) says yes. An unreadable answer is no.
bool confirmNetworkKeyClear(const meshCommandDeps& deps);

}  // namespace tvn::program
