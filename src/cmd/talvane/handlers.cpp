#include "cmd/talvane/handlers.h"

#include <string>
#include <vector>

#include "cmd/talvane/tunnel_service_command.h"

#ifdef _WIN32
#include <memory>
#include <optional>

#include "base/log.h"
#include "platform/windows/config_store.h"
#include "platform/windows/win32/win32_data_protection.h"
#include "platform/windows/win32/win32_files.h"
#include "platform/windows/win32/win32_ip_configuration.h"
#include "platform/windows/win32/win32_service_host.h"
#include "platform/windows/win32/win32_wireguard.h"
#endif

namespace tvn::program {
namespace {

#ifdef _WIN32

// Stands in for wireguard.dll when it cannot be loaded: every call fails with
// the loader's error. The service then still reaches the manager and stops
// with the adapter step's exit code and a log line carrying the loader's
// Windows code, instead of never answering the manager at all.
class unloadedWireGuardDriver final : public windows::WireGuardDriver {
 public:
  explicit unloadedWireGuardDriver(Error error) : error_(std::move(error)) {}
  Result<std::unique_ptr<windows::WireGuardAdapter>> OpenAdapter(std::string_view) override {
    return error_;
  }
  Result<std::unique_ptr<windows::WireGuardAdapter>> CreateAdapter(
      std::string_view, std::string_view, std::optional<windows::Guid>) override {
    return error_;
  }
  Result<std::uint32_t> RunningDriverVersion() override { return error_; }

 private:
  Error error_;
};

Result<void> runWindowsTunnelService(std::span<const std::string> words) {
  const std::vector<std::string> list(words.begin(), words.end());
  // The words are judged before anything of the machine is touched.
  if (Result<std::string> path = windowsTunnelServiceConfigPath(list); !path) return path.error();

  windows::Win32Files files;
  windows::Win32DataProtection protection;
  windows::ConfigStore configs(files, protection);
  Result<std::unique_ptr<windows::Win32WireGuardDriver>> loaded =
      windows::Win32WireGuardDriver::Load();
  std::unique_ptr<windows::WireGuardDriver> driver;
  if (loaded) {
    driver = std::move(*loaded);
  } else {
    driver = std::make_unique<unloadedWireGuardDriver>(loaded.error());
  }
  windows::Win32IPConfiguration ip;
  windows::Win32ServiceHost host;
  return runWindowsTunnelServiceCommand(
      list,
      TunnelRuntimeDeps{.configs = configs, .driver = *driver, .ip = ip, .logger = ProcessLogger()},
      host);
}

#else

Result<void> runWindowsTunnelService(std::span<const std::string> words) {
  const std::vector<std::string> list(words.begin(), words.end());
  if (Result<std::string> path = windowsTunnelServiceConfigPath(list); !path) return path.error();
  return Error::New("windows-tunnel-service runs only on Windows");
}

#endif

}  // namespace

CommandHandlers defaultCommandHandlers() {
  CommandHandlers handlers;
  handlers.runWindowsTunnelServiceCommand = runWindowsTunnelService;
  return handlers;
}

}  // namespace tvn::program
