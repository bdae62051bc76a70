#include "platform/windowsbackend/native_backend.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/windows/sim/sim_service_manager.h"
#include "platform/windows/sim/sim_wireguard.h"
#include "platform/windows/windows_error.h"
#include "platform/windowsbackend/backend_testing.h"

namespace tvn::windowsbackend {
namespace {

using namespace testing_backend;

// A simulated machine with the tunnel's configuration stored, but neither
// its service installed nor its adapter present.
class NativeBackendTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bench.Plant(InterfaceText() + PeerText(RemotePeer(1, 10)))); }

  Result<std::unique_ptr<Backend>> Build(Options options) {
    return NewNative(std::move(options), bench.machine().store(), scm, driver);
  }

  TunnelBench bench;
  windows::SimServiceManagerConnector scm{std::make_shared<windows::SimServiceManagerState>()};
  windows::SimWireGuardDriver driver;
};

TEST_F(NativeBackendTest, RefusesInvalidTunnelNamesFirst) {
  const std::string names[] = {"", "tvn/0123456789", "CON", "tvn-0123456789.",
                               std::string(33, 'a')};
  for (const std::string& name : names) {
    Options options = TestOptions();
    options.TunnelName = name;
    options.OperationTimeout = std::chrono::seconds(601);
    Result<std::unique_ptr<Backend>> built = Build(options);
    ASSERT_FALSE(built.has_value()) << name;
    EXPECT_EQ(built.error().Text(), "invalid WireGuard for Windows tunnel name") << name;
  }
  // A valid name goes on to the checks of the options.
  Options options = TestOptions();
  options.OperationTimeout = std::chrono::seconds(601);
  Result<std::unique_ptr<Backend>> built = Build(options);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().Text(), "operation timeout must be between 1 nanosecond and 10m0s");
}

TEST_F(NativeBackendTest, ServesTheNamedTunnelOnTheMachine) {
  Result<std::unique_ptr<Backend>> built = Build(TestOptions());
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  Backend& backend = **built;

  // The store reads the tunnel's own file.
  Result<peer::Peer> advertised = backend.AdvertisedPeer(Context::Background(), {});
  ASSERT_TRUE(advertised.has_value()) << advertised.error().Text();
  EXPECT_EQ(*advertised, LocalPeer());

  // The controller looks for the tunnel's adapter...
  const peer::Snapshot previous = SnapshotOf(std::vector{RemotePeer(1, 10)});
  Result<void> inspected =
      backend.Inspect(Context::Background(), {previous.Digest, LocalPeer(), MeshPolicy()});
  ASSERT_FALSE(inspected.has_value());
  EXPECT_TRUE(inspected.error().Text().starts_with("reading live WireGuardNT state: "))
      << inspected.error().Text();
  EXPECT_TRUE(windows::HasWindowsCode(inspected.error(), windows::kErrorFileNotFound));

  // ...and for its service; with none installed, the candidate cannot run
  // and neither can the previous configuration, which is back in the file.
  const std::string before = bench.StoredText();
  Result<void> applied =
      backend.Apply(Context::Background(), SnapshotOf(std::vector{RemotePeer(2, 20)}));
  ASSERT_FALSE(applied.has_value());
  const std::string missing =
      "WireGuard tunnel service WireGuardTunnel$" + std::string(kTunnelName) + " is not installed";
  EXPECT_EQ(applied.error().Text(),
            "activating candidate WireGuard config failed: restarting WireGuard tunnel service: " +
                missing +
                "; restoring previous config also failed: restarting tunnel with "
                "previous config: " +
                missing);
  EXPECT_EQ(bench.StoredText(), before);
}

}  // namespace
}  // namespace tvn::windowsbackend
