// A mesh taken out of the state: everything the state holds for it goes in
// the same write, so that no key or checkpoint outlives its enrollment.
#include <string>

#include "platform/windowsstate/store.h"

namespace tvn::windowsstate {

Result<void> Store::Remove(const Context& ctx, std::string_view profileID) {
  if (Result<void> live = ctx.Err(); !live) return live.error();
  const lockHeld held(mu_);
  Result<diskState> state = loadLocked(held);
  if (!state) return state.error();
  const std::string id(profileID);
  if (state->enrollments.erase(id) == 0) return ErrNotFound;
  state->checkpoints.erase(id);
  state->networkKeys.erase(id);
  return saveLocked(held, *state);
}

}  // namespace tvn::windowsstate
