// The tray companion's start at sign-in: a value in the current user's Run
// key, which install sets or removes and uninstall removes.
#include <string>
#include <vector>

#include "base/format.h"
#include "cmd/talvane/lifecycle/windows_lifecycle.h"
#include "platform/windows/command_line.h"
#include "platform/windows/windows_error.h"

namespace tvn::program {

// Points the tray value under the current user's Run key at executable, with menu-bar as the only
// argument; a failure to get the key or to write the value comes back wrapped with context.
Result<void> setWindowsTrayAutostart(windows::Registry& registry, std::string_view executable) {
  Result<std::unique_ptr<windows::RunKey>> key = registry.CreateRunKey();
  if (!key) return Errorf("opening current-user startup registry: %w", key.error());
  const std::string command =
      windows::ComposeCommandLine(executable, std::vector<std::string>{"menu-bar"});
  if (Result<void> set = (*key)->SetString(kTrayAutostartValue, command); !set) {
    return Errorf("registering Windows tray startup: %w", set.error());
  }
  return {};
}

// Removal is idempotent: a missing Run key or a missing value both count as success, so calling
// this twice, or before any install, returns an empty result.
Result<void> removeWindowsTrayAutostart(windows::Registry& registry) {
  Result<std::unique_ptr<windows::RunKey>> key = registry.OpenRunKey();
  if (!key) {
    // With no Run key there is no value to delete, so ERROR_FILE_NOT_FOUND ends the call without
    // an error.
    if (windows::HasWindowsCode(key.error(), windows::kErrorFileNotFound)) return {};
    return Errorf("opening current-user startup registry: %w", key.error());
  }
  // Only a delete failure other than file-not-found is reported; an absent value means the tray
  // was never registered.
  if (Result<void> deleted = (*key)->DeleteValue(kTrayAutostartValue);
      !deleted && !windows::HasWindowsCode(deleted.error(), windows::kErrorFileNotFound)) {
    return Errorf("removing Windows tray startup: %w", deleted.error());
  }
  return {};
}

}  // namespace tvn::program
