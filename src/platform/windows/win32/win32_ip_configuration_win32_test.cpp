// Win32IPConfiguration through the real loader against the iphlpapi.dll test
// double beside this executable, on adapters of the wireguard.dll double.
//
// Wine's own IP Helper ends a process that reaches these calls, so they run
// in child runs of this executable that the prefix's DLL override for it
// points at the double, the way a service process is given it; this process
// creates the adapters and reads back what the children set.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// After the socket headers:
#include <iphlpapi.h>
#include <netioapi.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/utf16.h"
#include "platform/windows/win32/win32_ip_configuration.h"
#include "platform/windows/win32/win32_wireguard.h"
#include "platform/windows/windows_error.h"
#include "tests/support/iphlpapi_double/iphlpapi_double_state.h"
#include "tests/support/iphlpapi_double/native_iphlpapi_override.h"
#include "tests/support/process.h"

// This executable's import address table entry of FreeMibTable: where the
// loader bound it.
extern "C" void* __imp_FreeMibTable;

namespace tvn::windows {
namespace {

using testing::IphlpapiDoubleAddress;
using testing::IphlpapiDoubleInterface;
using testing::IphlpapiDoubleRoute;
using testing::ReadIphlpapiDoubleInterface;

// The adapters a child configures, by LUID.
constexpr char kLuidVariable[] = "TVN_IP_CONFIGURATION_TEST_LUID";
constexpr char kOtherLuidVariable[] = "TVN_IP_CONFIGURATION_TEST_OTHER_LUID";
// A LUID no adapter has.
constexpr std::uint64_t kNoSuchLuid = (std::uint64_t{53} << 48) | (std::uint64_t{0xFFFFFE} << 24);
constexpr std::uint32_t kDadPreferred = 4;
constexpr std::uint32_t kProtocolNetMgmt = 3;

std::wstring ExecutablePath() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

// The module that serves this executable's IP Helper imports. (Not the one
// GetModuleHandle finds by name: the double loads Wine's own of that name
// too, and Wine gives a builtin DLL the path of a file of that name it found
// on the way.) The IP Helper is delay-loaded: an import slot points into
// this executable until its first call binds it, so this makes one that
// does nothing (mingw-w64's helper cannot bind them all by name: binutils
// leaves the image's delay-import directory empty).
HMODULE ImportedIpHelper() {
  FreeMibTable(nullptr);
  HMODULE module = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      static_cast<LPCWSTR>(__imp_FreeMibTable), &module);
  return module;
}

// Whether that is the double: Wine's own lacks the calls that configure an
// interface.
bool LoadedTheDouble() {
  const HMODULE module = ImportedIpHelper();
  return module != nullptr && GetProcAddress(module, "CreateUnicastIpAddressEntry") != nullptr;
}

IPPrefix Prefix(std::string_view text) {
  return IPPrefix::Parse(text).value();
}

IPAddr Address(std::string_view text) {
  return IPAddr::Parse(text).value();
}

NetLuid LuidFrom(const char* variable) {
  const char* text = std::getenv(variable);
  return NetLuid{text == nullptr ? 0 : std::strtoull(text, nullptr, 10)};
}

// The executable's own name, which the override is set for.
std::wstring ExecutableName() {
  const std::wstring exe = ExecutablePath();
  return exe.substr(exe.rfind(L'\\') + 1);
}

class Win32IPConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(override_.Status(), ERROR_SUCCESS);
    Result<std::unique_ptr<Win32WireGuardDriver>> loaded = Win32WireGuardDriver::Load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
    driver_ = std::move(*loaded);
    adapter_ = Create("ip");
    other_ = Create("other");
    ASSERT_TRUE(adapter_ && other_);
    luid_ = adapter_->Luid().value();
    otherLuid_ = other_->Luid().value();
    ASSERT_TRUE(SetEnvironmentVariableW(WideFromUtf8(kLuidVariable).c_str(),
                                        std::to_wstring(luid_.value).c_str()));
    ASSERT_TRUE(SetEnvironmentVariableW(WideFromUtf8(kOtherLuidVariable).c_str(),
                                        std::to_wstring(otherLuid_.value).c_str()));
  }

  std::unique_ptr<WireGuardAdapter> Create(std::string_view what) {
    const std::string name = Format("tvn-ip-%d-%s", static_cast<int>(GetCurrentProcessId()), what);
    Result<std::unique_ptr<WireGuardAdapter>> adapter =
        driver_->CreateAdapter(name, "WireGuard", std::nullopt);
    EXPECT_TRUE(adapter.has_value()) << (adapter ? "" : adapter.error().Text());
    return adapter ? std::move(*adapter) : nullptr;
  }

  // Runs one child test of this executable; it passes or the test fails
  // with what it printed.
  void RunChild(std::string_view test) {
    Result<testing::ProcessOutput> output =
        testing::RunProcess(Utf8FromWide(ExecutablePath()),
                            {"--gtest_also_run_disabled_tests",
                             Format("--gtest_filter=Win32IPConfigurationChild.%s", test)});
    ASSERT_TRUE(output.has_value()) << output.error().Text();
    EXPECT_EQ(output->exit_code, 0) << test << ":\n" << output->standard_output;
  }

  IphlpapiDoubleInterface Read(NetLuid luid) {
    Result<IphlpapiDoubleInterface> state = ReadIphlpapiDoubleInterface(luid.value);
    EXPECT_TRUE(state.has_value()) << state.error().Text();
    return state.value_or(IphlpapiDoubleInterface{});
  }

  // Wine loads the double, beside this executable, in children of it that
  // start while this is set.
  testing::NativeIphlpapiOverride override_{ExecutableName()};
  std::unique_ptr<Win32WireGuardDriver> driver_;
  std::unique_ptr<WireGuardAdapter> adapter_;
  std::unique_ptr<WireGuardAdapter> other_;
  NetLuid luid_;
  NetLuid otherLuid_;
};

