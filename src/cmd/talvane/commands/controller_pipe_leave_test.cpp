// The leave command in-process over the simulated pipe to the real
// controller: what the administrator sees, and what the machine keeps.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/output.h"
#include "cmd/talvane/commands/mesh_cli_windows.h"
#include "cmd/talvane/pipe/windows_pipe.h"
#include "cmd/talvane/testing/sim_controller_machine.h"
#include "core/enrollment/invite.h"
#include "core/meshprofile/derive.h"
#include "platform/windows/path.h"
#include "platform/windows/sim/sim_console.h"
#include "platform/windows/sim/sim_named_pipe.h"
#include "platform/windows/sim/sim_process_identity.h"
#include "platform/windows/sim/sim_service_manager.h"
#include "platform/windowsstate/store.h"

namespace tvn::program {
namespace {

// Two invites, so that one mesh can be left while the other must survive; SetUp joins both.
constexpr std::string_view kToken = "2f1b7c3e-9a44-4d5e-8b6f-0c1d2e3f4a5b";
constexpr std::string_view kOtherToken = "7d0e5a91-3c2b-4f8a-9e71-5b6c7d8e9f01";
constexpr std::uint32_t kConsoleProcess = 4242;

// leave takes this profile ID as its word, and the store looks up the enrollment by the same ID.
std::string profileIDOf(std::string_view token) {
  return meshprofile::ProfileID(enrollment::ParseInvite(token).value());
}

class ControllerPipeLeaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.status) << sim.status.error().Text();
    // Joining needs an elevated client, so SetUp makes both the controller's view and the
    // command's own view elevated before the pipe is served.
    AsClient(/*elevated=*/true);
    ownIdentity.SetOwnElevated(true);
    ASSERT_TRUE(sim.Serve(pipes));
    for (const std::string_view token : {kToken, kOtherToken}) {
      Result<void> joined = Run(runMeshJoinCommand, {"-invite", std::string(token)});
      ASSERT_TRUE(joined) << joined.error().Text() << "\n" << sim.Log();
    }
  }
  void TearDown() override { sim.StopServing(); }

  // The elevation the controller sees the console's process with.
  void AsClient(bool elevated) {
    // Gives the process record and the pipe's default client the same process ID, session and
    // elevation, so the controller sees one consistent caller.
    sim.identity->SetProcess(kConsoleProcess, {.session = 1, .elevated = elevated});
    pipes.SetDefaultClient({.processId = kConsoleProcess, .sessionId = 1, .elevated = elevated});
  }

  Result<void> Run(Result<void> (*command)(std::span<const std::string>, const meshCommandDeps&),
                   std::vector<std::string> words) {
    stringCommandInput stdinText("");
    // Fresh outputs on every run, so out and err hold only the last command's text.
    out = std::make_unique<StringOutput>();
    err = std::make_unique<StringOutput>();
    const meshCommandDeps deps{.console = console,
                               .identity = ownIdentity,
                               .input = stdinText,
                               .out = *out,
                               .err = *err,
                               .callController =
                                   [this](const Context& ctx, const windowsPipeRequest& request) {
                                     return callWindowsController(ctx, pipes, request);
                                   },
                               .defaultOrigin = sim.server->Origin()};
    return command(words, deps);
  }

  // The raw bytes of the store's state file, or an empty vector when it cannot be read, so that
  // before and after can be compared byte for byte.
  std::vector<std::uint8_t> StateFile() {
    return sim.machine.files
        .ReadFile(windows::path::Join(sim.store->Root(), windowsstate::kStateFileName))
        .value_or(std::vector<std::uint8_t>{});
  }
  // The service record of a mesh's tunnel, looked up as WireGuardTunnel$ plus the interface ID;
  // returns nullopt once the enrollment is gone from the store, even if the service is still
  // there.
  std::optional<windows::SimServiceRecord> Service(std::string_view token) {
    Result<meshprofile::Enrollment> stored =
        sim.store->Load(Context::Background(), profileIDOf(token));
    if (!stored) return std::nullopt;
    return sim.machine.scmState->Find("WireGuardTunnel$" + stored->InterfaceID());
  }

  SimControllerMachine sim;
  windows::SimNamedPipes pipes;
  windows::SimConsole console;
  windows::SimProcessIdentity ownIdentity;
  std::unique_ptr<StringOutput> out;
  std::unique_ptr<StringOutput> err;
};

