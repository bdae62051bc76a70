/*
 * Keeps a simulated machine's uninstall entries in memory, in one map keyed by the
 * ASCII-lower-cased name and guarded by one mutex. Tests arm a one-time failure per call kind with
 * FailNext, or refuse all writes with SetElevated. Register and Remove first ask takeFailure, so
 * an armed failure or a missing elevation returns a WindowsError before any entry changes. Entry
 * and EntryCount read the map under the same lock.
 */
#include "platform/windows/sim/sim_uninstall_registration.h"

#include "base/format.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

// Only A to Z are lowered: "MyApp" and "MYAPP" both become "myapp", while bytes outside ASCII are
// left as they are.
std::string foldCase(std::string_view name) {
  std::string folded(name);
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return folded;
}

}  // namespace

void SimUninstallRegistration::SetElevated(bool elevated) {
  const std::lock_guard lock(mu_);
  elevated_ = elevated;
}

void SimUninstallRegistration::FailNext(UninstallRegistrationCall call, std::uint32_t code) {
  const std::lock_guard lock(mu_);
  failures_[call] = code;
}

std::optional<UninstallEntry> SimUninstallRegistration::Entry(std::string_view name) const {
  const std::lock_guard lock(mu_);
  const auto it = entries_.find(foldCase(name));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::size_t SimUninstallRegistration::EntryCount() const {
  const std::lock_guard lock(mu_);
  return entries_.size();
}

// Caller holds mu_. An armed failure goes first and is used up, even while not elevated. Being
// unelevated is checked on every call and is never used up. Only one code is kept per call kind,
// because a second FailNext overwrites the first.
std::optional<std::uint32_t> SimUninstallRegistration::takeFailure(UninstallRegistrationCall call) {
  const auto it = failures_.find(call);
  if (it != failures_.end()) {
    const std::uint32_t code = it->second;
    failures_.erase(it);
    return code;
  }
  if (!elevated_) return kErrorAccessDenied;
  return std::nullopt;
}

Result<void> SimUninstallRegistration::Register(std::string_view name,
                                                const UninstallEntry& entry) {
  const std::lock_guard lock(mu_);
  if (const auto code = takeFailure(UninstallRegistrationCall::kRegister))
    return Errorf("RegCreateKeyExW(%q): %w", name, WindowsError(*code));
  // A name that folds to an existing key replaces that entry instead of adding a second one.
  entries_[foldCase(name)] = entry;
  return {};
}

Result<void> SimUninstallRegistration::Remove(std::string_view name) {
  const std::lock_guard lock(mu_);
  if (const auto code = takeFailure(UninstallRegistrationCall::kRemove))
    return Errorf("RegDeleteTreeW(%q): %w", name, WindowsError(*code));
  // erase returns the count removed, so 0 means no entry had that folded name.
  if (entries_.erase(foldCase(name)) == 0)
    return Errorf("RegDeleteTreeW(%q): %w", name, WindowsError(kErrorFileNotFound));
  return {};
}

}  // namespace tvn::windows
