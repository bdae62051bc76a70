// A mesh tunnel as a service of this machine, with real processes: the
// machine's Service Control Manager starts the built talvane.exe, copied into
// a directory whose path has spaces, as the tunnel's service; that process
// reads the protected configuration through DPAPI and runs the tunnel runtime
// on the WireGuardNT library beside it and the IP Helper of System32. Under
// Wine those two are the test doubles (wireguard.dll, iphlpapi.dll), which
// keep their state in files, so that this process reads back what the
// service set up; talvane.exe looks for the IP Helper in System32 only, so
// the double is put there for the test, and the prefix's DLL override has
// talvane.exe (alone) load it rather than Wine's own. The
// tunnel backend applies a snapshot of peers to that tunnel the way the
// controller service will, restarting the service through the manager.
//
// This process is not talvane.exe: the tunnel operations get the copied
// executable as "this executable" through a Files of the test's own.
// clang-format off
#include "platform/windows/win32/win32_handles.h"
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/hex.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/utf16.h"
#include "cmd/talvane/tunnel/tunnel_guid.h"
#include "cmd/talvane/tunnel/tunnel_runtime.h"
#include "cmd/talvane/tunnel/windows_tunnel.h"
#include "core/peer/peer.h"
#include "core/peer/snapshot.h"
#include "core/reconcile/engine.h"
#include "platform/windows/command_line.h"
#include "platform/windows/config_store.h"
#include "platform/windows/dns_registration.h"
#include "platform/windows/path.h"
#include "platform/windows/tunnel_bootstrap.h"
#include "platform/windows/tunnel_name.h"
#include "platform/windows/win32/win32_data_protection.h"
#include "platform/windows/win32/win32_files.h"
#include "platform/windows/win32/win32_service_manager.h"
#include "platform/windows/win32/win32_wireguard.h"
#include "platform/windows/windows_error.h"
#include "platform/windowsbackend/native_backend.h"
#include "platform/windowsbackend/native_tunnel_controller.h"
#include "platform/windowsstate/store.h"
#include "platform/windowsstate/test_enrollments.h"
#include "tests/support/iphlpapi_double/iphlpapi_double_state.h"
#include "tests/support/iphlpapi_double/native_iphlpapi_override.h"
#include "tests/support/iphlpapi_double/system_iphlpapi_double.h"
#include "tests/support/process.h"

namespace tvn::program {
namespace {

using namespace std::chrono_literals;
using testing::IphlpapiDoubleInterface;
using windows::ServiceState;
using windows::ServiceStatus;

// Generous for each wait on the manager: Wine starts a process slowly on a
// busy machine. The runs themselves take a second or two.
constexpr auto kOperationTimeout = 60s;
constexpr auto kPoll = 50ms;
constexpr std::uint16_t kListenPort = 51833;
// The files the service's directory gets: the executable and the
// WireGuardNT double the build put beside it (wireguard.dll is loaded from
// the executable's folder).
constexpr std::array<std::string_view, 2> kInstalledFiles = {"talvane.exe", "wireguard.dll"};
// And a planted iphlpapi.dll that is no DLL at all: had talvane.exe looked
// for the IP Helper in its own folder, as a download folder's planted copy
// would be found, it would have failed to load it (or fallen back to Wine's
// own), and the double in System32 would record no interface.
constexpr std::string_view kPlantedFile = "iphlpapi.dll";

Result<void> lastError(std::string_view what) {
  return Errorf("%s: %w", what, windows::WindowsError(GetLastError()));
}

// The machine's own files, except that "this executable" is the copy the
// service runs.
class InstalledExecutableFiles final : public windows::Files {
 public:
  InstalledExecutableFiles(windows::Files& files, std::string executable)
      : files_(files), executable_(std::move(executable)) {}

