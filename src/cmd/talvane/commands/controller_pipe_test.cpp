// The real controller behind the pipe: a thousand clients of every kind at
// once, and the administrator's commands run in-process against it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/output.h"
#include "cmd/talvane/commands/mesh_cli_windows.h"
#include "cmd/talvane/pipe/windows_pipe.h"
#include "cmd/talvane/testing/sim_controller_machine.h"
#include "cmd/talvane/testing/windows_pipe_load.h"
#include "core/enrollment/invite.h"
#include "core/meshprofile/derive.h"
#include "platform/windows/path.h"
#include "platform/windows/sim/sim_console.h"
#include "platform/windows/sim/sim_named_pipe.h"
#include "platform/windows/sim/sim_process_identity.h"
#include "platform/windowsstate/store.h"

namespace tvn::program {
namespace {

using namespace std::chrono_literals;

// Fixed invite tokens: the first test joins both meshes, and the second joins only kToken, then
// creates a second mesh with -new.
constexpr std::string_view kToken = "2f1b7c3e-9a44-4d5e-8b6f-0c1d2e3f4a5b";
constexpr std::string_view kOtherToken = "7d0e5a91-3c2b-4f8a-9e71-5b6c7d8e9f01";
// The administrator's console process.
constexpr std::uint32_t kConsoleProcess = 4242;

// Derives the profile ID that the controller keys a mesh by, from the parsed invite. It calls
// value() with no check, so it is only meant for tokens that are known to parse.
std::string profileIDOf(std::string_view token) {
  return meshprofile::ProfileID(enrollment::ParseInvite(token).value());
}

// One simulated controller machine, served over simulated named pipes, with a simulated console
// and the command's own process identity. Each test drives the controller either directly or
// through the real command functions.
class ControllerPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // sim.status holds the outcome of building the simulated machine, so no test runs against a
    // half-built one.
    ASSERT_TRUE(sim.status) << sim.status.error().Text();
    // The controller judges a caller by looking up the pipe client's process ID here. This line
    // and the pipe's default client below must name the same process, session and elevation, or
    // the two views disagree.
    sim.identity->SetProcess(kConsoleProcess, {.session = 1, .elevated = true});
    pipes.SetDefaultClient({.processId = kConsoleProcess, .sessionId = 1, .elevated = true});
    // ownIdentity is what the command sees of itself, through currentWindowsProcessElevated. It is
    // kept apart from the controller's view so that a test can make them differ.
    ownIdentity.SetOwnElevated(true);
  }
  // Stops serving before the fixture's members go away. The refusal test has already stopped it,
  // so a second call must be harmless.
  void TearDown() override { sim.StopServing(); }

  // Runs a command as the console's administrator would.
  Result<void> Run(Result<void> (*command)(std::span<const std::string>, const meshCommandDeps&),
                   std::vector<std::string> words, std::string input = "") {
    // Lives only for this one call. Once the given text is used up, reads see the end of input,
    // because no failure is set.
    stringCommandInput stdinText(std::move(input));
    // Fresh outputs on each run, so out->Text() holds only the last command's output.
    out = std::make_unique<StringOutput>();
    err = std::make_unique<StringOutput>();
    // Wired the way the real command is, except that the controller is reached through the
    // simulated pipes and the origin comes from the simulated server.
    const meshCommandDeps deps{.console = console,
                               .identity = ownIdentity,
                               .input = stdinText,
                               .out = *out,
                               .err = *err,
                               .callController =
                                   [this](const Context& ctx, const windowsPipeRequest& request) {
                                     // Goes through the same client path that the shipped command
                                     // uses. The controller therefore sees the caller as the
                                     // pipes' current default client.
                                     return callWindowsController(ctx, pipes, request);
                                   },
                               .defaultOrigin = sim.server->Origin()};
    return command(words, deps);
  }

  // The protected state file's bytes.
  std::vector<std::uint8_t> StateFile() {
    // A missing state file reads as an empty vector. The load test asserts that it is non-empty,
    // so a file that was never written cannot pass as unchanged.
    return sim.machine.files
        .ReadFile(windows::path::Join(sim.store->Root(), windowsstate::kStateFileName))
        .value_or(std::vector<std::uint8_t>{});
  }

  // The machine under test: controller, server, state store and files, plus the log printed when a
  // join fails.
  SimControllerMachine sim;
  // Shared by the serving controller and by every client, both the load clients and the commands
  // run through Run.
  windows::SimNamedPipes pipes;
  windows::SimConsole console;
  windows::SimProcessIdentity ownIdentity;
  // Replaced on each Run, so they always hold the last command's text.
  std::unique_ptr<StringOutput> out;
  std::unique_ptr<StringOutput> err;
};

