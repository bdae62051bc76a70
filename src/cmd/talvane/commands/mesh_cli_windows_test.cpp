/*
 * Tests the mesh commands against a scripted FakeController, with no pipe and no service. Each
 * Harness holds a simulated console and process identity, a string standard input, captured
 * outputs and a fake that records every request with the time its context had left. Each test
 * builds a Harness, calls a run function with Deps(), and checks the request sent, what reached
 * out and err, whether the console was read with echo off, and whether standard input or the
 * invite generator was touched. Refusal tables show that each local check fires before any secret
 * is read or any request is sent.
 */
#include "cmd/talvane/commands/mesh_cli_windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/flags.h"
#include "base/hex.h"
#include "base/sha256.h"
#include "platform/windows/sim/sim_console.h"
#include "platform/windows/sim/sim_process_identity.h"

namespace tvn::program {
namespace {

using std::chrono::seconds;
using Words = std::vector<std::string>;

// Deps passes this origin as the default, so join requests without -talvane carry it, and the join
// help prints it as the default.
constexpr std::string_view kDefaultOrigin = "https://talvane.default.example";
// A lower-case token that ParseInvite accepts, so join cases built on it succeed; its upper-case
// form is refused in RefusesTokensThatCannotBeReadOrParsed.
constexpr std::string_view kToken = "0f1e2d3c-4b5a-4968-8796-a5b4c3d2e1f0";

// A base64 SHA-256 digest: 32 bytes give the 44-character shape the key check accepts, and the
// index makes keys differ, so NetworkKey(1) and NetworkKey(2) fail the confirmation.
std::string NetworkKey(int index) {
  return Base64Encode(Sha256("network key " + std::to_string(index)));
}

// "mesh-" plus 64 hex digits, 69 characters in all; LocalChecksInOrder cuts it to 68 or
// upper-cases the hex to build profiles that are refused.
std::string ProfileID(int index) {
  return "mesh-" + HexEncode(Sha256("profile " + std::to_string(index)));
}

// One saved mesh for a scripted status reply; the index makes its profile ID and addresses
// distinct from the other meshes'.
menuMesh Mesh(int index, std::string identifier, std::string token, bool keySet) {
  menuMesh mesh;
  mesh.ProfileID = ProfileID(index);
  mesh.Origin = std::string(kDefaultOrigin);
  mesh.Token = std::move(token);
  mesh.MachineIdentifier = std::move(identifier);
  mesh.IPv4Address = "10.1.2." + std::to_string(index) + "/32";
  mesh.IPv6Address = "fd00:1::" + std::to_string(index) + "/128";
  mesh.AddedAt = "2024-05-06T07:08:09Z";
  mesh.NetworkKeySet = keySet;
  return mesh;
}

menuState StateOf(std::vector<menuMesh> meshes) {
  return menuState{.Version = kMenuStateVersion, .Meshes = std::move(meshes)};
}

// Stands in for the controller client: records each request with the time
// its context had left, and answers as scripted.
struct FakeController {
  static windowsPipeResponse response(bool ok, std::string error, bool created) {
    windowsPipeResponse made;
    made.OK = ok;
    made.Error = std::move(error);
    made.Created = created;
    return made;
  }

  struct Call {
    windowsPipeRequest request;
    // Time left until the context's deadline when the call was made; it stays empty if the command
    // gave the context no deadline, which ExpectTimeLeft then fails.
    std::optional<std::chrono::nanoseconds> timeLeft;
  };
  std::vector<Call> calls;
  // By default every call succeeds with Created set, so join prints "This machine joined the
  // mesh."
  windowsPipeResponse reply = response(true, "", true);
  // When set, each call is refused: the outcome is this error and the response has OK false and
  // the error's text.
  std::optional<Error> failure;

  controllerCall Callable() {
    return [this](const Context& ctx, const windowsPipeRequest& request) {
      std::optional<std::chrono::nanoseconds> left;
      // Deadline minus now, read as the call starts, is the part of the command's time limit still
      // left.
      if (const auto deadline = ctx.Deadline()) left = *deadline - std::chrono::steady_clock::now();
      calls.push_back({request, left});
      if (failure) {
        windowsPipeResponse refused = response(false, failure->Text(), false);
        return std::pair<windowsPipeResponse, Result<void>>(refused, *failure);
      }
      return std::pair<windowsPipeResponse, Result<void>>(reply, Result<void>());
    };
  }
};

// A process whose token cannot be queried.
class UnknownElevation final : public windows::ProcessIdentity {
 public:
  // The query fails, so currentWindowsProcessElevated must count this process as not elevated;
  // join then refuses it like a standard user.
  Result<bool> IsElevated() override { return Error::New("OpenProcessToken: Access is denied."); }
  windows::SessionId ActiveConsoleSessionId() override { return 1; }
  Result<windows::SessionId> SessionOfProcess(windows::ProcessId) override { return 1; }
  Result<bool> IsProcessElevated(windows::ProcessId) override { return false; }
};

// One command run: its machine, input, outputs and controller.
struct Harness {
  windows::SimConsole console;
  windows::SimProcessIdentity identity;
  UnknownElevation unknownElevation;
  // When true, Deps hands the commands unknownElevation in place of the simulated identity.
  bool elevationUnknown = false;
  // Deps takes a reference to *input, so Stdin must be called before Deps, or the command would
  // read the input that was replaced.
  std::unique_ptr<stringCommandInput> input = std::make_unique<stringCommandInput>("");
  StringOutput out;
  StringOutput err;
  FakeController controller;
  // Counts every call of newInvite, failing ones included, so a refusal can prove that no token
  // was made.
  int invitesMade = 0;
  std::optional<Error> inviteFailure;

  // Every harness starts elevated, so the administrator-only commands pass their elevation check
  // unless NotAdministrator is called.
  Harness() { identity.SetOwnElevated(true); }

