// The state of the iphlpapi.dll test double: the IP side (addresses, routes,
// MTU per family) of each adapter of the wireguard.dll double, kept in files
// so that a test reads what another process (a tunnel service) set.
//
// An adapter of the wireguard double is an IP interface while its record
// exists and its creating process runs; its IP state goes with it. Each
// interface's state is one file C:\ProgramData\IphlpapiDouble\<LUID>.interface
// of "key=value" lines; a machine-wide mutex orders every access.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_addr.h"
#include "base/ip_prefix.h"

namespace tvn::testing {

// The MTU of both families of an interface nobody has set one on.
inline constexpr std::uint32_t kIphlpapiDoubleDefaultMtu = 1420;

struct IphlpapiDoubleAddress {
  // The address with its on-link prefix length.
  IPPrefix address;
  // NL_DAD_STATE as given when the address was added.
  std::uint32_t dadState = 0;
  bool operator==(const IphlpapiDoubleAddress&) const = default;
};

struct IphlpapiDoubleRoute {
  IPPrefix destination;
  // The unspecified address of the family for an on-link route.
  IPAddr nextHop;
  std::uint32_t metric = 0;
  // NL_ROUTE_PROTOCOL as given.
  std::uint32_t protocol = 0;
  bool operator==(const IphlpapiDoubleRoute&) const = default;
};

struct IphlpapiDoubleInterface {
  // The adapter this state belongs to (its name and creating process), so
  // that state left by an adapter that is gone never shows on another.
  std::string adapterName;
  std::uint32_t adapterCreator = 0;
  // Whether the interface is bound to IPv4 and to IPv6.
  bool ipv4 = true;
  bool ipv6 = true;
  std::uint32_t mtu4 = kIphlpapiDoubleDefaultMtu;
  std::uint32_t mtu6 = kIphlpapiDoubleDefaultMtu;
  // In the order added.
  std::vector<IphlpapiDoubleAddress> addresses;
  std::vector<IphlpapiDoubleRoute> routes;
  bool operator==(const IphlpapiDoubleInterface&) const = default;
};

// The file text of an interface's state, and back. Parsing is strict: an
// unknown key or a malformed value is an error.
std::string SerializeIphlpapiDoubleInterface(const IphlpapiDoubleInterface& state);
Result<IphlpapiDoubleInterface> ParseIphlpapiDoubleInterface(std::string_view text);

// An adapter of the wireguard double that is an interface now.
struct IphlpapiDoubleAdapter {
  std::uint64_t luid = 0;
  std::string name;
  std::uint32_t creator = 0;
};

// Holds the double's machine-wide mutex; every function below that touches
// the files needs one held.
class IphlpapiDoubleLock {
 public:
  IphlpapiDoubleLock();
  IphlpapiDoubleLock(const IphlpapiDoubleLock&) = delete;
  IphlpapiDoubleLock& operator=(const IphlpapiDoubleLock&) = delete;
  ~IphlpapiDoubleLock();
  bool Held() const { return held_; }

 private:
  void* mutex_;
  bool held_ = false;
};

// The adapters of the wireguard double that exist now.
std::vector<IphlpapiDoubleAdapter> LiveIphlpapiDoubleAdapters(const IphlpapiDoubleLock& lock);

// The state of the adapter `adapter`: what was stored for it, or a new
// interface's when nothing (or only a gone adapter's state) was.
Result<IphlpapiDoubleInterface> LoadIphlpapiDoubleInterface(const IphlpapiDoubleLock& lock,
                                                            const IphlpapiDoubleAdapter& adapter);
Result<void> SaveIphlpapiDoubleInterface(const IphlpapiDoubleLock& lock, std::uint64_t luid,
                                         const IphlpapiDoubleInterface& state);

// --- What tests use.

// The IP state of the wireguard double's adapter with this LUID; Windows
// error 2 when there is no such adapter.
Result<IphlpapiDoubleInterface> ReadIphlpapiDoubleInterface(std::uint64_t luid);

// Binds (or unbinds) the adapter's interface to a family (4 or 6), as an
// adapter whose IPv6 is turned off has no IPv6 interface.
Result<void> SetIphlpapiDoubleFamily(std::uint64_t luid, int family, bool bound);

}  // namespace tvn::testing
