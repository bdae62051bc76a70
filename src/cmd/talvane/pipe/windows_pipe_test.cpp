/*
 * Tests the pipe's two records, the public wording of controller errors, the server run on a
 * simulated machine, and the client call that crosses the pipe. The record tests compare exact
 * encoded text and run decoding over sets of accepted and refused inputs. The server tests go
 * through the fixture's fakeControllerPipe: they register simulated processes with a session and
 * an elevation, dial as one of them, and check both the answer and the list of operations the fake
 * controller recorded. The fixture's exchange starts the service before each dial. Its destructor
 * stops the service and waits for every connection task. The client tests point
 * callWindowsController at a missing pipe, a busy pipe or a scriptedServer that replies with a
 * chosen text.
 */
#include "cmd/talvane/pipe/windows_pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json_writer.h"
#include "cmd/talvane/testing/fake_controller_pipe.h"
#include "platform/windows/sim/sim_named_pipe.h"
#include "platform/windows/sim/sim_process_identity.h"
#include "platform/windows/windows_error.h"
#include "platform/windowsstate/errors.h"

namespace tvn::program {
namespace {

using namespace std::chrono_literals;
using windows::SimClientIdentity;

// The server tests rely on kConsole being the session the simulated machine serves, and on
// kRemoteDesktop being any other session.
constexpr windows::SessionId kConsole = 1;
constexpr windows::SessionId kRemoteDesktop = 2;

// kInvalid and kUnsupported must match the server's own texts character for character, because
// failureText compares whole response lines.
constexpr std::string_view kInvalid = "invalid local client request";
constexpr std::string_view kUnsupported = "unsupported local client operation";
constexpr std::string_view kNotElevated = "this operation requires an elevated Administrator";
constexpr std::string_view kOtherSession =
    "requests are accepted only from the active Windows session";
constexpr std::string_view kNotAvailable = "the Talvane service is not available";
constexpr std::string_view kReading = "reading response from the Windows service";

// Turns a relative wait into the absolute steady-clock deadline that the pipe reads and writes
// take.
windows::PipeDeadline in(std::chrono::milliseconds d) {
  return std::chrono::steady_clock::now() + d;
}

// Builds a mesh whose fields vary with n modulo 10, with NetworkKeySet alternating. For example, n
// = 1 gives the IPv4 last octet 1, the IPv6 suffix 2 and NetworkKeySet false. The IPv6 suffix runs
// from 1 to 9, so it is never zero. The profile ID is 69 characters long: five, then 63, then one
// digit.
menuMesh sampleMesh(int n) {
  menuMesh mesh;
  mesh.ProfileID = "mesh-" + std::string(63, 'a') + std::to_string(n % 10);
  mesh.Origin = "https://talvane.example";
  mesh.Token = "0f6e3a52-1c2b-4d7e-8f90-a1b2c3d4e5f" + std::to_string(n % 10);
  mesh.MachineIdentifier = "amber-badger-0a0" + std::to_string(n % 10);
  mesh.IPv4Address = "10.1.2." + std::to_string(n % 250) + "/32";
  mesh.IPv6Address = "fd00:1::" + std::to_string(n % 9 + 1) + "/128";
  mesh.AddedAt = "2026-01-02T03:04:05Z";
  mesh.NetworkKeySet = n % 2 == 0;
  return mesh;
}

// The exact text of a failure response: the zero state, no "created".
std::string failureText(std::string_view error) {
  // This is what encodeWindowsPipeResponse writes for a response that has only Error set. ok is
  // false, the empty state writes version 0 and a null meshes because it has no vector, and
  // created and health are left out.
  return R"({"ok":false,"error":)" + JSONQuote(error) + R"(,"state":{"version":0,"meshes":null}})" +
         "\n";
}

// Every other field stays empty or zero, so the encoder writes only the operation.
windowsPipeRequest requestFor(std::string operation) {
  windowsPipeRequest request;
  request.Operation = std::move(operation);
  return request;
}

// --- Records.

TEST(WindowsPipeRecordsTest, RequestLeavesOutEmptyAndZeroFields) {
  // A status request carries no other fields, so only its one key is written, followed by the line
  // feed that ends each record.
  EXPECT_EQ(encodeWindowsPipeRequest(requestFor("status")), "{\"operation\":\"status\"}\n");

  windowsPipeRequest join = requestFor("join");
  join.MeshToken = "0f6e3a52-1c2b-4d7e-8f90-a1b2c3d4e5f6";
  join.TalvaneOrigin = "https://talvane.example";
  join.Endpoint = "vpn.example.org:51820";
  join.ListenPort = 51820;
  join.PersistentKeepalive = 25;
  join.ProfileID = "mesh-1";
  join.NetworkKey = "key<&>";
  EXPECT_EQ(encodeWindowsPipeRequest(join),
            R"({"operation":"join","mesh_token":"0f6e3a52-1c2b-4d7e-8f90-a1b2c3d4e5f6",)"
            R"("talvane_origin":"https://talvane.example","endpoint":"vpn.example.org:51820",)"
            R"("listen_port":51820,"persistent_keepalive":25,"profile_id":"mesh-1",)"
            R"("network_key":"key\u003c\u0026\u003e"})"
            "\n");

  // An empty operation is still written.
  EXPECT_EQ(encodeWindowsPipeRequest(windowsPipeRequest{}), "{\"operation\":\"\"}\n");
}

TEST(WindowsPipeRecordsTest, ResponseAlwaysCarriesStateAndLeavesOutTheRest) {
  windowsPipeResponse failed;
  failed.Error = "boom";
  // The error is written before the state, and the state is written even for a failure.
  EXPECT_EQ(encodeWindowsPipeResponse(failed), failureText("boom"));

  windowsPipeResponse created;
  created.OK = true;
  created.State = menuState{kMenuStateVersion, std::vector<menuMesh>{}};
  created.Created = true;
  // An empty mesh vector is written as [], whereas an absent one is written as null (see
  // failureText). A decoder can therefore tell the two apart.
  EXPECT_EQ(encodeWindowsPipeResponse(created),
            R"({"ok":true,"state":{"version":3,"meshes":[]},"created":true})"
            "\n");
}

// Values chosen to stress the round trip: a bracketed IPv6 endpoint, the largest uint16 port and
// the smallest keepalive that is still written (0 would be left out), a profile ID with quotes and
// a newline, and a key with non-ASCII bytes.
TEST(WindowsPipeRecordsTest, RecordsReadBackAsWritten) {
  windowsPipeRequest join = requestFor("join");
  join.MeshToken = "0f6e3a52-1c2b-4d7e-8f90-a1b2c3d4e5f6";
  join.TalvaneOrigin = "https://talvane.example";
  join.Endpoint = "[fd00::1]:51820";
  join.ListenPort = 65535;
  join.PersistentKeepalive = 1;
  join.ProfileID = "mesh-\"quoted\"\n";
  join.NetworkKey = "k\xE2\x80\xA8y";
  Result<windowsPipeRequest> request = decodeWindowsPipeRequest(encodeWindowsPipeRequest(join));
  ASSERT_TRUE(request) << request.error().Text();
  EXPECT_EQ(request->Operation, join.Operation);
  EXPECT_EQ(request->MeshToken, join.MeshToken);
  EXPECT_EQ(request->TalvaneOrigin, join.TalvaneOrigin);
  EXPECT_EQ(request->Endpoint, join.Endpoint);
  EXPECT_EQ(request->ListenPort, join.ListenPort);
  EXPECT_EQ(request->PersistentKeepalive, join.PersistentKeepalive);
  EXPECT_EQ(request->ProfileID, join.ProfileID);
  EXPECT_EQ(request->NetworkKey, join.NetworkKey);

  windowsPipeResponse sent;
  sent.OK = true;
  // The error is written whenever it is non-empty, even beside ok true, so it must read back as
  // well.
  sent.Error = "line one\nline two";
  sent.State = menuState{kMenuStateVersion, std::vector<menuMesh>{sampleMesh(1), sampleMesh(2)}};
  sent.Created = true;
  Result<windowsPipeResponse> response = decodeWindowsPipeResponse(encodeWindowsPipeResponse(sent));
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->OK, sent.OK);
  EXPECT_EQ(response->Error, sent.Error);
  EXPECT_EQ(response->State, sent.State);
  EXPECT_EQ(response->Created, sent.Created);
}

// listenPort is the value expected after decoding when ok is set. It defaults to 0, which is also
// what an absent key leaves.
struct RequestCase {
  std::string text;
  bool ok;
  std::string operation;  // when ok
  std::uint16_t listenPort = 0;
};

// The cases cover several rules. Numbers must be plain integers within uint16: -0, 1.5 and 1e2 are
// refused even though they have integer values. Keys are case-sensitive and must be known. Each
// value must have its expected type. The response's "state" key is refused in a request. A
// truncated, empty or blank text, or one that is not an object, fails.
TEST(WindowsPipeRecordsTest, RequestsAreReadStrictlyFromTheFirstValue) {
  const RequestCase cases[] = {
      {R"({"operation":"status"})", true, "status"},
      {"{\"operation\":\"status\"}\n", true, "status"},
      {R"({"operation":"join","listen_port":65535})", true, "join", 65535},
      {R"({"operation":"join","listen_port":0})", true, "join", 0},
      {R"({"operation":"join","listen_port":70000})", false, ""},
      {R"({"operation":"join","listen_port":65536})", false, ""},
      {R"({"operation":"join","listen_port":-1})", false, ""},
      {R"({"operation":"join","listen_port":-0})", false, ""},
      {R"({"operation":"join","listen_port":"1"})", false, ""},
      {R"({"operation":"join","listen_port":1.5})", false, ""},
      {R"({"operation":"join","listen_port":1e2})", false, ""},
      {R"({"operation":"join","persistent_keepalive":70000})", false, ""},
      {R"({"operation":"network-key-clear","profileid":"mesh-1"})", false, ""},
      {R"({"Operation":"status"})", false, ""},
      {R"({"operation":5})", false, ""},
      {R"({"operation":"status","mesh_token":true})", false, ""},
      {R"({"operation":"status","state":{}})", false, ""},
      // Only the first value is read: what follows it is never looked at.
      {R"({"operation":"status"}{"operation":"sync"})", true, "status"},
      {"{\"operation\":\"status\"}\n{\"operation\":", true, "status"},
      {R"({"operation":"status"} not json at all)", true, "status"},
      // A null value leaves its field empty; the last of repeated keys counts.
      {R"({"operation":"status","mesh_token":null})", true, "status"},
      {R"({"operation":"sync","operation":"status"})", true, "status"},
      {R"({"operation":"status")", false, ""},
      {"", false, ""},
      {" \n", false, ""},
      {R"(["status"])", false, ""},
      {R"("status")", false, ""},
  };
  // For every accepted case the port is checked too, so a case with no port also proves that the
  // field stayed 0.
  for (const RequestCase& c : cases) {
    Result<windowsPipeRequest> request = decodeWindowsPipeRequest(c.text);
    if (!c.ok) {
      EXPECT_FALSE(request) << c.text << " was accepted";
      continue;
    }
    ASSERT_TRUE(request) << c.text << ": " << request.error().Text();
    EXPECT_EQ(request->Operation, c.operation) << c.text;
    EXPECT_EQ(request->ListenPort, c.listenPort) << c.text;
  }
}

// Responses follow the same rules: unknown keys are refused at the top, inside the state and
// inside a mesh, ok and created must be booleans, and a version beyond uint16 fails. Text after
// the first value is ignored.
TEST(WindowsPipeRecordsTest, ResponsesAreReadStrictly) {
  struct ResponseCase {
    std::string text;
    bool ok;
  };
  const ResponseCase cases[] = {
      {R"({"ok":true,"state":{"version":3,"meshes":[]}})", true},
      {R"({"ok":true,"state":{"version":3,"meshes":[]},"created":true} trailing)", true},
      {R"({"ok":false,"error":"x","state":null})", true},
      {R"({"ok":false,"error":"x"})", true},
      {R"({"ok":true,"state":{"version":3,"meshes":[]},"extra":1})", false},
      {R"({"ok":"true","state":{"version":3,"meshes":[]}})", false},
      {R"({"ok":true,"error":5})", false},
      {R"({"ok":true,"created":1})", false},
      {R"({"ok":false,"state":{"version":70000,"meshes":null}})", false},
      {R"({"ok":false,"state":{"version":0,"meshes":null,"x":1}})", false},
      {R"({"ok":false,"state":"none"})", false},
      {R"({"ok":true,"state":{"version":3,"meshes":[{"profile_id":"mesh-1","x":1}]}})", false},
      {R"({"ok":true)", false},
  };
  for (const ResponseCase& c : cases) {
    Result<windowsPipeResponse> response = decodeWindowsPipeResponse(c.text);
    EXPECT_EQ(response.has_value(), c.ok)
        << c.text << ": " << (response ? std::string("accepted") : response.error().Text());
  }

  // A response without a state decodes to the zero menuState, the same as an explicit null.
  // created stays false when it is absent.
  Result<windowsPipeResponse> zero = decodeWindowsPipeResponse(R"({"ok":false,"error":"x"})");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->State, menuState{});
  EXPECT_FALSE(zero->Created);
}

