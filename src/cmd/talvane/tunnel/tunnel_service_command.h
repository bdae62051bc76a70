// The windows-tunnel-service role: the process the service manager starts for
// a mesh tunnel's service, given the path of the tunnel's protected
// configuration. It runs the tunnel runtime as that tunnel's service.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/talvane/tunnel/tunnel_runtime.h"
#include "platform/windows/service_manager.h"

namespace tvn::program {

// Reads the role's words: a flag parser named "windows-tunnel-service" with no
// flags (its failures, the help signal included, are returned), then exactly
// one word, the configuration path, cleaned lexically by the Windows path rules
// and required to be absolute and protected (its base name ending
// ".conf.dpapi"). Gives the cleaned path.
Result<std::string> windowsTunnelServiceConfigPath(const std::vector<std::string>& words);

// The role itself: checks the words, then runs the tunnel runtime on the
// cleaned path through `host` as the service "WireGuardTunnel$" and the tunnel
// name of the file. Returns when the service has stopped; the runtime's own
// outcome is the exit code it reported to the manager.
Result<void> runWindowsTunnelServiceCommand(const std::vector<std::string>& words,
                                            TunnelRuntimeDeps deps, windows::ServiceHost& host);

// What a simulated service manager runs for a service whose command line is
// `commandLine`, when that line starts `executablePath` in this role: the
// tunnel runtime's main for the configuration it names. Nothing for any
// other line, and nothing when the role refuses its words (talvane.exe then
// ends before it reaches the dispatcher).
std::optional<windows::ServiceMain> tunnelServiceMainFor(std::string_view executablePath,
                                                         const std::string& commandLine,
                                                         TunnelRuntimeDeps deps);

}  // namespace tvn::program
