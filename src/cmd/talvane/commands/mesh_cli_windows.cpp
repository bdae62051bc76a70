/*
 * Runs the join, mesh-token and sync-now commands, each by parsing its flags, making its local
 * checks, then sending one request through exchangeWithController under a time limit. join checks
 * elevation, both port bounds and that only one token source is given before it takes the Mesh
 * Token from -new, -invite, standard input or a hidden prompt; the token must parse as an invite,
 * and the request adds the origin, endpoint and ports. mesh-token asks for the state and prints
 * every saved token; sync sends "sync" and prints nothing. Text holding a token is zeroed after it
 * is written, and zeroResponseTokens runs on each response that is read.
 */
#include "cmd/talvane/commands/mesh_cli_windows.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/flags.h"
#include "base/secret.h"
#include "cmd/talvane/commands/mesh_cli_exchange.h"
#include "cmd/talvane/commands/mesh_cli_secrets.h"

namespace tvn::program {
namespace {

// The upper bound for -listen-port and -persistent-keepalive; both are parsed as 64-bit, so larger
// values can be refused before they are narrowed to 16 bits.
constexpr std::uint64_t kMaxPort = 65535;

// The Mesh Token of a join, from the first source that applies.
Result<SecretBytes> joinToken(const meshCommandDeps& deps, bool create, const std::string& invite,
                              bool inviteStdin) {
  // -new makes a fresh invite; a missing generator counts as having no secure random source, and
  // any failure is returned as one fixed error.
  if (create) {
    Result<enrollment::Invite> made =
        deps.newInvite ? deps.newInvite() : Error::New("no secure random source");
    if (!made) return Error::New("creating a Mesh Token");
    // The revealed token goes into SecretBytes, then the plain string copy is zeroed.
    std::string token = made->Reveal();
    SecretBytes secret(
        std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
    SecureZero(token);
    return secret;
  }
  // A -invite value is used exactly as given, blanks included; readMeshToken trims only lines that
  // are read.
  if (!invite.empty())
    return SecretBytes(
        std::span(reinterpret_cast<const std::uint8_t*>(invite.data()), invite.size()));
  // With no -new and no -invite, the token comes from standard input when -invite-stdin is set,
  // else from the hidden console prompt.
  return readMeshToken(deps, inviteStdin);
}

// Writes `parts` as one text and zeroes it: the text holds a token.
void writeSecretText(Output& out, std::initializer_list<std::string_view> parts) {
  // The sizes are summed first so that one reserve lets every append fit without reallocating,
  // leaving only this buffer to hold the token before it is zeroed.
  std::size_t size = 0;
  for (std::string_view part : parts)
    size += part.size();
  std::string text;
  text.reserve(size);
  for (std::string_view part : parts)
    text.append(part);
  // One Write call for the whole text, which is zeroed right after.
  out.Write(text);
  SecureZero(text);
}

}  // namespace

Result<void> runMeshJoinCommand(std::span<const std::string> words, const meshCommandDeps& deps) {
  FlagSet flags("join", deps.err);
  std::string origin;
  std::string invite;
  bool inviteStdin = false;
  bool create = false;
  std::string endpoint;
  std::uint64_t listenPort = 0;
  std::uint64_t keepalive = 0;
  flags.String("talvane", &origin, deps.defaultOrigin, "talvane origin");
  flags.String("invite", &invite, "",
               "Mesh Token (visible in process arguments; interactive input is safer)");
  flags.Bool("invite-stdin", &inviteStdin, false, "read the Mesh Token from standard input");
  flags.Bool("new", &create, false, "create a new private mesh and show its Mesh Token");
  flags.String("endpoint", &endpoint, "", "publicly advertised WireGuard endpoint as host:port");
  flags.Uint("listen-port", &listenPort, 0, "WireGuard UDP listen port");
  flags.Uint("persistent-keepalive", &keepalive, 0, "advertised keepalive seconds");
  // The token given as a flag is a secret like any other.
  struct zeroOnExit {
    std::string& text;
    // Runs on every return, flag and check errors included, so the -invite value is zeroed however
    // the command ends.
    ~zeroOnExit() { SecureZero(text); }
  } const zeroInvite{invite};

  // Checks run in a fixed order: flags, elevation, port bounds, then the number of sources; a
  // non-administrator with a bad port is told about elevation.
  if (Result<void> parsed =
          parseCommandFlags(flags, words, "join does not accept positional arguments");
      !parsed)
    return parsed;
  if (!currentWindowsProcessElevated(deps.identity))
    return Error::New("join must be run from an Administrator PowerShell or Terminal");
  if (listenPort > kMaxPort) return Error::New("listen port must be from 1 to 65535");
  if (keepalive > kMaxPort) return Error::New("persistent keepalive must be from 1 to 65535");
  // An empty -invite counts as not given, so "-invite=" falls through to standard input or the
  // prompt.
  const int sources = (invite.empty() ? 0 : 1) + (inviteStdin ? 1 : 0) + (create ? 1 : 0);
  if (sources > 1) return Error::New("-invite, -invite-stdin, and -new are mutually exclusive");

  // Only here is a token read or made; every refusal above leaves standard input, the console and
  // the generator untouched.
  Result<SecretBytes> token = joinToken(deps, create, invite, inviteStdin);
  if (!token) return token.error();
  // The parse is case-sensitive and sees the token untrimmed; a token with capitals or a leading
  // blank is refused here.
  if (!enrollment::ParseInvite(token->View())) return Error::New("the Mesh Token is invalid");

  windowsPipeRequest request;
  request.Operation = "join";
  request.MeshToken = std::string(token->View());
  request.TalvaneOrigin = origin;
  request.Endpoint = endpoint;
  // Both values are at most 65535 after the checks above, so the 16-bit casts keep them whole.
  request.ListenPort = static_cast<std::uint16_t>(listenPort);
  request.PersistentKeepalive = static_cast<std::uint16_t>(keepalive);
  Result<windowsPipeResponse> response =
      exchangeWithController(deps, kMeshChangeTimeLimit, request);
  if (!response) return response.error();
  // Runs before anything is printed.
  zeroResponseTokens(*response);

  // A new token is shown only after the controller accepted the join; a refused join has already
  // returned, so nothing is printed.
  if (create)
    writeSecretText(deps.out,
                    {"New Mesh Token (save and share it securely):\n", token->View(), "\n"});
  deps.out.Write(response->Created
                     ? "This machine joined the mesh.\n"
                     : "This machine was already on the mesh; its identity was reused.\n");
  return {};
}

// No elevation check: any user may read the saved tokens through the controller.
Result<void> runMeshTokenCommand(std::span<const std::string> words, const meshCommandDeps& deps) {
  FlagSet flags("mesh-token", deps.err);
  bool check = false;
  flags.Bool("check", &check, false, "check whether any Mesh Token is saved without showing it");
  if (Result<void> parsed =
          parseCommandFlags(flags, words, "mesh-token does not accept positional arguments");
      !parsed)
    return parsed;

  windowsPipeRequest request;
  request.Operation = "status";
  Result<windowsPipeResponse> response =
      exchangeWithController(deps, kMeshStatusTimeLimit, request);
  if (!response) return response.error();
  // Meshes is optional; absent and empty both mean no saved tokens, with or without -check.
  const std::optional<std::vector<menuMesh>>& meshes = response->State.Meshes;
  Result<void> result;
  if (!meshes || meshes->empty()) {
    result = Error::New("this machine has no saved Mesh Tokens");
  } else if (!check) {
    deps.out.Write("Saved Mesh Tokens (treat these like passwords):\n");
    int counter = 0;
    for (const menuMesh& mesh : *meshes) {
      // Meshes are numbered from 1 in the order of the reply.
      const std::string number = std::to_string(++counter);
      // Each block holds a token, so it goes through writeSecretText and is zeroed after it is
      // written.
      writeSecretText(deps.out, {"\nMesh ", number, " \xc2\xb7 This machine: ",
                                 mesh.MachineIdentifier, "\n", mesh.Token, "\n"});
    }
  }
  // Reached with or without printing, so the tokens are zeroed in every case once a response was
  // read.
  zeroResponseTokens(*response);
  return result;
}

Result<void> runMeshSyncOnceCommand(std::span<const std::string> words,
                                    const meshCommandDeps& deps) {
  FlagSet flags("mesh-sync-once", deps.err);
  if (Result<void> parsed =
          parseCommandFlags(flags, words, "mesh-sync-once does not accept positional arguments");
      !parsed)
    return parsed;
  // Elevation is checked only after the flags, so a positional word is reported first.
  if (!currentWindowsProcessElevated(deps.identity))
    return Error::New("mesh-sync-once requires an Administrator terminal");
  windowsPipeRequest request;
  request.Operation = "sync";
  Result<windowsPipeResponse> response =
      exchangeWithController(deps, kMeshChangeTimeLimit, request);
  if (!response) return response.error();
  // A sync that succeeds prints nothing.
  zeroResponseTokens(*response);
  return {};
}

}  // namespace tvn::program
