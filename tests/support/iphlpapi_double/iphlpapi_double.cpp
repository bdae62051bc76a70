// A stand-in for iphlpapi.dll, for tests under Wine, whose own IP Helper
// lacks the calls that configure an interface (a process that reaches one is
// ended). The adapters of the wireguard.dll double are its interfaces; their
// addresses, routes and MTU are files (iphlpapi_double_state.h) that another
// process reads. The machine's own interfaces are listed beside them, read
// through Wine's IP Helper, and never changed.
//
// Calls the double does not model pass through to Wine's IP Helper. The
// exports are named in iphlpapi.def; the functions here carry a prefix so
// that they do not meet the system headers' declarations.
#include <winsock2.h>
#include <ws2tcpip.h>
// After the socket headers:
#include <iphlpapi.h>
#include <netioapi.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/support/iphlpapi_double/iphlpapi_double_state.h"

namespace {

// tvn::IPAddr is spelled out: the IP Helper headers have an IPAddr of their own.
using tvn::IPPrefix;
using tvn::testing::IphlpapiDoubleAdapter;
using tvn::testing::IphlpapiDoubleInterface;
using tvn::testing::IphlpapiDoubleLock;

// Interface indexes the double gives its adapters: far above the machine's.
constexpr ULONG kIndexBase = 1000;
// What the interface rows report as the site prefix length, for both
// families, as Windows does.
constexpr ULONG kSitePrefixLength = 64;
constexpr ULONG kInfiniteLifetime = 0xFFFFFFFF;

// An address inside this module, to find its handle by.
void DoubleModuleMarker() {}

// Wine's own IP Helper, loaded from System32 beside this module.
class SystemIpHelper {
 public:
  SystemIpHelper() {
    wchar_t directory[MAX_PATH];
    const UINT length = GetSystemDirectoryW(directory, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return;
    const std::wstring path = std::wstring(directory, length) + L"\\iphlpapi.dll";
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, 0);
    HMODULE self = nullptr;
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&DoubleModuleMarker), &self);
    // A loader that hands back this double has no other IP Helper to offer.
    if (module == nullptr || module == self) return;
    module_ = module;
  }
  SystemIpHelper(const SystemIpHelper&) = delete;
  SystemIpHelper& operator=(const SystemIpHelper&) = delete;

  template <class Function>
  Function* Find(const char* name) const {
    if (module_ == nullptr) return nullptr;
    return reinterpret_cast<Function*>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
  }

 private:
  // Kept loaded for the life of the process.
  HMODULE module_ = nullptr;
};

const SystemIpHelper& System() {
  static const SystemIpHelper system;
  return system;
}

