// Leaving a mesh: the session first, so that nothing syncs it again, then
// what is on the machine in the order that keeps a half-done leave whole.
// The state goes last and in one write: until it has gone the mesh is still
// joined, and the next sync would only put its tunnel back, so a leave cut
// short never strands a tunnel without its enrollment or an enrollment
// without the means to finish (leaving again).
#include <string>
#include <string_view>

#include "base/format.h"
#include "cmd/talvane/controller/windows_controller.h"
#include "cmd/talvane/menu/profile_id_text.h"
#include "cmd/talvane/tunnel/windows_tunnel_removal.h"
#include "platform/windows/config_store.h"
#include "platform/windowsstate/errors.h"

namespace tvn::program {
namespace {

// What each step leaves when it fails, told beside its cause.
constexpr std::string_view kLeftAfterService =
    "the tunnel service, its protected configuration and the enrollment are still there";
constexpr std::string_view kLeftAfterConfiguration =
    "the tunnel service is gone; its protected configuration and the enrollment are still there";
constexpr std::string_view kLeftAfterState =
    "the tunnel service and its protected configuration are gone; the enrollment, its Network "
    "Key and its checkpoint are still there";

Error leaveFailed(const Error& cause, std::string_view left) {
  return Errorf("leaving the mesh: %w; %s (leave again to finish)", cause, left);
}

}  // namespace

Result<void> windowsController::leave(const Context& ctx, const std::string& profileID) {
  if (!isProfileIDText(profileID)) return Error::New("the mesh profile ID is invalid");
  const std::lock_guard lock(mu);
  Result<meshprofile::Enrollment> stored = deps.store->Load(ctx, profileID);
  if (!stored) return stored.error();
  sessions.erase(profileID);
  preferred.erase(profileID);

  const std::string name = stored->InterfaceID();
  const CancelContext stopping = WithTimeout(ctx, deps.limits.tunnelStop);
  Result<void> removed = removeWindowsTunnelService(
      stopping.context, name,
      WindowsTunnelDeps{deps.files, deps.configs, deps.scm, deps.pollInterval});
  stopping.cancel();
  if (!removed) return leaveFailed(removed.error(), kLeftAfterService);

  if (Result<void> deleted = deps.configs.Delete(name);
      !deleted && !windows::IsConfigNotFound(deleted.error())) {
    return leaveFailed(deleted.error(), kLeftAfterConfiguration);
  }

  if (Result<void> forgotten = deps.store->Remove(ctx, profileID); !forgotten)
    return leaveFailed(forgotten.error(), kLeftAfterState);
  deps.logger.Logf("left mesh %s", profileID);
  return {};
}

}  // namespace tvn::program
