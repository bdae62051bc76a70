/*
 * Tests the leave command against a fake controller link that records each request it is sent and
 * the time left on its context. Every case runs in a fresh leaveRun. The tests check what the
 * command prints, what it sends and when it refuses without sending anything.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/flags.h"
#include "base/hex.h"
#include "base/output.h"
#include "base/sha256.h"
#include "cmd/talvane/commands/mesh_cli_windows.h"
#include "platform/windows/sim/sim_console.h"
#include "platform/windows/sim/sim_process_identity.h"

namespace tvn::program {
namespace {

using Words = std::vector<std::string>;

// A profile ID of the right form: "mesh-" followed by 64 lower-case hex digits from a SHA-256.
const std::string kProfile = "mesh-" + HexEncode(Sha256("leave test profile"));

// One run of the command: what it printed and what it sent.
struct leaveRun {
  windows::SimConsole console;
  // Leave checks its own elevation through this. Run sets it for each call.
  windows::SimProcessIdentity identity;
  // Empty input, since leave reads nothing.
  stringCommandInput input{""};
  StringOutput out;
  StringOutput err;
  // Each request the fake controller receives, in order.
  std::vector<windowsPipeRequest> sent;
  // How long the request's context had left when the fake saw it. Empty if the context carried no
  // deadline.
  std::optional<std::chrono::nanoseconds> timeLeft;
  // When set, the fake answers with a failure carrying this error, as a controller refusal would
  // arrive.
  std::optional<Error> refusal;

  // Builds the command's deps with a fake controller and runs leave once. Callers make a new
  // leaveRun for each case, so sent and the outputs start empty.
  Result<void> Run(const Words& words, bool elevated = true) {
    identity.SetOwnElevated(elevated);
    const meshCommandDeps deps{
        .console = console,
        .identity = identity,
        .input = input,
        .out = out,
        .err = err,
        .callController =
            [this](const Context& ctx, const windowsPipeRequest& request) {
              sent.push_back(request);
              // Measured inside the call, so the time already spent in the command slightly
              // reduces it.
              if (const auto deadline = ctx.Deadline())
                timeLeft = *deadline - std::chrono::steady_clock::now();
              windowsPipeResponse response;
              // OK and Error mirror the result, so the response looks like one the controller
              // would send.
              response.OK = !refusal;
              if (refusal) {
                response.Error = refusal->Text();
                return std::pair<windowsPipeResponse, Result<void>>(response, *refusal);
              }
              return std::pair<windowsPipeResponse, Result<void>>(response, Result<void>());
            },
        .defaultOrigin = "https://talvane.default.example"};
    return runMeshLeaveCommand(words, deps);
  }
};

// Checks the exact request line: only the operation and the profile ID, with no other fields.
TEST(MeshLeaveCommandTest, SendsTheProfileIDAloneAndSaysTheMachineLeft) {
  leaveRun run;
  Result<void> left = run.Run({kProfile});
  ASSERT_TRUE(left) << left.error().Text();
  EXPECT_EQ(run.out.Text(), "This machine left the mesh.\n");
  EXPECT_EQ(run.err.Text(), "");
  ASSERT_EQ(run.sent.size(), 1u);
  EXPECT_EQ(encodeWindowsPipeRequest(run.sent[0]),
            R"({"operation":"leave","profile_id":")" + kProfile + "\"}\n");
  // A leave waits as long as a join: stopping a tunnel is part of it.
  ASSERT_TRUE(run.timeLeft);
  // The deadline is the pipe's operation limit, less the little time the command spent before
  // calling. The 10-second margin allows for slow test machines.
  EXPECT_LE(*run.timeLeft, kWindowsPipeOperationLimit);
  EXPECT_GT(*run.timeLeft, kWindowsPipeOperationLimit - std::chrono::seconds(10));
}

// Each case must fail with its own message, with no request sent and nothing printed.
TEST(MeshLeaveCommandTest, RefusesBeforeSendingAnything) {
  struct refusal {
    std::string label;
    Words words;
    bool elevated;
    std::string error;
  };
  // The cases cover the argument count, the order of checks (an unelevated run with no ID reports
  // the missing ID), the ID format and an unknown flag.
  const refusal cases[] = {
      {"no profile ID", {}, true, "leave requires one mesh profile ID"},
      {"two profile IDs", {kProfile, kProfile}, true, "leave requires one mesh profile ID"},
      {"not elevated",
       {kProfile},
       false,
       "leave must be run from an Administrator PowerShell or Terminal"},
      {"not elevated, no profile ID", {}, false, "leave requires one mesh profile ID"},
      {"upper-case digits",
       {"mesh-" + std::string(64, 'A')},
       true,
       "the mesh profile ID is invalid"},
      {"too long", {kProfile + "0"}, true, "the mesh profile ID is invalid"},
      {"an interface name", {"tvn-0123456789"}, true, "the mesh profile ID is invalid"},
      {"empty", {""}, true, "the mesh profile ID is invalid"},
      {"unknown flag", {"-all"}, true, "flag provided but not defined: -all"},
  };
  // A new leaveRun for each case keeps sent and out from carrying over.
  for (const refusal& c : cases) {
    leaveRun run;
    Result<void> left = run.Run(c.words, c.elevated);
    ASSERT_FALSE(left) << c.label;
    EXPECT_EQ(left.error().Text(), c.error) << c.label;
    EXPECT_TRUE(run.sent.empty()) << c.label;
    EXPECT_EQ(run.out.Text(), "") << c.label;
  }
}

// Help and a controller refusal both fail, but differently: help sends nothing, while a refusal
// comes after one request.
TEST(MeshLeaveCommandTest, HelpAndTheControllersRefusal) {
  leaveRun help;
  Result<void> asked = help.Run({"-h"});
  ASSERT_FALSE(asked);
  // -h surfaces as the flag parser's help error, not as a success.
  EXPECT_TRUE(asked.error().Is(kErrHelp));
  EXPECT_EQ(help.err.Text(), "Usage of leave:\n");
  EXPECT_TRUE(help.sent.empty());

  leaveRun refused;
  // The controller's error text must reach the caller unchanged, with nothing printed to out.
  refused.refusal = Error::New("mesh enrollment not found");
  Result<void> left = refused.Run({kProfile});
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().Text(), "mesh enrollment not found");
  EXPECT_EQ(refused.out.Text(), "");
  EXPECT_EQ(refused.sent.size(), 1u);
}

}  // namespace
}  // namespace tvn::program