  void Stdin(std::string text, std::optional<Error> failure = std::nullopt) {
    input = std::make_unique<stringCommandInput>(std::move(text), std::move(failure));
  }
  void NotAdministrator() { identity.SetOwnElevated(false); }

  // The deps refer into this harness, which must outlive the command run; a fresh FakeController
  // callable is made each time but records into the same calls list.
  meshCommandDeps Deps() {
    windows::ProcessIdentity& who =
        elevationUnknown ? static_cast<windows::ProcessIdentity&>(unknownElevation) : identity;
    return meshCommandDeps{
        .console = console,
        .identity = who,
        .input = *input,
        .out = out,
        .err = err,
        .callController = controller.Callable(),
        .defaultOrigin = std::string(kDefaultOrigin),
        .newInvite = [this]() -> Result<enrollment::Invite> {
          // Counted before the failure check, so a failed creation still shows up as one attempt.
          ++invitesMade;
          if (inviteFailure) return *inviteFailure;
          return enrollment::GenerateInvite();
        },
    };
  }

  // Nothing of the secrets' sources was touched and nothing was sent.
  void ExpectNothingReadOrSent(const std::string& name) const {
    EXPECT_TRUE(controller.calls.empty()) << name;
    EXPECT_EQ(input->Consumed(), 0u) << name;
    // The console records one entry per read; an empty list means it was never read at all.
    EXPECT_TRUE(console.EchoOffDuringReads().empty()) << name;
    EXPECT_EQ(invitesMade, 0) << name;
  }
};

// The time left must be at most the command's limit and more than 10 s below it: 240 s for
// changes, 15 s for reads of state, with slack for work done before the call.
void ExpectTimeLeft(const FakeController::Call& call, seconds limit, const std::string& name) {
  ASSERT_TRUE(call.timeLeft.has_value()) << name;
  EXPECT_LE(*call.timeLeft, limit) << name;
  EXPECT_GT(*call.timeLeft, limit - seconds(10)) << name;
}

// --- join

TEST(MeshJoinCommandTest, SendsTheTokenFromEachSourceWithTheOptions) {
  const std::string token(kToken);
  struct Case {
    std::string name;
    Words words;
    std::string stdinText;
    std::optional<std::string> typed;  // a console line
    windowsPipeRequest want;
    std::string prompts;
  };
  // The request join should send: the fixed token, the given origin, and an empty endpoint and
  // zero ports unless given.
  auto join = [](std::string origin, std::string endpoint = "", std::uint16_t port = 0,
                 std::uint16_t keepalive = 0) {
    windowsPipeRequest request;
    request.Operation = "join";
    request.MeshToken = std::string(kToken);
    request.TalvaneOrigin = std::move(origin);
    request.Endpoint = std::move(endpoint);
    request.ListenPort = port;
    request.PersistentKeepalive = keepalive;
    return request;
  };
  const std::string origin(kDefaultOrigin);
  // The standard-input cases show trimming: blanks and a CRLF around the token are dropped, the
  // text after the first line is never taken, and 36 + 91 blanks + a line feed is 128 bytes, one
  // below the 129-byte limit.
  const Case cases[] = {
      {"flag", {"-invite", token}, "", std::nullopt, join(origin), ""},
      {"every option",
       {"-invite", token, "-talvane", "https://other.example", "-endpoint", "vpn.example.org:51820",
        "-listen-port", "51820", "-persistent-keepalive", "25"},
       "",
       std::nullopt,
       join("https://other.example", "vpn.example.org:51820", 51820, 25),
       ""},
      {"double dashes and zero ports",
       {"--invite=" + token, "--listen-port=0", "--persistent-keepalive", "0"},
       "",
       std::nullopt,
       join(origin),
       ""},
      {"largest ports",
       {"-invite", token, "-listen-port", "65535", "-persistent-keepalive", "0xffff"},
       "",
       std::nullopt,
       join(origin, "", 65535, 65535),
       ""},
      {"standard input with blanks and CRLF",
       {"-invite-stdin"},
       "  " + token + " \r\nrest\n",
       std::nullopt,
       join(origin),
       ""},
      {"standard input without a line end",
       {"-invite-stdin"},
       token,
       std::nullopt,
       join(origin),
       ""},
      {"standard input line of 128 bytes",
       {"-invite-stdin"},
       token + std::string(91, ' ') + "\n",
       std::nullopt,
       join(origin),
       ""},
      {"hidden prompt", {}, "", "\t" + token + "  ", join(origin), "Mesh Token: \n"},
      {"hidden prompt with -invite-stdin=false",
       {"-invite-stdin=false"},
       "",
       token,
       join(origin),
       "Mesh Token: \n"},
  };
  // Each case gets a fresh harness, so counts and outputs start at zero.
  for (const Case& c : cases) {
    Harness h;
    h.Stdin(c.stdinText);
    // A line is queued only when the case types one; the console is the source only when no
    // -invite or -invite-stdin is given.
    if (c.typed) h.console.QueueLine(*c.typed);
    const Result<void> result = runMeshJoinCommand(c.words, h.Deps());
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().Text();
    ASSERT_EQ(h.controller.calls.size(), 1u) << c.name;
    const windowsPipeRequest& got = h.controller.calls[0].request;
    EXPECT_EQ(got.Operation, c.want.Operation) << c.name;
    EXPECT_EQ(got.MeshToken, c.want.MeshToken) << c.name;
    EXPECT_EQ(got.TalvaneOrigin, c.want.TalvaneOrigin) << c.name;
    EXPECT_EQ(got.Endpoint, c.want.Endpoint) << c.name;
    EXPECT_EQ(got.ListenPort, c.want.ListenPort) << c.name;
    EXPECT_EQ(got.PersistentKeepalive, c.want.PersistentKeepalive) << c.name;
    // join never fills the fields of the network-key requests.
    EXPECT_EQ(got.ProfileID, "") << c.name;
    EXPECT_EQ(got.NetworkKey, "") << c.name;
    // join runs under the 240-second limit of commands that change state.
    ExpectTimeLeft(h.controller.calls[0], seconds(240), c.name);
    EXPECT_EQ(h.err.Text(), c.prompts) << c.name;
    // The prompt reads with echo off; nothing else reads the console.
    EXPECT_EQ(h.console.EchoOffDuringReads(), std::vector<bool>(c.typed ? 1 : 0, true)) << c.name;
    // Echo is back on after the hidden read has finished.
    EXPECT_TRUE(h.console.EchoOn()) << c.name;
    EXPECT_EQ(h.out.Text(), "This machine joined the mesh.\n") << c.name;
  }
}

// The reply's Created flag alone picks the closing sentence.
TEST(MeshJoinCommandTest, SaysWhetherTheEnrollmentWasCreated) {
  for (const bool created : {true, false}) {
    Harness h;
    h.controller.reply.Created = created;
    h.controller.reply.State = StateOf({Mesh(1, "pc", std::string(kToken), false)});
    ASSERT_TRUE(runMeshJoinCommand(Words{"-invite", std::string(kToken)}, h.Deps()).has_value());
    EXPECT_EQ(h.out.Text(),
              created ? "This machine joined the mesh.\n"
                      : "This machine was already on the mesh; its identity was reused.\n");
  }
}

// -invite-stdin=false does not count as a source, so -new may be given with it; the token printed
// must be the one that was sent.
TEST(MeshJoinCommandTest, NewShowsTheTokenItSentAfterTheJoin) {
  for (const bool created : {true, false}) {
    Harness h;
    h.controller.reply.Created = created;
    ASSERT_TRUE(runMeshJoinCommand(Words{"-new", "-invite-stdin=false"}, h.Deps()).has_value());
    EXPECT_EQ(h.invitesMade, 1);
    ASSERT_EQ(h.controller.calls.size(), 1u);
    const std::string token = h.controller.calls[0].request.MeshToken;
    EXPECT_TRUE(enrollment::ParseInvite(token).has_value()) << token;
    const std::string joined =
        created ? "This machine joined the mesh.\n"
                : "This machine was already on the mesh; its identity was reused.\n";
    EXPECT_EQ(h.out.Text(),
              "New Mesh Token (save and share it securely):\n" + token + "\n" + joined);
    EXPECT_EQ(h.err.Text(), "");
    // -new reads nothing from standard input.
    EXPECT_EQ(h.input->Consumed(), 0u);
  }
  // Two runs make two different meshes.
  Harness a;
  Harness b;
  // Each run calls GenerateInvite through its own harness, so two runs send different tokens.
  ASSERT_TRUE(runMeshJoinCommand(Words{"-new"}, a.Deps()).has_value());
  ASSERT_TRUE(runMeshJoinCommand(Words{"-new"}, b.Deps()).has_value());
  EXPECT_NE(a.controller.calls.at(0).request.MeshToken, b.controller.calls.at(0).request.MeshToken);
}

TEST(MeshJoinCommandTest, RefusesBeforeReadingOrSendingAnything) {
  const std::string token(kToken);
  struct Case {
    std::string name;
    Words words;
    std::function<void(Harness&)> setup;
    std::string error;
  };
  const auto none = [](Harness&) {};
  const auto notAdmin = [](Harness& h) { h.NotAdministrator(); };
  // The order of the checks shows in the pairs: a positional word wins over a non-administrator,
  // elevation wins over a bad port, and a bad port wins over a clash of token sources.
  const Case cases[] = {
      {"positional word",
       {"-invite", token, "extra"},
       none,
       "join does not accept positional arguments"},
      {"positional word after --",
       {"--", "-new"},
       none,
       "join does not accept positional arguments"},
      {"positional word before a non-administrator",
       {"extra"},
       notAdmin,
       "join does not accept positional arguments"},
      {"not administrator",
       {"-invite", token},
       notAdmin,
       "join must be run from an Administrator PowerShell or Terminal"},
      {"elevation unknown",
       {"-invite", token},
       [](Harness& h) { h.elevationUnknown = true; },
       "join must be run from an Administrator PowerShell or Terminal"},
      {"not administrator with a bad port",
       {"-listen-port", "65536"},
       notAdmin,
       "join must be run from an Administrator PowerShell or Terminal"},
      {"listen port 65536",
       {"-invite", token, "-listen-port", "65536"},
       none,
       "listen port must be from 1 to 65535"},
      {"keepalive 65536",
       {"-invite", token, "-persistent-keepalive", "65536"},
       none,
       "persistent keepalive must be from 1 to 65535"},
      {"bad port before exclusive sources",
       {"-invite", token, "-new", "-listen-port", "70000"},
       none,
       "listen port must be from 1 to 65535"},
      {"invite and new",
       {"-invite", token, "-new"},
       none,
       "-invite, -invite-stdin, and -new are mutually exclusive"},
      {"invite and invite-stdin",
       {"-invite", token, "-invite-stdin"},
       none,
       "-invite, -invite-stdin, and -new are mutually exclusive"},
      {"invite-stdin and new",
       {"-invite-stdin", "-new"},
       none,
       "-invite, -invite-stdin, and -new are mutually exclusive"},
      {"all three",
       {"-invite", token, "-invite-stdin", "-new"},
       none,
       "-invite, -invite-stdin, and -new are mutually exclusive"},
  };
  for (const Case& c : cases) {
    Harness h;
    // Both sources hold a valid token, so any read would show in Consumed or in
    // EchoOffDuringReads.
    h.Stdin(token + "\n");
    h.console.QueueLine(token);
    // Setup runs after the sources are filled; NotAdministrator and elevationUnknown take effect
    // when Deps is called.
    c.setup(h);
    const Result<void> result = runMeshJoinCommand(c.words, h.Deps());
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().Text(), c.error) << c.name;
    h.ExpectNothingReadOrSent(c.name);
    EXPECT_EQ(h.out.Text(), "") << c.name;
    EXPECT_EQ(h.err.Text(), "") << c.name;
  }
}

TEST(MeshJoinCommandTest, RefusesTokensThatCannotBeReadOrParsed) {
  const std::string token(kToken);
  // Upper-casing the hex letters gives a token ParseInvite refuses, although its length and shape
  // are unchanged.
  std::string upper = token;
  for (char& ch : upper)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string name;
    Words words;
    std::function<void(Harness&)> setup;
    std::string error;
    std::string prompts;
  };
  const auto none = [](Harness&) {};
  // Line lengths: 36 + 92 blanks + a line feed and 36 + 93 blanks are both 129 bytes, at the limit
  // and so refused; empty input and a blank line give an empty token, which fails the parse rather
  // than the read.
  const Case cases[] = {
      {"capital letters", {"-invite", upper}, none, "the Mesh Token is invalid", ""},
      // A flag value is taken as it is: no blank is removed.
      {"flag with a blank", {"-invite", " " + token}, none, "the Mesh Token is invalid", ""},
      {"line of 129 bytes",
       {"-invite-stdin"},
       [&](Harness& h) { h.Stdin(token + std::string(92, ' ') + "\n"); },
       "the Mesh Token is invalid",
       ""},
      {"129 bytes without a line feed",
       {"-invite-stdin"},
       [&](Harness& h) { h.Stdin(token + std::string(93, ' ')); },
       "the Mesh Token is invalid",
       ""},
      {"empty standard input",
       {"-invite-stdin"},
       [](Harness& h) { h.Stdin(""); },
       "the Mesh Token is invalid",
       ""},
      {"blank line",
       {"-invite-stdin"},
       [](Harness& h) { h.Stdin(" \n" + std::string(kToken)); },
       "the Mesh Token is invalid",
       ""},
      {"failing standard input",
       {"-invite-stdin"},
       [](Harness& h) { h.Stdin("0f1e", Error::New("read: I/O error")); },
       "reading the Mesh Token",
       ""},
      {"redirected input for the prompt",
       {},
       [&](Harness& h) {
         // Not a console: the queued line is never read, yet the prompt and its line end are still
         // written before the refusal.
         h.console.SetIsConsole(false);
         h.console.QueueLine(token);
       },
       "reading the Mesh Token",
       "Mesh Token: \n"},
      {"failing console",
       {},
       [](Harness& h) { h.console.FailNextRead(6); },
       "reading the Mesh Token",
       "Mesh Token: \n"},
      {"console at its end", {}, none, "reading the Mesh Token", "Mesh Token: \n"},
      {"typed line of 129 bytes",
       {},
       [&](Harness& h) { h.console.QueueLine(token + std::string(93, ' ')); },
       "the Mesh Token is invalid",
       "Mesh Token: \n"},
      {"creating fails",
       {"-new"},
       [](Harness& h) {
         // The generator's own message is replaced by the command's fixed "creating a Mesh Token".
         h.inviteFailure = Error::New("could not generate a secure mesh invite token");
       },
       "creating a Mesh Token",
       ""},
  };
  for (const Case& c : cases) {
    Harness h;
    c.setup(h);
    const Result<void> result = runMeshJoinCommand(c.words, h.Deps());
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().Text(), c.error) << c.name;
    // Whether the token could not be read or could not be parsed, no case reaches the controller.
    EXPECT_TRUE(h.controller.calls.empty()) << c.name;
    EXPECT_EQ(h.err.Text(), c.prompts) << c.name;
    EXPECT_EQ(h.out.Text(), "") << c.name;
  }
}

