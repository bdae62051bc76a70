#include "cmd/talvane/service/network_path.h"

#include <algorithm>
#include <vector>

namespace tvn::program {

std::string networkPathSignature(windows::NetworkInterfaces& interfaces) {
  Result<std::vector<windows::NetworkInterface>> listed = interfaces.List();
  if (!listed) return {};
  std::vector<std::string> entries;
  for (const windows::NetworkInterface& iface : *listed) {
    if (!iface.up || iface.loopback) continue;
    for (const IPPrefix& prefix : iface.addresses) {
      if (!prefix.IsValid()) continue;
      const IPAddr address = prefix.Addr();
      if (address.IsLoopback() || address.IsLinkLocalUnicast()) continue;
      entries.push_back(iface.name + "=" + address.String());
    }
  }
  // std::string orders by unsigned bytes.
  std::ranges::sort(entries);
  std::string signature;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) signature += '\0';
    signature += entries[i];
  }
  return signature;
}

}  // namespace tvn::program