// Runs an export's body; a C++ exception never crosses into the caller.
template <class Body>
DWORD Guarded(Body body) {
  try {
    return body();
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

std::optional<tvn::IPAddr> AddressOf(const SOCKADDR_INET& address) {
  if (address.si_family == AF_INET) {
    std::array<std::uint8_t, 4> bytes;
    std::memcpy(bytes.data(), &address.Ipv4.sin_addr, 4);
    return tvn::IPAddr::From4(bytes);
  }
  if (address.si_family == AF_INET6) {
    std::array<std::uint8_t, 16> bytes;
    std::memcpy(bytes.data(), &address.Ipv6.sin6_addr, 16);
    return tvn::IPAddr::From16(bytes);
  }
  return std::nullopt;
}

SOCKADDR_INET SocketAddress(const tvn::IPAddr& address) {
  SOCKADDR_INET out{};
  const std::span<const std::uint8_t> bytes = address.Bytes();
  if (address.Is4()) {
    out.Ipv4.sin_family = AF_INET;
    std::memcpy(&out.Ipv4.sin_addr, bytes.data(), 4);
  } else {
    out.Ipv6.sin6_family = AF_INET6;
    std::memcpy(&out.Ipv6.sin6_addr, bytes.data(), 16);
  }
  return out;
}

ULONG IndexOf(std::uint64_t luid) {
  return kIndexBase + static_cast<ULONG>((luid >> 24) & 0xFFFFFF);
}

bool FamilyMatches(ADDRESS_FAMILY wanted, const tvn::IPAddr& address) {
  return wanted == AF_UNSPEC || (wanted == AF_INET) == address.Is4();
}

bool Bound(const IphlpapiDoubleInterface& state, bool v4) {
  return v4 ? state.ipv4 : state.ipv6;
}

// The adapter a row names, by LUID or else by interface index.
std::optional<IphlpapiDoubleAdapter> FindAdapter(const IphlpapiDoubleLock& lock,
                                                 const NET_LUID& luid, NET_IFINDEX index) {
  for (IphlpapiDoubleAdapter& adapter : tvn::testing::LiveIphlpapiDoubleAdapters(lock)) {
    if (luid.Value != 0 ? adapter.luid == luid.Value : IndexOf(adapter.luid) == index)
      return std::move(adapter);
  }
  return std::nullopt;
}

// Whether the machine's own IP Helper lists rows of this interface: the
// double never changes those.
bool SystemInterface(const NET_LUID& luid) {
  auto* getAddresses =
      System().Find<decltype(::GetUnicastIpAddressTable)>("GetUnicastIpAddressTable");
  auto* freeTable = System().Find<decltype(::FreeMibTable)>("FreeMibTable");
  if (getAddresses == nullptr || freeTable == nullptr) return false;
  MIB_UNICASTIPADDRESS_TABLE* table = nullptr;
  if (getAddresses(AF_UNSPEC, &table) != NO_ERROR) return false;
  bool found = false;
  for (ULONG i = 0; i < table->NumEntries; ++i)
    found = found || table->Table[i].InterfaceLuid.Value == luid.Value;
  freeTable(table);
  return found;
}

// An interface the double does not have: one of the machine's (which it
// leaves alone) or none at all.
DWORD Unknown(const NET_LUID& luid, DWORD otherwise) {
  return SystemInterface(luid) ? ERROR_ACCESS_DENIED : otherwise;
}

// A MIB table of `rows` in memory FreeMibTable releases. Wine's IP Helper
// allocates its tables on the process heap too.
template <class TableType, class Row>
DWORD NewTable(const std::vector<Row>& rows, TableType** out) {
  constexpr std::size_t kRowsAt = offsetof(TableType, Table);
  const std::size_t size = kRowsAt + std::max<std::size_t>(rows.size(), 1) * sizeof(Row);
  void* memory = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
  if (memory == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  auto* table = static_cast<TableType*>(memory);
  table->NumEntries = static_cast<ULONG>(rows.size());
  if (!rows.empty())
    std::memcpy(static_cast<std::byte*>(memory) + kRowsAt, rows.data(), rows.size() * sizeof(Row));
  *out = table;
  return NO_ERROR;
}

// The machine's rows of a table, through Wine's IP Helper.
template <class TableType, class Row, class Get>
DWORD SystemRows(const char* name, ADDRESS_FAMILY family, std::vector<Row>& rows) {
  auto* get = System().Find<Get>(name);
  auto* freeTable = System().Find<decltype(::FreeMibTable)>("FreeMibTable");
  if (get == nullptr || freeTable == nullptr) return NO_ERROR;
  TableType* table = nullptr;
  const DWORD status = get(family, &table);
  if (status == ERROR_NOT_FOUND) return NO_ERROR;
  if (status != NO_ERROR) return status;
  const Row* first = table->Table;
  rows.insert(rows.end(), first, first + table->NumEntries);
  freeTable(table);
  return NO_ERROR;
}

bool ValidFamily(ADDRESS_FAMILY family) {
  return family == AF_UNSPEC || family == AF_INET || family == AF_INET6;
}

// Reads the state of the adapter a row names, changes it and stores it.
template <class Change>
DWORD ChangeInterface(const NET_LUID& luid, NET_IFINDEX index, DWORD unknown, Change change) {
  if (luid.Value == 0 && index == 0) return ERROR_INVALID_PARAMETER;
  const IphlpapiDoubleLock lock;
  if (!lock.Held()) return ERROR_LOCK_VIOLATION;
  const std::optional<IphlpapiDoubleAdapter> adapter = FindAdapter(lock, luid, index);
  if (!adapter) return Unknown(luid, unknown);
  tvn::Result<IphlpapiDoubleInterface> state =
      tvn::testing::LoadIphlpapiDoubleInterface(lock, *adapter);
  if (!state) return ERROR_INVALID_DATA;
  const DWORD status = change(*state);
  if (status != NO_ERROR) return status;
  if (!tvn::testing::SaveIphlpapiDoubleInterface(lock, adapter->luid, *state))
    return ERROR_WRITE_FAULT;
  return NO_ERROR;
}

}  // namespace

extern "C" {

// The Initialize calls give what a caller leaves alone the values that mean
// "unchanged" or "infinite", and zero elsewhere.
VOID WINAPI DoubleInitializeUnicastIpAddressEntry(MIB_UNICASTIPADDRESS_ROW* row) {
  std::memset(row, 0, sizeof *row);
  row->PrefixOrigin = IpPrefixOriginUnchanged;
  row->SuffixOrigin = IpSuffixOriginUnchanged;
  row->ValidLifetime = kInfiniteLifetime;
  row->PreferredLifetime = kInfiniteLifetime;
  row->OnLinkPrefixLength = 0xFF;
}

DWORD WINAPI DoubleCreateUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row) {
  return Guarded([&]() -> DWORD {
    if (row == nullptr) return ERROR_INVALID_PARAMETER;
    const std::optional<tvn::IPAddr> address = AddressOf(row->Address);
    if (!address) return ERROR_INVALID_PARAMETER;
    const IPPrefix prefix = IPPrefix::From(*address, row->OnLinkPrefixLength);
    if (!prefix.IsValid()) return ERROR_INVALID_PARAMETER;
    return ChangeInterface(
        row->InterfaceLuid, row->InterfaceIndex, ERROR_NOT_FOUND,
        [&](IphlpapiDoubleInterface& state) -> DWORD {
          if (!Bound(state, address->Is4())) return ERROR_NOT_FOUND;
          for (const auto& present : state.addresses) {
            if (present.address.Addr() == *address) return ERROR_OBJECT_ALREADY_EXISTS;
          }
          state.addresses.push_back({prefix, static_cast<std::uint32_t>(row->DadState)});
          return NO_ERROR;
        });
  });
}

DWORD WINAPI DoubleDeleteUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row) {
  return Guarded([&]() -> DWORD {
    if (row == nullptr) return ERROR_INVALID_PARAMETER;
    const std::optional<tvn::IPAddr> address = AddressOf(row->Address);
    if (!address) return ERROR_INVALID_PARAMETER;
    return ChangeInterface(
        row->InterfaceLuid, row->InterfaceIndex, ERROR_NOT_FOUND,
        [&](IphlpapiDoubleInterface& state) -> DWORD {
          const auto found =
              std::find_if(state.addresses.begin(), state.addresses.end(),
                           [&](const auto& present) { return present.address.Addr() == *address; });
          if (found == state.addresses.end()) return ERROR_NOT_FOUND;
          state.addresses.erase(found);
          return NO_ERROR;
        });
  });
}

DWORD WINAPI DoubleGetUnicastIpAddressTable(ADDRESS_FAMILY family,
                                            MIB_UNICASTIPADDRESS_TABLE** table) {
  return Guarded([&]() -> DWORD {
    if (table == nullptr || !ValidFamily(family)) return ERROR_INVALID_PARAMETER;
    std::vector<MIB_UNICASTIPADDRESS_ROW> rows;
    const DWORD status =
        SystemRows<MIB_UNICASTIPADDRESS_TABLE, MIB_UNICASTIPADDRESS_ROW,
                   decltype(::GetUnicastIpAddressTable)>("GetUnicastIpAddressTable", family, rows);
    if (status != NO_ERROR) return status;
    const IphlpapiDoubleLock lock;
    if (!lock.Held()) return ERROR_LOCK_VIOLATION;
    for (const IphlpapiDoubleAdapter& adapter : tvn::testing::LiveIphlpapiDoubleAdapters(lock)) {
      tvn::Result<IphlpapiDoubleInterface> state =
          tvn::testing::LoadIphlpapiDoubleInterface(lock, adapter);
      if (!state) return ERROR_INVALID_DATA;
      for (const auto& present : state->addresses) {
        if (!FamilyMatches(family, present.address.Addr())) continue;
        MIB_UNICASTIPADDRESS_ROW& row = rows.emplace_back();
        DoubleInitializeUnicastIpAddressEntry(&row);
        row.Address = SocketAddress(present.address.Addr());
        row.InterfaceLuid.Value = adapter.luid;
        row.InterfaceIndex = IndexOf(adapter.luid);
        row.PrefixOrigin = IpPrefixOriginManual;
        row.SuffixOrigin = IpSuffixOriginManual;
        row.OnLinkPrefixLength = static_cast<UINT8>(present.address.Bits());
        row.DadState = static_cast<NL_DAD_STATE>(present.dadState);
      }
    }
    return NewTable(rows, table);
  });
}

VOID WINAPI DoubleInitializeIpForwardEntry(MIB_IPFORWARD_ROW2* row) {
  std::memset(row, 0, sizeof *row);
  row->ValidLifetime = kInfiniteLifetime;
  row->PreferredLifetime = kInfiniteLifetime;
}

DWORD WINAPI DoubleCreateIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) {
  return Guarded([&]() -> DWORD {
    if (row == nullptr) return ERROR_INVALID_PARAMETER;
    const std::optional<tvn::IPAddr> destination = AddressOf(row->DestinationPrefix.Prefix);
    const std::optional<tvn::IPAddr> nextHop = AddressOf(row->NextHop);
    if (!destination || !nextHop || destination->Is4() != nextHop->Is4())
      return ERROR_INVALID_PARAMETER;
    const IPPrefix prefix = IPPrefix::From(*destination, row->DestinationPrefix.PrefixLength);
    // A destination with host bits set is refused, not masked.
    if (!prefix.IsValid() || !prefix.IsMasked()) return ERROR_INVALID_PARAMETER;
    return ChangeInterface(
        row->InterfaceLuid, row->InterfaceIndex, ERROR_NOT_FOUND,
        [&](IphlpapiDoubleInterface& state) -> DWORD {
          if (!Bound(state, prefix.Is4())) return ERROR_NOT_FOUND;
          for (const auto& present : state.routes) {
            if (present.destination == prefix && present.nextHop == *nextHop)
              return ERROR_OBJECT_ALREADY_EXISTS;
          }
          state.routes.push_back({prefix, *nextHop, static_cast<std::uint32_t>(row->Metric),
                                  static_cast<std::uint32_t>(row->Protocol)});
          return NO_ERROR;
        });
  });
}