// A parser error is both the returned error and the first line on err, followed by the usage;
// nothing is read or sent.
TEST(MeshJoinCommandTest, FlagErrorsAndHelpComeFromTheParser) {
  struct Case {
    Words words;
    std::string error;
  };
  const Case cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-listen-port", "port"}, "invalid value \"port\" for flag -listen-port: parse error"},
      {{"-listen-port", "-1"}, "invalid value \"-1\" for flag -listen-port: parse error"},
      {{"-invite"}, "flag needs an argument: -invite"},
      {{"-new=maybe"}, "invalid boolean value \"maybe\" for -new: parse error"},
  };
  for (const Case& c : cases) {
    Harness h;
    const Result<void> result = runMeshJoinCommand(c.words, h.Deps());
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_EQ(result.error().Text(), c.error);
    // The usage heading carries the FlagSet's name, "join".
    EXPECT_TRUE(h.err.Text().starts_with(c.error + "\nUsage of join:\n")) << h.err.Text();
    h.ExpectNothingReadOrSent(c.error);
  }

  // -h returns kErrHelp and writes only the usage, with the flags sorted by name and -talvane
  // showing the default origin from the deps.
  Harness h;
  const Result<void> help = runMeshJoinCommand(Words{"-h"}, h.Deps());
  ASSERT_FALSE(help.has_value());
  EXPECT_TRUE(help.error().Is(kErrHelp));
  EXPECT_EQ(h.err.Text(),
            "Usage of join:\n"
            "  -endpoint string\n"
            "    \tpublicly advertised WireGuard endpoint as host:port\n"
            "  -invite string\n"
            "    \tMesh Token (visible in process arguments; interactive input is safer)\n"
            "  -invite-stdin\n"
            "    \tread the Mesh Token from standard input\n"
            "  -listen-port uint\n"
            "    \tWireGuard UDP listen port\n"
            "  -new\n"
            "    \tcreate a new private mesh and show its Mesh Token\n"
            "  -persistent-keepalive uint\n"
            "    \tadvertised keepalive seconds\n"
            "  -talvane string\n"
            "    \ttalvane origin (default \"https://talvane.default.example\")\n");
  h.ExpectNothingReadOrSent("help");
}

