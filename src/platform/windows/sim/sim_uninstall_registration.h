// The machine's Uninstall key of a simulated machine, in memory. As on
// Windows, only an administrator's process may write under
// HKEY_LOCAL_MACHINE, and key names are matched without regard to letter case.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/windows/uninstall_registration.h"

namespace tvn::windows {

enum class UninstallRegistrationCall { kRegister, kRemove };

class SimUninstallRegistration : public UninstallRegistration {
 public:
  // --- What tests change.
  // Whether the calling process runs elevated (it does unless told
  // otherwise); one that does not is refused with WindowsError(5).
  void SetElevated(bool elevated);
  // The next call of that kind fails with WindowsError(code) and changes
  // nothing.
  void FailNext(UninstallRegistrationCall call, std::uint32_t code);

  // --- What tests read.
  std::optional<UninstallEntry> Entry(std::string_view name) const;
  std::size_t EntryCount() const;

  Result<void> Register(std::string_view name, const UninstallEntry& entry) override;
  Result<void> Remove(std::string_view name) override;

 private:
  std::optional<std::uint32_t> takeFailure(UninstallRegistrationCall call);

  mutable std::mutex mu_;
  bool elevated_ = true;
  // By ASCII-lower-cased name.
  std::map<std::string, UninstallEntry> entries_;
  std::map<UninstallRegistrationCall, std::uint32_t> failures_;
};

}  // namespace tvn::windows
