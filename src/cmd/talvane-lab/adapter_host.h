// `talvane-lab adapter-host`: the real data plane behind the lab's
// wireguard.dll and iphlpapi.dll (tests/support/lab_adapter), for
// talvane.exe run under Wine in a lab network namespace.
//
// Usage:
//   ip netns exec <ns> talvane-lab adapter-host <dir>/talvane-lab-adapter-host.txt
//       [<other dir>/talvane-lab-adapter-host.txt ...]
// Run it as root, in the same network namespace as the Wine processes, with
// wireguard-go on PATH and /dev/net/tun. It listens on 127.0.0.1 (a port the
// system picks), writes "127.0.0.1:<port>\n" to every address file, prints
// "talvane-lab adapter-host: serving 127.0.0.1:<port>" on standard output
// once it accepts connections, and serves until SIGINT or SIGTERM, which
// end every adapter it made.
//
// Where the DLLs go: build/windows/tests/support/lab_adapter/dlls holds the
// lab wireguard.dll and iphlpapi.dll. Each reads the host's address from
// talvane-lab-adapter-host.txt beside itself. talvane.exe loads
// wireguard.dll from its own directory (else System32) and iphlpapi.dll from
// System32: put wireguard.dll beside the installed talvane.exe and
// iphlpapi.dll in the prefix's windows\system32 (each with an address file),
// and give the prefix the DLL override iphlpapi=n for talvane.exe
// (HKCU\Software\Wine\AppDefaults\talvane.exe\DllOverrides, value
// "iphlpapi" = "native"), the one processes started by Wine's service
// manager read. Nothing in talvane.exe knows it runs in the lab. The
// prefix needs nothing else: the DLLs reach the host with Winsock over
// loopback, which Wine implements. In System32 the lab iphlpapi.dll stands
// in place of Wine's, so the calls it passes through to Wine's IP Helper
// (GetAdaptersAddresses, if_nametoindex) fail there with
// ERROR_NOT_SUPPORTED / 0, as with the test double; the machine's own rows
// are then missing from the address and route tables, which only ever hold
// the host's adapters.
//
// tests/support/lab_adapter/data-plane-test shows the whole path: the host,
// the probe under Wine, and what Linux then holds.
//
// Each loaded DLL keeps one connection; the adapters a connection created
// go when it closes, as a WireGuardNT adapter goes with the process that
// created it. The host invents each adapter's LUID (a virtual interface,
// type 53, with an index of its own), stable for the adapter's life, and
// maps it to the Linux interface, which has the adapter's name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/talvane-lab/uapi_driver.h"

namespace tvn::lab {

// The adapters and IP configuration of one namespace, shared by every
// connection.
class AdapterHost {
 public:
  AdapterHost() = default;
  UAPIDriver& Driver() { return driver_; }
  // The LUIDs of adapters made here that still run.
  std::vector<windows::NetLuid> LiveAdapters();
  void Created(windows::NetLuid luid) { made_.insert(luid.value); }

 private:
  UAPIDriver driver_;
  std::set<std::uint64_t> made_;
};

// One connection's adapter handles; they close with it.
class AdapterHostSession {
 public:
  explicit AdapterHostSession(AdapterHost& host) : host_(host) {}
  AdapterHostSession(const AdapterHostSession&) = delete;
  AdapterHostSession& operator=(const AdapterHostSession&) = delete;

  // The answer body to one request body. A malformed request (unknown
  // operation, short or trailing fields, oversized strings, unknown
  // families) is answered ERROR_INVALID_PARAMETER and changes nothing.
  std::vector<std::uint8_t> Handle(std::span<const std::uint8_t> request);

 private:
  AdapterHost& host_;
  std::map<std::uint64_t, std::unique_ptr<windows::WireGuardAdapter>> handles_;
  std::uint64_t nextHandle_ = 1;
};

Result<void> RunAdapterHostCommand(std::span<const std::string> args);

}  // namespace tvn::lab
