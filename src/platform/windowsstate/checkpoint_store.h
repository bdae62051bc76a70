// The checkpoint of one mesh, kept in the controller state.
#pragma once

#include <memory>
#include <string>

#include "core/checkpoint/checkpoint.h"
#include "platform/windowsstate/store.h"

namespace tvn::windowsstate {

class checkpointStore : public checkpoint::CheckpointStore {
 public:
  checkpointStore(std::shared_ptr<Store> parent, std::string id)
      : parent_(std::move(parent)), id_(std::move(id)) {}

  // The stored checkpoint, or the zero checkpoint when none is stored (also
  // when the mesh itself is not).
  Result<checkpoint::Checkpoint> Load(const Context& ctx) override;
  // Refuses a checkpoint that fails Validate (its error unchanged) and one of
  // a mesh that is not stored (ErrNotFound).
  Result<void> Save(const Context& ctx, const checkpoint::Checkpoint& checkpoint) override;

 private:
  const std::shared_ptr<Store> parent_;
  const std::string id_;
};

}  // namespace tvn::windowsstate
