/*
 * Turns the listed interfaces into one string that changes only when the usable path does.
 * Interfaces that are down, loopback or recognised as this client's tunnel adapters are dropped
 * first, then unusable addresses. What is left is sorted and joined, so the order of the listing
 * never matters.
 */
#include "cmd/talvane/service/network_path.h"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "cmd/talvane/tunnel/tunnel_guid.h"

namespace tvn::program {
namespace {

// The names meshprofile::InterfaceIDForProfile gives: "tvn-" and the first
// 10 lower-case hexadecimal digits of the profile ID.
bool isMeshTunnelName(std::string_view name) {
  constexpr std::string_view kPrefix = "tvn-";
  constexpr std::size_t kDigits = 10;
  if (!name.starts_with(kPrefix)) return false;
  const std::string_view digits = name.substr(kPrefix.size());
  // Exactly ten digits after the prefix: "tvn-012345678" (nine) and "tvn-0123456789a" (eleven)
  // both fail, as does any upper-case hex digit.
  return digits.size() == kDigits && std::ranges::all_of(digits, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The adapter name Windows reports for a GUID: its text in braces.
std::string adapterNameOf(const windows::Guid& guid) {
  // Fields are upper-case and zero-padded, so data1 0x1A prints as 0000001A. data4's eight bytes
  // follow as two and then six, split by the dash added before byte 2.
  std::string text = Format("{%08X-%04X-%04X-", guid.data1, guid.data2, guid.data3);
  for (std::size_t i = 0; i < guid.data4.size(); ++i) {
    if (i == 2) text += '-';
    text += Format("%02X", guid.data4[i]);
  }
  text += '}';
  return text;
}

// ranges::equal also fails when the lengths differ; adding 32 lowers only 'A' to 'Z'.
bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

bool isOwnTunnelAdapter(const windows::NetworkInterface& iface) {
  return isMeshTunnelName(iface.alias) &&
         equalIgnoringAsciiCase(iface.name, adapterNameOf(fixedTunnelGuid(iface.alias)));
}

std::string networkPathSignature(windows::NetworkInterfaces& interfaces) {
  Result<std::vector<windows::NetworkInterface>> listed = interfaces.List();
  // A failed listing returns the same empty string as a machine with no usable address.
  if (!listed) return {};
  std::vector<std::string> entries;
  for (const windows::NetworkInterface& iface : *listed) {
    if (!iface.up || iface.loopback || isOwnTunnelAdapter(iface)) continue;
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