// --- Public wording.

TEST(WindowsPipePublicErrorTest, KnownStoreErrorsAreReworded) {
  // A known error is matched by identity, whether it is wrapped with %w or is one entry of a Join.
  // When several are present, the fixed row order decides rather than their order in the list:
  // different settings, then port in use, then corrupt state. Any other error is passed on in
  // full, with the joined parts separated by newlines.
  struct WordingCase {
    std::string label;
    Error error;
    std::string text;
  };
  // An error with no known identity, used to show that a known one found later in a joined list
  // still decides the wording.
  const Error other = Error::New("mesh b: coordination server unreachable");
  const WordingCase cases[] = {
      {"different settings", windowsstate::ErrDifferentSettings,
       "this Mesh Token is already saved with different settings"},
      {"port in use, wrapped", Errorf("joining mesh: %w", windowsstate::ErrPortInUse),
       "the selected WireGuard port is already used by another mesh"},
      {"corrupt state inside a joined list",
       Join({other, Errorf("mesh c: %w", windowsstate::ErrCorruptState)}).error(),
       "the protected Windows client state needs repair"},
      {"the first row wins",
       Join({windowsstate::ErrPortInUse, windowsstate::ErrDifferentSettings,
             windowsstate::ErrCorruptState})
           .error(),
       "this Mesh Token is already saved with different settings"},
      {"port before corrupt",
       Join({windowsstate::ErrCorruptState, windowsstate::ErrPortInUse}).error(),
       "the selected WireGuard port is already used by another mesh"},
      // Identity decides, not the text.
      {"same text, other error", Error::New("mesh profile already exists with different settings"),
       "mesh profile already exists with different settings"},
      {"anything else, in full",
       Join({Error::New("mesh a: offline"), Errorf("mesh b: %w", windowsstate::ErrNotFound)})
           .error(),
       "mesh a: offline\nmesh b: mesh enrollment not found"},
  };
  // label names the failing case, since all cases share one expectation.
  for (const WordingCase& c : cases)
    EXPECT_EQ(publicWindowsError(c.error), c.text) << c.label;
}

