// The WireGuardNT adapter API of wireguard.dll: adapters by name, their state
// and their configuration in the driver's byte layout (adapter_config.h).
// win32/ loads the library at run time; sim/ keeps a simulated driver.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tvn::windows {

struct NetLuid {
  std::uint64_t value = 0;
  bool operator==(const NetLuid&) const = default;
};

// A GUID in its in-memory layout (Data1..Data4, little-endian fields).
struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  bool operator==(const Guid&) const = default;
};

enum class AdapterState : std::uint32_t { kDown = 0, kUp = 1 };

// An open adapter. Destroying it closes the handle, which removes an adapter
// that this process created.
class WireGuardAdapter {
 public:
  virtual ~WireGuardAdapter() = default;
  virtual Result<NetLuid> Luid() = 0;
  virtual Result<AdapterState> GetState() = 0;
  virtual Result<void> SetState(AdapterState state) = 0;
  // The configuration bytes as the driver reports them.
  virtual Result<std::vector<std::uint8_t>> GetConfiguration() = 0;
  virtual Result<void> SetConfiguration(std::span<const std::uint8_t> configuration) = 0;
};

class WireGuardDriver {
 public:
  virtual ~WireGuardDriver() = default;
  // Code 2 when there is no adapter of that name.
  virtual Result<std::unique_ptr<WireGuardAdapter>> OpenAdapter(std::string_view name) = 0;
  virtual Result<std::unique_ptr<WireGuardAdapter>> CreateAdapter(
      std::string_view name, std::string_view tunnelType, std::optional<Guid> requestedGuid) = 0;
  // 0 when no driver is loaded.
  virtual Result<std::uint32_t> RunningDriverVersion() = 0;
};

}  // namespace tvn::windows
