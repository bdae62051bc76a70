// The program's entry in Settings > Apps (and Programs and Features): a key
// under the machine's Uninstall key whose values name the program, its
// version, publisher, folder, size and the command that removes it.
// Administrators and deployment tools find and remove the program there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tvn::windows {

// Under HKEY_LOCAL_MACHINE, in the 64-bit view of the registry.
inline constexpr std::string_view kUninstallKeyPath =
    R"(Software\Microsoft\Windows\CurrentVersion\Uninstall)";

// The values of one entry. Windows offers neither "Modify" nor "Repair" for
// it (NoModify and NoRepair are always 1): the program has no such modes.
struct UninstallEntry {
  std::string displayName;
  std::string displayVersion;
  std::string publisher;
  std::string installLocation;
  // The command line Settings runs to remove the program.
  std::string uninstallString;
  // In KiB, as Settings reads EstimatedSize.
  std::uint32_t estimatedSizeKB = 0;
  bool operator==(const UninstallEntry&) const = default;
};

class UninstallRegistration {
 public:
  virtual ~UninstallRegistration() = default;
  // Creates the key `name` under the Uninstall key, or opens it, and writes
  // every value of `entry` over what it held. Only administrators may.
  virtual Result<void> Register(std::string_view name, const UninstallEntry& entry) = 0;
  // Deletes the key `name` with its values; a missing key gives
  // WindowsError(2), so that "already gone" is the caller's decision.
  virtual Result<void> Remove(std::string_view name) = 0;
};

}  // namespace tvn::windows