TEST_F(ControllerPipeLeaveTest, TheAdministratorLeavesOneMeshAndKeepsTheOther) {
  // Read before leaving, because afterwards the store no longer holds this enrollment, and the ID
  // is needed to check that the service and the configuration are gone.
  const std::string interfaceID =
      sim.store->Load(Context::Background(), profileIDOf(kToken)).value().InterfaceID();
  Result<void> left = Run(runMeshLeaveCommand, {profileIDOf(kToken)});
  ASSERT_TRUE(left) << left.error().Text() << "\n" << sim.Log();
  EXPECT_EQ(out->Text(), "This machine left the mesh.\n");
  EXPECT_FALSE(sim.machine.scmState->Find("WireGuardTunnel$" + interfaceID));
  EXPECT_FALSE(sim.machine.configs.Load(interfaceID).has_value());

  // Only the other mesh is listed now.
  ASSERT_TRUE(Run(runMeshTokenCommand, {}));
  EXPECT_EQ(out->Text().find(std::string(kToken)), std::string::npos) << out->Text();
  EXPECT_NE(out->Text().find(std::string(kOtherToken)), std::string::npos) << out->Text();
  EXPECT_EQ(Service(kOtherToken)->status.state, windows::ServiceState::kRunning);

  // A sync now registers the other mesh only.
  const int registrations = sim.server->Registrations(std::string(kToken));
  ASSERT_TRUE(Run(runMeshSyncOnceCommand, {}));
  EXPECT_EQ(sim.server->Registrations(std::string(kToken)), registrations);

  // A second leave finds no enrollment, fails with that text and prints nothing.
  Result<void> again = Run(runMeshLeaveCommand, {profileIDOf(kToken)});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "mesh enrollment not found");
  EXPECT_EQ(out->Text(), "");
}

TEST_F(ControllerPipeLeaveTest, AClientThatIsNotElevatedChangesNothing) {
  // Captured while the client is still elevated, to show that the refused leave writes nothing to
  // the state file.
  const std::vector<std::uint8_t> before = StateFile();
  // The command believes itself elevated; the controller sees the client
  // process as it is.
  AsClient(/*elevated=*/false);
  Result<void> refused = Run(runMeshLeaveCommand, {profileIDOf(kToken)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "this operation requires an elevated Administrator");
  EXPECT_EQ(out->Text(), "");
  EXPECT_EQ(StateFile(), before);
  EXPECT_EQ(Service(kToken)->status.state, windows::ServiceState::kRunning);
}

TEST_F(ControllerPipeLeaveTest, AFailedLeaveSaysWhatIsLeftAndASecondOneFinishes) {
  const std::vector<std::uint8_t> before = StateFile();
  // The next service delete in the simulated manager fails with the given code, so the leave stops
  // at that step.
  sim.machine.scmState->FailNext(windows::SimServiceOperation::kDelete, 5);
  Result<void> failed = Run(runMeshLeaveCommand, {profileIDOf(kToken)});
  ASSERT_FALSE(failed);
  const std::string text = failed.error().Text();
  EXPECT_TRUE(text.starts_with("leaving the mesh: deleting the Windows WireGuard tunnel service: "))
      << text;
  EXPECT_TRUE(text.ends_with(
      "; the tunnel service, its protected configuration and the enrollment are still there "
      "(leave again to finish)"))
      << text;
  EXPECT_EQ(out->Text(), "");
  // Nothing was committed: the state file is unchanged and the service remains, as the error's
  // "leave again to finish" says.
  EXPECT_EQ(StateFile(), before);
  ASSERT_TRUE(Service(kToken));

  // The retry runs with no failure injected; it completes and removes the enrollment.
  Result<void> finished = Run(runMeshLeaveCommand, {profileIDOf(kToken)});
  ASSERT_TRUE(finished) << finished.error().Text();
  EXPECT_EQ(out->Text(), "This machine left the mesh.\n");
  EXPECT_FALSE(sim.store->Load(Context::Background(), profileIDOf(kToken)).has_value());
}

}  // namespace
}  // namespace tvn::program