TEST_F(Win32IPConfigurationTest, OnlyTheOverriddenChildLoadsTheDouble) {
  // This process started before the override: Wine's own IP Helper, though
  // the double lies beside it.
  EXPECT_FALSE(LoadedTheDouble());
  RunChild("DISABLED_LoadsTheDouble");
}

TEST_F(Win32IPConfigurationTest, AnotherProcessReadsAddressesRoutesAndMtu) {
  RunChild("DISABLED_Configures");

  const IphlpapiDoubleInterface configured = Read(luid_);
  EXPECT_EQ(configured.addresses,
            (std::vector<IphlpapiDoubleAddress>{{Prefix("10.71.0.2/24"), kDadPreferred},
                                                {Prefix("fd71::2/64"), kDadPreferred}}));
  // On-link routes, masked as given to the IP Helper.
  EXPECT_EQ(configured.routes,
            (std::vector<IphlpapiDoubleRoute>{
                {Prefix("10.71.0.0/24"), Address("0.0.0.0"), 0, kProtocolNetMgmt},
                {Prefix("10.72.0.0/16"), Address("0.0.0.0"), 0, kProtocolNetMgmt},
                {Prefix("fd71::/64"), Address("::"), 0, kProtocolNetMgmt}}));
  EXPECT_EQ(configured.mtu4, 1380u);
  EXPECT_EQ(configured.mtu6, 1380u);
  const IphlpapiDoubleInterface other = Read(otherLuid_);
  EXPECT_EQ(other.addresses,
            (std::vector<IphlpapiDoubleAddress>{{Prefix("10.99.0.1/32"), kDadPreferred}}));
  EXPECT_EQ(other.routes.size(), 1u);

  // Flushing one interface leaves its MTU and every other interface alone.
  RunChild("DISABLED_Flushes");
  const IphlpapiDoubleInterface flushed = Read(luid_);
  EXPECT_TRUE(flushed.addresses.empty());
  EXPECT_TRUE(flushed.routes.empty());
  EXPECT_EQ(flushed.mtu4, 1380u);
  EXPECT_EQ(Read(otherLuid_), other);

  // The IP state goes with the adapter.
  adapter_.reset();
  Result<IphlpapiDoubleInterface> gone = ReadIphlpapiDoubleInterface(luid_.value);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Code(), kErrorFileNotFound);
}

TEST_F(Win32IPConfigurationTest, MtuSkipsAFamilyTheInterfaceIsNotBoundTo) {
  ASSERT_TRUE(testing::SetIphlpapiDoubleFamily(luid_.value, 6, false).has_value());
  RunChild("DISABLED_SetsTheMtuOfIPv4Only");
  const IphlpapiDoubleInterface state = Read(luid_);
  EXPECT_EQ(state.mtu4, 1400u);
  EXPECT_EQ(state.mtu6, testing::kIphlpapiDoubleDefaultMtu);
  EXPECT_TRUE(state.addresses.empty());
}

// An interface without IPv6, as where IPv6 is disabled: IPv6 addresses and
// routes are refused as missing (what the tunnel runtime skips), IPv4 ones
// are added as ever.
TEST_F(Win32IPConfigurationTest, AnUnboundFamilyIsReportedMissing) {
  ASSERT_TRUE(testing::SetIphlpapiDoubleFamily(luid_.value, 6, false).has_value());
  RunChild("DISABLED_RefusesIPv6AsMissing");
  const IphlpapiDoubleInterface state = Read(luid_);
  EXPECT_EQ(state.addresses,
            (std::vector<IphlpapiDoubleAddress>{{Prefix("10.74.0.2/24"), kDadPreferred}}));
  EXPECT_EQ(state.routes, (std::vector<IphlpapiDoubleRoute>{
                              {Prefix("10.74.0.0/24"), Address("0.0.0.0"), 0, kProtocolNetMgmt}}));
}

