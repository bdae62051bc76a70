// Which snapshot a mesh last committed to its tunnel, and the interface that
// keeps it.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tvn::checkpoint {

inline constexpr std::size_t kMaxRevisionBytes = 128;

// Wrapped by a store whose stored checkpoint fails Validate, so that damage
// (resync from scratch) can be told from a store that cannot be read.
inline const Error ErrCorruptCheckpoint = Error::New("corrupt checkpoint");

struct Checkpoint {
  std::string Revision;
  std::string SnapshotDigest;
  std::string ScopeDigest;
  bool Pending = false;

  Result<void> Validate() const;
  bool operator==(const Checkpoint&) const = default;
};

Result<void> ValidateRevision(std::string_view revision);
Result<void> validateDigest(std::string_view label, std::string_view text);
bool isZeroCheckpoint(const Checkpoint& checkpoint);

// One store serves one mesh.
class CheckpointStore {
 public:
  virtual ~CheckpointStore() = default;
  // The zero checkpoint when nothing is stored.
  virtual Result<Checkpoint> Load(const Context& ctx) = 0;
  virtual Result<void> Save(const Context& ctx, const Checkpoint& checkpoint) = 0;
};

}  // namespace tvn::checkpoint