// --- The server on a simulated machine.

class WindowsPipeServerTest : public testing::Test {
 protected:
  // A generous connection deadline. The tests that measure timing lower it before calling start().
  WindowsPipeServerTest() { pipe_.server.deadline = 20s; }
  // Stopping here means every test ends the service and waits for its tasks, even a test that
  // failed half way.
  ~WindowsPipeServerTest() override { stop(); }

  // The ASSERT only leaves this helper, so callers go on after a failed start and fail at their
  // next step.
  void start() {
    Result<void> started = pipe_.Start();
    ASSERT_TRUE(started) << started.error().Text();
  }

  // Ends the service and waits for every connection task.
  void stop() {
    // The service is ended first, so no new connection is accepted while the tasks are awaited.
    pipe_.Stop();
    waitForConnections();
  }

  // Fails the test if the connection tasks have not all ended within 60 seconds.
  void waitForConnections() const { ASSERT_TRUE(pipe_.ConnectionsEnded(60s)); }

  // A process of this machine that may dial the pipe.
  SimClientIdentity client(std::uint32_t pid, windows::SessionId session, bool elevated) {
    // The server looks up a dialing client's session and elevation through the simulated identity,
    // so the process must be registered before it dials.
    pipe_.identity->SetProcess(pid, windows::SimProcess{session, elevated});
    return SimClientIdentity{pid, session, elevated};
  }

  // Writes `message` as `who` in one write and reads the raw answer.
  Result<std::string> exchange(const SimClientIdentity& who, std::string_view message) {
    // The service is started before each dial. The message goes out in one write, and the raw
    // answer is returned unparsed so callers can compare exact text.
    start();
    Result<std::unique_ptr<windows::NamedPipeConnection>> conn =
        pipe_.pipes.DialAs(Context::Background(), kWindowsPipeName, who);
    if (!conn) return conn.error();
    if (Result<void> sent = (*conn)->Write(message, in(10s)); !sent) return sent.error();
    return (*conn)->Read(kWindowsPipeReadLimit, in(10s));
  }

  // Sends an encoded request and decodes the answer.
  windowsPipeResponse ask(const SimClientIdentity& who, const windowsPipeRequest& request) {
    Result<std::string> raw = exchange(who, encodeWindowsPipeRequest(request));
    // On a transport or decode failure, the test failure is recorded and a default response is
    // returned: OK false with an empty Error. The caller's own checks then fail as well.
    if (!raw) {
      ADD_FAILURE() << request.Operation << ": " << raw.error().Text();
      return {};
    }
    Result<windowsPipeResponse> response = decodeWindowsPipeResponse(*raw);
    if (!response) {
      ADD_FAILURE() << request.Operation << ": " << *raw;
      return {};
    }
    return *response;
  }