DWORD WINAPI DoubleDeleteIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) {
  return Guarded([&]() -> DWORD {
    if (row == nullptr) return ERROR_INVALID_PARAMETER;
    const std::optional<tvn::IPAddr> destination = AddressOf(row->DestinationPrefix.Prefix);
    const std::optional<tvn::IPAddr> nextHop = AddressOf(row->NextHop);
    if (!destination || !nextHop) return ERROR_INVALID_PARAMETER;
    const IPPrefix prefix = IPPrefix::From(*destination, row->DestinationPrefix.PrefixLength);
    return ChangeInterface(
        row->InterfaceLuid, row->InterfaceIndex, ERROR_NOT_FOUND,
        [&](IphlpapiDoubleInterface& state) -> DWORD {
          const auto found =
              std::find_if(state.routes.begin(), state.routes.end(), [&](const auto& present) {
                return present.destination == prefix && present.nextHop == *nextHop;
              });
          if (found == state.routes.end()) return ERROR_NOT_FOUND;
          state.routes.erase(found);
          return NO_ERROR;
        });
  });
}

DWORD WINAPI DoubleGetIpForwardTable2(ADDRESS_FAMILY family, MIB_IPFORWARD_TABLE2** table) {
  return Guarded([&]() -> DWORD {
    if (table == nullptr || !ValidFamily(family)) return ERROR_INVALID_PARAMETER;
    std::vector<MIB_IPFORWARD_ROW2> rows;
    const DWORD status =
        SystemRows<MIB_IPFORWARD_TABLE2, MIB_IPFORWARD_ROW2, decltype(::GetIpForwardTable2)>(
            "GetIpForwardTable2", family, rows);
    if (status != NO_ERROR) return status;
    const IphlpapiDoubleLock lock;
    if (!lock.Held()) return ERROR_LOCK_VIOLATION;
    for (const IphlpapiDoubleAdapter& adapter : tvn::testing::LiveIphlpapiDoubleAdapters(lock)) {
      tvn::Result<IphlpapiDoubleInterface> state =
          tvn::testing::LoadIphlpapiDoubleInterface(lock, adapter);
      if (!state) return ERROR_INVALID_DATA;
      for (const auto& present : state->routes) {
        if (!FamilyMatches(family, present.destination.Addr())) continue;
        MIB_IPFORWARD_ROW2& row = rows.emplace_back();
        std::memset(&row, 0, sizeof row);
        row.InterfaceLuid.Value = adapter.luid;
        row.InterfaceIndex = IndexOf(adapter.luid);
        row.DestinationPrefix.Prefix = SocketAddress(present.destination.Addr());
        row.DestinationPrefix.PrefixLength = static_cast<UINT8>(present.destination.Bits());
        row.NextHop = SocketAddress(present.nextHop);
        row.ValidLifetime = kInfiniteLifetime;
        row.PreferredLifetime = kInfiniteLifetime;
        row.Metric = present.metric;
        row.Protocol = static_cast<NL_ROUTE_PROTOCOL>(present.protocol);
        row.Origin = NlroManual;
      }
    }
    return NewTable(rows, table);
  });
}