// Sets up two joined meshes, takes the menu state, the state file bytes and the server's
// registration count, then lets a thousand pipe clients loose. None of the three may change.
TEST_F(ControllerPipeTest, AThousandClientsAgainstTheRealControllerChangeNothing) {
  for (const std::string_view token : {kToken, kOtherToken}) {
    joinRequest request;
    request.MeshToken = std::string(token);
    // Joins run directly on the controller, not through the pipe, before serving starts. They set
    // the baseline and are not part of the load.
    Result<bool> joined = sim.controller->join(Context::Background(), request);
    ASSERT_TRUE(joined) << joined.error().Text();
  }
  Result<menuState> expected = sim.controller->menuState(Context::Background());
  ASSERT_TRUE(expected) << expected.error().Text();
  const std::vector<std::uint8_t> stateBefore = StateFile();
  ASSERT_FALSE(stateBefore.empty());
  // Baseline for the check that the load causes no new registration with the server.
  const int registrations = sim.server->Registrations(std::string(kToken));

  // Clients that never write are let go after 200 ms.
  ASSERT_TRUE(sim.Serve(pipes, 200ms));
  pipeLoadOptions options;
  // The load harness compares every state answer it gets against this snapshot and records each
  // mismatch in figures.wrong.
  options.expectedState = *expected;
  const pipeLoadFigures figures = runWindowsPipeLoad(pipes, *sim.identity, options);
  // Prints the load figures to the test log. They are not asserted beyond the checks below.
  std::printf("pipe load against the controller: %s\n", figures.String().c_str());
  EXPECT_EQ(figures.clients, 1000u);
  // Each wrong answer becomes its own failure, so every mismatch is shown rather than only the
  // first.
  for (const std::string& wrong : figures.wrong)
    ADD_FAILURE() << wrong;
  // Every request that was sent got a right answer. Together with the empty wrong list, this means
  // no request was dropped or misanswered.
  EXPECT_EQ(figures.answeredRight, figures.sent);

  // Nothing was joined, synced or keyed: the state file is byte for byte
  // what it was, and the server saw no registration.
  EXPECT_EQ(StateFile(), stateBefore);
  // Equal, not greater: a single stray join or sync in the load would raise this count.
  EXPECT_EQ(sim.server->Registrations(std::string(kToken)), registrations);
  Result<menuState> after = sim.controller->menuState(Context::Background());
  ASSERT_TRUE(after);
  // The controller's own view also matches, not just the file on disk.
  EXPECT_EQ(*after, *expected);
}

