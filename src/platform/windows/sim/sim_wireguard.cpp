/*
 * Simulates the WireGuardNT driver over one SimDriverState that every SimWireGuardDriver built on
 * it shares. CreateAdapter and OpenAdapter ask the state for an adapter id, a handle id and a
 * LUID, then wrap them in a SimWireGuardAdapter. That adapter forwards each call to the state by
 * id and calls Close when destroyed. The state holds all adapters, the queued failures and the
 * report overrides under one mutex. Configurations are stored flagless and merged, then turned
 * into the driver's report on each read, after which the per-name report changes are applied
 * outside the lock.
 */
#include "platform/windows/sim/sim_wireguard.h"

#include <algorithm>

#include "platform/windows/sim/wireguard_driver_model.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {

// An open handle. Closing it removes the adapter when this handle created it.
class SimWireGuardAdapter : public WireGuardAdapter {
 public:
  // The shared_ptr keeps the state alive for as long as this handle exists, even after the driver
  // that opened it is gone.
  SimWireGuardAdapter(std::shared_ptr<SimDriverState> state, std::uint64_t adapterId,
                      std::uint64_t handleId, NetLuid luid)
      : state_(std::move(state)), adapterId_(adapterId), handleId_(handleId), luid_(luid) {}
  SimWireGuardAdapter(const SimWireGuardAdapter&) = delete;
  SimWireGuardAdapter& operator=(const SimWireGuardAdapter&) = delete;
  // Copying is deleted so each handle id reaches Close exactly once. If the adapter has already
  // been removed, Close finds nothing and returns.
  ~SimWireGuardAdapter() override { state_->Close(adapterId_, handleId_); }

  // The handle knows its LUID, as the real one does: it is read without
  // asking the driver.
  Result<NetLuid> Luid() override { return luid_; }
  Result<AdapterState> GetState() override { return state_->GetState(adapterId_); }
  Result<void> SetState(AdapterState state) override { return state_->SetState(adapterId_, state); }
  Result<std::vector<std::uint8_t>> GetConfiguration() override {
    return state_->GetConfiguration(adapterId_);
  }
  Result<void> SetConfiguration(std::span<const std::uint8_t> configuration) override {
    return state_->SetConfiguration(adapterId_, configuration);
  }

 private:
  std::shared_ptr<SimDriverState> state_;
  std::uint64_t adapterId_;
  std::uint64_t handleId_;
  NetLuid luid_;
};

namespace {

// A LUID of a virtual interface (type 53, IF_TYPE_PROP_VIRTUAL) with the
// given interface index.
NetLuid VirtualLuid(std::uint64_t index) {
  // Only the low 24 bits of the index are kept. For example, id 3 gives (0x35 << 48) | (3 << 24) =
  // 0x0035000003000000.
  constexpr std::uint64_t kPropVirtual = 53;
  return NetLuid{(kPropVirtual << 48) | ((index & 0xFFFFFF) << 24)};
}

// Makes a distinct GUID per adapter id by putting the id in data1, with the other fields fixed. It
// is used only when the caller asks for no GUID.
Guid GeneratedGuid(std::uint64_t id) {
  return Guid{.data1 = static_cast<std::uint32_t>(id),
              .data2 = 0x5347,
              .data3 = 0x4000,
              .data4 = {0x80, 0, 0, 0, 0, 0, 0, 0}};
}

}  // namespace

std::optional<SimAdapterInfo> SimDriverState::Adapter(std::string_view name) const {
  const std::lock_guard lock(mu_);
  const auto found = adapters_.find(name);
  if (found == adapters_.end()) return std::nullopt;
  return found->second.info;
}

// adapters_ is a std::map, so the names come back in sorted order.
std::vector<std::string> SimDriverState::AdapterNames() const {
  const std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, entry] : adapters_)
    names.push_back(name);
  return names;
}

// A linear scan, because adapters are keyed by name and not by LUID.
bool SimDriverState::HasLuid(NetLuid luid) const {
  const std::lock_guard lock(mu_);
  return std::any_of(adapters_.begin(), adapters_.end(),
                     [&](const auto& item) { return item.second.info.luid == luid; });
}

void SimDriverState::FailNext(SimDriverOperation operation, std::uint32_t code) {
  const std::lock_guard lock(mu_);
  // Codes queue per operation: two FailNext calls make the next two calls fail, first code first.
  failures_[operation].push_back(code);
}

void SimDriverState::AddReportChange(std::string name,
                                     std::function<void(AdapterConfiguration&)> change) {
  const std::lock_guard lock(mu_);
  // Keyed by name, not by adapter, so the change also applies to an adapter created later under
  // that name. It is kept until ClearReportChanges.
  overrides_[std::move(name)].changes.push_back(std::move(change));
}

void SimDriverState::DropReportedPeer(std::string name,
                                      const std::array<std::uint8_t, 32>& publicKey) {
  // publicKey is captured by value because the change outlives this call. Every peer with that key
  // is removed from the report.
  AddReportChange(std::move(name), [publicKey](AdapterConfiguration& report) {
    std::erase_if(report.peers,
                  [&](const AdapterPeer& peer) { return peer.publicKey == publicKey; });
  });
}

