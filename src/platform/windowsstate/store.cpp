/*
 * Implements the store on one file. Each public operation shown checks the context, takes mu_ and
 * loads the whole state through loadLocked; an operation that changes the state writes all of it
 * back through saveLocked before the lock is released. The lockHeld parameter means the private
 * methods can be called only by code holding mu_. loadLocked inspects the file before reading it
 * and opens it with unprotect, while saveLocked seals the state with protect and swaps it in with
 * writePrivateAtomic.
 */
#include "platform/windowsstate/store.h"

#include <utility>

#include "base/format.h"
#include "core/peer/peer.h"
#include "platform/windows/path.h"
#include "platform/windows/windows_error.h"
#include "platform/windowsstate/checkpoint_store.h"
#include "platform/windowsstate/private_files.h"
#include "platform/windowsstate/state_protection.h"
#include "platform/windowsstate/wipe.h"

namespace tvn::windowsstate {
namespace {

// Views the text's bytes in place without copying; the span is valid only while the text it came
// from lives.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A missing file and a missing folder above it both count as absent.
bool isMissing(const Error& err) {
  return windows::HasWindowsCode(err, windows::kErrorFileNotFound) ||
         windows::HasWindowsCode(err, windows::kErrorPathNotFound);
}

// The record as the state embeds it: without the final line feed.
secretText embeddedRecord(std::string record) {
  // Removes only one trailing line feed: "abc\n" becomes "abc", and "abc\n\n" becomes "abc\n".
  if (!record.empty() && record.back() == '\n') record.pop_back();
  return secretText(std::move(record));
}

}  // namespace

// The old key is zeroed before it is overwritten. Self-assignment is skipped, because zeroing
// first would wipe the source.
NetworkKeyLookup& NetworkKeyLookup::operator=(const NetworkKeyLookup& other) {
  if (this != &other) {
    SecureZero(Key);
    Key = other.Key;
    Present = other.Present;
  }
  return *this;
}

// The source's key is zeroed after the move, in case the move left bytes behind in it.
NetworkKeyLookup::NetworkKeyLookup(NetworkKeyLookup&& other) noexcept
    : Key(std::move(other.Key)), Present(other.Present) {
  SecureZero(other.Key);
}

NetworkKeyLookup& NetworkKeyLookup::operator=(NetworkKeyLookup&& other) noexcept {
  if (this != &other) {
    SecureZero(Key);
    Key = std::move(other.Key);
    SecureZero(other.Key);
    Present = other.Present;
  }
  return *this;
}

// Joins two fixed folder names below ProgramData; a failure to locate ProgramData is wrapped.
Result<std::string> DefaultRoot(windows::Files& files) {
  Result<std::string> programData = files.KnownFolderPath(windows::KnownFolder::kProgramData);
  if (!programData) return Errorf("locating ProgramData: %w", programData.error());
  return windows::path::Join(windows::path::Join(*programData, "Quenlor"), "Talvane");
}

Result<std::shared_ptr<Store>> New(windows::Files& files, windows::DataProtection& protection,
                                   std::string_view root) {
  // Refused before cleaning, so a relative root never reaches the directory checks.
  if (root.empty() || !windows::path::IsAbs(root)) return ErrRootNotAbsolute;
  std::string cleaned = windows::path::Clean(root);
  // The directory chain is made and secured on every call to New, not only the first.
  if (Result<void> ensured = ensurePrivateDirectory(files, cleaned); !ensured) {
    return ensured.error();
  }
  // Built with new because the constructor is private, which std::make_shared could not reach.
  return std::shared_ptr<Store>(new Store(files, protection, std::move(cleaned)));
}

// path_ is built from root_, which is declared first and so is already set.
Store::Store(windows::Files& files, windows::DataProtection& protection, std::string root)
    : root_(std::move(root)),
      path_(windows::path::Join(root_, kStateFileName)),
      files_(files),
      protection_(protection) {}

Result<diskState> Store::loadLocked(const lockHeld&) {
  Result<windows::FileInfo> info = files_.Lstat(path_);
  if (!info) {
    // A missing file yields a default diskState, so a fresh store reads as empty instead of
    // failing.
    if (isMissing(info.error())) return diskState{};
    return Errorf("inspecting Windows controller state: %w", info.error());
  }
  // A link, junction or other reparse point is told as such, before its
  // kind makes it look like a damaged file.
  if ((info->attributes & windows::kFileAttributeReparsePoint) != 0) return ErrReparsePoint;
  // The size must lie between 1 and kMaxProtectedBytes inclusive, so an empty file counts as
  // corrupt, not as an empty state.
  if (info->kind != windows::FileKind::kRegular || info->size < 1 ||
      info->size > kMaxProtectedBytes) {
    return ErrCorruptState;
  }
  // A second reparse check just before the read, on the path's own attributes.
  if (Result<void> plain = rejectReparsePoint(files_, path_); !plain) return plain.error();
  Result<std::vector<std::uint8_t>> blob = files_.ReadFile(path_);
  if (!blob) return Errorf("reading Windows controller state: %w", blob.error());
  // The file may have changed since it was inspected.
  if (blob->empty() || blob->size() > kMaxProtectedBytes) return ErrCorruptState;
  // The plaintext zeroes itself when this operation is done with it.
  Result<SecretBytes> plaintext = unprotect(protection_, *blob);
  if (!plaintext) return plaintext.error();
  // The view points into plaintext, which stays alive until decodeState returns.
  return decodeState(plaintext->View());
}

Result<void> Store::saveLocked(const lockHeld&, const diskState& state) {
  Result<secretText> plaintext = encodeState(state);
  if (!plaintext) return plaintext.error();
  Result<std::vector<std::uint8_t>> blob = protect(protection_, bytesOf(plaintext->View()));
  // Once protected, the plaintext is not needed: zero it now rather than when
  // the operation ends.
  plaintext->Wipe();
  if (!blob) return blob.error();
  const wipeOnExit wipe(*blob);
  // Bounded after protection because loadLocked bounds the stored blob, not the plaintext; a
  // larger blob written here would make the state unreadable.
  if (blob->empty() || blob->size() > kMaxProtectedBytes) return ErrStateTooLarge;
  return writePrivateAtomic(files_, path_, *blob);
}

Result<meshprofile::Enrollment> Store::Load(const Context& ctx, std::string_view profileID) {
  if (Result<void> live = ctx.Err(); !live) return live.error();
  const lockHeld held(mu_);
  Result<diskState> state = loadLocked(held);
  if (!state) return state.error();
  const auto found = state->enrollments.find(std::string(profileID));
  if (found == state->enrollments.end()) return ErrNotFound;
  return found->second.enrollment;
}

Result<std::vector<meshprofile::Enrollment>> Store::LoadAll(const Context& ctx) {
  if (Result<void> live = ctx.Err(); !live) return live.error();
  const lockHeld held(mu_);
  Result<diskState> state = loadLocked(held);
  if (!state) return state.error();
  std::vector<meshprofile::Enrollment> enrollments;
  enrollments.reserve(state->enrollments.size());
  // The map is ordered by profile ID in byte order.
  for (auto& [id, stored] : state->enrollments)
    enrollments.push_back(std::move(stored.enrollment));
  return enrollments;
}

Result<SaveResult> Store::SaveIfAbsent(const Context& ctx,
                                       const meshprofile::Enrollment& candidate) {
  if (Result<void> live = ctx.Err(); !live) return live.error();
  // Validation runs before the lock and the read, so an invalid candidate costs no disk access.
  if (!candidate.Validate()) return ErrCorruptRecord;
  const lockHeld held(mu_);
  Result<diskState> state = loadLocked(held);
  if (!state) return state.error();

  const std::string id = candidate.Profile().ID;
  if (const auto found = state->enrollments.find(id); found != state->enrollments.end()) {
    if (!found->second.enrollment.MatchesCandidate(candidate)) return ErrDifferentSettings;
    return SaveResult{found->second.enrollment, false};
  }
  // The limit applies only to new meshes; a stored match returned above never counts against it.
  if (state->enrollments.size() >= kMaxEnrollments) return ErrEnrollmentLimit;
  // Only a candidate that has a listen port is compared against the stored meshes.
  if (const auto port = candidate.Config().ListenPort()) {
    for (const auto& [storedID, stored] : state->enrollments) {
      if (stored.enrollment.Config().ListenPort() == port) return ErrPortInUse;
    }
  }
  Result<std::string> record = candidate.MarshalRecord();
  if (!record) return record.error();
  // The record is stored without its final line feed, beside the candidate itself. If the save
  // that follows fails, the error is returned and the file is left as it was.
  state->enrollments.emplace(id, storedEnrollment{embeddedRecord(std::move(*record)), candidate});
  if (Result<void> saved = saveLocked(held, *state); !saved) return saved.error();
  return SaveResult{candidate, true};
}

Result<NetworkKeyLookup> Store::NetworkKey(const Context& ctx, std::string_view profileID) {
  if (Result<void> live = ctx.Err(); !live) return live.error();
  const lockHeld held(mu_);
  Result<diskState> state = loadLocked(held);
  if (!state) return state.error();
  const std::string id(profileID);
  // The mesh must be stored even to report that it has no key.
  if (!state->enrollments.contains(id)) return ErrNotFound;
  const auto found = state->networkKeys.find(id);
  // A stored mesh without a key gives an empty, not-present lookup rather than an error.
  if (found == state->networkKeys.end()) return NetworkKeyLookup();
  return NetworkKeyLookup(std::string(found->second.View()), true);
}

Result<void> Store::SetNetworkKey(const Context& ctx, std::string_view profileID,
                                  std::string_view key) {
  if (Result<void> live = ctx.Err(); !live) return live.error();
  if (!peer::checkKey(key)) return ErrInvalidNetworkKey;
  const lockHeld held(mu_);
  Result<diskState> state = loadLocked(held);
  if (!state) return state.error();
  const std::string id(profileID);
  if (!state->enrollments.contains(id)) return ErrNotFound;
  state->networkKeys.insert_or_assign(id, secretText(std::string(key)));
  return saveLocked(held, *state);
}

Result<void> Store::ClearNetworkKey(const Context& ctx, std::string_view profileID) {
  if (Result<void> live = ctx.Err(); !live) return live.error();
  const lockHeld held(mu_);
  Result<diskState> state = loadLocked(held);
  if (!state) return state.error();
  const std::string id(profileID);
  if (!state->enrollments.contains(id)) return ErrNotFound;
  state->networkKeys.erase(id);
  return saveLocked(held, *state);
}

std::shared_ptr<checkpoint::CheckpointStore> Store::Checkpoints(std::string_view profileID) {
  // shared_from_this needs the store to be owned by a shared_ptr, which New ensures; the
  // checkpoint store keeps this store alive.
  return std::make_shared<checkpointStore>(shared_from_this(), std::string(profileID));
}

}  // namespace tvn::windowsstate