  Result<std::string> ExecutablePath() override { return executable_; }
  Result<std::string> KnownFolderPath(windows::KnownFolder folder) override {
    return files_.KnownFolderPath(folder);
  }
  Result<void> CreateDirectories(std::string_view path) override {
    return files_.CreateDirectories(path);
  }
  Result<windows::FileInfo> Lstat(std::string_view path) override { return files_.Lstat(path); }
  Result<std::uint32_t> Attributes(std::string_view path) override {
    return files_.Attributes(path);
  }
  Result<std::unique_ptr<windows::WritableFile>> CreateExclusive(std::string_view path) override {
    return files_.CreateExclusive(path);
  }
  Result<std::vector<std::uint8_t>> ReadFile(std::string_view path) override {
    return files_.ReadFile(path);
  }
  Result<void> ReplaceFile(std::string_view from, std::string_view to) override {
    return files_.ReplaceFile(from, to);
  }
  Result<void> DeleteFile(std::string_view path) override { return files_.DeleteFile(path); }
  Result<std::unique_ptr<windows::ReadableFile>> OpenForReading(std::string_view path) override {
    return files_.OpenForReading(path);
  }
  Result<void> DeleteAtReboot(std::string_view path) override {
    return files_.DeleteAtReboot(path);
  }
  Result<void> CancelAtReboot(std::string_view path) override {
    return files_.CancelAtReboot(path);
  }
  Result<void> RemoveEmptyDirectory(std::string_view path) override {
    return files_.RemoveEmptyDirectory(path);
  }
  Result<void> RemoveTree(std::string_view path) override { return files_.RemoveTree(path); }
  Result<std::vector<std::string>> ListDirectory(std::string_view path) override {
    return files_.ListDirectory(path);
  }
  Result<void> ApplySecurity(std::string_view path, std::string_view sddl) override {
    return files_.ApplySecurity(path, sddl);
  }
  Result<std::string> ReadSecurity(std::string_view path) override {
    return files_.ReadSecurity(path);
  }
  Result<windows::EntryOwner> ReadOwner(std::string_view path) override {
    return files_.ReadOwner(path);
  }
  Result<std::unique_ptr<windows::PrivilegeScope>> EnableRestorePrivilege() override {
    return files_.EnableRestorePrivilege();
  }

