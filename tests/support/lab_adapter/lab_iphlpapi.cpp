// The lab's iphlpapi.dll: the IP Helper calls talvane.exe makes to
// configure its adapter, forwarded to the adapter host (talvane-lab
// adapter-host), which applies them with `ip` to the Linux interface of the
// adapter's LUID. The host's adapters are listed after the machine's own
// rows, which come from Wine's IP Helper, as do the calls the host does not
// serve.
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
#include <string>
#include <vector>

#include "cmd/talvane-lab/adapter_host_protocol.h"
#include "tests/support/lab_adapter/host_connection.h"

namespace {

using tvn::lab::HostOperation;
using tvn::lab::MessageReader;
using tvn::lab::MessageWriter;

// Interface indexes of the host's adapters: far above the machine's.
constexpr ULONG kIndexBase = 1000;
// Reported as the site prefix length of every interface row the host answers for.
constexpr ULONG kSitePrefixLength = 64;
// The value Windows uses for a lifetime that never expires.
constexpr ULONG kInfiniteLifetime = 0xFFFFFFFF;
// Bounds what a list answer may claim before its rows are read.
constexpr std::uint32_t kMaxRows = 65536;

// Only its address matters: it lets GetModuleHandleExW find this DLL's handle, to compare with
// what the loader returns.
void LabModuleMarker() {}

// Wine's own IP Helper, loaded from System32 beside this module.
class SystemIpHelper {
 public:
  // On any failure module_ stays null, so every Find returns null and callers fall back to leaving
  // out system rows or to their failure value.
  SystemIpHelper() {
    wchar_t directory[MAX_PATH];
    const UINT length = GetSystemDirectoryW(directory, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return;
    const std::wstring path = std::wstring(directory, length) + L"\\iphlpapi.dll";
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, 0);
    HMODULE self = nullptr;
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&LabModuleMarker), &self);
    // A loader that hands back this module has no other IP Helper to offer.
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
  HMODULE module_ = nullptr;  // kept loaded for the life of the process
};

// Loaded on the first call that needs Wine's IP Helper, and never unloaded.
const SystemIpHelper& System() {
  static const SystemIpHelper system;
  return system;
}