VOID WINAPI DoubleInitializeIpInterfaceEntry(MIB_IPINTERFACE_ROW* row) {
  std::memset(row, 0, sizeof *row);
}

DWORD WINAPI DoubleGetIpInterfaceEntry(MIB_IPINTERFACE_ROW* row) {
  return Guarded([&]() -> DWORD {
    if (row == nullptr || (row->Family != AF_INET && row->Family != AF_INET6))
      return ERROR_INVALID_PARAMETER;
    if (row->InterfaceLuid.Value == 0 && row->InterfaceIndex == 0) return ERROR_INVALID_PARAMETER;
    const bool v4 = row->Family == AF_INET;
    const IphlpapiDoubleLock lock;
    if (!lock.Held()) return ERROR_LOCK_VIOLATION;
    const std::optional<IphlpapiDoubleAdapter> adapter =
        FindAdapter(lock, row->InterfaceLuid, row->InterfaceIndex);
    if (!adapter) return Unknown(row->InterfaceLuid, ERROR_FILE_NOT_FOUND);
    tvn::Result<IphlpapiDoubleInterface> state =
        tvn::testing::LoadIphlpapiDoubleInterface(lock, *adapter);
    if (!state) return ERROR_INVALID_DATA;
    // Not bound to this family: no interface of it.
    if (!Bound(*state, v4)) return ERROR_NOT_FOUND;
    const ADDRESS_FAMILY family = row->Family;
    std::memset(row, 0, sizeof *row);
    row->Family = family;
    row->InterfaceLuid.Value = adapter->luid;
    row->InterfaceIndex = IndexOf(adapter->luid);
    row->NlMtu = v4 ? state->mtu4 : state->mtu6;
    row->SitePrefixLength = kSitePrefixLength;
    row->Connected = TRUE;
    row->UseAutomaticMetric = TRUE;
    return NO_ERROR;
  });
}