 private:
  windows::Files& files_;
  std::string executable_;
};

// talvane.exe and the doubles, copied into "<Program Files>\Talvane Test
// <pid> <random>" (a directory of its own even beside what a failed run
// could not remove); the files and the directory go when this does.
class Installation {
 public:
  explicit Installation(windows::Files& files) {
    Result<std::string> programFiles = files.KnownFolderPath(windows::KnownFolder::kProgramFiles);
    if (!programFiles) {
      status_ = programFiles.error();
      return;
    }
    std::array<std::uint8_t, 4> random{};
    if (!SecureRandomFill(random)) {
      status_ = Error::New("no random bytes for the directory name");
      return;
    }
    const std::string directory = windows::path::Join(
        *programFiles,
        Format("Talvane Test %d %s", static_cast<int>(GetCurrentProcessId()), HexEncode(random)));
    if (!CreateDirectoryW(WideFromUtf8(directory).c_str(), nullptr)) {
      status_ = lastError("creating " + directory);
      return;
    }
    directory_ = directory;
    const std::string built = windows::path::Dir(testing::HostPath(TVN_TALVANE_EXE));
    for (const std::string_view name : kInstalledFiles) {
      const std::string from = windows::path::Join(built, name);
      const std::string to = windows::path::Join(directory_, name);
      if (!CopyFileW(WideFromUtf8(from).c_str(), WideFromUtf8(to).c_str(), TRUE)) {
        status_ = lastError("copying " + from);
        return;
      }
      copied_.push_back(to);
    }
    const std::string planted = windows::path::Join(directory_, kPlantedFile);
    const windows::UniqueHandle file(CreateFileW(WideFromUtf8(planted).c_str(), GENERIC_WRITE, 0,
                                                 nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                                 nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
      status_ = lastError("planting " + planted);
      return;
    }
    copied_.push_back(planted);
    constexpr std::string_view kNotADll = "planted beside talvane.exe: not a DLL";
    DWORD written = 0;
    if (!WriteFile(file.get(), kNotADll.data(), static_cast<DWORD>(kNotADll.size()), &written,
                   nullptr)) {
      status_ = lastError("writing " + planted);
      return;
    }
  }
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;
  ~Installation() {
    // The service's process has ended by now (the service removal waits for
    // it); a moment's retry covers the loader letting go of the image.
    for (const std::string& file : copied_) {
      for (int attempt = 0; attempt < 50; ++attempt) {
        if (DeleteFileW(WideFromUtf8(file).c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND)
          break;
        std::this_thread::sleep_for(100ms);
      }
    }
    if (!directory_.empty()) RemoveDirectoryW(WideFromUtf8(directory_).c_str());
  }

  const Result<void>& Status() const { return status_; }
  std::string Executable() const { return windows::path::Join(directory_, "talvane.exe"); }

 private:
  Result<void> status_;
  std::string directory_;
  std::vector<std::string> copied_;
};

// The tunnel's protected configuration goes when the test ends.
// Runs `run` when the scope ends, however the test leaves it.
struct atEnd {
  std::function<void()> run;
  ~atEnd() { run(); }
};

class ConfigRemoval {
 public:
  ConfigRemoval(windows::ConfigStore& configs, std::string name)
      : configs_(configs), name_(std::move(name)) {}
  ConfigRemoval(const ConfigRemoval&) = delete;
  ConfigRemoval& operator=(const ConfigRemoval&) = delete;
  // A test that failed before writing it leaves nothing to remove.
  ~ConfigRemoval() { configs_.Delete(name_).IgnoreError(); }

 private:
  windows::ConfigStore& configs_;
  std::string name_;
};

// Waits until the process ends; false when it still runs after `timeout`.
bool waitForProcessEnd(std::uint32_t processId, std::chrono::milliseconds timeout) {
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, processId);
  // Gone already.
  if (process == nullptr) return true;
  const DWORD waited = WaitForSingleObject(process, static_cast<DWORD>(timeout.count()));
  CloseHandle(process);
  return waited == WAIT_OBJECT_0;
}

// Stops and deletes the tunnel service when the test ends, however it ends,
// and waits until its process has ended and the manager has let it go.
class ServiceRemoval {
 public:
  ServiceRemoval(windows::ServiceManagerConnector& scm, std::string name)
      : scm_(scm), name_(std::move(name)) {}
  ServiceRemoval(const ServiceRemoval&) = delete;
  ServiceRemoval& operator=(const ServiceRemoval&) = delete;
  ~ServiceRemoval() {
    Result<std::unique_ptr<windows::ServiceManager>> manager = scm_.Connect();
    if (!manager) return;
    Result<std::unique_ptr<windows::Service>> service = (*manager)->Open(name_);
    // A test that failed before creating it leaves nothing to remove.
    if (!service) return;
    std::uint32_t processId = 0;
    if (Result<ServiceStatus> status = (*service)->QueryStatus()) {
      processId = status->processId;
      // Stopping it is all that matters here; the waits below tell the rest.
      if (status->state != ServiceState::kStopped) (*service)->Stop().IgnoreError();
    }
    const auto deadline = std::chrono::steady_clock::now() + kOperationTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      Result<ServiceStatus> status = (*service)->QueryStatus();
      if (!status || status->state == ServiceState::kStopped) break;
      std::this_thread::sleep_for(kPoll);
    }
    if (processId != 0) waitForProcessEnd(processId, 30s);
    (*service)->Delete().IgnoreError();
    service->reset();
    // Wine removes a deleted service only once its process has ended.
    while (std::chrono::steady_clock::now() < deadline && (*manager)->Open(name_))
      std::this_thread::sleep_for(kPoll);
  }

