// A WireGuardNT driver made of userspace WireGuards: each adapter of a lab
// machine is a wireguard-go process in that machine's network namespace,
// configured through its control socket. The socket directory is private to
// the process (its own mount namespace), since machines of one mesh give
// their tunnels the same name; the lab reaches the socket through the
// process's root in /proc.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd/talvane-lab/command.h"
#include "platform/windows/ip_configuration.h"
#include "platform/windows/wireguard_adapter.h"

namespace tvn::lab {

// One running tunnel: the process and where its control socket is.
struct UAPITunnel {
  std::string name;
  windows::NetLuid luid;
  ChildProcess process;
  std::string socketPath;
  std::atomic<windows::AdapterState> state{windows::AdapterState::kDown};
};

class UAPIDriver : public windows::WireGuardDriver {
 public:
  // Adapters live in the network namespace `netns`, which must exist, or in
  // this process's own when it is empty (a lab machine's process started in
  // its namespace).
  explicit UAPIDriver(std::string netns = "") : netns_(std::move(netns)) {}

  Result<std::unique_ptr<windows::WireGuardAdapter>> OpenAdapter(std::string_view name) override;
  // Starts wireguard-go for `name` and waits for its control socket.
  Result<std::unique_ptr<windows::WireGuardAdapter>> CreateAdapter(
      std::string_view name, std::string_view tunnelType,
      std::optional<windows::Guid> requestedGuid) override;
  Result<std::uint32_t> RunningDriverVersion() override;

  const std::string& Namespace() const { return netns_; }
  // Runs `ip` with `args` in the adapters' namespace.
  Result<std::string> IP(const std::vector<std::string>& args) const;
  // The interface name of the adapter with `luid`; code 2 when none runs.
  Result<std::string> InterfaceOf(windows::NetLuid luid);
  // Ends the tunnel `name` (its adapter handles then fail).
  void Remove(const std::string& name);

 private:
  std::string netns_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<UAPITunnel>> tunnels_;
  std::uint64_t nextIndex_ = 1;
};

// Addresses, routes and MTU of a lab adapter, set with `ip` in its
// namespace.
class UAPIIPConfiguration : public windows::IPConfiguration {
 public:
  explicit UAPIIPConfiguration(UAPIDriver& driver) : driver_(driver) {}
  Result<void> AddAddresses(windows::NetLuid luid, std::span<const IPPrefix> addresses) override;
  Result<void> AddRoutes(windows::NetLuid luid, std::span<const IPPrefix> routes) override;
  Result<void> SetMTU(windows::NetLuid luid, std::uint32_t mtu) override;
  Result<void> Flush(windows::NetLuid luid) override;

 private:
  UAPIDriver& driver_;
};

// One request over a control socket and its whole answer (up to the blank
// line that ends it).
Result<std::string> UAPIExchange(const std::string& socketPath, std::string_view request);

// Whether this host can run the real data plane: /dev/net/tun opens for
// reading and writing, and wireguard-go is on PATH. The error says what is
// missing.
Result<void> RealDataPlaneUsable();

}  // namespace tvn::lab
