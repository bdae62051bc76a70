// Who may ask the controller for what, and what a client is told when an
// operation fails.
#include <array>
#include <string>
#include <string_view>

#include "cmd/talvane/pipe/windows_pipe.h"
#include "platform/windowsstate/errors.h"

namespace tvn::program {
namespace {

// The operations that change this machine's meshes: only an elevated
// Administrator may run them.
constexpr std::array<std::string_view, 5> kElevatedOperations = {"join", "sync", "network-key-set",
                                                                 "network-key-clear", "leave"};

bool needsElevation(std::string_view operation) {
  for (const std::string_view name : kElevatedOperations)
    if (name == operation) return true;
  return false;
}

}  // namespace

Result<void> validateWindowsPipeClient(const Result<windows::PipeClientToken>& token,
                                       windows::ProcessIdentity& identity,
                                       std::string_view operation) {
  if (!token) return Error::New("local client identity could not be verified");
  if (!token->session) return Error::New("local client session could not be verified");
  // Remote Desktop sessions and services are refused for every operation.
  if (*token->session != identity.ActiveConsoleSessionId())
    return Error::New("requests are accepted only from the active Windows session");
  if (!needsElevation(operation)) return {};
  if (!token->elevated) return Error::New("administrator status could not be verified");
  if (!*token->elevated) return Error::New("this operation requires an elevated Administrator");
  return {};
}

std::string publicWindowsError(const Error& error) {
  if (error.Is(windowsstate::ErrDifferentSettings))
    return "this Mesh Token is already saved with different settings";
  if (error.Is(windowsstate::ErrPortInUse))
    return "the selected WireGuard port is already used by another mesh";
  if (error.Is(windowsstate::ErrCorruptState))
    return "the protected Windows client state needs repair";
  return error.Text();
}

}  // namespace tvn::program
