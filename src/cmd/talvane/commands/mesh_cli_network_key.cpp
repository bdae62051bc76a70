// The Network Key commands: set, clear and show whether one is stored.
#include <string>
#include <string_view>

#include "base/flags.h"
#include "cmd/talvane/commands/mesh_cli_exchange.h"
#include "cmd/talvane/commands/mesh_cli_secrets.h"
#include "cmd/talvane/commands/mesh_cli_windows.h"
#include "cmd/talvane/menu/profile_id_text.h"

namespace tvn::program {
namespace {

// Help text shared by the -profile flag of all three subcommands.
constexpr std::string_view kProfileUsage = "non-secret mesh profile ID";

// The same error covers a missing, malformed or misplaced profile ID.
Error invalidProfile() {
  return Error::New("a valid -profile is required");
}

}  // namespace

// Sends the remaining words to the named subcommand. With no words, or an unknown subcommand, it
// fails with the usage error.
Result<void> runNetworkKeyCommand(std::span<const std::string> words, const meshCommandDeps& deps) {
  if (!words.empty()) {
    const std::string& sub = words.front();
    const std::span<const std::string> rest = words.subspan(1);
    if (sub == "set") return runWindowsNetworkKeySet(rest, deps);
    if (sub == "clear") return runWindowsNetworkKeyClear(rest, deps);
    if (sub == "status") return runWindowsNetworkKeyStatus(rest, deps);
  }
  return Error::New("network-key requires set, clear, or status");
}

Result<void> runWindowsNetworkKeySet(std::span<const std::string> words,
                                     const meshCommandDeps& deps) {
  FlagSet flags("network-key set", deps.err);
  std::string profile;
  bool keyStdin = false;
  flags.String("profile", &profile, "", kProfileUsage);
  flags.Bool("key-stdin", &keyStdin, false, "read the Network Key from standard input");
  // Extra positional words are refused before the elevation check, so a mistyped command reports
  // itself first.
  if (Result<void> parsed =
          parseCommandFlags(flags, words, "network-key set does not accept positional arguments");
      !parsed)
    return parsed;
  // Set and clear check elevation locally before sending anything. Status does not check it.
  if (!currentWindowsProcessElevated(deps.identity))
    return Error::New("setting a Network Key requires an Administrator terminal");
  if (!isProfileIDText(profile)) return invalidProfile();

  // The key is read and checked before the request is built. A read failure sends nothing.
  Result<SecretBytes> key = readNetworkKey(deps, keyStdin);
  if (!key) return key.error();
  windowsPipeRequest request;
  request.Operation = "network-key-set";
  request.ProfileID = profile;
  // The key is copied into the request, and the local secret is dropped right after, so only the
  // request still holds it.
  request.NetworkKey = std::string(key->View());
  *key = SecretBytes();
  // The request itself is not zeroed here; only the response's tokens are.
  Result<windowsPipeResponse> response =
      exchangeWithController(deps, kMeshChangeTimeLimit, request);
  if (!response) return response.error();
  zeroResponseTokens(*response);
  deps.out.Write("Network Key set for this mesh.\n");
  return {};
}

Result<void> runWindowsNetworkKeyClear(std::span<const std::string> words,
                                       const meshCommandDeps& deps) {
  FlagSet flags("network-key clear", deps.err);
  std::string profile;
  bool yes = false;
  flags.String("profile", &profile, "", kProfileUsage);
  flags.Bool("yes", &yes, false, "clear without an interactive confirmation");
  if (Result<void> parsed =
          parseCommandFlags(flags, words, "network-key clear does not accept positional arguments");
      !parsed)
    return parsed;
  if (!currentWindowsProcessElevated(deps.identity))
    return Error::New("clearing a Network Key requires an Administrator terminal");
  if (!isProfileIDText(profile)) return invalidProfile();
  // -yes skips the prompt. A declined or failed confirmation ends the command with nothing sent.
  if (!yes && !confirmNetworkKeyClear(deps)) return Error::New("network key was not cleared");

  windowsPipeRequest request;
  request.Operation = "network-key-clear";
  request.ProfileID = profile;
  Result<windowsPipeResponse> response =
      exchangeWithController(deps, kMeshChangeTimeLimit, request);
  if (!response) return response.error();
  zeroResponseTokens(*response);
  deps.out.Write("Network Key cleared for this mesh.\n");
  return {};
}

// A read-only command: it needs no elevation, and it uses the shorter status time limit.
Result<void> runWindowsNetworkKeyStatus(std::span<const std::string> words,
                                        const meshCommandDeps& deps) {
  FlagSet flags("network-key status", deps.err);
  std::string profile;
  flags.String("profile", &profile, "", kProfileUsage);
  if (Result<void> parsed = flags.Parse(words); !parsed) return parsed;
  // Positional words get the profile error here, not a message of their own as set and clear give.
  if (!flags.Args().empty() || !isProfileIDText(profile)) return invalidProfile();

  windowsPipeRequest request;
  // The status request carries no profile ID. The controller returns every mesh, and the match is
  // made here.
  request.Operation = "status";
  Result<windowsPipeResponse> response =
      exchangeWithController(deps, kMeshStatusTimeLimit, request);
  if (!response) return response.error();
  // Tokens are zeroed before the state is read. Only ProfileID and NetworkKeySet are used below.
  zeroResponseTokens(*response);
  if (response->State.Meshes) {
    for (const menuMesh& mesh : *response->State.Meshes) {
      // Profile IDs are compared exactly, so only a saved mesh with this very ID matches.
      if (mesh.ProfileID != profile) continue;
      deps.out.Write(mesh.NetworkKeySet ? "Network Key: Set\n" : "Network Key: Not Set\n");
      return {};
    }
  }
  // Also reached when the state has no mesh list at all.
  return Error::New("mesh enrollment not found");
}

}  // namespace tvn::program