 private:
  windows::ServiceManagerConnector& scm_;
  std::string name_;
};

// A peer public key made from `index`: any 32 bytes are a key to the driver.
std::string peerKey(int index) {
  return Base64Encode(Sha256(Format("tunnel service test peer %d", index)));
}

// The prefixes as text, for readable failures.
std::vector<std::string> texts(const std::vector<IPPrefix>& prefixes) {
  std::vector<std::string> out;
  for (const IPPrefix& p : prefixes)
    out.push_back(p.String());
  return out;
}

// A prefix of `bits` around the address of `local` whose last byte has the
// bits of `flip` turned over: beside the local address in the mesh, and
// apart from it and from every other nearby prefix of other flips whose
// highest bit differs.
IPPrefix nearby(const IPPrefix& local, std::uint8_t flip, int bits) {
  const IPAddr address = local.Addr();
  const std::span<const std::uint8_t> bytes = address.Bytes();
  IPAddr moved;
  if (address.Is4()) {
    std::array<std::uint8_t, 4> v4{};
    std::ranges::copy(bytes, v4.begin());
    v4.back() ^= flip;
    moved = IPAddr::From4(v4);
  } else {
    std::array<std::uint8_t, 16> v6{};
    std::ranges::copy(bytes, v6.begin());
    v6.back() ^= flip;
    moved = IPAddr::From16(v6);
  }
  return IPPrefix::From(moved, bits).Masked();
}

peer::Peer meshPeer(int index, std::vector<IPPrefix> allowedIPs, std::string endpoint,
                    std::optional<std::uint16_t> keepalive) {
  peer::Peer p;
  p.PublicKey = peerKey(index);
  p.AllowedIPs = std::move(allowedIPs);
  p.Endpoint = std::move(endpoint);
  p.PersistentKeepalive = keepalive;
  return p;
}

// ERROR_INVALID_LEVEL: a manager without service SIDs (Wine's) knows no such
// setting.
constexpr DWORD kErrorInvalidLevel = 124;

struct ServiceHandleCloser {
  void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using UniqueServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

// The service SID type the manager keeps for the service, or nothing from a
// manager that has no such setting.
Result<std::optional<std::uint32_t>> sidTypeOf(const std::string& serviceName) {
  const UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return lastError("connecting to the manager").error();
  const UniqueServiceHandle service(
      OpenServiceW(manager.get(), WideFromUtf8(serviceName).c_str(), SERVICE_QUERY_CONFIG));
  if (!service) return lastError("opening the service").error();
  SERVICE_SID_INFO info{};
  DWORD needed = 0;
  if (!QueryServiceConfig2W(service.get(), SERVICE_CONFIG_SERVICE_SID_INFO,
                            reinterpret_cast<BYTE*>(&info), sizeof info, &needed)) {
    if (GetLastError() == kErrorInvalidLevel) return std::optional<std::uint32_t>();
    return lastError("reading the service SID type").error();
  }
  return std::optional<std::uint32_t>(info.dwServiceSidType);
}

std::string imagePathOf(std::uint32_t processId) {
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (process == nullptr) return "(no process)";
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  const BOOL queried = QueryFullProcessImageNameW(process, 0, path.data(), &size);
  CloseHandle(process);
  if (!queried) return "(unknown image)";
  path.resize(size);
  return Utf8FromWide(path);
}

class TunnelServiceWin32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(override_.Status(), ERROR_SUCCESS);
    ASSERT_EQ(systemDouble_.Status(), 0u) << "putting the IP Helper double in System32";
    ASSERT_TRUE(installation_.Status()) << installation_.Status().error().Text();
    ASSERT_TRUE(driver_) << "the wireguard.dll double beside this test did not load";
    ASSERT_FALSE(tunnel_.empty());
  }

  WindowsTunnelDeps deps() {
    return WindowsTunnelDeps{
        .files = installedFiles_, .configs = configs_, .scm = scm_, .pollInterval = kPoll};
  }

  static meshprofile::Enrollment freshEnrollment() {
    // A random invite, so that no run of this test meets another's tunnel.
    std::array<std::uint8_t, 4> random{};
    EXPECT_TRUE(SecureRandomFill(random));
    std::uint32_t index = 0;
    for (const std::uint8_t byte : random)
      index = index << 8 | byte;
    Result<meshprofile::Enrollment> made =
        windowsstate::test::TestEnrollment(index, {.ListenPort = kListenPort});
    EXPECT_TRUE(made) << made.error().Text();
    return made.value_or(meshprofile::Enrollment{});
  }