  // Holds the simulated pipes and identity, the fake controller, the server settings, and the
  // service context and thread.
  fakeControllerPipe pipe_;
};

// The listener serves the name with the controller's descriptor. A second listen on the same name
// is refused with access denied.
TEST_F(WindowsPipeServerTest, ListensExclusivelyWithTheControllersDescriptor) {
  start();
  EXPECT_EQ(pipe_.pipes.ServedSddl(kWindowsPipeName), std::string(kWindowsPipeSDDL));
  Result<std::unique_ptr<windows::NamedPipeListener>> second = listen(pipe_.pipes);
  ASSERT_FALSE(second);
  EXPECT_TRUE(windows::HasWindowsCode(second.error(), windows::kErrorAccessDenied));
}

// ran lists, in order, the operations the fake controller recorded for this one request.
struct AccessCase {
  std::string operation;
  windows::SessionId session;
  bool elevated;
  std::string error;  // empty: allowed
  std::vector<std::string> ran;
};

// Reading operations are open to any console client, and changes need elevation. The session check
// comes before everything else, so a remote "reload" reports the session, not the unknown
// operation. A console "reload" is refused as unsupported, without asking for elevation. Session 0
// is refused even when elevated.
TEST_F(WindowsPipeServerTest, OnlyTheConsoleSessionIsServedAndChangesNeedElevation) {
  const std::vector<std::string> none;
  const AccessCase cases[] = {
      {"status", kConsole, false, "", {"menuState"}},
      {"status", kConsole, true, "", {"menuState"}},
      {"health", kConsole, false, "", {"health"}},
      {"health", kConsole, true, "", {"health"}},
      {"join", kConsole, false, std::string(kNotElevated), none},
      {"sync", kConsole, false, std::string(kNotElevated), none},
      {"network-key-set", kConsole, false, std::string(kNotElevated), none},
      {"network-key-clear", kConsole, false, std::string(kNotElevated), none},
      {"leave", kConsole, false, std::string(kNotElevated), none},
      {"join", kConsole, true, "", {"join", "menuState"}},
      {"sync", kConsole, true, "", {"syncAll"}},
      {"network-key-set", kConsole, true, "", {"setNetworkKey"}},
      {"network-key-clear", kConsole, true, "", {"clearNetworkKey"}},
      {"leave", kConsole, true, "", {"leave"}},
      // No elevation is asked for an operation the server does not have.
      {"reload", kConsole, false, std::string(kUnsupported), none},
      {"Status", kConsole, true, std::string(kUnsupported), none},
      {"", kConsole, false, std::string(kUnsupported), none},
      {"status", kRemoteDesktop, true, std::string(kOtherSession), none},
      {"status", kRemoteDesktop, false, std::string(kOtherSession), none},
      {"health", kRemoteDesktop, false, std::string(kOtherSession), none},
      {"join", kRemoteDesktop, true, std::string(kOtherSession), none},
      {"sync", kRemoteDesktop, true, std::string(kOtherSession), none},
      {"network-key-set", kRemoteDesktop, true, std::string(kOtherSession), none},
      {"network-key-clear", kRemoteDesktop, true, std::string(kOtherSession), none},
      {"leave", kRemoteDesktop, true, std::string(kOtherSession), none},
      {"reload", kRemoteDesktop, false, std::string(kOtherSession), none},
      {"status", 0, true, std::string(kOtherSession), none},
  };
  // Each case dials as a fresh process ID, so no case inherits another's registered session or
  // elevation.
  std::uint32_t pid = 100;
  for (const AccessCase& c : cases) {
    const std::string label =
        Format("%s from session %d (elevated %t)", c.operation, c.session, c.elevated);
    // Relies on operations() having one entry for each recorded call, in the same order, so that
    // the slice below holds only this case's operations.
    const std::size_t before = pipe_.controller->calls().size();
    const windowsPipeResponse response =
        ask(client(++pid, c.session, c.elevated), requestFor(c.operation));
    EXPECT_EQ(response.OK, c.error.empty()) << label;
    EXPECT_EQ(response.Error, c.error) << label;
    const std::vector<std::string> all = pipe_.controller->operations();
    EXPECT_EQ(
        std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
        c.ran)
        << label;
  }
}

TEST_F(WindowsPipeServerTest, ClientsWhoseIdentityCannotBeReadAreRefused) {
  struct UnreadableCase {
    std::string label;
    SimClientIdentity who;
    std::string operation;
    std::string error;  // empty: allowed
  };
  // Each case marks one part of the client's token as unreadable. The server then gives the error
  // for the first check it cannot complete.
  const UnreadableCase cases[] = {
      {"not impersonated",
       {.processId = 700, .sessionId = kConsole, .elevated = true, .tokenUnreadable = true},
       "status",
       "local client identity could not be verified"},
      {"no session in the token",
       {.processId = 701, .sessionId = kConsole, .elevated = true, .sessionUnreadable = true},
       "status",
       "local client session could not be verified"},
      // Elevation matters only where it is asked for.
      {"no elevation in the token, reading",
       {.processId = 702, .sessionId = kConsole, .elevated = true, .elevationUnreadable = true},
       "status",
       ""},
      {"no elevation in the token, changing",
       {.processId = 702, .sessionId = kConsole, .elevated = true, .elevationUnreadable = true},
       "sync",
       "administrator status could not be verified"},
  };
  for (const UnreadableCase& c : cases) {
    const windowsPipeResponse response = ask(c.who, requestFor(c.operation));
    EXPECT_EQ(response.OK, c.error.empty()) << c.label;
    EXPECT_EQ(response.Error, c.error) << c.label;
  }

  // No session at the console: nobody is served.
  pipe_.identity->SetActiveConsoleSession(windows::kNoConsoleSession);
  EXPECT_EQ(ask(client(703, kConsole, true), requestFor("status")).Error, kOtherSession);

  // Across every case above, only the one allowed status reached the controller.
  EXPECT_EQ(pipe_.controller->operations(), std::vector<std::string>{"menuState"});
}

