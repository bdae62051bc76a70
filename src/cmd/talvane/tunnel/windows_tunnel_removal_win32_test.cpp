// A mesh tunnel's service removed through this machine's real Service
// Control Manager: the service is made as the controller makes it (its
// command line names an executable that does not exist, so it never runs),
// then removed, and removing it again, once it is gone, succeeds.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/hex.h"
#include "base/random.h"
#include "cmd/talvane/tunnel/windows_tunnel.h"
#include "cmd/talvane/tunnel/windows_tunnel_removal.h"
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

class WindowsTunnelRemovalWin32Test : public ::testing::Test {
 protected:
  ~WindowsTunnelRemovalWin32Test() override {
    // A test that failed half-way leaves nothing behind.
    if (Result<std::unique_ptr<windows::ServiceManager>> manager = scm_.Connect()) {
      if (Result<std::unique_ptr<windows::Service>> service = (*manager)->Open(serviceName_))
        (*service)->Delete().IgnoreError();
    }
  }

  WindowsTunnelDeps deps() {
    return WindowsTunnelDeps{
        .files = files_, .configs = machine_.store(), .scm = scm_, .pollInterval = 20ms};
  }

  // The manager's answer to opening the service: nothing when it opens.
  std::optional<Error> openError() {
    Result<std::unique_ptr<windows::ServiceManager>> manager = scm_.Connect();
    if (!manager) return manager.error();
    Result<std::unique_ptr<windows::Service>> service = (*manager)->Open(serviceName_);
    if (!service) return service.error();
    return std::nullopt;
  }

  const std::string tunnel_ = randomTunnelName();
  const std::string serviceName_ = "WireGuardTunnel$" + tunnel_;
  const std::string configPath_ =
      R"(C:\Program Files\WireGuard\Data\Configurations\)" + tunnel_ + ".conf.dpapi";
  windows::testing_config::HostDir root_;
  windows::SimFiles files_{root_.path(), std::string(kMissingExecutable)};
  windows::testing_config::SimConfigMachine machine_;
  windows::Win32ServiceManagerConnector scm_;
};

TEST_F(WindowsTunnelRemovalWin32Test, TheServiceGoesAndASecondRemovalFindsNothingToDo) {
  // Installed; its start fails, as its executable does not exist.
  ASSERT_FALSE(ensureWindowsTunnelService(Context::Background(), tunnel_, configPath_, deps()));
  ASSERT_FALSE(openError()) << openError()->Text();

  const Result<void> removed = removeWindowsTunnelService(Context::Background(), tunnel_, deps());
  ASSERT_TRUE(removed) << removed.error().Text();
  // Deleted once its last handle is closed; the manager may take a moment.
  std::optional<Error> gone = openError();
  for (int i = 0; i < 100 && !gone; ++i) {
    std::this_thread::sleep_for(50ms);
    gone = openError();
  }
  ASSERT_TRUE(gone);
  EXPECT_TRUE(windows::HasWindowsCode(*gone, windows::kErrorServiceDoesNotExist)) << gone->Text();

  const Result<void> again = removeWindowsTunnelService(Context::Background(), tunnel_, deps());
  EXPECT_TRUE(again) << again.error().Text();
}

}  // namespace
}  // namespace tvn::program
