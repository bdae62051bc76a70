// Leaving a mesh with the real controller on a simulated machine: what goes,
// what stays, what each failing step leaves and how a second leave ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "cmd/talvane/controller/windows_controller.h"
#include "cmd/talvane/testing/sim_controller_machine.h"
#include "cmd/talvane/tunnel/tunnel_firewall.h"
#include "core/enrollment/invite.h"
#include "core/meshprofile/derive.h"
#include "platform/windows/config_store.h"
#include "platform/windows/path.h"
#include "platform/windows/sim/faulty_files.h"
#include "platform/windows/sim/sim_service_manager.h"
#include "platform/windows/windows_error.h"
#include "platform/windowsstate/errors.h"
#include "platform/windowsstate/store.h"

namespace tvn::program {
namespace {

using namespace std::chrono_literals;
using windows::FileOperation;
using windows::SimServiceOperation;

// Every test joins the first two meshes, so leaving one can be checked against the other. The
// third token is never joined and serves as an unknown mesh.
constexpr std::string_view kToken = "2f1b7c3e-9a44-4d5e-8b6f-0c1d2e3f4a5b";
constexpr std::string_view kOtherToken = "7d0e5a91-3c2b-4f8a-9e71-5b6c7d8e9f01";
constexpr std::string_view kUnjoinedToken = "5a6b7c8d-1e2f-4a3b-9c4d-5e6f7a8b9c0d";

// A profile ID depends only on its token, so a mesh rejoined with the same token gets the same ID.
std::string profileIDOf(std::string_view token) {
  return meshprofile::ProfileID(enrollment::ParseInvite(token).value());
}

// The real controller of a simulated machine, its files reached through a
// fault-injecting wrapper (the configurations and the state go through it;
// the tunnel services read theirs beside it, on the same drives).
class ControllerLeaveTest : public ::testing::Test {
 protected:
  // A second store is opened on the machine's store root, but through the fault-injecting files,
  // and the controller is built on it. Armed faults therefore hit the controller's configuration
  // and state writes.
  void SetUp() override {
    ASSERT_TRUE(m.status) << m.status.error().Text();
    Result<std::shared_ptr<windowsstate::Store>> opened =
        windowsstate::New(faulty, m.machine.protection, m.store->Root());
    ASSERT_TRUE(opened) << opened.error().Text();
    store = *opened;
    controller = newWindowsControllerWithDeps(
        windowsControllerDeps{.store = store,
                              .files = faulty,
                              .configs = configs,
                              .scm = m.machine.scm,
                              .driver = m.machine.driver,
                              .logger = m.logger,
                              .defaultOrigin = m.server->Origin(),
                              .newHTTPClient = m.server->ClientFactory(),
                              .pollInterval = 1ms,
                              .probe = [](const Context&, std::string_view) -> Result<void> {
                                // Every relay probe fails.
                                return Error::New("relay probe refused by the test");
                              },
                              .limits = {}});
  }

  void TearDown() override {
    controller.reset();
    m.machine.StopAllServices();
  }

  // Joins both meshes; the first gets a Network Key.
  void JoinBoth() {
    // Both meshes are joined before the key is set, and the snapshots are taken after it. So
    // `enrollment` reflects a mesh whose Network Key the leave must remove.
    for (const std::string_view token : {kToken, kOtherToken}) {
      joinRequest request;
      request.MeshToken = std::string(token);
      Result<bool> joined = controller->join(Context::Background(), request);
      ASSERT_TRUE(joined) << joined.error().Text() << "\n" << m.Log();
    }
    // Any 32 bytes will do as the Network Key; the tests only check whether one is present.
    const std::string key = Base64Encode(std::vector<std::uint8_t>(32, 0x2a));
    ASSERT_TRUE(controller->setNetworkKey(Context::Background(), profileIDOf(kToken), key));
    enrollment = store->Load(Context::Background(), profileIDOf(kToken)).value();
    other = store->Load(Context::Background(), profileIDOf(kOtherToken)).value();
  }