// The controller's error comes back as the same error (SameAs), for a given token and for a new
// one.
TEST(MeshJoinCommandTest, TheControllersRefusalIsTheCommandsError) {
  for (const Words& words : {Words{"-invite", std::string(kToken)}, Words{"-new"}}) {
    Harness h;
    const Error refusal = Error::New("this Mesh Token is already saved with different settings");
    h.controller.failure = refusal;
    const Result<void> result = runMeshJoinCommand(words, h.Deps());
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().SameAs(refusal)) << result.error().Text();
    EXPECT_EQ(h.controller.calls.size(), 1u);
    // A new token that joined nothing is not shown.
    EXPECT_EQ(h.out.Text(), "");
  }
}

// --- mesh-token

TEST(MeshTokenCommandTest, PrintsEveryMeshInTheOrderOfTheReply) {
  Harness h;
  h.NotAdministrator();  // reading the tokens needs no elevation
  // A second, distinct token, to show that the meshes print in the order of the reply.
  const std::string second = "a1b2c3d4-0000-4000-8000-000000000002";
  h.controller.reply.State = StateOf({Mesh(1, "quiet-fox-0aff", std::string(kToken), true),
                                      Mesh(2, "vpn.example.org", second, false)});
  ASSERT_TRUE(runMeshTokenCommand(Words{}, h.Deps()).has_value());
  EXPECT_EQ(h.out.Text(),
            "Saved Mesh Tokens (treat these like passwords):\n"
            "\nMesh 1 \xc2\xb7 This machine: quiet-fox-0aff\n" +
                std::string(kToken) +
                "\n"
                "\nMesh 2 \xc2\xb7 This machine: vpn.example.org\n" +
                second + "\n");
  EXPECT_EQ(h.err.Text(), "");
  ASSERT_EQ(h.controller.calls.size(), 1u);
  EXPECT_EQ(h.controller.calls[0].request.Operation, "status");
  // mesh-token uses the 15-second limit of read-only requests.
  ExpectTimeLeft(h.controller.calls[0], seconds(15), "mesh-token");
}

