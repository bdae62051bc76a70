// The interfaces' DNS registration settings of a simulated machine: every
// interface registers until its registration is turned off, which only an
// administrator's process (or LocalSystem) may do.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/windows/dns_registration.h"

namespace tvn::windows {

class SimDnsRegistration : public DnsRegistration {
 public:
  // --- What tests change.
  void SetElevated(bool elevated);
  // The next call fails with WindowsError(code) and changes nothing.
  void FailNext(std::uint32_t code);

  // --- What tests read.
  // Whether the interface would register its addresses in DNS.
  bool RegistersInDns(const Guid& interfaceGuid) const;

  Result<void> DisableRegistration(const Guid& interfaceGuid) override;

 private:
  mutable std::mutex mu_;
  bool elevated_ = true;
  std::optional<std::uint32_t> failure_;
  // By key name.
  std::set<std::string> disabled_;
};

}  // namespace tvn::windows
