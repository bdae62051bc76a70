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
constexpr std::array<std::string_view, 4> kElevatedOperations = {"join", "sync", "network-key-set",
                                                                 "network-key-clear"};

bool needsElevation(std::string_view operation) {
  for (const std::string_view name : kElevatedOperations)
    if (name == operation) return true;
  return false;
}

}  // namespace

// The connection always carries its pipe handle here, so there is no check
// for a connection without one.
Result<void> validateWindowsPipeClient(windows::NamedPipeConnection& conn,
                                       windows::ProcessIdentity& identity,
                                       std::string_view operation) {
  const Result<std::uint32_t> pid = conn.ClientProcessId();
  if (!pid) return Error::New("local client identity could not be verified");
  const Result<windows::SessionId> session = identity.SessionOfProcess(*pid);
  if (!session) return Error::New("local client session could not be verified");
  // Remote Desktop sessions and services are refused for every operation.
  if (*session != identity.ActiveConsoleSessionId())
    return Error::New("requests are accepted only from the active Windows session");
  if (!needsElevation(operation)) return {};
  const Result<bool> elevated = identity.IsProcessElevated(*pid);
  if (!elevated) return Error::New("administrator status could not be verified");
  if (!*elevated) return Error::New("this operation requires an elevated Administrator");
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
