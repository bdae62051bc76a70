// The WireGuardNT adapter API of wireguard.dll, loaded at run time from the
// executable's directory, else System32. The library stays loaded while the
// driver or any adapter opened through it lives.
#pragma once

#include <memory>
#include <string_view>

#include "platform/windows/wireguard_adapter.h"

namespace tvn::windows {

struct WireGuardLibrary;

class Win32WireGuardDriver : public WireGuardDriver {
 public:
  // Loads wireguard.dll and resolves every export the driver uses. Fails with
  // "loading wireguard.dll: %w" (the loader's error and code) or
  // "wireguard.dll lacks <export>: %w".
  static Result<std::unique_ptr<Win32WireGuardDriver>> Load();
  // The same for a library file of another name, searched the same way.
  static Result<std::unique_ptr<Win32WireGuardDriver>> Load(std::string_view fileName);

  Result<std::unique_ptr<WireGuardAdapter>> OpenAdapter(std::string_view name) override;
  Result<std::unique_ptr<WireGuardAdapter>> CreateAdapter(
      std::string_view name, std::string_view tunnelType,
      std::optional<Guid> requestedGuid) override;
  Result<std::uint32_t> RunningDriverVersion() override;

 private:
  explicit Win32WireGuardDriver(std::shared_ptr<const WireGuardLibrary> library)
      : library_(std::move(library)) {}

  std::shared_ptr<const WireGuardLibrary> library_;
};

}  // namespace tvn::windows