  Result<std::unique_ptr<windows::Service>> openService() {
    Result<std::unique_ptr<windows::ServiceManager>> manager = scm_.Connect();
    if (!manager) return manager.error();
    return (*manager)->Open(serviceName_);
  }

  Result<ServiceStatus> queryStatus() {
    Result<std::unique_ptr<windows::Service>> service = openService();
    if (!service) return service.error();
    return (*service)->QueryStatus();
  }

  static std::unique_ptr<windows::WireGuardDriver> loadDriver() {
    Result<std::unique_ptr<windows::Win32WireGuardDriver>> loaded =
        windows::Win32WireGuardDriver::Load();
    if (!loaded) return nullptr;
    return std::move(*loaded);
  }

  // The IP side of the tunnel's adapter as the service set it.
  IphlpapiDoubleInterface interfaceState() {
    Result<std::unique_ptr<windows::WireGuardAdapter>> adapter = driver_->OpenAdapter(tunnel_);
    EXPECT_TRUE(adapter) << adapter.error().Text();
    if (!adapter) return {};
    Result<windows::NetLuid> luid = (*adapter)->Luid();
    EXPECT_TRUE(luid) << luid.error().Text();
    if (!luid) return {};
    Result<IphlpapiDoubleInterface> state = testing::ReadIphlpapiDoubleInterface(luid->value);
    EXPECT_TRUE(state) << state.error().Text();
    return state.value_or(IphlpapiDoubleInterface{});
  }

  windows::Win32Files files_;
  windows::Win32DataProtection protection_;
  windows::ConfigStore configs_{files_, protection_};
  windows::Win32ServiceManagerConnector scm_;
  std::unique_ptr<windows::WireGuardDriver> driver_ = loadDriver();

  // Set before the service first starts, removed after its process has ended.
  testing::NativeIphlpapiOverride override_{L"talvane.exe"};
  testing::SystemIphlpapiDouble systemDouble_{
      windows::path::Join(windows::path::Dir(testing::HostPath(TVN_TALVANE_EXE)), "iphlpapi.dll")};
  Installation installation_{files_};
  InstalledExecutableFiles installedFiles_{files_, installation_.Executable()};

  const meshprofile::Enrollment enrollment_ = freshEnrollment();
  const std::string tunnel_ = enrollment_.InterfaceID();
  const std::string serviceName_ = windows::ServiceNameOfTunnel(tunnel_).value_or("");
  ConfigRemoval configRemoval_{configs_, tunnel_};
  // Destroyed first: the service and its process go before their files.
  ServiceRemoval serviceRemoval_{scm_, serviceName_};
};

TEST_F(TunnelServiceWin32Test, TheManagerRunsTheTunnelInTalvaneExe) {
  const bootstrap::Config bootstrap = enrollment_.Config();
  windowsbackend::nativeTunnelController controller(tunnel_, kPoll, scm_, *driver_);

  // The first configuration, the service, and the tunnel running in it.
  {
    const CancelContext ctx = WithTimeout(Context::Background(), kOperationTimeout);
    const Result<void> ensured = ensureWindowsTunnel(ctx.context, enrollment_, deps());
    ASSERT_TRUE(ensured) << ensured.error().Text();
  }
  const Result<std::string> configPath = configs_.Path(tunnel_);
  ASSERT_TRUE(configPath) << configPath.error().Text();
  EXPECT_EQ(windows::path::Dir(*configPath), configs_.Directory().value_or(""));
  EXPECT_EQ(windows::path::Base(*configPath), tunnel_ + ".conf.dpapi");
  const Result<windows::TunnelConfig> stored = configs_.LoadPath(*configPath);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->name, tunnel_);
  EXPECT_TRUE(stored->peers.empty());

