/*
 * Reads and writes one mesh's checkpoint inside the parent Store's whole state: each call checks
 * the context, takes the parent's lock and loads the full disk state, and a save writes the whole
 * state back while still holding that lock.
 */
#include "platform/windowsstate/checkpoint_store.h"

namespace tvn::windowsstate {

Result<checkpoint::Checkpoint> checkpointStore::Load(const Context& ctx) {
  if (Result<void> live = ctx.Err(); !live) return live.error();
  const Store::lockHeld held(parent_->mu_);
  Result<diskState> state = parent_->loadLocked(held);
  if (!state) return state.error();
  const auto found = state->checkpoints.find(id_);
  if (found == state->checkpoints.end()) return checkpoint::Checkpoint{};
  return found->second;
}

Result<void> checkpointStore::Save(const Context& ctx, const checkpoint::Checkpoint& checkpoint) {
  if (Result<void> live = ctx.Err(); !live) return live.error();
  if (Result<void> valid = checkpoint.Validate(); !valid) return valid;
  const Store::lockHeld held(parent_->mu_);
  Result<diskState> state = parent_->loadLocked(held);
  if (!state) return state.error();
  // A checkpoint of an unstored mesh would make the file unreadable, since decodeState refuses it
  // as corrupt.
  if (!state->enrollments.contains(id_)) return ErrNotFound;
  state->checkpoints.insert_or_assign(id_, checkpoint);
  return parent_->saveLocked(held, *state);
}

}  // namespace tvn::windowsstate