// Uses a listener of its own and accepts by hand, so the connection can be closed between the two
// token reads. A token read while the client is connected passes even for "sync". Once the
// connection is closed, no identity can be read, which is why serve reads the token right after
// Accept.
TEST_F(WindowsPipeServerTest, AConnectionWithoutItsClientIsNotVerified) {
  Result<std::unique_ptr<windows::NamedPipeListener>> other =
      pipe_.pipes.Listen(R"(\\.\pipe\TalvaneTest)", kWindowsPipeSDDL, windows::NamedPipeOptions{});
  ASSERT_TRUE(other);
  Result<std::unique_ptr<windows::NamedPipeConnection>> dialed = pipe_.pipes.DialAs(
      Context::Background(), R"(\\.\pipe\TalvaneTest)", client(800, kConsole, true));
  ASSERT_TRUE(dialed);
  Result<std::unique_ptr<windows::NamedPipeConnection>> accepted =
      (*other)->Accept(Context::Background());
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(validateWindowsPipeClient((*accepted)->ClientToken(), *pipe_.identity, "sync"));
  (*accepted)->Close();
  Result<void> refused =
      validateWindowsPipeClient((*accepted)->ClientToken(), *pipe_.identity, "status");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "local client identity could not be verified");
}

// Every join field except ProfileID goes to the controller. joinCall copies only the mesh token,
// origin, endpoint, port and keepalive.
TEST_F(WindowsPipeServerTest, JoinRunsWithTheRequestsFieldsAndAnswersWithTheStateAfter) {
  const menuState after{kMenuStateVersion, std::vector<menuMesh>{sampleMesh(1)}};
  pipe_.controller->setState(after);
  windowsPipeRequest join = requestFor("join");
  join.MeshToken = "0f6e3a52-1c2b-4d7e-8f90-a1b2c3d4e5f6";
  join.TalvaneOrigin = "https://talvane.example";
  join.Endpoint = "vpn.example.org:51820";
  join.ListenPort = 51821;
  join.PersistentKeepalive = 25;
  join.ProfileID = "ignored";

  const SimClientIdentity admin = client(10, kConsole, true);
  windowsPipeResponse response = ask(admin, join);
  EXPECT_TRUE(response.OK) << response.Error;
  EXPECT_TRUE(response.Created);
  EXPECT_EQ(response.State, after);

  // The fake controller now reports a mesh that already existed, so the answer is still OK but
  // without created.
  pipe_.controller->setJoin(false);
  response = ask(admin, join);
  EXPECT_TRUE(response.OK);
  EXPECT_FALSE(response.Created);

  const std::vector<fakeController::call> calls = pipe_.controller->calls();
  // Two joins, each followed by its menuState, give four calls.
  ASSERT_EQ(calls.size(), 4u);
  const joinRequest& ran = calls[0].join;
  EXPECT_EQ(calls[0].operation, "join");
  EXPECT_EQ(ran.MeshToken, join.MeshToken);
  EXPECT_EQ(ran.TalvaneOrigin, join.TalvaneOrigin);
  EXPECT_EQ(ran.Endpoint, join.Endpoint);
  EXPECT_EQ(ran.ListenPort, join.ListenPort);
  EXPECT_EQ(ran.PersistentKeepalive, join.PersistentKeepalive);
  // The operations run under the service's context, which has no deadline,
  // not under the connection's.
  for (const fakeController::call& c : calls)
    EXPECT_FALSE(c.timeLeft.has_value()) << c.operation;
}

// Each network-key operation and leave passes on the profile ID, and only network-key-set passes
// the key.
TEST_F(WindowsPipeServerTest, NetworkKeyOperationsGetTheirFields) {
  const SimClientIdentity admin = client(10, kConsole, true);
  windowsPipeRequest set = requestFor("network-key-set");
  set.ProfileID = "mesh-2";
  set.NetworkKey = "SGVsbG8gV29ybGQgSGVsbG8gV29ybGQgSGVsbG8gV28=";
  EXPECT_TRUE(ask(admin, set).OK);
  windowsPipeRequest clear = requestFor("network-key-clear");
  clear.ProfileID = "mesh-3";
  EXPECT_TRUE(ask(admin, clear).OK);
  windowsPipeRequest leave = requestFor("leave");
  leave.ProfileID = "mesh-4";
  EXPECT_TRUE(ask(admin, leave).OK);

  const std::vector<fakeController::call> calls = pipe_.controller->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].profileID, "mesh-2");
  EXPECT_EQ(calls[0].networkKey, set.NetworkKey);
  EXPECT_EQ(calls[1].operation, "clearNetworkKey");
  EXPECT_EQ(calls[1].profileID, "mesh-3");
  EXPECT_EQ(calls[2].operation, "leave");
  EXPECT_EQ(calls[2].profileID, "mesh-4");
}