TEST_F(Win32IPConfigurationTest, FailuresKeepTheIpHelpersCodes) {
  RunChild("DISABLED_Fails");
  const IphlpapiDoubleInterface state = Read(luid_);
  EXPECT_TRUE(state.addresses.empty());
  EXPECT_TRUE(state.routes.empty());
}

// Child runs of this executable, started by the tests above with the
// override in place.
class Win32IPConfigurationChild : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoadedTheDouble());
    ASSERT_NE(luid_.value, 0u);
    ASSERT_NE(other_.value, 0u);
  }

  Win32IPConfiguration ip_;
  const NetLuid luid_ = LuidFrom(kLuidVariable);
  const NetLuid other_ = LuidFrom(kOtherLuidVariable);
};

// Wine's own IP Helper, loaded by its System32 path beside the double.
HMODULE WineIpHelper() {
  wchar_t directory[MAX_PATH];
  const UINT length = GetSystemDirectoryW(directory, MAX_PATH);
  return LoadLibraryExW((std::wstring(directory, length) + L"\\iphlpapi.dll").c_str(), nullptr, 0);
}

template <class Function>
Function* WineFunction(const char* name) {
  const HMODULE wine = WineIpHelper();
  if (wine == nullptr) return nullptr;
  return reinterpret_cast<Function*>(reinterpret_cast<void*>(GetProcAddress(wine, name)));
}

// The names of the machine's adapters, through `get` (GetAdaptersAddresses).
std::vector<std::string> AdapterNames(decltype(::GetAdaptersAddresses)* get) {
  ULONG size = 64 * 1024;
  std::vector<std::uint64_t> buffer(size / sizeof(std::uint64_t));
  auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  std::vector<std::string> names;
  if (get(AF_UNSPEC, 0, nullptr, first, &size) != NO_ERROR) return {"(failed)"};
  for (const IP_ADAPTER_ADDRESSES* adapter = first; adapter != nullptr; adapter = adapter->Next)
    names.push_back(adapter->AdapterName);
  return names;
}

std::string AddressText(const SOCKADDR_INET& address) {
  if (address.si_family == AF_INET) {
    std::array<std::uint8_t, 4> bytes;
    std::memcpy(bytes.data(), &address.Ipv4.sin_addr, bytes.size());
    return IPAddr::From4(bytes).String();
  }
  std::array<std::uint8_t, 16> bytes;
  std::memcpy(bytes.data(), &address.Ipv6.sin6_addr, bytes.size());
  return IPAddr::From16(bytes).String();
}

// The machine's own addresses (its interfaces are no virtual ones, type 53,
// as the double's adapters are), through `get` (GetUnicastIpAddressTable).
std::vector<std::string> MachineAddresses(decltype(::GetUnicastIpAddressTable)* get,
                                          decltype(::FreeMibTable)* freeTable) {
  MIB_UNICASTIPADDRESS_TABLE* table = nullptr;
  if (get(AF_UNSPEC, &table) != NO_ERROR) return {"(failed)"};
  std::vector<std::string> addresses;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_UNICASTIPADDRESS_ROW& row = table->Table[i];
    if (row.InterfaceLuid.Value >> 48 == 53) continue;
    addresses.push_back(Format("%x %s/%d", row.InterfaceLuid.Value, AddressText(row.Address),
                               row.OnLinkPrefixLength));
  }
  freeTable(table);
  return addresses;
}

TEST_F(Win32IPConfigurationChild, DISABLED_LoadsTheDouble) {
  // SetUp checked that the double serves this process. The machine's own
  // interfaces show through it as Wine's IP Helper lists them.
  auto* wineAddresses =
      WineFunction<decltype(::GetUnicastIpAddressTable)>("GetUnicastIpAddressTable");
  auto* wineFree = WineFunction<decltype(::FreeMibTable)>("FreeMibTable");
  auto* wineAdapters = WineFunction<decltype(::GetAdaptersAddresses)>("GetAdaptersAddresses");
  auto* wineIndex = WineFunction<decltype(::if_nametoindex)>("if_nametoindex");
  ASSERT_TRUE(wineAddresses && wineFree && wineAdapters && wineIndex);
  ASSERT_NE(WineIpHelper(), ImportedIpHelper());
  EXPECT_EQ(MachineAddresses(&GetUnicastIpAddressTable, &FreeMibTable),
            MachineAddresses(wineAddresses, wineFree));
  const std::vector<std::string> names = AdapterNames(wineAdapters);
  EXPECT_EQ(AdapterNames(&GetAdaptersAddresses), names);
  for (const std::string& name : names)
    EXPECT_EQ(if_nametoindex(name.c_str()), wineIndex(name.c_str())) << name;
}

