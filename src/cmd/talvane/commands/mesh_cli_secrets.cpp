#include "cmd/talvane/commands/mesh_cli_secrets.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/peer/peer.h"
#include "core/peer/trim.h"

namespace tvn::program {
namespace {

// A Mesh Token is 36 bytes; a line this long is refused without a look.
constexpr std::size_t kMeshTokenLineLimit = 129;
// A key is 44 bytes; one byte for its line feed, one to tell a longer line.
constexpr std::size_t kNetworkKeyReadLimit = 46;
constexpr std::size_t kNetworkKeyLineMax = 45;
constexpr std::size_t kAnswerReadLimit = 8;

const Error kErrReadingMeshToken = Error::New("reading the Mesh Token");
const Error kErrInvalidMeshToken = Error::New("the Mesh Token is invalid");
const Error kErrReadingNetworkKey = Error::New("reading Network Key");

SecretBytes secretOf(std::string_view text) {
  return SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Prompts on standard error and reads one line at the console with echo
// off, then ends the prompt's line. Standard input that is not a console
// cannot hide what is typed, so it is refused like a failed read.
Result<SecretBytes> readHidden(const meshCommandDeps& deps, std::string_view prompt) {
  deps.err.Write(prompt);
  Result<SecretBytes> line =
      deps.console.IsConsole() ? deps.console.ReadLineNoEcho()
                               : Result<SecretBytes>(Error::New("standard input is not a console"));
  deps.err.Write("\n");
  return line;
}

Result<void> checkNetworkKey(std::string_view key) {
  if (!peer::checkKey(key))
    return Error::New("network key must be an exact canonical WireGuard preshared key");
  return {};
}

Result<SecretBytes> readTypedNetworkKey(const meshCommandDeps& deps) {
  Result<SecretBytes> first = readHidden(deps, "Network Key: ");
  if (!first) return kErrReadingNetworkKey;
  if (Result<void> valid = checkNetworkKey(first->View()); !valid) return valid.error();
  Result<SecretBytes> second = readHidden(deps, "Confirm Network Key: ");
  if (!second) return kErrReadingNetworkKey;
  if (Result<void> valid = checkNetworkKey(second->View()); !valid) return valid.error();
  const bool same = ConstantTimeEqual(first->Data(), second->Data());
  // The confirmation has served its purpose.
  *second = SecretBytes();
  if (!same) return Error::New("network key confirmation did not match");
  return std::move(*first);
}

Result<SecretBytes> readPipedNetworkKey(const meshCommandDeps& deps) {
  Result<SecretBytes> line = deps.input.ReadLine(kNetworkKeyReadLimit);
  if (!line) return kErrReadingNetworkKey;
  if (line->Size() > kNetworkKeyLineMax) return Error::New("network key is too long");
  std::string_view key = line->View();
  // One line feed only: a carriage return before it stays and fails the
  // check.
  if (key.ends_with('\n')) key.remove_suffix(1);
  if (Result<void> valid = checkNetworkKey(key); !valid) return valid.error();
  return secretOf(key);
}

}  // namespace

Result<SecretBytes> readMeshToken(const meshCommandDeps& deps, bool fromStandardInput) {
  Result<SecretBytes> line = fromStandardInput ? deps.input.ReadLine(kMeshTokenLineLimit)
                                               : readHidden(deps, "Mesh Token: ");
  if (!line) return kErrReadingMeshToken;
  if (line->Size() >= kMeshTokenLineLimit) return kErrInvalidMeshToken;
  return secretOf(peer::TrimSpace(line->View()));
}

Result<SecretBytes> readNetworkKey(const meshCommandDeps& deps, bool fromStandardInput) {
  return fromStandardInput ? readPipedNetworkKey(deps) : readTypedNetworkKey(deps);
}

bool confirmNetworkKeyClear(const meshCommandDeps& deps) {
  deps.err.Write("Clear the Network Key for this mesh? [y/N] ");
  Result<SecretBytes> line = deps.input.ReadLine(kAnswerReadLimit);
  if (!line) return false;
  const std::string_view answer = peer::TrimSpace(line->View());
  return answer == "y" || answer == "Y";
}

}  // namespace tvn::program
