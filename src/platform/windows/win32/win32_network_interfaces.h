// The interfaces through GetAdaptersAddresses: both families, unicast
// addresses only.
#pragma once

#include "platform/windows/network_interfaces.h"

namespace tvn::windows {

class Win32NetworkInterfaces : public NetworkInterfaces {
 public:
  Win32NetworkInterfaces() = default;

  Result<std::vector<NetworkInterface>> List() override;
};

}  // namespace tvn::windows
