/*
 * Turns the role's words into a checked configuration path and hands the tunnel runtime for that
 * path to a service host. Both entry points go through windowsTunnelServiceConfigPath, so the real
 * process and the simulated manager accept and refuse the same words. Only the real entry point
 * also derives the service name from the file's tunnel name before anything reaches the host.
 */
#include "cmd/talvane/tunnel/tunnel_service_command.h"

#include <utility>

#include "base/flags.h"
#include "platform/windows/command_line.h"
#include "platform/windows/config_store.h"
#include "platform/windows/path.h"
#include "platform/windows/tunnel_name.h"

namespace tvn::program {

Result<std::string> windowsTunnelServiceConfigPath(const std::vector<std::string>& words) {
  FlagSet flags("windows-tunnel-service");
  // The parse error is passed on unchanged, so a help request stays recognisable as the help
  // signal rather than becoming a message.
  if (Result<void> parsed = flags.Parse(words); !parsed) return parsed.error();
  // Only the words after the flags count, so a path that starts with "-" must follow "--".
  if (flags.Args().size() != 1)
    return Error::New("windows-tunnel-service requires one protected config path");
  // Cleaning comes before the checks, so "C:/a/./b.conf.dpapi" is judged and returned as
  // "C:\a\b.conf.dpapi".
  std::string cleaned = windows::path::Clean(flags.Args().front());
  if (!windows::path::IsAbs(cleaned) || !windows::IsProtectedPath(cleaned))
    return Error::New("the Windows tunnel config path must be absolute and DPAPI-protected");
  return cleaned;
}

Result<void> runWindowsTunnelServiceCommand(const std::vector<std::string>& words,
                                            TunnelRuntimeDeps deps, windows::ServiceHost& host) {
  Result<std::string> configPath = windowsTunnelServiceConfigPath(words);
  if (!configPath) return configPath.error();
  // Either name failure returns before host.Run, so a refused file never starts a service.
  Result<std::string> name = windows::TunnelNameOfPath(*configPath);
  if (!name) return name.error();
  Result<std::string> serviceName = windows::ServiceNameOfTunnel(*name);
  if (!serviceName) return serviceName.error();
  // The lambda captures deps and the moved path by value, so the main it builds does not depend on
  // this frame.
  return host.Run(*serviceName,
                  [deps, path = std::move(*configPath)] { return tunnelRuntimeMain(deps, path); });
}

std::optional<windows::ServiceMain> tunnelServiceMainFor(std::string_view executablePath,
                                                         const std::string& commandLine,
                                                         TunnelRuntimeDeps deps) {
  const std::vector<std::string> words = windows::SplitCommandLine(commandLine);
  // The first word must equal executablePath exactly, with no cleaning.
  if (words.size() < 2 || words[0] != executablePath || words[1] != "windows-tunnel-service")
    return std::nullopt;
  Result<std::string> configPath =
      windowsTunnelServiceConfigPath(std::vector<std::string>(words.begin() + 2, words.end()));
  if (!configPath) return std::nullopt;
  return tunnelRuntimeMain(std::move(deps), *configPath);
}

}  // namespace tvn::program