// Decoding failures all collapse to the same kInvalid text. Access and operation refusals carry
// their own texts. Every failure has the exact failureText shape.
TEST_F(WindowsPipeServerTest, FailuresCarryTheZeroStateAndNoCreated) {
  const SimClientIdentity admin = client(10, kConsole, true);
  const SimClientIdentity user = client(11, kConsole, false);

  struct FailureCase {
    std::string label;
    SimClientIdentity who;
    std::string message;
    std::string error;
  };
  const FailureCase cases[] = {
      {"unknown key from an administrator", admin,
       R"({"operation":"network-key-clear","profileid":"mesh-1"})", std::string(kInvalid)},
      {"unknown key in a leave", admin, R"({"operation":"leave","profile":"mesh-1"})",
       std::string(kInvalid)},
      {"leave's profile ID not a string", admin, R"({"operation":"leave","profile_id":7})",
       std::string(kInvalid)},
      {"port out of range", admin, R"({"operation":"join","listen_port":70000})",
       std::string(kInvalid)},
      {"not JSON", admin, "join please\n", std::string(kInvalid)},
      {"empty message", admin, "", std::string(kInvalid)},
      {"not elevated", user, encodeWindowsPipeRequest(requestFor("sync")),
       std::string(kNotElevated)},
      {"unsupported", user, encodeWindowsPipeRequest(requestFor("restart")),
       std::string(kUnsupported)},
  };
  for (const FailureCase& c : cases) {
    Result<std::string> raw = exchange(c.who, c.message);
    ASSERT_TRUE(raw) << c.label << ": " << raw.error().Text();
    EXPECT_EQ(*raw, failureText(c.error)) << c.label;
  }
  // None of the refused requests above reached the controller.
  EXPECT_TRUE(pipe_.controller->operations().empty());

  // An operation's own failure, a join's included.
  pipe_.controller->setState(menuState{kMenuStateVersion, std::vector<menuMesh>{sampleMesh(1)}});
  // A failed join is answered with its public wording, and no menuState is read after it.
  pipe_.controller->setJoin(Errorf("saving enrollment: %w", windowsstate::ErrDifferentSettings));
  Result<std::string> raw = exchange(admin, encodeWindowsPipeRequest(requestFor("join")));
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, failureText("this Mesh Token is already saved with different settings"));

  // A join whose state cannot be read afterwards is reported as failed.
  pipe_.controller->setJoin(true);
  // The join succeeds but the state read after it fails, so the whole request is reported as a
  // failure even though the mesh was joined.
  pipe_.controller->setState(Errorf("loading: %w", windowsstate::ErrCorruptState));
  raw = exchange(admin, encodeWindowsPipeRequest(requestFor("join")));
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, failureText("the protected Windows client state needs repair"));
  // The first join, the one that failed, ran without a menuState. The second ran with one.
  EXPECT_EQ(pipe_.controller->operations(),
            (std::vector<std::string>{"join", "join", "menuState"}));
}

// For a sync that fails on several meshes, one known error in the joined list replaces the whole
// text. Otherwise each part is passed on, separated by a newline.
TEST_F(WindowsPipeServerTest, SyncFailuresAreWordedForTheClient) {
  const SimClientIdentity admin = client(10, kConsole, true);
  pipe_.controller->setResult(Join({Error::New("mesh-a: coordination server unreachable"),
                                    Errorf("mesh-b: %w", windowsstate::ErrCorruptState)}));
  EXPECT_EQ(ask(admin, requestFor("sync")).Error,
            "the protected Windows client state needs repair");
  pipe_.controller->setResult(Join({Error::New("mesh-a: coordination server unreachable"),
                                    Error::New("mesh-b: tunnel service did not start")}));
  EXPECT_EQ(ask(admin, requestFor("sync")).Error,
            "mesh-a: coordination server unreachable\nmesh-b: tunnel service did not start");
}

TEST_F(WindowsPipeServerTest, ARequestLongerThanTheReadLimitIsNotRun) {
  const SimClientIdentity admin = client(10, kConsole, true);
  // A valid "status" padded with blanks to exactly `size` bytes.
  const auto padded = [](std::size_t size) {
    // The valid record is 22 bytes, and the blanks fill the rest up to the final line feed. For
    // example, a size of 30 adds 7 blanks. size must be at least 23.
    std::string message = "{\"operation\":\"status\"}";
    message.append(size - message.size() - 1, ' ');
    message += '\n';
    return message;
  };
  // One byte over the read limit makes the read fail, so the request is answered as invalid and
  // never run.
  Result<std::string> raw = exchange(admin, padded(kWindowsPipeReadLimit + 1));
  ASSERT_TRUE(raw) << raw.error().Text();
  EXPECT_EQ(*raw, failureText(kInvalid));
  EXPECT_TRUE(pipe_.controller->operations().empty());

  // Exactly the read limit is accepted: trailing blanks after the first JSON value are never
  // looked at.
  raw = exchange(admin, padded(kWindowsPipeReadLimit));
  ASSERT_TRUE(raw) << raw.error().Text();
  Result<windowsPipeResponse> response = decodeWindowsPipeResponse(*raw);
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->OK) << response->Error;
  EXPECT_EQ(pipe_.controller->operations(), std::vector<std::string>{"menuState"});
}

// A one-second connection deadline, so the silent client is refused within the test's time.
TEST_F(WindowsPipeServerTest, AClientThatNeverWritesHoldsUpNobody) {
  pipe_.server.deadline = 1s;
  start();
  const SimClientIdentity user = client(10, kConsole, false);
  Result<std::unique_ptr<windows::NamedPipeConnection>> silent =
      pipe_.pipes.DialAs(Context::Background(), kWindowsPipeName, user);
  ASSERT_TRUE(silent);

  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(ask(user, requestFor("status")).OK);
  // The silent connection occupies one task, and another client is still answered before the
  // deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, pipe_.server.deadline);
  // The silent client has had no answer yet...
  Result<std::string> early = (*silent)->Read(kWindowsPipeReadLimit, in(10ms));
  ASSERT_FALSE(early);
  // The pipe reports a read that ran out of time as kErrorSemTimeout.
  EXPECT_TRUE(windows::HasWindowsCode(early.error(), windows::kErrorSemTimeout));
  // ...and is refused once its deadline has passed.
  Result<std::string> late = (*silent)->Read(kWindowsPipeReadLimit, in(30s));
  ASSERT_TRUE(late) << late.error().Text();
  EXPECT_EQ(*late, failureText(kInvalid));
  // 100 ms of slack below the deadline allows for the deadline being counted from the accept,
  // which comes a moment after this clock was read.
  EXPECT_GE(std::chrono::steady_clock::now() - started, pipe_.server.deadline - 100ms);

  // A client that goes away without a word costs the server nothing either.
  Result<std::unique_ptr<windows::NamedPipeConnection>> gone =
      pipe_.pipes.DialAs(Context::Background(), kWindowsPipeName, user);
  ASSERT_TRUE(gone);
  (*gone)->Close();
  // A client that closes before writing gets no reply (its write error is ignored). The next
  // client is served as usual.
  EXPECT_TRUE(ask(user, requestFor("status")).OK);
  EXPECT_EQ(pipe_.controller->operations(), (std::vector<std::string>{"menuState", "menuState"}));
}