// Runs an exported call's body so that no exception, such as a failed allocation in a vector or a
// message, crosses the WINAPI boundary; any exception becomes ERROR_NOT_ENOUGH_MEMORY.
template <class Body>
DWORD Guarded(Body body) {
  try {
    return body();
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

// Only the family and the address bytes are taken, while ports, flow info and scope id are
// ignored. Any other family gives nothing, which callers turn into ERROR_INVALID_PARAMETER.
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

// Takes bits 24 to 47 of the LUID and offsets them by kIndexBase: a LUID whose bits 24 to 47 hold
// 5 gets index 1005.
ULONG IndexOf(std::uint64_t luid) {
  return kIndexBase + static_cast<ULONG>((luid >> 24) & 0xFFFFFF);
}

// The LUID a row names, by LUID or else by one of the host's indexes.
std::uint64_t LuidOf(const NET_LUID& luid, NET_IFINDEX index) {
  // A nonzero LUID wins, and a zero LUID with an index of kIndexBase or below stays zero.
  // Otherwise the index becomes a LUID with 53 in the top 16 bits and the index minus kIndexBase
  // in bits 24 to 47. So index 1005 gives (53 << 48) | (5 << 24), and IndexOf maps that back to
  // 1005.
  if (luid.Value != 0 || index <= kIndexBase) return luid.Value;
  return (std::uint64_t{53} << 48) | ((std::uint64_t{index - kIndexBase} & 0xFFFFFF) << 24);
}

// AF_UNSPEC, like any family other than the two, is sent as 0.
std::uint16_t FamilyNumber(ADDRESS_FAMILY family) {
  return family == AF_INET ? tvn::lab::kFamilyIPv4 : family == AF_INET6 ? tvn::lab::kFamilyIPv6 : 0;
}

MessageWriter Request(HostOperation op) {
  MessageWriter out;
  out.U8(static_cast<std::uint8_t>(op));
  return out;
}

// The host's status of a request, or why it could not be asked; `answer`
// holds the body on success.
DWORD Ask(MessageWriter& out, std::vector<std::uint8_t>* answer = nullptr) {
  DWORD failure = 0;
  std::optional<tvn::lab::HostAnswer> got = tvn::lab::AskHost(out, failure);
  if (!got) return failure;
  // The body is handed over only for a zero status; on any failure `answer` is left untouched.
  if (got->status == 0 && answer != nullptr) *answer = std::move(got->body);
  return got->status;
}

template <class TableType, class Row>
DWORD NewTable(const std::vector<Row>& rows, TableType** out) {
  // Rows are copied to where the Table array starts inside the MIB table type, past NumEntries and
  // any padding.
  constexpr std::size_t kRowsAt = offsetof(TableType, Table);
  // Room for at least one row is kept, as the table type declares its Table array with one
  // element; an empty list still gets a zeroed table with NumEntries 0.
  const std::size_t size = kRowsAt + std::max<std::size_t>(rows.size(), 1) * sizeof(Row);
  // Allocated on the process heap so that LabFreeMibTable, which calls HeapFree on the same heap,
  // releases it.
  void* memory = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
  if (memory == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  auto* table = static_cast<TableType*>(memory);
  table->NumEntries = static_cast<ULONG>(rows.size());
  if (!rows.empty())
    std::memcpy(static_cast<std::byte*>(memory) + kRowsAt, rows.data(), rows.size() * sizeof(Row));
  *out = table;
  return NO_ERROR;
}

template <class TableType, class Row, class Get>
DWORD SystemRows(const char* name, ADDRESS_FAMILY family, std::vector<Row>& rows) {
  auto* get = System().Find<Get>(name);
  auto* freeTable = System().Find<decltype(::FreeMibTable)>("FreeMibTable");
  // Without Wine's IP Helper the machine's rows are left out rather than treated as an error.
  if (get == nullptr || freeTable == nullptr) return NO_ERROR;
  TableType* table = nullptr;
  const DWORD status = get(family, &table);
  // Windows reports a family with no rows as ERROR_NOT_FOUND; it counts here as an empty list so
  // that the host's rows still follow.
  if (status == ERROR_NOT_FOUND) return NO_ERROR;
  if (status != NO_ERROR) return status;
  const Row* first = table->Table;
  // The rows are copied out before the table is freed with the system module's own FreeMibTable,
  // since that module allocated it.
  rows.insert(rows.end(), first, first + table->NumEntries);
  freeTable(table);
  return NO_ERROR;
}

bool ValidFamily(ADDRESS_FAMILY family) {
  return family == AF_UNSPEC || family == AF_INET || family == AF_INET6;
}

}  // namespace

extern "C" {

VOID WINAPI LabInitializeUnicastIpAddressEntry(MIB_UNICASTIPADDRESS_ROW* row) {
  std::memset(row, 0, sizeof *row);
  row->PrefixOrigin = IpPrefixOriginUnchanged;
  row->SuffixOrigin = IpSuffixOriginUnchanged;
  row->ValidLifetime = kInfiniteLifetime;
  row->PreferredLifetime = kInfiniteLifetime;
  row->OnLinkPrefixLength = 0xFF;
}

// Sends the LUID (derived from the index when the LUID is zero), the address and its on-link
// prefix length. No other field of the row, such as DAD state or lifetimes, is sent.
DWORD WINAPI LabCreateUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row) {
  return Guarded([&]() -> DWORD {
    if (row == nullptr) return ERROR_INVALID_PARAMETER;
    const std::optional<tvn::IPAddr> address = AddressOf(row->Address);
    if (!address) return ERROR_INVALID_PARAMETER;
    MessageWriter out = Request(HostOperation::kAddAddress);
    out.U64(LuidOf(row->InterfaceLuid, row->InterfaceIndex))
        .Address(*address)
        .U8(row->OnLinkPrefixLength);
    return Ask(out);
  });
}

// Names the address by LUID and address alone; the prefix length is not sent.
DWORD WINAPI LabDeleteUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row) {
  return Guarded([&]() -> DWORD {
    if (row == nullptr) return ERROR_INVALID_PARAMETER;
    const std::optional<tvn::IPAddr> address = AddressOf(row->Address);
    if (!address) return ERROR_INVALID_PARAMETER;
    MessageWriter out = Request(HostOperation::kDeleteAddress);
    out.U64(LuidOf(row->InterfaceLuid, row->InterfaceIndex)).Address(*address);
    return Ask(out);
  });
}

// Puts Wine's rows for the family first and appends the host's rows after them, all in one table
// that LabFreeMibTable frees.
DWORD WINAPI LabGetUnicastIpAddressTable(ADDRESS_FAMILY family,
                                         MIB_UNICASTIPADDRESS_TABLE** table) {
  return Guarded([&]() -> DWORD {
    if (table == nullptr || !ValidFamily(family)) return ERROR_INVALID_PARAMETER;
    std::vector<MIB_UNICASTIPADDRESS_ROW> rows;
    DWORD status =
        SystemRows<MIB_UNICASTIPADDRESS_TABLE, MIB_UNICASTIPADDRESS_ROW,
                   decltype(::GetUnicastIpAddressTable)>("GetUnicastIpAddressTable", family, rows);
    if (status != NO_ERROR) return status;
    MessageWriter out = Request(HostOperation::kListAddresses);
    out.U16(FamilyNumber(family));
    std::vector<std::uint8_t> answer;
    if ((status = Ask(out, &answer)) != NO_ERROR) return status;
    MessageReader in(answer);
    // The answer body opens with the status that Ask already checked, so it is skipped.
    in.U32();
    const std::optional<std::uint32_t> count = in.U32();
    // The claimed count is capped before the loop, so at most kMaxRows rows are read.
    if (!count || *count > kMaxRows) return ERROR_INVALID_DATA;
    for (std::uint32_t i = 0; i < *count; ++i) {
      const std::optional<std::uint64_t> luid = in.U64();
      const std::optional<tvn::IPAddr> address = in.Address();
      const std::optional<std::uint8_t> bits = in.U8();
      if (!luid || !address || !bits) return ERROR_INVALID_DATA;
      // Host rows are reported as manual, preferred addresses on the interface index derived from
      // their LUID.
      MIB_UNICASTIPADDRESS_ROW& row = rows.emplace_back();
      LabInitializeUnicastIpAddressEntry(&row);
      row.Address = SocketAddress(*address);
      row.InterfaceLuid.Value = *luid;
      row.InterfaceIndex = IndexOf(*luid);
      row.PrefixOrigin = IpPrefixOriginManual;
      row.SuffixOrigin = IpSuffixOriginManual;
      row.OnLinkPrefixLength = *bits;
      row.DadState = IpDadStatePreferred;
    }
    // A reader that is not Done after the counted rows makes the whole answer invalid, and no
    // partial table is returned.
    if (!in.Done()) return ERROR_INVALID_DATA;
    return NewTable(rows, table);
  });
}

VOID WINAPI LabInitializeIpForwardEntry(MIB_IPFORWARD_ROW2* row) {
  std::memset(row, 0, sizeof *row);
  row->ValidLifetime = kInfiniteLifetime;
  row->PreferredLifetime = kInfiniteLifetime;
}

// Sends the LUID, destination address, prefix length, next hop and metric; protocol, origin and
// lifetimes are not sent. Both addresses must be IPv4 or IPv6 sockaddrs.
DWORD WINAPI LabCreateIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) {
  return Guarded([&]() -> DWORD {
    if (row == nullptr) return ERROR_INVALID_PARAMETER;
    const std::optional<tvn::IPAddr> destination = AddressOf(row->DestinationPrefix.Prefix);
    const std::optional<tvn::IPAddr> nextHop = AddressOf(row->NextHop);
    if (!destination || !nextHop) return ERROR_INVALID_PARAMETER;
    MessageWriter out = Request(HostOperation::kAddRoute);
    out.U64(LuidOf(row->InterfaceLuid, row->InterfaceIndex))
        .Address(*destination)
        .U8(row->DestinationPrefix.PrefixLength)
        .Address(*nextHop)
        .U32(row->Metric);
    return Ask(out);
  });
}

