// The tunnel service operations against this machine's real Service Control
// Manager. No program runs as the service here: the command line names an
// executable that does not exist, so every start fails at once, and what is
// proven is that the manager takes the service with its settings (Wine's
// manager, which has no service SID setting, takes it without one), that an
// existing one is found and put right, and how stopping reads its states.
// clang-format off
#include "platform/windows/win32/win32_handles.h"
// clang-format on

#include <gtest/gtest.h>

#include <array>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/random.h"
#include "base/utf16.h"
#include "cmd/talvane/tunnel/windows_tunnel.h"
#include "platform/windows/command_line.h"
#include "platform/windows/sim/sim_files.h"
#include "platform/windows/sim_config_store_test.h"
#include "platform/windows/win32/win32_service_manager.h"
#include "platform/windows/windows_error.h"

namespace tvn::program {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMissingExecutable = R"(C:\Program Files\Talvane Nowhere\talvane.exe)";

std::string randomTunnelName() {
  std::array<std::uint8_t, 5> bytes{};
  EXPECT_TRUE(SecureRandomFill(bytes));
  return "tvn-" + HexEncode(bytes);
}

// The dependencies the manager keeps for the service in the registry. Wine's
// QueryServiceConfig reports none, though it stores them there.
std::vector<std::string> storedDependencies(const std::string& serviceName) {
  const std::wstring key = WideFromUtf8("System\\CurrentControlSet\\Services\\" + serviceName);
  std::vector<wchar_t> data(1024);
  DWORD size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
  const LONG read = RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"DependOnService",
                                 RRF_RT_REG_MULTI_SZ, nullptr, data.data(), &size);
  std::vector<std::string> names;
  if (read != ERROR_SUCCESS) return names;
  for (const wchar_t* name = data.data(); *name != L'\0'; name += std::wcslen(name) + 1)
    names.push_back(Utf8FromWide(name));
  return names;
}

// Deletes the service when the test ends, however it ends.
class ServiceRemoval {
 public:
  explicit ServiceRemoval(std::string name) : name_(std::move(name)) {}
  ServiceRemoval(const ServiceRemoval&) = delete;
  ServiceRemoval& operator=(const ServiceRemoval&) = delete;
  ~ServiceRemoval() {
    windows::Win32ServiceManagerConnector scm;
    Result<std::unique_ptr<windows::ServiceManager>> manager = scm.Connect();
    if (!manager) return;
    Result<std::unique_ptr<windows::Service>> service = (*manager)->Open(name_);
    // A test that failed before creating it leaves nothing to remove.
    if (service) (*service)->Delete().IgnoreError();
  }

 private:
  std::string name_;
};

class WindowsTunnelWin32Test : public ::testing::Test {
 protected:
  WindowsTunnelDeps deps() {
    return WindowsTunnelDeps{
        .files = files_, .configs = machine_.store(), .scm = scm_, .pollInterval = 20ms};
  }

  Result<windows::ServiceConfig> queryConfig() {
    Result<std::unique_ptr<windows::ServiceManager>> manager = scm_.Connect();
    if (!manager) return manager.error();
    Result<std::unique_ptr<windows::Service>> service = (*manager)->Open(serviceName_);
    if (!service) return service.error();
    return (*service)->QueryConfig();
  }

  const std::string tunnel_ = randomTunnelName();
  const std::string serviceName_ = "WireGuardTunnel$" + tunnel_;
  const std::string configPath_ =
      R"(C:\Program Files\WireGuard\Data\Configurations\)" + tunnel_ + ".conf.dpapi";
  ServiceRemoval removal_{serviceName_};
  windows::testing_config::HostDir root_;
  windows::SimFiles files_{root_.path(), std::string(kMissingExecutable)};
  windows::testing_config::SimConfigMachine machine_;
  windows::Win32ServiceManagerConnector scm_;
};

TEST_F(WindowsTunnelWin32Test, ManagerTakesTheServiceAndItsCorrection) {
  const std::array<std::string, 2> words = {"windows-tunnel-service", configPath_};
  const std::string commandLine = windows::ComposeCommandLine(kMissingExecutable, words);

  const Result<void> first =
      ensureWindowsTunnelService(Context::Background(), tunnel_, configPath_, deps());
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Text().starts_with("starting the Windows WireGuard tunnel service: "))
      << first.error().Text();
  EXPECT_TRUE(windows::HasWindowsCode(first.error(), windows::kErrorFileNotFound))
      << first.error().Text();

  Result<windows::ServiceConfig> installed = queryConfig();
  ASSERT_TRUE(installed) << installed.error().Text();
  EXPECT_EQ(installed->serviceType, windows::kServiceWin32OwnProcess);
  EXPECT_EQ(installed->startType, windows::kServiceAutoStart);
  EXPECT_EQ(installed->errorControl, windows::kServiceErrorNormal);
  EXPECT_EQ(installed->binaryPathName, commandLine);
  EXPECT_EQ(windows::SplitCommandLine(installed->binaryPathName),
            (std::vector<std::string>{std::string(kMissingExecutable), "windows-tunnel-service",
                                      configPath_}));
  EXPECT_EQ(storedDependencies(serviceName_), (std::vector<std::string>{"Nsi", "TcpIp"}));
  EXPECT_EQ(installed->displayName, "Talvane Tunnel: " + tunnel_);
  EXPECT_EQ(installed->loadOrderGroup, "");
  EXPECT_TRUE(installed->serviceStartName.empty() || installed->serviceStartName == "LocalSystem")
      << installed->serviceStartName;

  // Stopped, so stopping is done at once.
  const Result<void> stopped = stopWindowsTunnelService(Context::Background(), tunnel_, deps());
  EXPECT_TRUE(stopped) << stopped.error().Text();

  // Left by another executable with a manual start: put right, the rest kept.
  {
    Result<std::unique_ptr<windows::ServiceManager>> manager = scm_.Connect();
    ASSERT_TRUE(manager);
    Result<std::unique_ptr<windows::Service>> service = (*manager)->Open(serviceName_);
    ASSERT_TRUE(service);
    windows::ServiceConfig old = *installed;
    old.binaryPathName = windows::ComposeCommandLine(R"(C:\Old\talvane.exe)", words);
    old.startType = windows::kServiceDemandStart;
    old.displayName = "Left behind";
    ASSERT_TRUE((*service)->ChangeConfig(old));
  }
  const Result<void> second =
      ensureWindowsTunnelService(Context::Background(), tunnel_, configPath_, deps());
  ASSERT_FALSE(second);
  EXPECT_TRUE(windows::HasWindowsCode(second.error(), windows::kErrorFileNotFound))
      << second.error().Text();
  Result<windows::ServiceConfig> corrected = queryConfig();
  ASSERT_TRUE(corrected) << corrected.error().Text();
  EXPECT_EQ(corrected->binaryPathName, commandLine);
  EXPECT_EQ(corrected->startType, windows::kServiceAutoStart);
  EXPECT_EQ(corrected->displayName, "Left behind");
  // The dependencies are written back as the manager reported them; Wine
  // reports none (and so loses them here), Windows reports what it keeps.
}

TEST_F(WindowsTunnelWin32Test, StoppingAMissingServiceFailsToOpenIt) {
  const Result<void> stopped = stopWindowsTunnelService(Context::Background(), tunnel_, deps());
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Text().starts_with("opening the Windows WireGuard tunnel service: "))
      << stopped.error().Text();
  EXPECT_TRUE(windows::HasWindowsCode(stopped.error(), windows::kErrorServiceDoesNotExist));
}

}  // namespace
}  // namespace tvn::program