// With saved tokens, -check succeeds but still asks the controller once.
TEST(MeshTokenCommandTest, CheckPrintsNothing) {
  Harness h;
  h.controller.reply.State = StateOf({Mesh(1, "pc", std::string(kToken), false)});
  ASSERT_TRUE(runMeshTokenCommand(Words{"-check"}, h.Deps()).has_value());
  EXPECT_EQ(h.out.Text(), "");
  EXPECT_EQ(h.err.Text(), "");
  EXPECT_EQ(h.controller.calls.size(), 1u);
}

TEST(MeshTokenCommandTest, NoSavedTokens) {
  // A state whose Meshes is left unset and one whose list is empty are both refused, with or
  // without -check and in either flag form.
  for (const menuState& state : {menuState(), StateOf({})}) {
    for (const Words& words : {Words{}, Words{"-check"}, Words{"--check=true"}}) {
      Harness h;
      h.controller.reply.State = state;
      const Result<void> result = runMeshTokenCommand(words, h.Deps());
      ASSERT_FALSE(result.has_value()) << state.String();
      EXPECT_EQ(result.error().Text(), "this machine has no saved Mesh Tokens");
      EXPECT_EQ(h.out.Text(), "");
    }
  }
}

// "check" without a dash is a positional word and is refused before any call; a failed exchange
// comes back unchanged and prints nothing.
TEST(MeshTokenCommandTest, Refusals) {
  {
    Harness h;
    const Result<void> result = runMeshTokenCommand(Words{"check"}, h.Deps());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Text(), "mesh-token does not accept positional arguments");
    EXPECT_TRUE(h.controller.calls.empty());
  }
  {
    Harness h;
    const Error unavailable = Error::New("the Talvane service is not available");
    h.controller.failure = unavailable;
    const Result<void> result = runMeshTokenCommand(Words{}, h.Deps());
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().SameAs(unavailable));
    EXPECT_EQ(h.out.Text(), "");
  }
}

// --- network-key

TEST(NetworkKeyCommandTest, DispatchesOnTheExactSubCommand) {
  struct Case {
    Words words;
    std::string operation;  // empty: refused
  };
  const std::string profile = ProfileID(1);
  // Sub-command words match exactly: no words, flags alone, "SET" and "remove" all get the same
  // refusal, and only set, clear and status reach the controller, each with its own operation.
  const Case cases[] = {
      {{}, ""},
      {{"SET", "-profile", profile, "-key-stdin"}, ""},
      {{"-profile", profile}, ""},
      {{"remove"}, ""},
      {{"set", "-profile", profile, "-key-stdin"}, "network-key-set"},
      {{"clear", "-profile", profile, "-yes"}, "network-key-clear"},
      {{"status", "-profile", profile}, "status"},
  };
  for (const Case& c : cases) {
    Harness h;
    h.Stdin(NetworkKey(1) + "\n");
    // The reply lists mesh 1, so the status case finds its profile and succeeds.
    h.controller.reply.State = StateOf({Mesh(1, "pc", std::string(kToken), true)});
    const Result<void> result = runNetworkKeyCommand(c.words, h.Deps());
    if (c.operation.empty()) {
      ASSERT_FALSE(result.has_value()) << c.words.size();
      EXPECT_EQ(result.error().Text(), "network-key requires set, clear, or status");
      // A refused dispatch reads neither the key on standard input nor the console.
      h.ExpectNothingReadOrSent("dispatch");
    } else {
      ASSERT_TRUE(result.has_value()) << c.operation << ": " << result.error().Text();
      ASSERT_EQ(h.controller.calls.size(), 1u) << c.operation;
      EXPECT_EQ(h.controller.calls[0].request.Operation, c.operation);
    }
  }
}