TEST_F(WindowsPipeServerTest, EndingTheServiceClosesTheListenerAndLetsConnectionsFinish) {
  const SimClientIdentity user = client(10, kConsole, false);
  start();
  // hold() stops the controller inside its call. waitForCalls(1) makes sure the request is already
  // being run before the service is cancelled.
  pipe_.controller->hold();
  std::optional<windowsPipeResponse> held;
  std::thread asking([&] { held = ask(user, requestFor("status")); });
  pipe_.controller->waitForCalls(1);

  pipe_.service.cancel();
  pipe_.serving.join();
  // Cancelling the service closes the listener, so serve returns and reports that it did not end
  // cleanly.
  EXPECT_FALSE(pipe_.served);
  // While the accepted connection lives, the name does too, with no free
  // instance: a client waits for its own context.
  const CancelContext brief = WithTimeout(Context::Background(), 100ms);
  // The held connection keeps the name in existence, but there is no free instance. The client
  // keeps trying until its 100 ms context ends, then reports the service as not available,
  // carrying the busy code.
  auto [busy, busyErr] = callWindowsController(brief.context, pipe_.pipes, requestFor("status"));
  ASSERT_FALSE(busyErr);
  EXPECT_EQ(busyErr.error().Text(), kNotAvailable);
  EXPECT_TRUE(windows::HasWindowsCode(busyErr.error(), windows::kErrorPipeBusy));

  // The connection accepted before the end still gets its answer.
  pipe_.controller->release();
  asking.join();
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->OK) << held->Error;
  // Once the held answer is written, the last task ends and the name goes away.
  waitForConnections();

  // Then nobody is listening any more, and a client learns it at once.
  const auto started = std::chrono::steady_clock::now();
  const CancelContext patient = WithTimeout(Context::Background(), 30s);
  auto [response, err] = callWindowsController(patient.context, pipe_.pipes, requestFor("status"));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), kNotAvailable);
  EXPECT_TRUE(windows::HasWindowsCode(err.error(), windows::kErrorFileNotFound));
  // A missing name ends the call at once instead of waiting out the 30-second context.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(pipe_.controller->operations(), std::vector<std::string>{"menuState"});
}

// --- The client exchange.

// A pipe server that answers every request with a text the test chose
// (nullopt: closes without answering; "hang": never answers).
class scriptedServer {
 public:
  // Serves the real pipe name through listen(), on a thread of its own. It records each message it
  // receives and replies as chosen.
  scriptedServer(windows::SimNamedPipes& pipes, std::optional<std::string> reply)
      : reply_(std::move(reply)) {
    Result<std::unique_ptr<windows::NamedPipeListener>> opened = listen(pipes);
    EXPECT_TRUE(opened);
    if (!opened) return;
    listener_ = std::move(*opened);
    serving_ = std::thread([this] { run(); });
  }
  scriptedServer(const scriptedServer&) = delete;
  scriptedServer& operator=(const scriptedServer&) = delete;
  // stop_ is cancelled first, so a run() parked in Wait for "hang" wakes up. The listener is
  // closed so Accept fails. Only then can the thread be joined.
  ~scriptedServer() {
    stop_.cancel();
    if (listener_) listener_->Close();
    if (serving_.joinable()) serving_.join();
  }

  // A copy taken under the lock, since run() appends from its own thread.
  std::vector<std::string> received() {
    const std::lock_guard lock(mu_);
    return received_;
  }

  static constexpr std::string_view kHang = "hang";

 private:
  void run() {
    while (true) {
      // The loop ends when stop_ is cancelled or the listener is closed.
      Result<std::unique_ptr<windows::NamedPipeConnection>> conn = listener_->Accept(stop_.context);
      if (!conn) return;
      Result<std::string> message = (*conn)->Read(kWindowsPipeReadLimit, in(10s));
      {
        const std::lock_guard lock(mu_);
        // A failed read is recorded as an empty string, so the test still sees one entry for the
        // connection.
        received_.push_back(message ? *message : "");
      }
      // "hang" keeps the accepted connection open with no reply until the server is stopped.
      if (reply_ == kHang) {
        stop_.context.Wait();
      } else if (reply_) {
        (*conn)->Write(*reply_, in(10s)).IgnoreError();  // the test looks at what the client got
      }
    }
  }

  std::optional<std::string> reply_;
  CancelContext stop_ = WithCancel(Context::Background());
  std::unique_ptr<windows::NamedPipeListener> listener_;
  std::thread serving_;
  // mu_ guards received_ between the serving thread and received().
  std::mutex mu_;
  std::vector<std::string> received_;
};

// With no listener the dial fails with file-not-found, and that is reported as not available, with
// the zero state, well within the context.
TEST(WindowsPipeClientTest, WithoutTheServiceFailsAtOnce) {
  const CancelContext ctx = WithTimeout(Context::Background(), 60s);
  {
    windows::SimNamedPipes pipes;
    const auto started = std::chrono::steady_clock::now();
    auto [response, err] = callWindowsController(ctx.context, pipes, requestFor("status"));
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Text(), kNotAvailable);
    EXPECT_TRUE(windows::HasWindowsCode(err.error(), windows::kErrorFileNotFound));
    EXPECT_EQ(response.State, menuState{});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
  {
    // A process the pipe's descriptor refuses.
    windows::SimNamedPipes pipes(SimClientIdentity{5, kConsole, false, /*accessDenied=*/true});
    const scriptedServer server(pipes, std::string("{}"));
    const auto started = std::chrono::steady_clock::now();
    // A dial the descriptor refuses also gives up at once, long before the 60-second context ends.
    auto [response, err] = callWindowsController(ctx.context, pipes, requestFor("status"));
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Text(), kNotAvailable);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
}