  // The tunnel service's name is this prefix followed by the interface ID, the name the simulated
  // manager lists.
  static std::string serviceOf(const meshprofile::Enrollment& e) {
    return "WireGuardTunnel$" + e.InterfaceID();
  }
  std::optional<windows::SimServiceRecord> Service(const meshprofile::Enrollment& e) {
    return m.machine.scmState->Find(serviceOf(e));
  }
  bool HasConfig(const meshprofile::Enrollment& e) {
    return m.machine.configs.Load(e.InterfaceID()).has_value();
  }
  bool Stored(const meshprofile::Enrollment& e) {
    return store->Load(Context::Background(), e.Profile().ID).has_value();
  }
  bool HasFirewallRule(const meshprofile::Enrollment& e) {
    const std::string name = tunnelFirewallRuleName(e.InterfaceID());
    for (const windows::FirewallRule& rule : m.machine.firewall.Rules())
      if (rule.name == name) return true;
    return false;
  }
  // These are the state file's raw bytes, or empty if the file cannot be read. Comparing them
  // before and after shows whether the state was rewritten.
  std::vector<std::uint8_t> StateFile() {
    return m.machine.files
        .ReadFile(windows::path::Join(store->Root(), windowsstate::kStateFileName))
        .value_or(std::vector<std::uint8_t>{});
  }
  // Counts the server's registrations for a token. An unchanged count shows that nothing synced
  // that mesh.
  int Registrations(std::string_view token) { return m.server->Registrations(std::string(token)); }

  // `m` is declared before `faulty` and `configs` because both are built from its files, and
  // members are initialized in declaration order.
  SimControllerMachine m;
  // Only the controller's file access goes through this wrapper. The test's own checks read the
  // machine's files and configurations directly, so armed faults never hit them.
  windows::FaultyFiles faulty{m.machine.files};
  windows::ConfigStore configs{faulty, m.machine.protection};
  std::shared_ptr<windowsstate::Store> store;
  std::shared_ptr<windowsController> controller;
  meshprofile::Enrollment enrollment;
  meshprofile::Enrollment other;
};

TEST_F(ControllerLeaveTest, LeavingRemovesTheMeshWholeAndLeavesTheOthers) {
  JoinBoth();
  const std::string id = enrollment.Profile().ID;
  ASSERT_TRUE(Service(enrollment));
  ASSERT_TRUE(HasConfig(enrollment));
  // A non-zero checkpoint before the leave shows that the zero checkpoint afterwards comes from
  // removing the mesh.
  ASSERT_FALSE(
      checkpoint::isZeroCheckpoint(store->Checkpoints(id)->Load(Context::Background()).value()));
  ASSERT_TRUE(m.machine.driverState->Adapter(enrollment.InterfaceID()));
  ASSERT_TRUE(HasFirewallRule(enrollment));

  Result<void> left = controller->leave(Context::Background(), id);
  ASSERT_TRUE(left) << left.error().Text() << "\n" << m.Log();

  // The service was stopped (its adapter and firewall rule went with it)
  // and deleted; the configuration and everything the state held for the
  // mesh are gone.
  EXPECT_FALSE(Service(enrollment));
  // Stopping the service removed its adapter and firewall rule. The other mesh's rule remains,
  // which shows removal is per tunnel.
  EXPECT_FALSE(m.machine.driverState->Adapter(enrollment.InterfaceID()));
  EXPECT_FALSE(HasFirewallRule(enrollment));
  EXPECT_TRUE(HasFirewallRule(other));
  EXPECT_TRUE(windows::IsConfigNotFound(m.machine.configs.Load(enrollment.InterfaceID()).error()));
  EXPECT_TRUE(store->Load(Context::Background(), id).error().Is(windowsstate::ErrNotFound));
  EXPECT_TRUE(store->NetworkKey(Context::Background(), id).error().Is(windowsstate::ErrNotFound));
  EXPECT_TRUE(
      checkpoint::isZeroCheckpoint(store->Checkpoints(id)->Load(Context::Background()).value()));
  EXPECT_FALSE(controller->hasSession(id));

  // The other mesh runs on as it was.
  const std::optional<windows::SimServiceRecord> kept = Service(other);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status.state, windows::ServiceState::kRunning);
  EXPECT_TRUE(HasConfig(other));
  EXPECT_TRUE(store->Load(Context::Background(), other.Profile().ID).value().Equal(other));
  EXPECT_TRUE(controller->hasSession(other.Profile().ID));

