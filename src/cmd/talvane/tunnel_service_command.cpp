/*
 * Turns the windows-tunnel-service command's words into a hosted service run. The protected config
 * path is parsed and checked, the tunnel name is derived from that path, and the service name from
 * the tunnel name. Only when all three succeed is the host asked to run the tunnel runtime under
 * that service name.
 */
#include "cmd/talvane/tunnel_service_command.h"

#include <utility>

#include "base/flags.h"
#include "platform/windows/config_store.h"
#include "platform/windows/path.h"
#include "platform/windows/tunnel_name.h"

namespace tvn::program {

Result<std::string> windowsTunnelServiceConfigPath(const std::vector<std::string>& words) {
  FlagSet flags("windows-tunnel-service");
  if (Result<void> parsed = flags.Parse(words); !parsed) return parsed.error();
  if (flags.Args().size() != 1)
    return Error::New("windows-tunnel-service requires one protected config path");
  // The path is cleaned before both checks, so the absolute and protected tests and the returned
  // value all see the same normalised form.
  std::string cleaned = windows::path::Clean(flags.Args().front());
  if (!windows::path::IsAbs(cleaned) || !windows::IsProtectedPath(cleaned))
    return Error::New("the Windows tunnel config path must be absolute and DPAPI-protected");
  return cleaned;
}

Result<void> runWindowsTunnelServiceCommand(const std::vector<std::string>& words,
                                            TunnelRuntimeDeps deps, windows::ServiceHost& host) {
  Result<std::string> configPath = windowsTunnelServiceConfigPath(words);
  if (!configPath) return configPath.error();
  Result<std::string> name = windows::TunnelNameOfPath(*configPath);
  if (!name) return name.error();
  Result<std::string> serviceName = windows::ServiceNameOfTunnel(*name);
  if (!serviceName) return serviceName.error();
  // The lambda holds its own copy of deps and takes the path by move, so it does not rely on this
  // function's locals once the host calls it.
  return host.Run(*serviceName,
                  [deps, path = std::move(*configPath)] { return tunnelRuntimeMain(deps, path); });
}

}  // namespace tvn::program
