// A simulated machine's interfaces: the list the test sets.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "platform/windows/network_interfaces.h"

namespace tvn::windows {

class SimNetworkInterfaces : public NetworkInterfaces {
 public:
  // No interfaces.
  SimNetworkInterfaces() = default;
  explicit SimNetworkInterfaces(std::vector<NetworkInterface> interfaces)
      : interfaces_(std::move(interfaces)) {}

  // --- What tests change.
  void Set(std::vector<NetworkInterface> interfaces);
  // The next List fails with WindowsError(code).
  void FailNext(std::uint32_t code);

  Result<std::vector<NetworkInterface>> List() override;

 private:
  std::mutex mu_;
  std::vector<NetworkInterface> interfaces_;
  std::optional<std::uint32_t> failure_;
};

}  // namespace tvn::windows