void SimDriverState::ReportKeepalive(std::string name,
                                     const std::array<std::uint8_t, 32>& publicKey,
                                     std::uint16_t keepalive) {
  // Sets the value on each matching peer but leaves its flags as they are, so a peer without the
  // keepalive flag still reads without it.
  AddReportChange(std::move(name), [publicKey, keepalive](AdapterConfiguration& report) {
    for (AdapterPeer& peer : report.peers) {
      if (peer.publicKey == publicKey) peer.persistentKeepalive = keepalive;
    }
  });
}

void SimDriverState::ReportState(std::string name, AdapterState state) {
  const std::lock_guard lock(mu_);
  // Only reads are affected. SetState still stores the real state, which the test's Adapter view
  // shows.
  overrides_[std::move(name)].state = state;
}

// Erasing the whole Overrides entry drops both the queued changes and the state override.
void SimDriverState::ClearReportChanges(std::string_view name) {
  const std::lock_guard lock(mu_);
  const auto found = overrides_.find(name);
  if (found != overrides_.end()) overrides_.erase(found);
}

void SimDriverState::SetRunningDriverVersion(std::uint32_t version) {
  const std::lock_guard lock(mu_);
  driverVersion_ = version;
}

// Caller holds mu_. An empty Result means no failure is armed. A queued code is popped and
// returned, converted to an error Result.
Result<void> SimDriverState::TakeFailure(SimDriverOperation operation) {
  const auto found = failures_.find(operation);
  if (found == failures_.end() || found->second.empty()) return {};
  const std::uint32_t code = found->second.front();
  found->second.pop_front();
  return WindowsError(code);
}

// Caller must hold mu_. This is a linear scan by id, because a name can be reused by a newer
// adapter that has a different id.
SimDriverState::Entry* SimDriverState::FindLocked(std::uint64_t adapterId) {
  for (auto& [name, entry] : adapters_) {
    if (entry.id == adapterId) return &entry;
  }
  return nullptr;
}

Result<SimDriverState::Opened> SimDriverState::Create(std::string_view name,
                                                      std::string_view tunnelType,
                                                      std::optional<Guid> requestedGuid) {
  const std::lock_guard lock(mu_);
  // Armed failures are taken before any check, so they are used up even by a call that would have
  // failed anyway.
  if (Result<void> failure = TakeFailure(SimDriverOperation::kCreateAdapter); !failure)
    return failure.error();
  if (name.empty() || tunnelType.empty()) return WindowsError(kErrorInvalidParameter);
  // Names compare exactly here. std::less<> lets the string_view be looked up without copying.
  if (adapters_.contains(name)) return WindowsError(kErrorAlreadyExists);
  if (requestedGuid && std::any_of(adapters_.begin(), adapters_.end(), [&](const auto& item) {
        return item.second.info.guid == *requestedGuid;
      }))
    return WindowsError(kErrorAlreadyExists);
  Entry entry;
  // Adapter ids and handle ids come from one counter. The first Create gives adapter 1 with
  // creator handle 2, and a later Open takes 3, so ids never repeat.
  entry.id = nextId_++;
  entry.creatorHandle = nextId_++;
  entry.info.name = std::string(name);
  entry.info.tunnelType = std::string(tunnelType);
  entry.info.guid = requestedGuid.value_or(GeneratedGuid(entry.id));
  entry.info.luid = VirtualLuid(entry.id);
  // The creating handle counts as the first open handle.
  entry.info.openHandles = 1;
  const Opened opened{entry.id, entry.creatorHandle, entry.info.luid};
  adapters_.emplace(std::string(name), std::move(entry));
  return opened;
}

Result<SimDriverState::Opened> SimDriverState::Open(std::string_view name) {
  const std::lock_guard lock(mu_);
  if (Result<void> failure = TakeFailure(SimDriverOperation::kOpenAdapter); !failure)
    return failure.error();
  const auto found = adapters_.find(name);
  if (found == adapters_.end()) return WindowsError(kErrorFileNotFound);
  ++found->second.info.openHandles;
  // Each Open gets a new handle id that never matches creatorHandle, so closing it never removes
  // the adapter.
  return Opened{found->second.id, nextId_++, found->second.info.luid};
}

void SimDriverState::Close(std::uint64_t adapterId, std::uint64_t handleId) {
  const std::lock_guard lock(mu_);
  Entry* entry = FindLocked(adapterId);
  // The adapter may already be gone, removed when its creator closed while other handles were
  // still open. Then there is nothing to count down.
  if (entry == nullptr) return;
  --entry->info.openHandles;
  // Only the creating handle removes the adapter. Handles still open after that get error 2 from
  // every call, because FindLocked no longer finds their id.
  if (entry->creatorHandle == handleId) {
    // A copy: the key must outlive the node it is erased from.
    const std::string name = entry->info.name;
    adapters_.erase(name);
  }
}