TEST(NetworkKeySetTest, KeyFromStandardInput) {
  const std::string key = NetworkKey(1);
  struct Case {
    std::string name;
    std::string stdinText;
    std::optional<Error> failure;
    std::string error;  // empty: sent
  };
  // The key is 44 bytes, so key + line feed is 45 and passes, while key + CRLF or key + "AB" reads
  // 46 bytes and is too long; a lone carriage return stays and fails the check, and 43 characters
  // + two line feeds read only up to the first, leaving 43.
  const Case cases[] = {
      {"lone line feed", key + "\n", std::nullopt, ""},
      {"no line end", key, std::nullopt, ""},
      {"only the first line counts", key + "\nmore\n", std::nullopt, ""},
      {"CRLF is 46 bytes", key + "\r\n", std::nullopt, "network key is too long"},
      {"46 bytes without a line feed", key + "AB", std::nullopt, "network key is too long"},
      {"carriage return kept", key + "\r", std::nullopt,
       "network key must be an exact canonical WireGuard preshared key"},
      {"blank before", " " + key.substr(1) + "\n", std::nullopt,
       "network key must be an exact canonical WireGuard preshared key"},
      {"two line feeds", key.substr(0, 43) + "\n\n", std::nullopt,
       "network key must be an exact canonical WireGuard preshared key"},
      {"zero key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n", std::nullopt,
       "network key must be an exact canonical WireGuard preshared key"},
      {"empty", "", std::nullopt, "network key must be an exact canonical WireGuard preshared key"},
      {"read failure", key.substr(0, 10), Error::New("read: I/O error"), "reading Network Key"},
  };
  for (const Case& c : cases) {
    Harness h;
    h.Stdin(c.stdinText, c.failure);
    // ProfileID(3) only has to be well formed; the default reply carries no state, so set sends it
    // without looking it up.
    const Result<void> result =
        runWindowsNetworkKeySet(Words{"-profile", ProfileID(3), "-key-stdin"}, h.Deps());
    // -key-stdin never reads the console and writes no prompt.
    EXPECT_TRUE(h.console.EchoOffDuringReads().empty()) << c.name;
    EXPECT_EQ(h.err.Text(), "") << c.name;
    if (!c.error.empty()) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().Text(), c.error) << c.name;
      EXPECT_TRUE(h.controller.calls.empty()) << c.name;
      EXPECT_EQ(h.out.Text(), "") << c.name;
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().Text();
    ASSERT_EQ(h.controller.calls.size(), 1u) << c.name;
    const windowsPipeRequest& got = h.controller.calls[0].request;
    EXPECT_EQ(got.Operation, "network-key-set");
    EXPECT_EQ(got.ProfileID, ProfileID(3));
    EXPECT_EQ(got.NetworkKey, key) << c.name;
    EXPECT_EQ(got.MeshToken, "");
    ExpectTimeLeft(h.controller.calls[0], seconds(240), c.name);
    EXPECT_EQ(h.out.Text(), "Network Key set for this mesh.\n") << c.name;
  }
}

TEST(NetworkKeySetTest, TypedKeyIsConfirmed) {
  const std::string key = NetworkKey(1);
  const std::string invalid = "network key must be an exact canonical WireGuard preshared key";
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::function<void(Harness&)> setup;
    std::string error;  // empty: sent
    std::string prompts;
  };
  const auto none = [](Harness&) {};
  // Each prompt is followed by the line end that readHidden writes after its read.
  const std::string both = "Network Key: \nConfirm Network Key: \n";
  // Any read failure, or the console ending before the confirmation, gives "reading Network Key";
  // redirected input fails at the first prompt.
  const Case cases[] = {
      {"same twice", {key, key}, none, "", both},
      {"different", {key, NetworkKey(2)}, none, "network key confirmation did not match", both},
      // The first entry is checked before the confirmation is asked for.
      {"first invalid", {key + " ", key}, none, invalid, "Network Key: \n"},
      {"second invalid", {key, key.substr(1)}, none, invalid, both},
      {"first read fails",
       {},
       [](Harness& h) { h.console.FailNextRead(995); },
       "reading Network Key",
       "Network Key: \n"},
      {"input ends before the confirmation", {key}, none, "reading Network Key", both},
      {"redirected input",
       {key, key},
       [](Harness& h) { h.console.SetIsConsole(false); },
       "reading Network Key",
       "Network Key: \n"},
  };
  for (const Case& c : cases) {
    Harness h;
    // Lines are queued in order: the first answers "Network Key:", the second the confirmation.
    for (const std::string& line : c.lines)
      h.console.QueueLine(line);
    c.setup(h);
    const Result<void> result =
        runWindowsNetworkKeySet(Words{"--profile=" + ProfileID(2)}, h.Deps());
    EXPECT_EQ(h.err.Text(), c.prompts) << c.name;
    // The typed path never takes bytes from standard input.
    EXPECT_EQ(h.input->Consumed(), 0u) << c.name;
    // Echo is back on after every case, failures included.
    EXPECT_TRUE(h.console.EchoOn()) << c.name;
    if (!c.error.empty()) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().Text(), c.error) << c.name;
      EXPECT_TRUE(h.controller.calls.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().Text();
    // Both reads, the key and its confirmation, were made with echo off.
    EXPECT_EQ(h.console.EchoOffDuringReads(), std::vector<bool>({true, true}));
    ASSERT_EQ(h.controller.calls.size(), 1u);
    EXPECT_EQ(h.controller.calls[0].request.NetworkKey, key);
    EXPECT_EQ(h.controller.calls[0].request.ProfileID, ProfileID(2));
    EXPECT_EQ(h.out.Text(), "Network Key set for this mesh.\n");
  }
}

