#include "cmd/talvane-lab/uapi_driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/format.h"
#include "base/secret.h"
#include "cmd/talvane-lab/control_socket.h"
#include "cmd/talvane-lab/uapi_config.h"
#include "platform/windows/adapter_config.h"
#include "platform/windows/windows_error.h"

namespace tvn::lab {
namespace {

using namespace std::chrono_literals;

// Makes the socket directory private to the process and runs wireguard-go in
// the namespace in the foreground. The namespace and the tunnel name reach
// the script as its positional parameters, never as script text.
constexpr const char* kStartScript =
    "mkdir -p /var/run/wireguard && "
    "mount -t tmpfs tvn-lab-wireguard /var/run/wireguard && "
    "exec ip netns exec \"$0\" wireguard-go -f \"$1\"";
// The same for a driver that runs in the namespace already.
constexpr const char* kStartHereScript =
    "mkdir -p /var/run/wireguard && "
    "mount -t tmpfs tvn-lab-wireguard /var/run/wireguard && "
    "exec wireguard-go -f \"$1\"";

// IF_TYPE_PROP_VIRTUAL in the LUID's type bits, the index in bits 24 to 47.
windows::NetLuid luidOf(std::uint64_t index) {
  return windows::NetLuid{(std::uint64_t{53} << 48) | ((index & 0xFFFFFF) << 24)};
}

class UAPIAdapter : public windows::WireGuardAdapter {
 public:
  UAPIAdapter(UAPIDriver& driver, std::shared_ptr<UAPITunnel> tunnel, bool owner)
      : driver_(driver), tunnel_(std::move(tunnel)), owner_(owner) {}
  UAPIAdapter(const UAPIAdapter&) = delete;
  UAPIAdapter& operator=(const UAPIAdapter&) = delete;
  ~UAPIAdapter() override {
    // Closing the handle of an adapter this process created removes it.
    if (owner_) driver_.Remove(tunnel_->name);
  }

  Result<windows::NetLuid> Luid() override { return tunnel_->luid; }

  // The adapter's state is recorded, not given to the Linux link: the link
  // stays up from creation on. Windows keeps an adapter's routes while it is
  // down and lets them be added then; Linux refuses routes on a down link
  // and drops them when it goes down, so following the state there would
  // lose what the runtime configured.
  Result<windows::AdapterState> GetState() override { return tunnel_->state.load(); }

  Result<void> SetState(windows::AdapterState state) override {
    tunnel_->state = state;
    return {};
  }

  Result<std::vector<std::uint8_t>> GetConfiguration() override {
    Result<std::string> answer = UAPIExchange(tunnel_->socketPath, "get=1\n\n");
    if (!answer) return answer.error();
    Result<windows::AdapterConfiguration> parsed = ParseUAPIGet(*answer);
    SecureZero(*answer);
    if (!parsed) return parsed.error();
    return windows::EncodeAdapterConfiguration(*parsed);
  }

  Result<void> SetConfiguration(std::span<const std::uint8_t> configuration) override {
    Result<windows::AdapterConfiguration> decoded =
        windows::DecodeAdapterConfiguration(configuration);
    if (!decoded) return windows::WindowsError(windows::kErrorInvalidParameter);
    Result<std::string> request = RenderUAPISet(*decoded);
    if (!request) return request.error();
    Result<std::string> answer = UAPIExchange(tunnel_->socketPath, *request);
    SecureZero(*request);
    if (!answer) return answer.error();
    return CheckUAPISetAnswer(*answer);
  }

 private:
  UAPIDriver& driver_;
  std::shared_ptr<UAPITunnel> tunnel_;
  bool owner_;
};

}  // namespace

Result<std::string> UAPIExchange(const std::string& socketPath, std::string_view request) {
  // Every answer ends with an empty line; no line inside one is empty. A
  // large mesh's peers run long.
  return UnixSocketExchange(socketPath, request,
                            UnixAnswerEnd{.terminator = "\n\n", .limit = 64u << 20});
}

Result<std::unique_ptr<windows::WireGuardAdapter>> UAPIDriver::OpenAdapter(std::string_view name) {
  const std::lock_guard lock(mu_);
  const auto it = tunnels_.find(std::string(name));
  if (it == tunnels_.end()) return windows::WindowsError(windows::kErrorFileNotFound);
  return std::unique_ptr<windows::WireGuardAdapter>(
      std::make_unique<UAPIAdapter>(*this, it->second, false));
}

Result<std::unique_ptr<windows::WireGuardAdapter>> UAPIDriver::CreateAdapter(
    std::string_view name, std::string_view tunnelType, std::optional<windows::Guid>) {
  if (name.empty() || tunnelType.empty())
    return windows::WindowsError(windows::kErrorInvalidParameter);
  auto tunnel = std::make_shared<UAPITunnel>();
  tunnel->name = std::string(name);
  {
    const std::lock_guard lock(mu_);
    if (tunnels_.contains(tunnel->name)) return windows::WindowsError(windows::kErrorAlreadyExists);
    tunnel->luid = luidOf(nextIndex_++);
  }
  Result<ChildProcess> started =
      ChildProcess::Start({"unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                           netns_.empty() ? kStartHereScript : kStartScript,
                           netns_.empty() ? "-" : netns_, tunnel->name});
  if (!started) return started.error();
  tunnel->process = std::move(*started);
  // Through the process's root, with the directory's links resolved here:
  // an absolute link (/var/run -> /run) would otherwise lead back out to
  // this process's own root.
  std::error_code resolveFailed;
  const std::filesystem::path directory =
      std::filesystem::weakly_canonical("/var/run/wireguard", resolveFailed);
  if (resolveFailed) return Errorf("resolving /var/run/wireguard: %s", resolveFailed.message());
  tunnel->socketPath =
      Format("/proc/%d/root%s/%s.sock", tunnel->process.Pid(), directory.string(), tunnel->name);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    Result<std::string> answer = UAPIExchange(tunnel->socketPath, "get=1\n\n");
    if (answer) {
      SecureZero(*answer);
      break;
    }
    if (!tunnel->process.Running())
      return Errorf("wireguard-go for %s ended before it listened", tunnel->name);
    if (std::chrono::steady_clock::now() > deadline)
      return Errorf("wireguard-go for %s did not listen within 10 s: %w", tunnel->name,
                    answer.error());
    std::this_thread::sleep_for(20ms);
  }
  if (Result<std::string> up = IP({"link", "set", "dev", tunnel->name, "up"}); !up)
    return up.error();
  {
    const std::lock_guard lock(mu_);
    if (!tunnels_.emplace(tunnel->name, tunnel).second)
      return windows::WindowsError(windows::kErrorAlreadyExists);
  }
  return std::unique_ptr<windows::WireGuardAdapter>(
      std::make_unique<UAPIAdapter>(*this, tunnel, true));
}

