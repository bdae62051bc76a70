// The WireGuardNT driver of a simulated machine. The machine's adapters live
// in one SimDriverState, shared by every user of the machine (the tunnel
// runtime that creates an adapter, the controller that reads it); each user
// holds its own SimWireGuardDriver over that state. The state also offers
// tests a view of the adapters and ways to make the driver fail or report
// something other than what it was given.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/adapter_config.h"
#include "platform/windows/wireguard_adapter.h"

namespace tvn::windows {

// Operations whose next call a test can make fail.
enum class SimDriverOperation {
  kCreateAdapter,
  kOpenAdapter,
  kGetState,
  kSetState,
  kGetConfiguration,
  kSetConfiguration,
};

// One adapter as the simulated driver holds it.
struct SimAdapterInfo {
  std::string name;
  std::string tunnelType;
  Guid guid;
  NetLuid luid;
  AdapterState state = AdapterState::kDown;
  // The configuration as merged from every set (keys included; interface and
  // peer flags zero): what the driver's reports are derived from.
  AdapterConfiguration configuration;
  std::size_t openHandles = 0;
};

class SimWireGuardAdapter;

class SimDriverState {
 public:
  SimDriverState() = default;
  SimDriverState(const SimDriverState&) = delete;
  SimDriverState& operator=(const SimDriverState&) = delete;

  // --- What tests read.
  std::optional<SimAdapterInfo> Adapter(std::string_view name) const;
  std::vector<std::string> AdapterNames() const;  // sorted
  bool HasLuid(NetLuid luid) const;

  // --- What tests change.
  // The next call of `operation` (through any driver on this state) fails
  // with WindowsError(code) and changes nothing. Calls queue up.
  void FailNext(SimDriverOperation operation, std::uint32_t code);
  // From now on, every configuration the adapter named `name` reports (also
  // after it is created anew) first passes through `change`, after the changes
  // added before it. `change` runs without the state's lock held.
  void AddReportChange(std::string name, std::function<void(AdapterConfiguration&)> change);
  // Report changes for the common disagreements: the peer is left out; the
  // peer's keepalive reads `keepalive` (its flag untouched).
  void DropReportedPeer(std::string name, const std::array<std::uint8_t, 32>& publicKey);
  void ReportKeepalive(std::string name, const std::array<std::uint8_t, 32>& publicKey,
                       std::uint16_t keepalive);
  // The adapter named `name` reads as `state` whatever it was set to.
  void ReportState(std::string name, AdapterState state);
  // Removes every report change and state override of `name`.
  void ClearReportChanges(std::string_view name);
  // 0 reads as "no driver loaded". Starts at 0x00010000 (1.0).
  void SetRunningDriverVersion(std::uint32_t version);

 private:
  friend class SimWireGuardDriver;
  friend class SimWireGuardAdapter;

  struct Entry {
    std::uint64_t id = 0;
    SimAdapterInfo info;
    std::uint64_t creatorHandle = 0;
  };
  struct Overrides {
    std::vector<std::function<void(AdapterConfiguration&)>> changes;
    std::optional<AdapterState> state;
  };

  // The driver's side. Each returns WindowsError(2) for an adapter that is
  // gone (removed since the handle was opened).
  Result<void> TakeFailure(SimDriverOperation operation);
  struct Opened {
    std::uint64_t adapterId;
    std::uint64_t handleId;
    NetLuid luid;
  };
  Result<Opened> Create(std::string_view name, std::string_view tunnelType,
                        std::optional<Guid> requestedGuid);
  Result<Opened> Open(std::string_view name);
  void Close(std::uint64_t adapterId, std::uint64_t handleId);
  Result<AdapterState> GetState(std::uint64_t adapterId);
  Result<void> SetState(std::uint64_t adapterId, AdapterState state);
  Result<std::vector<std::uint8_t>> GetConfiguration(std::uint64_t adapterId);
  Result<void> SetConfiguration(std::uint64_t adapterId, std::span<const std::uint8_t> bytes);
  Result<std::uint32_t> RunningDriverVersion();

  Entry* FindLocked(std::uint64_t adapterId);

  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> adapters_;
  std::map<std::string, Overrides, std::less<>> overrides_;
  std::map<SimDriverOperation, std::deque<std::uint32_t>> failures_;
  std::uint64_t nextId_ = 1;
  std::uint32_t driverVersion_ = 0x00010000;
};

class SimWireGuardDriver : public WireGuardDriver {
 public:
  // A machine of its own.
  SimWireGuardDriver();
  // A user of the machine whose driver is `state`.
  explicit SimWireGuardDriver(std::shared_ptr<SimDriverState> state);

  const std::shared_ptr<SimDriverState>& State() const { return state_; }

  Result<std::unique_ptr<WireGuardAdapter>> OpenAdapter(std::string_view name) override;
  Result<std::unique_ptr<WireGuardAdapter>> CreateAdapter(
      std::string_view name, std::string_view tunnelType,
      std::optional<Guid> requestedGuid) override;
  Result<std::uint32_t> RunningDriverVersion() override;

 private:
  std::shared_ptr<SimDriverState> state_;
};

}  // namespace tvn::windows