  {
    Result<std::unique_ptr<windows::Service>> service = openService();
    ASSERT_TRUE(service) << service.error().Text();
    Result<windows::ServiceConfig> config = (*service)->QueryConfig();
    ASSERT_TRUE(config) << config.error().Text();
    EXPECT_EQ(config->startType, windows::kServiceAutoStart);
    EXPECT_EQ(windows::SplitCommandLine(config->binaryPathName),
              (std::vector<std::string>{installation_.Executable(), "windows-tunnel-service",
                                        *configPath}))
        << config->binaryPathName;
  }
  const Result<std::optional<std::uint32_t>> sidType = sidTypeOf(serviceName_);
  ASSERT_TRUE(sidType) << sidType.error().Text();
  // Wine's manager refuses the setting, and the service is kept without it.
  if (sidType->has_value()) {
    EXPECT_EQ(**sidType, windows::kServiceSidTypeUnrestricted);
  }
  const Result<ServiceStatus> first = queryStatus();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->state, ServiceState::kRunning);
  EXPECT_EQ(first->controlsAccepted, windows::kAcceptStop | windows::kAcceptShutdown);
  ASSERT_NE(first->processId, 0u);
  EXPECT_EQ(imagePathOf(first->processId), installation_.Executable());

  {
    const CancelContext ctx = WithTimeout(Context::Background(), kOperationTimeout);
    const Result<windowsbackend::liveTunnelState> live = controller.LiveState(ctx.context);
    ASSERT_TRUE(live) << live.error().Text();
    EXPECT_EQ(live->publicKey, bootstrap.LocalPublicKey());
    EXPECT_TRUE(live->hasListenPort);
    EXPECT_EQ(live->listenPort, kListenPort);
    EXPECT_TRUE(live->peers.empty());
  }
  {
    Result<std::unique_ptr<windows::WireGuardAdapter>> adapter = driver_->OpenAdapter(tunnel_);
    ASSERT_TRUE(adapter) << adapter.error().Text();
    EXPECT_EQ((*adapter)->GetState().value_or(windows::AdapterState::kDown),
              windows::AdapterState::kUp);
  }
  {
    const IphlpapiDoubleInterface ip = interfaceState();
    std::vector<IPPrefix> addresses;
    for (const testing::IphlpapiDoubleAddress& address : ip.addresses)
      addresses.push_back(address.address);
    EXPECT_EQ(texts(addresses), texts(bootstrap.LocalAddresses()));
    EXPECT_TRUE(ip.routes.empty());
    // The configuration has no MTU: the interface keeps its own.
    EXPECT_FALSE(bootstrap.MTU().has_value());
    EXPECT_EQ(ip.mtu4, testing::kIphlpapiDoubleDefaultMtu);
    EXPECT_EQ(ip.mtu6, testing::kIphlpapiDoubleDefaultMtu);
  }
  {
    // The service turned off its adapter's DNS registration in the real
    // registry, under the adapter's fixed GUID.
    const std::wstring key = WideFromUtf8(windows::path::Join(
        windows::kTcpipInterfacesKeyPath, windows::GuidKeyName(fixedTunnelGuid(tunnel_))));
    for (const wchar_t* value : {L"RegistrationEnabled", L"RegisterAdapterName"}) {
      DWORD data = 7;
      DWORD size = sizeof data;
      EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value,
                             RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY, nullptr, &data, &size),
                ERROR_SUCCESS)
          << Utf8FromWide(value);
      EXPECT_EQ(data, 0u) << Utf8FromWide(value);
    }
  }

  // A snapshot of mesh peers, applied by the tunnel backend: saved, made
  // live by restarting the service, and proven against the driver.
  const std::vector<IPPrefix> local = bootstrap.LocalAddresses();
  ASSERT_EQ(local.size(), 2u);
  const IPPrefix& local4 = local[0];
  const IPPrefix& local6 = local[1];
  const std::vector<peer::Peer> peers = {
      meshPeer(1, {nearby(local4, 0x01, 32), nearby(local6, 0x01, 128)}, "198.51.100.7:51820", 25),
      meshPeer(2, {nearby(local4, 0x80, 30)}, "", std::nullopt),
      meshPeer(3, {nearby(local4, 0x02, 32), nearby(local6, 0x80, 126)}, "[2001:db8::7]:51821", 10),
  };
  const peer::Peer advertised = bootstrap.AdvertisedPeer();
  const std::vector<IPPrefix> permitted = enrollment_.Profile().PermittedMeshCIDRs;
  const Result<peer::Snapshot> snapshot =
      peer::PrepareSnapshot(peers, advertised, permitted, /*enforcePolicy=*/true);
  ASSERT_TRUE(snapshot) << snapshot.error().Text();
  windowsbackend::Options options;
  options.TunnelName = tunnel_;
  options.AdvertisedPeer = advertised;
  options.OperationTimeout = kOperationTimeout;
  Result<std::unique_ptr<windowsbackend::Backend>> backend =
      windowsbackend::NewNative(options, configs_, scm_, *driver_);
  ASSERT_TRUE(backend) << backend.error().Text();
  {
    const Result<void> applied = (*backend)->Apply(Context::Background(), *snapshot);
    ASSERT_TRUE(applied) << applied.error().Text();
    const Result<void> inspected = (*backend)->Inspect(
        Context::Background(), reconcile::Inspection{.ExpectedDigest = snapshot->Digest,
                                                     .AdvertisedPeer = advertised,
                                                     .PermittedMeshCIDRs = permitted});
    EXPECT_TRUE(inspected) << inspected.error().Text();
  }
  const Result<ServiceStatus> second = queryStatus();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->state, ServiceState::kRunning);
  EXPECT_NE(second->processId, first->processId);
  EXPECT_EQ(imagePathOf(second->processId), installation_.Executable());
  {
    const CancelContext ctx = WithTimeout(Context::Background(), kOperationTimeout);
    const Result<windowsbackend::liveTunnelState> live = controller.LiveState(ctx.context);
    ASSERT_TRUE(live) << live.error().Text();
    EXPECT_EQ(live->publicKey, bootstrap.LocalPublicKey());
    EXPECT_EQ(live->listenPort, kListenPort);
    std::vector<windowsbackend::livePeerState> expected;
    // In the snapshot's order, as the configuration lists them.
    for (const peer::Peer& p : snapshot->Peers) {
      windowsbackend::livePeerState live;
      live.publicKey = p.PublicKey;
      live.allowedIPs = p.AllowedIPs;
      live.persistentKeepalive = p.PersistentKeepalive.value_or(0);
      expected.push_back(live);
    }
    EXPECT_EQ(live->peers, expected);
  }
  {
    std::vector<IPPrefix> routes;
    for (const testing::IphlpapiDoubleRoute& route : interfaceState().routes) {
      routes.push_back(route.destination);
      // On-link: through the interface itself.
      EXPECT_TRUE(route.nextHop.IsUnspecified()) << route.destination.String();
    }
    std::vector<IPPrefix> expected;
    for (const peer::Peer& p : peers)
      expected.insert(expected.end(), p.AllowedIPs.begin(), p.AllowedIPs.end());
    std::ranges::sort(routes, peer::PrefixLess);
    std::ranges::sort(expected, peer::PrefixLess);
    EXPECT_EQ(texts(routes), texts(expected));
  }

  // Stopped: the adapter goes, and the service ends cleanly.
  {
    const CancelContext ctx = WithTimeout(Context::Background(), kOperationTimeout);
    const Result<void> stopped = stopWindowsTunnelService(ctx.context, tunnel_, deps());
    ASSERT_TRUE(stopped) << stopped.error().Text();
  }
  const Result<ServiceStatus> last = queryStatus();
  ASSERT_TRUE(last) << last.error().Text();
  EXPECT_EQ(last->state, ServiceState::kStopped);
  EXPECT_EQ(last->win32ExitCode, 0u);
  EXPECT_EQ(last->serviceExitCode, 0u);
  const Result<std::unique_ptr<windows::WireGuardAdapter>> gone = driver_->OpenAdapter(tunnel_);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(windows::HasWindowsCode(gone.error(), windows::kErrorFileNotFound))
      << gone.error().Text();
  EXPECT_TRUE(waitForProcessEnd(second->processId, 30s));
}

