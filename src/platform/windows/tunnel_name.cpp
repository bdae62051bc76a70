/*
 * Checks tunnel names character by character, then rejects a dot at either end and a reserved
 * device name before the first dot, and builds a service name only from a name that passes.
 * Letters are compared without regard to case only within ASCII, so other bytes must match
 * exactly.
 */
#include "platform/windows/tunnel_name.h"

#include <array>

namespace tvn::windows {
namespace {

bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '=' || c == '+' || c == '.' || c == '-';
}

char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// Names that Windows gives to devices in every directory.
bool IsReservedDeviceName(std::string_view stem) {
  constexpr std::array<std::string_view, 4> kPlain = {"con", "prn", "aux", "nul"};
  for (const std::string_view reserved : kPlain)
    if (EqualFold(stem, reserved)) return true;
  // Only a four-character stem ending in 1 to 9 can be COM or LPT, so "COM0" and "COM10" return
  // false here.
  if (stem.size() != 4 || stem[3] < '1' || stem[3] > '9') return false;
  const std::string_view head = stem.substr(0, 3);
  return EqualFold(head, "com") || EqualFold(head, "lpt");
}

}  // namespace

bool IsValidTunnelName(std::string_view name) {
  if (name.empty() || name.size() > kMaxTunnelNameLength) return false;
  for (const char c : name)
    if (!IsNameCharacter(c)) return false;
  if (name.front() == '.' || name.back() == '.') return false;
  // Without a dot, find gives npos and substr takes the whole name; "nul.x.y" checks "nul".
  return !IsReservedDeviceName(name.substr(0, name.find('.')));
}

Result<std::string> ServiceNameOfTunnel(std::string_view name) {
  if (!IsValidTunnelName(name)) return kErrInvalidTunnelName;
  return "WireGuardTunnel$" + std::string(name);
}

}  // namespace tvn::windows