DWORD WINAPI DoubleSetIpInterfaceEntry(MIB_IPINTERFACE_ROW* row) {
  return Guarded([&]() -> DWORD {
    if (row == nullptr || (row->Family != AF_INET && row->Family != AF_INET6))
      return ERROR_INVALID_PARAMETER;
    const bool v4 = row->Family == AF_INET;
    // Windows refuses an IPv4 row whose site prefix length is not zero.
    if (v4 && row->SitePrefixLength != 0) return ERROR_INVALID_PARAMETER;
    // The least MTU of each family (RFC 791, RFC 8200).
    if (row->NlMtu < (v4 ? 576u : 1280u)) return ERROR_INVALID_PARAMETER;
    return ChangeInterface(row->InterfaceLuid, row->InterfaceIndex, ERROR_FILE_NOT_FOUND,
                           [&](IphlpapiDoubleInterface& state) -> DWORD {
                             if (!Bound(state, v4)) return ERROR_NOT_FOUND;
                             (v4 ? state.mtu4 : state.mtu6) = row->NlMtu;
                             return NO_ERROR;
                           });
  });
}

VOID WINAPI DoubleFreeMibTable(PVOID memory) {
  if (memory != nullptr) HeapFree(GetProcessHeap(), 0, memory);
}

// --- Passed through to Wine's IP Helper.

NET_IFINDEX WINAPI DoubleIfNameToIndex(PCSTR name) {
  auto* real = System().Find<decltype(::if_nametoindex)>("if_nametoindex");
  return real != nullptr ? real(name) : 0;
}

ULONG WINAPI DoubleGetAdaptersAddresses(ULONG family, ULONG flags, PVOID reserved,
                                        IP_ADAPTER_ADDRESSES* addresses, ULONG* size) {
  auto* real = System().Find<decltype(::GetAdaptersAddresses)>("GetAdaptersAddresses");
  return real != nullptr ? real(family, flags, reserved, addresses, size) : ERROR_NOT_SUPPORTED;
}

}  // extern "C"