// Unlike creation, no metric is sent: the route is named by LUID, destination, prefix length and
// next hop.
DWORD WINAPI LabDeleteIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) {
  return Guarded([&]() -> DWORD {
    if (row == nullptr) return ERROR_INVALID_PARAMETER;
    const std::optional<tvn::IPAddr> destination = AddressOf(row->DestinationPrefix.Prefix);
    const std::optional<tvn::IPAddr> nextHop = AddressOf(row->NextHop);
    if (!destination || !nextHop) return ERROR_INVALID_PARAMETER;
    MessageWriter out = Request(HostOperation::kDeleteRoute);
    out.U64(LuidOf(row->InterfaceLuid, row->InterfaceIndex))
        .Address(*destination)
        .U8(row->DestinationPrefix.PrefixLength)
        .Address(*nextHop);
    return Ask(out);
  });
}

// Follows the address table's layout: Wine's rows first, then the host's rows for the family, each
// with an index derived from its LUID.
DWORD WINAPI LabGetIpForwardTable2(ADDRESS_FAMILY family, MIB_IPFORWARD_TABLE2** table) {
  return Guarded([&]() -> DWORD {
    if (table == nullptr || !ValidFamily(family)) return ERROR_INVALID_PARAMETER;
    std::vector<MIB_IPFORWARD_ROW2> rows;
    DWORD status =
        SystemRows<MIB_IPFORWARD_TABLE2, MIB_IPFORWARD_ROW2, decltype(::GetIpForwardTable2)>(
            "GetIpForwardTable2", family, rows);
    if (status != NO_ERROR) return status;
    MessageWriter out = Request(HostOperation::kListRoutes);
    out.U16(FamilyNumber(family));
    std::vector<std::uint8_t> answer;
    if ((status = Ask(out, &answer)) != NO_ERROR) return status;
    MessageReader in(answer);
    in.U32();
    const std::optional<std::uint32_t> count = in.U32();
    if (!count || *count > kMaxRows) return ERROR_INVALID_DATA;
    for (std::uint32_t i = 0; i < *count; ++i) {
      const std::optional<std::uint64_t> luid = in.U64();
      const std::optional<tvn::IPAddr> destination = in.Address();
      const std::optional<std::uint8_t> bits = in.U8();
      const std::optional<tvn::IPAddr> nextHop = in.Address();
      const std::optional<std::uint32_t> metric = in.U32();
      if (!metric) return ERROR_INVALID_DATA;
      MIB_IPFORWARD_ROW2& row = rows.emplace_back();
      LabInitializeIpForwardEntry(&row);
      row.InterfaceLuid.Value = *luid;
      row.InterfaceIndex = IndexOf(*luid);
      row.DestinationPrefix.Prefix = SocketAddress(*destination);
      row.DestinationPrefix.PrefixLength = *bits;
      row.NextHop = SocketAddress(*nextHop);
      row.Metric = *metric;
      // Every host route is reported as a manually added network-management route, whatever
      // protocol it was created with.
      row.Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NETMGMT);
      row.Origin = NlroManual;
    }
    if (!in.Done()) return ERROR_INVALID_DATA;
    return NewTable(rows, table);
  });
}