  // Nothing registers the left mesh again, whatever runs next: the server
  // lets its peer expire. The other mesh still registers.
  const int leftRegistrations = Registrations(kToken);
  const int otherRegistrations = Registrations(kOtherToken);
  // Every path that could sync runs here. The left mesh's registration count must not move while
  // the other mesh's count grows.
  EXPECT_TRUE(controller->syncAll(Context::Background()));
  EXPECT_TRUE(controller->refreshWindowsElections(Context::Background()));
  EXPECT_TRUE(controller->reloadWindowsProfiles(Context::Background()));
  // A sync that read the enrollment before the leave ran builds nothing.
  EXPECT_TRUE(controller->syncEnrollment(Context::Background(), enrollment));
  EXPECT_EQ(Registrations(kToken), leftRegistrations);
  EXPECT_GT(Registrations(kOtherToken), otherRegistrations);
  EXPECT_FALSE(Service(enrollment));
  EXPECT_FALSE(HasConfig(enrollment));
  EXPECT_FALSE(controller->hasSession(id));
  EXPECT_NE(m.Log().find("left mesh " + id), std::string::npos) << m.Log();

  // Joined again, the mesh comes back with the same identity, no key.
  joinRequest again;
  again.MeshToken = std::string(kToken);
  Result<bool> rejoined = controller->join(Context::Background(), again);
  ASSERT_TRUE(rejoined) << rejoined.error().Text() << "\n" << m.Log();
  // Remove dropped the Network Key along with the enrollment, so the rejoined mesh has none even
  // though its ID is unchanged.
  EXPECT_TRUE(*rejoined);
  EXPECT_FALSE(store->NetworkKey(Context::Background(), id).value().Present);
  EXPECT_EQ(Service(enrollment)->status.state, windows::ServiceState::kRunning);
  EXPECT_GT(Registrations(kToken), leftRegistrations);
}

TEST_F(ControllerLeaveTest, AnUnknownOrInvalidMeshChangesNothing) {
  JoinBoth();
  // The state file must be byte-for-byte the same after every refusal.
  const std::vector<std::uint8_t> before = StateFile();
  struct refusal {
    std::string profileID;
    std::string error;
  };
  // The unjoined mesh passes the ID check and fails when the store loads it. The other four are
  // refused by the ID check before any lock or store access: uppercase letters, a longer lowercase
  // run, an empty string, and an interface ID given in place of a profile ID.
  const refusal cases[] = {
      {profileIDOf(kUnjoinedToken), "mesh enrollment not found"},
      {"mesh-" + std::string(64, 'A'), "the mesh profile ID is invalid"},
      {"mesh-" + std::string(65, 'a'), "the mesh profile ID is invalid"},
      {"", "the mesh profile ID is invalid"},
      {enrollment.InterfaceID(), "the mesh profile ID is invalid"},
  };
  for (const refusal& c : cases) {
    Result<void> left = controller->leave(Context::Background(), c.profileID);
    ASSERT_FALSE(left) << c.profileID;
    EXPECT_EQ(left.error().Text(), c.error) << c.profileID;
  }
  EXPECT_EQ(StateFile(), before);
  for (const meshprofile::Enrollment& e : {enrollment, other}) {
    // A refused leave never reaches the sessions or the tunnels, because sessions are erased only
    // after the load succeeds. So both meshes still run.
    EXPECT_EQ(Service(e)->status.state, windows::ServiceState::kRunning);
    EXPECT_TRUE(HasConfig(e));
    EXPECT_TRUE(controller->hasSession(e.Profile().ID));
  }
}

// Each step failing in turn: the error names the cause and what is left,
// the state file is untouched, what is left is really there, and a second
// leave finishes the work.
TEST_F(ControllerLeaveTest, AStepThatFailsLeavesTheRestForASecondLeave) {
  struct step {
    std::string label;
    std::function<void()> fail;
    std::string cause;  // the start of the error
    std::string left;   // what the error says is left
    bool serviceLeft;
    bool configLeft;
  };
  // The first four steps fail inside service removal, before anything is deleted, so all three
  // pieces remain.
  const std::string kEverythingLeft =
      "the tunnel service, its protected configuration and the enrollment are still there "
      "(leave again to finish)";
  // The state write fails at the file replace, so the store's removal fails. Its expected cause is
  // only the shared prefix, because the store's own error text follows it.
  const step steps[] = {
      {"the manager cannot be reached",
       [this] { m.machine.scmState->FailNext(SimServiceOperation::kConnect, 5); },
       "leaving the mesh: connecting to the Windows Service Control Manager: ", kEverythingLeft,
       true, true},
      {"the service cannot be opened",
       [this] { m.machine.scmState->FailNext(SimServiceOperation::kOpen, 5); },
       "leaving the mesh: opening the Windows WireGuard tunnel service: ", kEverythingLeft, true,
       true},
      {"the stop is refused",
       [this] { m.machine.scmState->FailNext(SimServiceOperation::kStop, 5); },
       "leaving the mesh: stopping the Windows WireGuard tunnel service: ", kEverythingLeft, true,
       true},
      {"the delete is refused",
       [this] { m.machine.scmState->FailNext(SimServiceOperation::kDelete, 5); },
       "leaving the mesh: deleting the Windows WireGuard tunnel service: ", kEverythingLeft, true,
       true},
      {"the configuration cannot be deleted",
       [this] { faulty.FailOn(FileOperation::kDeleteFile, 5); }, "leaving the mesh: deleting ",
       "the tunnel service is gone; its protected configuration and the enrollment are still "
       "there (leave again to finish)",
       false, true},
      {"the state cannot be written",
       [this] { faulty.FailOn(FileOperation::kReplaceFile, windows::kErrorSharingViolation); },
       "leaving the mesh: ",
       "the tunnel service and its protected configuration are gone; the enrollment, its "
       "Network Key and its checkpoint are still there (leave again to finish)",
       false, false},
  };
  JoinBoth();
  for (const step& s : steps) {
    SCOPED_TRACE(s.label);
    // A step whose second leave succeeded left the mesh gone. It is joined again and given a key,
    // so every step starts from the same joined state.
    if (!Stored(enrollment)) {
      joinRequest request;
      request.MeshToken = std::string(kToken);
      ASSERT_TRUE(controller->join(Context::Background(), request)) << m.Log();
      const std::string key = Base64Encode(std::vector<std::uint8_t>(32, 0x2a));
      ASSERT_TRUE(controller->setNetworkKey(Context::Background(), enrollment.Profile().ID, key));
    }
    const std::vector<std::uint8_t> before = StateFile();

    // The fault is armed only after any rejoin, so it hits the leave and not the join.
    s.fail();
    Result<void> left = controller->leave(Context::Background(), enrollment.Profile().ID);
    ASSERT_FALSE(left);
    const std::string text = left.error().Text();
    EXPECT_TRUE(text.starts_with(s.cause)) << text;
    EXPECT_TRUE(text.ends_with(s.left)) << text;
    EXPECT_EQ(Service(enrollment).has_value(), s.serviceLeft) << text;
    EXPECT_EQ(HasConfig(enrollment), s.configLeft) << text;
    // Even when the state write is the step that fails, the file stays as it was, because the
    // replace never happened.
    EXPECT_EQ(StateFile(), before);
    // The Network Key survives every failed step, because the state is removed last and in one
    // write.
    EXPECT_TRUE(store->NetworkKey(Context::Background(), enrollment.Profile().ID)->Present);

    // The second leave runs with no fault armed and has to cope with whatever the first one left,
    // including a service that is already deleted.
    Result<void> finished = controller->leave(Context::Background(), enrollment.Profile().ID);
    ASSERT_TRUE(finished) << finished.error().Text() << "\n" << m.Log();
    EXPECT_FALSE(Service(enrollment));
    EXPECT_FALSE(HasConfig(enrollment));
    EXPECT_FALSE(Stored(enrollment));
    // With the enrollment gone, a further leave stops at the store's load with the not-found
    // error.
    Result<void> third = controller->leave(Context::Background(), enrollment.Profile().ID);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().Text(), "mesh enrollment not found");

    // The other mesh was never touched.
    EXPECT_EQ(Service(other)->status.state, windows::ServiceState::kRunning);
    EXPECT_TRUE(HasConfig(other));
    EXPECT_TRUE(Stored(other));
  }
}

}  // namespace
}  // namespace tvn::program