// The refusals of the commands that name a mesh, in the order they are
// checked, each before any key or answer is read.
TEST(NetworkKeyCommandsTest, LocalChecksInOrder) {
  using Handler = Result<void> (*)(std::span<const std::string>, const meshCommandDeps&);
  const std::string profile = ProfileID(1);
  std::string upper = profile;
  // Starts at index 5 so that "mesh-" stays and only the hex digits change case.
  for (std::size_t i = 5; i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  struct Case {
    std::string name;
    Handler run;
    Words words;
    bool administrator;
    std::string error;
  };
  const std::string setPositional = "network-key set does not accept positional arguments";
  const std::string setAdmin = "setting a Network Key requires an Administrator terminal";
  const std::string clearPositional = "network-key clear does not accept positional arguments";
  const std::string clearAdmin = "clearing a Network Key requires an Administrator terminal";
  const std::string badProfile = "a valid -profile is required";
  // Positional words are refused first, then elevation for set and clear (a non-administrator with
  // a bad profile gets the elevation error), then the profile; status needs no elevation and
  // reports even a positional word as a bad profile.
  const Case cases[] = {
      {"set: positional",
       runWindowsNetworkKeySet,
       {"-profile", profile, "-key-stdin", "x"},
       false,
       setPositional},
      {"set: not administrator",
       runWindowsNetworkKeySet,
       {"-profile", upper, "-key-stdin"},
       false,
       setAdmin},
      {"set: upper-case profile",
       runWindowsNetworkKeySet,
       {"-profile", upper, "-key-stdin"},
       true,
       badProfile},
      {"set: no profile", runWindowsNetworkKeySet, {"-key-stdin"}, true, badProfile},
      {"set: short profile",
       runWindowsNetworkKeySet,
       {"-profile", profile.substr(0, 68), "-key-stdin"},
       true,
       badProfile},
      {"clear: positional",
       runWindowsNetworkKeyClear,
       {"-profile", profile, "now"},
       false,
       clearPositional},
      {"clear: not administrator",
       runWindowsNetworkKeyClear,
       {"-profile", upper},
       false,
       clearAdmin},
      {"clear: upper-case profile",
       runWindowsNetworkKeyClear,
       {"-profile", upper},
       true,
       badProfile},
      {"clear: profile with a blank",
       runWindowsNetworkKeyClear,
       {"-profile", profile + " "},
       true,
       badProfile},
      {"status: positional",
       runWindowsNetworkKeyStatus,
       {"-profile", profile, "x"},
       true,
       badProfile},
      {"status: upper-case profile",
       runWindowsNetworkKeyStatus,
       {"-profile", upper},
       true,
       badProfile},
      {"status: no profile", runWindowsNetworkKeyStatus, {}, true, badProfile},
      {"sync: positional",
       runMeshSyncOnceCommand,
       {"now"},
       false,
       "mesh-sync-once does not accept positional arguments"},
      {"sync: not administrator",
       runMeshSyncOnceCommand,
       {},
       false,
       "mesh-sync-once requires an Administrator terminal"},
  };
  for (const Case& c : cases) {
    Harness h;
    // Both sources hold a valid key, so any read before a refusal would show.
    h.Stdin(NetworkKey(1) + "\n");
    h.console.QueueLine(NetworkKey(1));
    if (!c.administrator) h.NotAdministrator();
    const Result<void> result = c.run(c.words, h.Deps());
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().Text(), c.error) << c.name;
    h.ExpectNothingReadOrSent(c.name);
    EXPECT_EQ(h.err.Text(), "") << c.name;
    EXPECT_EQ(h.out.Text(), "") << c.name;
  }
}

TEST(NetworkKeyClearTest, Confirmation) {
  struct Case {
    std::string name;
    std::string answer;
    std::optional<Error> failure;
    bool cleared;
  };
  // Only the first line counts and at most 8 bytes of it: seven blanks and a y trim to "y", while
  // eight blanks leave the y unread; "yes", an empty line, the end of input and a failed read all
  // mean no.
  const Case cases[] = {
      {"y", "y\n", std::nullopt, true},
      {"capital Y", "Y\n", std::nullopt, true},
      {"blanks around", "  y \t\r\n", std::nullopt, true},
      {"no line end", "Y", std::nullopt, true},
      // Eight bytes are read: the y is the eighth.
      {"y as the eighth byte", "       y\n", std::nullopt, true},
      {"y as the ninth byte", "        y\n", std::nullopt, false},
      {"yes", "yes\n", std::nullopt, false},
      {"n", "n\n", std::nullopt, false},
      {"empty line", "\n", std::nullopt, false},
      {"end of input", "", std::nullopt, false},
      {"y on the second line", "\ny\n", std::nullopt, false},
      {"read failure", "y", Error::New("read: I/O error"), false},
  };
  for (const Case& c : cases) {
    Harness h;
    h.Stdin(c.answer, c.failure);
    const Result<void> result =
        runWindowsNetworkKeyClear(Words{"-profile", ProfileID(4)}, h.Deps());
    EXPECT_EQ(h.err.Text(), "Clear the Network Key for this mesh? [y/N] ") << c.name;
    // The answer comes from standard input, never from a hidden console read.
    EXPECT_TRUE(h.console.EchoOffDuringReads().empty()) << c.name;
    if (!c.cleared) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().Text(), "network key was not cleared") << c.name;
      EXPECT_TRUE(h.controller.calls.empty()) << c.name;
      EXPECT_EQ(h.out.Text(), "") << c.name;
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().Text();
    ASSERT_EQ(h.controller.calls.size(), 1u) << c.name;
    EXPECT_EQ(h.controller.calls[0].request.Operation, "network-key-clear");
    EXPECT_EQ(h.controller.calls[0].request.ProfileID, ProfileID(4));
    // clear sends the profile and no key.
    EXPECT_EQ(h.controller.calls[0].request.NetworkKey, "");
    ExpectTimeLeft(h.controller.calls[0], seconds(240), c.name);
    EXPECT_EQ(h.out.Text(), "Network Key cleared for this mesh.\n") << c.name;
  }
}

