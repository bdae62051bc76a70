// What install registers with Windows beside the services and the Run key:
// the entry in Settings > Apps and the firewall rule of the STUN responder;
// uninstall removes them, and the tunnels' firewall rules with them.
#include <string>
#include <vector>

#include "base/format.h"
#include "cmd/talvane/lifecycle/windows_lifecycle.h"
#include "cmd/talvane/tunnel/tunnel_firewall.h"
#include "platform/windows/command_line.h"
#include "platform/windows/path.h"
#include "platform/windows/windows_error.h"

namespace tvn::program {

std::string_view windowsProgramVersion() {
  return TVN_PROJECT_VERSION;
}

windows::UninstallEntry windowsUninstallEntry(windows::Files& files,
                                              const windowsLifecyclePaths& paths) {
  std::uint64_t bytes = 0;
  for (const std::string& installed : {paths.executable, paths.library}) {
    // A size that cannot be read counts as nothing: Settings shows an
    // estimate only.
    if (Result<windows::FileInfo> info = files.Lstat(installed)) bytes += info->size;
  }
  return windows::UninstallEntry{
      .displayName = std::string(kControllerServiceDisplayName),
      .displayVersion = std::string(windowsProgramVersion()),
      .publisher = std::string(kProgramPublisher),
      .installLocation = windows::path::Dir(paths.executable),
      .uninstallString =
          windows::ComposeCommandLine(paths.executable, std::vector<std::string>{"uninstall"}),
      .estimatedSizeKB = static_cast<std::uint32_t>((bytes + 1023) / 1024),
  };
}

namespace {

Result<void> registerWindowsApp(const windowsLifecycleDeps& deps,
                                const windowsLifecyclePaths& paths) {
  if (Result<void> registered =
          deps.apps.Register(kUninstallEntryName, windowsUninstallEntry(deps.files, paths));
      !registered) {
    return Errorf("registering Windows uninstall entry: %w", registered.error());
  }
  return {};
}

Result<void> unregisterWindowsApp(const windowsLifecycleDeps& deps) {
  if (Result<void> removed = deps.apps.Remove(kUninstallEntryName);
      !removed && !windows::HasWindowsCode(removed.error(), windows::kErrorFileNotFound)) {
    return Errorf("removing Windows uninstall entry: %w", removed.error());
  }
  return {};
}

Result<void> addWindowsFirewallRules(const windowsLifecycleDeps& deps,
                                     const windowsLifecyclePaths& paths) {
  if (Result<void> added = deps.firewall.AddInboundUdpRule(stunFirewallRule(paths.executable));
      !added) {
    return Errorf("adding Windows Firewall rule: %w", added.error());
  }
  return {};
}

Result<void> removeWindowsFirewallRules(const windowsLifecycleDeps& deps) {
  Result<std::vector<std::string>> names = deps.firewall.RuleNamesInGroup(kFirewallGroup);
  if (!names) return Errorf("removing Windows Firewall rules: %w", names.error());
  for (const std::string& name : *names) {
    if (Result<void> removed = deps.firewall.RemoveRule(name);
        !removed && !windows::HasWindowsCode(removed.error(), windows::kErrorFileNotFound)) {
      return Errorf("removing Windows Firewall rules: %w", removed.error());
    }
  }
  return {};
}

}  // namespace

// A firewall that cannot be changed (its service stopped, a policy that
// forbids local rules, a system without one) costs the mesh only the
// inbound packets its peers would send first; the installation goes on and
// the administrator is told.
void warnFirewall(const windowsLifecycleDeps& deps, const Result<void>& changed) {
  if (!changed) deps.err.Write(Format("Warning: %s\n", changed.error().Text()));
}

Result<void> registerWindowsClient(const windowsLifecycleDeps& deps,
                                   const windowsLifecyclePaths& paths) {
  if (Result<void> registered = registerWindowsApp(deps, paths); !registered) return registered;
  warnFirewall(deps, addWindowsFirewallRules(deps, paths));
  return {};
}

Result<void> unregisterWindowsClient(const windowsLifecycleDeps& deps) {
  if (Result<void> removed = unregisterWindowsApp(deps); !removed) return removed;
  warnFirewall(deps, removeWindowsFirewallRules(deps));
  return {};
}

}  // namespace tvn::program