// The order matters. The second join relies on the first, the port conflict relies on the saved
// token, the listing needs both meshes, and key status needs kToken joined.
TEST_F(ControllerPipeTest, TheCommandsJoinListKeyAndSyncThroughTheController) {
  // No idle limit is passed here, unlike the load test.
  ASSERT_TRUE(sim.Serve(pipes));

  // The invite comes through standard input with a trailing line feed, as a piped secret would.
  Result<void> joined = Run(runMeshJoinCommand, {"-invite-stdin"}, std::string(kToken) + "\n");
  ASSERT_TRUE(joined) << joined.error().Text() << "\n" << sim.Log();
  EXPECT_EQ(out->Text(), "This machine joined the mesh.\n");

  // The same token again, this time as a flag: the controller reuses the identity it already has.
  Result<void> again = Run(runMeshJoinCommand, {"-invite", std::string(kToken)});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(out->Text(), "This machine was already on the mesh; its identity was reused.\n");

  // Same token, different listen port: refused rather than overwritten.
  Result<void> otherPort =
      Run(runMeshJoinCommand, {"-invite", std::string(kToken), "-listen-port", "40001"});
  ASSERT_FALSE(otherPort);
  EXPECT_EQ(otherPort.error().Text(), "this Mesh Token is already saved with different settings");

  // -new makes a new mesh and joins it. The token is printed once, between the heading and the
  // join message.
  Result<void> created = Run(runMeshJoinCommand, {"-new"});
  ASSERT_TRUE(created) << created.error().Text();
  const std::string printed = out->Text();
  const std::string heading = "New Mesh Token (save and share it securely):\n";
  ASSERT_TRUE(printed.starts_with(heading)) << printed;
  // Assumes the token is exactly 36 characters right after the heading. ParseInvite below confirms
  // that the slice is a whole token.
  const std::string newToken = printed.substr(heading.size(), 36);
  EXPECT_TRUE(enrollment::ParseInvite(newToken).has_value()) << printed;
  EXPECT_TRUE(printed.ends_with("\nThis machine joined the mesh.\n")) << printed;

  // Both meshes listed, oldest first, each with its token.
  ASSERT_TRUE(Run(runMeshTokenCommand, {}));
  // The tokens are found by searching for them, so the check does not depend on the exact text of
  // each "This machine:" line.
  const std::string listed = out->Text();
  EXPECT_TRUE(
      listed.starts_with("Saved Mesh Tokens (treat these like passwords):\n\nMesh 1 · "
                         "This machine: "))
      << listed;
  EXPECT_NE(listed.find(std::string(kToken) + "\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("\nMesh 2 · This machine: "), std::string::npos) << listed;
  EXPECT_NE(listed.find(newToken + "\n"), std::string::npos) << listed;

  // Computed on the test side the same way the controller derives it, so it names kToken's mesh.
  const std::string id = profileIDOf(kToken);
  ASSERT_TRUE(Run(runWindowsNetworkKeyStatus, {"-profile", id}));
  EXPECT_EQ(out->Text(), "Network Key: Not Set\n");
  // 32 equal bytes, which Base64 turns into 44 characters. Fed with a line feed, as -key-stdin
  // reads a line.
  const std::string key = Base64Encode(std::vector<std::uint8_t>(32, 0x2a));
  Result<void> set = Run(runWindowsNetworkKeySet, {"-profile", id, "-key-stdin"}, key + "\n");
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_EQ(out->Text(), "Network Key set for this mesh.\n");
  ASSERT_TRUE(Run(runWindowsNetworkKeyStatus, {"-profile", id}));
  EXPECT_EQ(out->Text(), "Network Key: Set\n");
  // -yes skips the interactive confirmation, which the simulated console is not set up to answer.
  ASSERT_TRUE(Run(runWindowsNetworkKeyClear, {"-profile", id, "-yes"}));
  EXPECT_EQ(out->Text(), "Network Key cleared for this mesh.\n");
  ASSERT_TRUE(Run(runWindowsNetworkKeyStatus, {"-profile", id}));
  EXPECT_EQ(out->Text(), "Network Key: Not Set\n");
  Result<void> unknown =
      Run(runWindowsNetworkKeyStatus, {"-profile", "mesh-" + std::string(64, 'f')});
  // A well-formed ID that no joined mesh has. The status command finds no matching mesh in the
  // controller's answer and fails on its own side.
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "mesh enrollment not found");

  // Taken right before the sync, after the joins, so the check counts only the sync's
  // registration.
  const int before = sim.server->Registrations(std::string(kToken));
  Result<void> synced = Run(runMeshSyncOnceCommand, {});
  ASSERT_TRUE(synced) << synced.error().Text();
  // A sync that succeeds prints nothing.
  EXPECT_EQ(out->Text(), "");
  EXPECT_EQ(sim.server->Registrations(std::string(kToken)), before + 1);
}

// The controller decides from the pipe client's identity. The command's own elevated view does not
// get it past the controller.
TEST_F(ControllerPipeTest, TheControllerRefusesWhatThePipesClientMayNotAsk) {
  ASSERT_TRUE(sim.Serve(pipes));
  // This command believes itself elevated; the controller sees the client
  // process as it is.
  sim.identity->SetProcess(kConsoleProcess, {.session = 1, .elevated = false});
  pipes.SetDefaultClient({.processId = kConsoleProcess, .sessionId = 1, .elevated = false});
  // Passes the command's own check, because ownIdentity stays elevated, then is refused by the
  // controller.
  Result<void> refused = Run(runMeshSyncOnceCommand, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "this operation requires an elevated Administrator");
  // Reading needs no elevation.
  Result<void> listed = Run(runMeshTokenCommand, {"-check"});
  // The listing reaches the controller and gets an answer. The failure comes only because this
  // test joined no mesh.
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Text(), "this machine has no saved Mesh Tokens");

  // Elevated but in session 2: refused whatever the operation, here even a read.
  sim.identity->SetProcess(kConsoleProcess, {.session = 2, .elevated = true});
  pipes.SetDefaultClient({.processId = kConsoleProcess, .sessionId = 2, .elevated = true});
  Result<void> remote = Run(runMeshTokenCommand, {});
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().Text(), "requests are accepted only from the active Windows session");

  // With nobody serving the pipe, the client call fails and the command reports the service as
  // missing.
  sim.StopServing();
  Result<void> gone = Run(runMeshTokenCommand, {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "the Talvane service is not available");
}

}  // namespace
}  // namespace tvn::program