TEST(WindowsPipeClientTest, WhileEveryInstanceIsBusyWaitsForItsContext) {
  windows::SimNamedPipes pipes;
  Result<std::unique_ptr<windows::NamedPipeListener>> listener = listen(pipes);
  ASSERT_TRUE(listener);
  // Takes the one free instance; nobody accepts it.
  Result<std::unique_ptr<windows::NamedPipeConnection>> first =
      pipes.Dial(Context::Background(), kWindowsPipeName);
  ASSERT_TRUE(first);
  const CancelContext ctx = WithTimeout(Context::Background(), 200ms);
  const auto started = std::chrono::steady_clock::now();
  // Every instance is busy, so the call keeps trying until its 200 ms context ends. 50 ms of slack
  // covers timer granularity.
  auto [response, err] = callWindowsController(ctx.context, pipes, requestFor("status"));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), kNotAvailable);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
}

TEST(WindowsPipeClientTest, SendsTheRecordAndPassesTheServersAnswerOn) {
  struct AnswerCase {
    std::string label;
    std::optional<std::string> reply;
    std::string error;          // empty: success
    std::string responseError;  // the "error" of the response returned beside it
  };
  const std::string stateJSON = R"({"version":3,"meshes":[]})";
  // A refusal with a text passes that text on as both the error and the response's Error. A
  // refusal without one gets a generic error and an empty Error. An answer that will not decode,
  // or no answer at all, is reported as kReading.
  const AnswerCase cases[] = {
      {"ok", R"({"ok":true,"state":)" + stateJSON + R"(,"created":true})" + "\n", "", ""},
      {"refused with a text", failureText(kNotElevated), std::string(kNotElevated),
       std::string(kNotElevated)},
      {"refused without a text", R"({"ok":false,"state":{"version":0,"meshes":null}})",
       "the Windows service could not complete the request", ""},
      {"not a record", std::string("hello\n"), std::string(kReading), ""},
      {"an unknown key", R"({"ok":true,"error":"x","later":1})", std::string(kReading), ""},
      {"no answer", std::nullopt, std::string(kReading), ""},
  };
  windowsPipeRequest join = requestFor("join");
  join.MeshToken = "0f6e3a52-1c2b-4d7e-8f90-a1b2c3d4e5f6";
  join.ListenPort = 51820;
  for (const AnswerCase& c : cases) {
    windows::SimNamedPipes pipes;
    scriptedServer server(pipes, c.reply);
    const CancelContext ctx = WithTimeout(Context::Background(), 30s);
    auto [response, err] = callWindowsController(ctx.context, pipes, join);
    // In every case the client sends exactly one encoded record, matching encodeWindowsPipeRequest
    // byte for byte.
    EXPECT_EQ(server.received(), std::vector<std::string>{encodeWindowsPipeRequest(join)})
        << c.label;
    if (c.error.empty()) {
      EXPECT_TRUE(err) << c.label << ": " << err.error().Text();
      EXPECT_TRUE(response.OK) << c.label;
      EXPECT_TRUE(response.Created) << c.label;
      EXPECT_EQ(response.State, (menuState{kMenuStateVersion, std::vector<menuMesh>{}})) << c.label;
      continue;
    }
    ASSERT_FALSE(err) << c.label;
    EXPECT_EQ(err.error().Text(), c.error) << c.label;
    EXPECT_FALSE(response.OK) << c.label;
    EXPECT_EQ(response.Error, c.responseError) << c.label;
  }
}

// The server never answers, so only the caller's context can end the wait.
TEST(WindowsPipeClientTest, ItsContextEndsTheWaitForAnAnswer) {
  windows::SimNamedPipes pipes;
  scriptedServer server(pipes, std::string(scriptedServer::kHang));

  // Cancelled: the connection's own deadline is minutes away.
  CancelContext cancelled = WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancelled.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  // Cancelled after 100 ms. The call returns kReading well before the ten-second bound.
  auto [response, err] = callWindowsController(cancelled.context, pipes, requestFor("status"));
  canceller.join();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), kReading);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  // Past its deadline.
  const CancelContext timed = WithTimeout(Context::Background(), 150ms);
  started = std::chrono::steady_clock::now();
  // The same hanging server. This time the context's own 150 ms deadline ends the wait.
  auto [late, lateErr] = callWindowsController(timed.context, pipes, requestFor("status"));
  ASSERT_FALSE(lateErr);
  EXPECT_EQ(lateErr.error().Text(), kReading);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(WindowsPipeServerTest, TheClientAndTheServerAgree) {
  pipe_.controller->setState(
      menuState{kMenuStateVersion, std::vector<menuMesh>{sampleMesh(1), sampleMesh(2)}});
  // callWindowsController dials without naming a client, so the simulated pipes use this
  // unelevated console process.
  pipe_.pipes.SetDefaultClient(client(42, kConsole, false));
  start();
  const CancelContext ctx = WithTimeout(Context::Background(), 30s);
  auto [status, statusErr] = callWindowsController(ctx.context, pipe_.pipes, requestFor("status"));
  // The second member of the pair is true on success. The status call succeeds and carries both
  // meshes.
  ASSERT_TRUE(statusErr) << statusErr.error().Text();
  EXPECT_EQ(status.State.Meshes->size(), 2u);

  auto [sync, syncErr] = callWindowsController(ctx.context, pipe_.pipes, requestFor("sync"));
  ASSERT_FALSE(syncErr);
  // The server's refusal reaches the caller twice: as the call's error and as the decoded
  // response's Error.
  EXPECT_EQ(syncErr.error().Text(), kNotElevated);
  EXPECT_EQ(sync.Error, kNotElevated);
  EXPECT_EQ(pipe_.controller->operations(), std::vector<std::string>{"menuState"});
}

}  // namespace
}  // namespace tvn::program
