// The controller's protected state: the enrollments of all joined meshes, one
// sync checkpoint per mesh and the optional Network Key of each, in one
// DPAPI-protected file in a directory only SYSTEM and the Administrators can
// open. Every operation reads and verifies the whole file and writes it back
// whole; nothing is cached, so the file is the single source of truth.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "core/checkpoint/checkpoint.h"
#include "core/meshprofile/enrollment.h"
#include "platform/windows/data_protection.h"
#include "platform/windows/files.h"
#include "platform/windowsstate/disk_state.h"
#include "platform/windowsstate/errors.h"

namespace tvn::windowsstate {

inline constexpr std::string_view kStateFileName = "controller-state-v1.dpapi";
inline constexpr std::uint64_t kMaxProtectedBytes = 4194304;

// The ProgramData known folder, then "Quenlor", then "Talvane".
Result<std::string> DefaultRoot(windows::Files& files);

// What SaveIfAbsent stored or found.
struct SaveResult {
  meshprofile::Enrollment Enrollment;
  bool Created = false;
};

// The Network Key of a mesh, if one is set. The key text is zeroed when the
// value lets go of it.
struct NetworkKeyLookup {
  std::string Key;  // canonical base64; empty when not Present
  bool Present = false;

  NetworkKeyLookup() = default;
  NetworkKeyLookup(std::string key, bool present) : Key(std::move(key)), Present(present) {}
  NetworkKeyLookup(const NetworkKeyLookup&) = default;
  NetworkKeyLookup& operator=(const NetworkKeyLookup& other);
  NetworkKeyLookup(NetworkKeyLookup&& other) noexcept;
  NetworkKeyLookup& operator=(NetworkKeyLookup&& other) noexcept;
  ~NetworkKeyLookup() { SecureZero(Key); }
};

class Store : public std::enable_shared_from_this<Store> {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The state directory: an absolute, cleaned Windows path.
  const std::string& Root() const { return root_; }

  // The stored enrollment (a version 1 record comes back as version 2), or
  // ErrNotFound.
  Result<meshprofile::Enrollment> Load(const Context& ctx, std::string_view profileID);
  // Every stored enrollment, in byte order of the profile IDs.
  Result<std::vector<meshprofile::Enrollment>> LoadAll(const Context& ctx);
  // Stores the candidate unless its mesh is stored. A stored enrollment that
  // matches the candidate (MatchesCandidate) comes back with Created false and
  // nothing is written; one that does not gives ErrDifferentSettings. A new
  // mesh whose listen port another stored mesh uses gives ErrPortInUse, and
  // one beyond kMaxEnrollments gives ErrEnrollmentLimit.
  Result<SaveResult> SaveIfAbsent(const Context& ctx, const meshprofile::Enrollment& candidate);

  // ErrNotFound when the mesh is not stored.
  Result<NetworkKeyLookup> NetworkKey(const Context& ctx, std::string_view profileID);
  // Sets (or replaces) the key and writes the state, even when unchanged. A
  // key that is not a canonical preshared key fails with ErrInvalidNetworkKey
  // before anything is read.
  Result<void> SetNetworkKey(const Context& ctx, std::string_view profileID, std::string_view key);
  // Removes the key if one is set and writes the state either way.
  Result<void> ClearNetworkKey(const Context& ctx, std::string_view profileID);

  // Removes the mesh's enrollment, its Network Key and its checkpoint in one
  // replacement of the file: a failure leaves the file as it was.
  // ErrNotFound when the mesh is not stored.
  Result<void> Remove(const Context& ctx, std::string_view profileID);

  // The checkpoint store of one mesh. It shares ownership of this store.
  std::shared_ptr<checkpoint::CheckpointStore> Checkpoints(std::string_view profileID);

 private:
  friend Result<std::shared_ptr<Store>> New(windows::Files& files,
                                            windows::DataProtection& protection,
                                            std::string_view root);
  friend class checkpointStore;

  // Held while an operation reads, changes and writes the state.
  using lockHeld = std::lock_guard<std::mutex>;

  Store(windows::Files& files, windows::DataProtection& protection, std::string root);

  // Reads and verifies the whole state; a missing file is the empty state.
  Result<diskState> loadLocked(const lockHeld& held);
  // Encodes, protects and atomically replaces the state file.
  Result<void> saveLocked(const lockHeld& held, const diskState& state);

  std::mutex mu_;
  const std::string root_;
  const std::string path_;
  windows::Files& files_;
  windows::DataProtection& protection_;
};

// A store rooted at `root`, which must be absolute. Creates the directory if
// needed and applies its access rules every time; reads no file. The files
// and protection facilities must outlive the store.
Result<std::shared_ptr<Store>> New(windows::Files& files, windows::DataProtection& protection,
                                   std::string_view root);

}  // namespace tvn::windowsstate