void ExpectOk(const Result<void>& result) {
  EXPECT_TRUE(result.has_value()) << result.error().Text();
}

void ExpectCode(const Result<void>& result, std::uint32_t code) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Code(), code) << result.error().Text();
}

TEST_F(Win32IPConfigurationChild, DISABLED_Configures) {
  const std::vector<IPPrefix> addresses = {Prefix("10.71.0.2/24"), Prefix("fd71::2/64")};
  ExpectOk(ip_.AddAddresses(luid_, addresses));
  // Present already: fine.
  ExpectOk(ip_.AddAddresses(luid_, addresses));
  const std::vector<IPPrefix> routes = {Prefix("10.71.0.0/24"), Prefix("10.72.5.9/16"),
                                        Prefix("fd71::/64")};
  ExpectOk(ip_.AddRoutes(luid_, routes));
  ExpectOk(ip_.AddRoutes(luid_, routes));
  ExpectOk(ip_.SetMTU(luid_, 1380));

  const std::vector<IPPrefix> otherAddresses = {Prefix("10.99.0.1/32")};
  const std::vector<IPPrefix> otherRoutes = {Prefix("10.99.0.0/24")};
  ExpectOk(ip_.AddAddresses(other_, otherAddresses));
  ExpectOk(ip_.AddRoutes(other_, otherRoutes));
}

TEST_F(Win32IPConfigurationChild, DISABLED_Flushes) {
  ExpectOk(ip_.Flush(luid_));
  // Nothing left to remove.
  ExpectOk(ip_.Flush(luid_));
}

TEST_F(Win32IPConfigurationChild, DISABLED_SetsTheMtuOfIPv4Only) {
  ExpectOk(ip_.SetMTU(luid_, 1400));
  const std::vector<IPPrefix> v6 = {Prefix("fd71::3/64")};
  ExpectCode(ip_.AddAddresses(luid_, v6), kErrorNotFound);
}

TEST_F(Win32IPConfigurationChild, DISABLED_RefusesIPv6AsMissing) {
  const std::vector<IPPrefix> addresses6 = {Prefix("fd74::2/64")};
  const std::vector<IPPrefix> routes6 = {Prefix("fd74::/64")};
  const std::vector<IPPrefix> addresses4 = {Prefix("10.74.0.2/24")};
  const std::vector<IPPrefix> routes4 = {Prefix("10.74.0.0/24")};
  for (const Result<void>& refused :
       {ip_.AddAddresses(luid_, addresses6), ip_.AddRoutes(luid_, routes6)}) {
    ExpectCode(refused, kErrorNotFound);
    if (!refused) {
      EXPECT_NE(refused.error().Text().find("the interface has no IPv6"), std::string::npos)
          << refused.error().Text();
    }
  }
  ExpectOk(ip_.AddAddresses(luid_, addresses4));
  ExpectOk(ip_.AddRoutes(luid_, routes4));
  // An interface that does not exist is no missing family.
  const NetLuid none{kNoSuchLuid};
  Result<void> unknown = ip_.AddAddresses(none, addresses6);
  ExpectCode(unknown, kErrorNotFound);
  if (!unknown) {
    EXPECT_EQ(unknown.error().Text().find("has no IPv6"), std::string::npos)
        << unknown.error().Text();
  }
}

TEST_F(Win32IPConfigurationChild, DISABLED_Fails) {
  const NetLuid none{kNoSuchLuid};
  const std::vector<IPPrefix> addresses = {Prefix("10.73.0.2/24")};
  const std::vector<IPPrefix> routes = {Prefix("10.73.0.0/24")};
  ExpectCode(ip_.AddAddresses(none, addresses), kErrorNotFound);
  ExpectCode(ip_.AddRoutes(none, routes), kErrorNotFound);
  ExpectCode(ip_.SetMTU(none, 1380), kErrorFileNotFound);
  ExpectOk(ip_.Flush(none));
  // Below the least IPv6 MTU.
  ExpectCode(ip_.SetMTU(luid_, 1000), kErrorInvalidParameter);
  const std::vector<IPPrefix> invalid = {IPPrefix()};
  ExpectCode(ip_.AddAddresses(luid_, invalid), kErrorInvalidParameter);
  ExpectCode(ip_.AddRoutes(luid_, invalid), kErrorInvalidParameter);
}

}  // namespace
}  // namespace tvn::windows