VOID WINAPI LabInitializeIpInterfaceEntry(MIB_IPINTERFACE_ROW* row) {
  std::memset(row, 0, sizeof *row);
}

DWORD WINAPI LabGetIpInterfaceEntry(MIB_IPINTERFACE_ROW* row) {
  return Guarded([&]() -> DWORD {
    if (row == nullptr || (row->Family != AF_INET && row->Family != AF_INET6))
      return ERROR_INVALID_PARAMETER;
    // Without a LUID or an index there is no interface to ask about.
    if (row->InterfaceLuid.Value == 0 && row->InterfaceIndex == 0) return ERROR_INVALID_PARAMETER;
    const std::uint64_t luid = LuidOf(row->InterfaceLuid, row->InterfaceIndex);
    MessageWriter out = Request(HostOperation::kGetInterface);
    out.U64(luid).U16(FamilyNumber(row->Family));
    std::vector<std::uint8_t> answer;
    if (const DWORD status = Ask(out, &answer); status != NO_ERROR) return status;
    MessageReader in(answer);
    // After the status, the answer carries only the family's MTU.
    in.U32();
    const std::optional<std::uint32_t> mtu = in.U32();
    if (!in.Done()) return ERROR_INVALID_DATA;
    const ADDRESS_FAMILY family = row->Family;
    // The row is rebuilt from scratch: only the family survives from the caller's row, and every
    // field the host does not describe stays zero.
    std::memset(row, 0, sizeof *row);
    row->Family = family;
    row->InterfaceLuid.Value = luid;
    row->InterfaceIndex = IndexOf(luid);
    row->NlMtu = *mtu;
    row->SitePrefixLength = kSitePrefixLength;
    row->Connected = TRUE;
    row->UseAutomaticMetric = TRUE;
    return NO_ERROR;
  });
}

// Only the MTU is forwarded; other fields the caller changes are not sent.
DWORD WINAPI LabSetIpInterfaceEntry(MIB_IPINTERFACE_ROW* row) {
  return Guarded([&]() -> DWORD {
    if (row == nullptr || (row->Family != AF_INET && row->Family != AF_INET6))
      return ERROR_INVALID_PARAMETER;
    // Windows refuses an IPv4 row whose site prefix length is not zero.
    if (row->Family == AF_INET && row->SitePrefixLength != 0) return ERROR_INVALID_PARAMETER;
    MessageWriter out = Request(HostOperation::kSetInterface);
    out.U64(LuidOf(row->InterfaceLuid, row->InterfaceIndex))
        .U16(FamilyNumber(row->Family))
        .U32(row->NlMtu);
    return Ask(out);
  });
}

// Frees tables built by NewTable; a null pointer does nothing.
VOID WINAPI LabFreeMibTable(PVOID memory) {
  if (memory != nullptr) HeapFree(GetProcessHeap(), 0, memory);
}

// --- Passed through to Wine's IP Helper.

NET_IFINDEX WINAPI LabIfNameToIndex(PCSTR name) {
  // Returns 0, the call's failure value, when Wine's IP Helper or the function cannot be found.
  auto* real = System().Find<decltype(::if_nametoindex)>("if_nametoindex");
  return real != nullptr ? real(name) : 0;
}

// Adapter listings come wholly from Wine; the host's adapters are not added here.
ULONG WINAPI LabGetAdaptersAddresses(ULONG family, ULONG flags, PVOID reserved,
                                     IP_ADAPTER_ADDRESSES* addresses, ULONG* size) {
  auto* real = System().Find<decltype(::GetAdaptersAddresses)>("GetAdaptersAddresses");
  return real != nullptr ? real(family, flags, reserved, addresses, size) : ERROR_NOT_SUPPORTED;
}

}  // extern "C"