// The service's failure leaves its line in the tunnel's log file in the
// state directory, where an administrator looks (a service has no standard
// error), and nothing of the configuration.
TEST_F(TunnelServiceWin32Test, AConfigurationThatDoesNotLoadStopsTheStart) {
  const Result<std::string> root = windowsstate::DefaultRoot(files_);
  ASSERT_TRUE(root) << root.error().Text();
  // The directory install makes; made here when this prefix has none, and
  // removed again when empty, so that other tests meet the prefix as it was.
  const std::string company = windows::path::Dir(*root);
  const bool hadCompany = files_.Lstat(company).has_value();
  const bool hadRoot = files_.Lstat(*root).has_value();
  ASSERT_TRUE(files_.CreateDirectories(*root));
  // Where an administrator finds it: "<tunnel>.log" in the state directory.
  const std::string logPath = windows::path::Join(*root, tunnel_ + ".log");
  static_cast<void>(files_.DeleteFile(logPath));
  const atEnd tidy{[&] {
    static_cast<void>(files_.DeleteFile(logPath));
    if (!hadRoot) static_cast<void>(files_.RemoveEmptyDirectory(*root));
    if (!hadCompany) static_cast<void>(files_.RemoveEmptyDirectory(company));
  }};

  const Result<windows::TunnelConfig> initial = windows::newWindowsBootstrapConfig(enrollment_);
  ASSERT_TRUE(initial) << initial.error().Text();
  ASSERT_TRUE(configs_.Save(*initial, /*overwrite=*/false));
  const Result<std::string> configPath = configs_.Path(tunnel_);
  ASSERT_TRUE(configPath) << configPath.error().Text();
  // Half a protected file: it no longer unprotects.
  {
    Result<std::vector<std::uint8_t>> blob = files_.ReadFile(*configPath);
    ASSERT_TRUE(blob) << blob.error().Text();
    const HANDLE file = CreateFileW(WideFromUtf8(*configPath).c_str(), GENERIC_WRITE, 0, nullptr,
                                    TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    const BOOL wrote =
        WriteFile(file, blob->data(), static_cast<DWORD>(blob->size() / 2), &written, nullptr);
    CloseHandle(file);
    ASSERT_TRUE(wrote) << GetLastError();
  }

  const CancelContext ctx = WithTimeout(Context::Background(), kOperationTimeout);
  const Result<void> ensured =
      ensureWindowsTunnelService(ctx.context, tunnel_, *configPath, deps());
  ASSERT_FALSE(ensured);
  // The wait sees the service stopped. Wine's manager now and then (a few
  // runs in a hundred on a busy machine) fails StartService itself with
  // 1053 when the service has stopped and its process ended before the
  // manager confirmed the start, though the service ran and reported its
  // exit as below.
  const bool stoppedDuringStartup =
      ensured.error().Text() == "the Windows WireGuard tunnel service stopped during startup";
  const bool startOutrun =
      ensured.error().Text().starts_with("starting the Windows WireGuard tunnel service: ") &&
      windows::HasWindowsCode(ensured.error(), windows::kErrorServiceRequestTimeout);
  EXPECT_TRUE(stoppedDuringStartup || startOutrun) << ensured.error().Text();

  const Result<ServiceStatus> status = queryStatus();
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->state, ServiceState::kStopped);
  EXPECT_EQ(status->win32ExitCode, windows::kErrorServiceSpecificError);
  EXPECT_EQ(status->serviceExitCode,
            static_cast<std::uint32_t>(TunnelRuntimeExit::kLoadConfiguration));
  const Result<std::unique_ptr<windows::WireGuardAdapter>> adapter = driver_->OpenAdapter(tunnel_);
  EXPECT_FALSE(adapter);

  const Result<std::vector<std::uint8_t>> logged = files_.ReadFile(logPath);
  ASSERT_TRUE(logged) << logged.error().Text();
  const std::string text(logged->begin(), logged->end());
  EXPECT_NE(text.find(tunnel_ + ": loading the protected configuration failed"), std::string::npos)
      << text;
  EXPECT_EQ(text.find(*configPath), std::string::npos) << text;
}

}  // namespace
}  // namespace tvn::program