// -yes skips the question: the "n" on standard input is left unread and the clear is sent.
TEST(NetworkKeyClearTest, YesSkipsTheQuestion) {
  Harness h;
  h.Stdin("n\n");
  ASSERT_TRUE(
      runWindowsNetworkKeyClear(Words{"-yes", "-profile", ProfileID(4)}, h.Deps()).has_value());
  EXPECT_EQ(h.err.Text(), "");
  // Not one byte of the answer was taken.
  EXPECT_EQ(h.input->Consumed(), 0u);
  ASSERT_EQ(h.controller.calls.size(), 1u);
  EXPECT_EQ(h.out.Text(), "Network Key cleared for this mesh.\n");
}

TEST(NetworkKeyStatusTest, FindsTheMeshOfTheProfile) {
  struct Case {
    int profile;
    std::string printed;  // empty: not found
  };
  // Mesh 1 has a key, mesh 2 has none, and profile 3 is not in the reply.
  const Case cases[] = {
      {1, "Network Key: Set\n"},
      {2, "Network Key: Not Set\n"},
      {3, ""},
  };
  for (const Case& c : cases) {
    Harness h;
    h.NotAdministrator();  // reading the state needs no elevation
    h.controller.reply.State =
        StateOf({Mesh(1, "pc", std::string(kToken), true),
                 Mesh(2, "pc", "a1b2c3d4-0000-4000-8000-000000000002", false)});
    const Result<void> result =
        runWindowsNetworkKeyStatus(Words{"-profile", ProfileID(c.profile)}, h.Deps());
    ASSERT_EQ(h.controller.calls.size(), 1u);
    EXPECT_EQ(h.controller.calls[0].request.Operation, "status");
    ExpectTimeLeft(h.controller.calls[0], seconds(15), "status");
    EXPECT_EQ(h.out.Text(), c.printed);
    if (c.printed.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().Text(), "mesh enrollment not found");
    } else {
      EXPECT_TRUE(result.has_value()) << result.error().Text();
    }
  }
  // The default reply carries no state, so even mesh 1 is not found.
  Harness h;
  const Result<void> none = runWindowsNetworkKeyStatus(Words{"-profile", ProfileID(1)}, h.Deps());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "mesh enrollment not found");
}

// Every command that reaches the controller returns its refusal unchanged
// and prints nothing.
TEST(MeshCommandsTest, ControllerRefusalsPassThrough) {
  using Handler = Result<void> (*)(std::span<const std::string>, const meshCommandDeps&);
  struct Case {
    std::string name;
    Handler run;
    Words words;
  };
  const Case cases[] = {
      {"set", runWindowsNetworkKeySet, {"-profile", ProfileID(1), "-key-stdin"}},
      {"clear", runWindowsNetworkKeyClear, {"-profile", ProfileID(1), "-yes"}},
      {"status", runWindowsNetworkKeyStatus, {"-profile", ProfileID(1)}},
      {"sync", runMeshSyncOnceCommand, {}},
  };
  for (const Case& c : cases) {
    Harness h;
    h.Stdin(NetworkKey(1) + "\n");
    // A refusal of two lines comes back unchanged as the same error.
    const Error refusal = Error::New("mesh a: first\nmesh b: second");
    h.controller.failure = refusal;
    const Result<void> result = c.run(c.words, h.Deps());
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_TRUE(result.error().SameAs(refusal)) << c.name << ": " << result.error().Text();
    EXPECT_EQ(h.controller.calls.size(), 1u) << c.name;
    EXPECT_EQ(h.out.Text(), "") << c.name;
  }
}

// --- mesh-sync-once

TEST(MeshSyncOnceTest, SendsSyncAndPrintsNothing) {
  Harness h;
  ASSERT_TRUE(runMeshSyncOnceCommand(Words{}, h.Deps()).has_value());
  ASSERT_EQ(h.controller.calls.size(), 1u);
  EXPECT_EQ(h.controller.calls[0].request.Operation, "sync");
  ExpectTimeLeft(h.controller.calls[0], seconds(240), "sync");
  EXPECT_EQ(h.out.Text(), "");
  EXPECT_EQ(h.err.Text(), "");

  Harness flagged;
  // An unknown flag is refused by the parser before any call.
  const Result<void> result = runMeshSyncOnceCommand(Words{"-x"}, flagged.Deps());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "flag provided but not defined: -x");
  EXPECT_TRUE(
      flagged.err.Text().starts_with("flag provided but not defined: -x\nUsage of "
                                     "mesh-sync-once:\n"));
  EXPECT_TRUE(flagged.controller.calls.empty());
}

TEST(MeshCommandsTest, ParserNamesInUsage) {
  using Handler = Result<void> (*)(std::span<const std::string>, const meshCommandDeps&);
  struct Case {
    Handler run;
    std::string usage;
  };
  // Each usage heading names the command, with the sub-command for network-key; mesh-sync-once has
  // no flags, so only its heading is printed.
  const Case cases[] = {
      {runMeshTokenCommand,
       "Usage of mesh-token:\n  -check\n    \tcheck whether any Mesh Token is saved without "
       "showing it\n"},
      {runWindowsNetworkKeySet,
       "Usage of network-key set:\n  -key-stdin\n    \tread the Network Key from standard "
       "input\n  -profile string\n    \tnon-secret mesh profile ID\n"},
      {runWindowsNetworkKeyClear,
       "Usage of network-key clear:\n  -profile string\n    \tnon-secret mesh profile ID\n"
       "  -yes\n    \tclear without an interactive confirmation\n"},
      {runWindowsNetworkKeyStatus,
       "Usage of network-key status:\n  -profile string\n    \tnon-secret mesh profile ID\n"},
      {runMeshSyncOnceCommand, "Usage of mesh-sync-once:\n"},
  };
  for (const Case& c : cases) {
    Harness h;
    const Result<void> result = c.run(Words{"-help"}, h.Deps());
    ASSERT_FALSE(result.has_value()) << c.usage;
    EXPECT_TRUE(result.error().Is(kErrHelp)) << c.usage;
    EXPECT_EQ(h.err.Text(), c.usage);
    EXPECT_TRUE(h.controller.calls.empty());
  }
}

}  // namespace
}  // namespace tvn::program