Result<std::string> UAPIDriver::IP(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"ip"};
  if (!netns_.empty()) argv.insert(argv.end(), {"-n", netns_});
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv);
}

Result<std::uint32_t> UAPIDriver::RunningDriverVersion() {
  // A userspace WireGuard needs no driver; report one as loaded.
  return 0x00010000u;
}

Result<std::string> UAPIDriver::InterfaceOf(windows::NetLuid luid) {
  const std::lock_guard lock(mu_);
  for (const auto& [name, tunnel] : tunnels_)
    if (tunnel->luid == luid) return name;
  return windows::WindowsError(windows::kErrorFileNotFound);
}

void UAPIDriver::Remove(const std::string& name) {
  std::shared_ptr<UAPITunnel> tunnel;
  {
    const std::lock_guard lock(mu_);
    const auto it = tunnels_.find(name);
    if (it == tunnels_.end()) return;
    tunnel = std::move(it->second);
    tunnels_.erase(it);
  }
  // Ending the process removes its TUN device with it.
  tunnel->process.Stop();
}

Result<void> UAPIIPConfiguration::AddAddresses(windows::NetLuid luid,
                                               std::span<const IPPrefix> addresses) {
  Result<std::string> name = driver_.InterfaceOf(luid);
  if (!name) return name.error();
  for (const IPPrefix& address : addresses) {
    std::vector<std::string> argv = {"address", "replace", address.String(), "dev", *name};
    // Usable at once: nobody else on a tunnel could hold the address.
    if (!address.Addr().Is4()) argv.push_back("nodad");
    Result<std::string> added = driver_.IP(argv);
    if (!added) return added.error();
  }
  return {};
}

Result<void> UAPIIPConfiguration::AddRoutes(windows::NetLuid luid,
                                            std::span<const IPPrefix> routes) {
  Result<std::string> name = driver_.InterfaceOf(luid);
  if (!name) return name.error();
  for (const IPPrefix& route : routes) {
    Result<std::string> added =
        driver_.IP({"route", "replace", route.Masked().String(), "dev", *name});
    if (!added) return added.error();
  }
  return {};
}

Result<void> UAPIIPConfiguration::SetMTU(windows::NetLuid luid, std::uint32_t mtu) {
  Result<std::string> name = driver_.InterfaceOf(luid);
  if (!name) return name.error();
  Result<std::string> set = driver_.IP({"link", "set", "dev", *name, "mtu", std::to_string(mtu)});
  if (!set) return set.error();
  return {};
}

Result<void> UAPIIPConfiguration::Flush(windows::NetLuid luid) {
  Result<std::string> name = driver_.InterfaceOf(luid);
  if (!name) return name.error();
  // "route flush" takes one family at a time.
  for (const char* family : {"-4", "-6"}) {
    Result<std::string> flushed = driver_.IP({family, "route", "flush", "dev", *name});
    if (!flushed) return flushed.error();
  }
  {
    Result<std::string> flushed = driver_.IP({"address", "flush", "dev", *name});
    if (!flushed) return flushed.error();
  }
  return {};
}

Result<void> RealDataPlaneUsable() {
  const int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun < 0) return Errorf("cannot open /dev/net/tun: %s", std::strerror(errno));
  close(tun);
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (true) {
    const std::size_t end = std::min(dirs.find(':'), dirs.size());
    const std::string dir(dirs.substr(0, end));
    if (!dir.empty() && access((dir + "/wireguard-go").c_str(), X_OK) == 0) return {};
    if (end == dirs.size()) break;
    dirs.remove_prefix(end + 1);
  }
  return Error::New("wireguard-go is not on PATH");
}

}  // namespace tvn::lab