Result<AdapterState> SimDriverState::GetState(std::uint64_t adapterId) {
  const std::lock_guard lock(mu_);
  if (Result<void> failure = TakeFailure(SimDriverOperation::kGetState); !failure)
    return failure.error();
  Entry* entry = FindLocked(adapterId);
  if (entry == nullptr) return WindowsError(kErrorFileNotFound);
  const auto overridden = overrides_.find(entry->info.name);
  // A ReportState override wins over the stored state. Without one, the state last set is
  // returned.
  if (overridden != overrides_.end() && overridden->second.state) return *overridden->second.state;
  return entry->info.state;
}

Result<void> SimDriverState::SetState(std::uint64_t adapterId, AdapterState state) {
  const std::lock_guard lock(mu_);
  if (Result<void> failure = TakeFailure(SimDriverOperation::kSetState); !failure) return failure;
  // Any value other than kDown or kUp, such as a cast 2, is refused with error 87 before the
  // adapter is looked up.
  if (state != AdapterState::kDown && state != AdapterState::kUp)
    return WindowsError(kErrorInvalidParameter);
  Entry* entry = FindLocked(adapterId);
  if (entry == nullptr) return WindowsError(kErrorFileNotFound);
  entry->info.state = state;
  return {};
}

Result<std::vector<std::uint8_t>> SimDriverState::GetConfiguration(std::uint64_t adapterId) {
  // Starts as an error only because it needs a value before the locked block. It is overwritten
  // before use.
  Result<AdapterConfiguration> report = WindowsError(kErrorFileNotFound);
  std::vector<std::function<void(AdapterConfiguration&)>> changes;
  {
    const std::lock_guard lock(mu_);
    if (Result<void> failure = TakeFailure(SimDriverOperation::kGetConfiguration); !failure)
      return failure.error();
    Entry* entry = FindLocked(adapterId);
    if (entry == nullptr) return WindowsError(kErrorFileNotFound);
    // Listen port 0 is reported as a port derived from the LUID, but only while the adapter is up.
    // While it is down, bound stays 0.
    const std::uint16_t bound =
        entry->info.state == AdapterState::kUp ? EphemeralPortForLuid(entry->info.luid.value) : 0;
    report = ReportAdapterConfiguration(entry->info.configuration, bound);
    const auto overridden = overrides_.find(entry->info.name);
    // The changes are copied under the lock and run after it is released, so a change cannot
    // deadlock against the state.
    if (overridden != overrides_.end()) changes = overridden->second.changes;
  }
  // Checked after the lock is released. A report that cannot be built is passed back as its error.
  if (!report) return report.error();
  for (const auto& change : changes)
    change(*report);
  return EncodeAdapterConfiguration(*report);
}

Result<void> SimDriverState::SetConfiguration(std::uint64_t adapterId,
                                              std::span<const std::uint8_t> bytes) {
  // Decoded before the lock is taken: the layout does not depend on state.
  Result<AdapterConfiguration> set = DecodeAdapterConfiguration(bytes);
  // A failure is taken and the adapter is looked up before the decode result is checked. So bytes
  // that cannot be decoded, sent to a removed adapter, return error 2, not 87.
  const std::lock_guard lock(mu_);
  if (Result<void> failure = TakeFailure(SimDriverOperation::kSetConfiguration); !failure)
    return failure;
  Entry* entry = FindLocked(adapterId);
  if (entry == nullptr) return WindowsError(kErrorFileNotFound);
  if (!set) return WindowsError(kErrorInvalidParameter);
  // The merge's result is returned as is. The tests show a refused set returning 87 and leaving
  // the stored configuration unchanged.
  return MergeAdapterConfiguration(entry->info.configuration, *set);
}

Result<std::uint32_t> SimDriverState::RunningDriverVersion() {
  const std::lock_guard lock(mu_);
  // 0 is returned as a success value, not an error, and reads as no driver loaded.
  return driverVersion_;
}

// A driver built this way shares its state with no other driver unless State() is passed on.
SimWireGuardDriver::SimWireGuardDriver() : state_(std::make_shared<SimDriverState>()) {}

SimWireGuardDriver::SimWireGuardDriver(std::shared_ptr<SimDriverState> state)
    : state_(std::move(state)) {}

// The driver adds nothing itself: errors from the state pass through, and a success becomes a
// handle that owns one open count.
Result<std::unique_ptr<WireGuardAdapter>> SimWireGuardDriver::OpenAdapter(std::string_view name) {
  Result<SimDriverState::Opened> opened = state_->Open(name);
  if (!opened) return opened.error();
  return std::make_unique<SimWireGuardAdapter>(state_, opened->adapterId, opened->handleId,
                                               opened->luid);
}

Result<std::unique_ptr<WireGuardAdapter>> SimWireGuardDriver::CreateAdapter(
    std::string_view name, std::string_view tunnelType, std::optional<Guid> requestedGuid) {
  Result<SimDriverState::Opened> created = state_->Create(name, tunnelType, requestedGuid);
  if (!created) return created.error();
  return std::make_unique<SimWireGuardAdapter>(state_, created->adapterId, created->handleId,
                                               created->luid);
}

Result<std::uint32_t> SimWireGuardDriver::RunningDriverVersion() {
  return state_->RunningDriverVersion();
}

}  // namespace tvn::windows
