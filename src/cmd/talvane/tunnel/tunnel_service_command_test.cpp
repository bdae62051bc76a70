/*
 * Checks the role's path parsing against a table of accepted and refused words, then runs the role
 * end to end on a simulated machine. InlineHost stands in for the service dispatcher. It records
 * the service name, builds the main and runs it on the calling thread. Its reporter, on the
 * running report, samples the simulated adapter and then sends a stop control, so the test needs
 * no second thread and can check the exit code main.run returns.
 */
#include "cmd/talvane/tunnel/tunnel_service_command.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/flags.h"
#include "cmd/talvane/testing/sim_tunnel_machine.h"
#include "platform/windows/path.h"

namespace tvn::program {
namespace {

// Cases compare Text() with these, so they must match the role's messages exactly.
constexpr std::string_view kRequiresOne =
    "windows-tunnel-service requires one protected config path";
constexpr std::string_view kMustBeProtected =
    "the Windows tunnel config path must be absolute and DPAPI-protected";

// An empty error marks a case that must succeed; otherwise path is left empty and unused.
struct PathCase {
  std::vector<std::string> words;
  // The cleaned path, or the error text.
  std::string path;
  std::string error;
};

TEST(WindowsTunnelServiceConfigPathTest, AcceptsOneAbsoluteProtectedPathAndCleansIt) {
  // Two paths fail on the count before any path check, and "C:tvn-…" is drive-relative, so it
  // fails as not absolute. In the forward-slash case, cleaning turns slashes into backslashes,
  // merges "//" and drops "x/..". The "-x" case fails in the parser before the count is checked.
  const PathCase cases[] = {
      {{}, "", std::string(kRequiresOne)},
      {{R"(C:\a\tvn-0000000001.conf.dpapi)", R"(C:\a\tvn-0000000002.conf.dpapi)"},
       "",
       std::string(kRequiresOne)},
      {{"tvn-0000000001.conf.dpapi"}, "", std::string(kMustBeProtected)},
      {{R"(Configurations\tvn-0000000001.conf.dpapi)"}, "", std::string(kMustBeProtected)},
      {{"C:tvn-0000000001.conf.dpapi"}, "", std::string(kMustBeProtected)},
      {{R"(C:\Program Files\WireGuard\Data\Configurations\tvn-0000000001.conf)"},
       "",
       std::string(kMustBeProtected)},
      {{R"(C:\x\tvn-0000000001.conf.dpapi.bak)"}, "", std::string(kMustBeProtected)},
      {{R"(C:\Program Files\WireGuard\Data\Configurations\tvn-0000000001.conf.dpapi)"},
       R"(C:\Program Files\WireGuard\Data\Configurations\tvn-0000000001.conf.dpapi)",
       ""},
      {{R"(C:\Program Files\WireGuard\Data\.\Configurations\.\tvn-0000000001.conf.dpapi)"},
       R"(C:\Program Files\WireGuard\Data\Configurations\tvn-0000000001.conf.dpapi)",
       ""},
      {{"C:/Program Files//WireGuard/x/../Data/tvn-0000000001.conf.dpapi"},
       R"(C:\Program Files\WireGuard\Data\tvn-0000000001.conf.dpapi)",
       ""},
      {{R"(\\server\share\tvn-0000000001.conf.dpapi)"},
       R"(\\server\share\tvn-0000000001.conf.dpapi)",
       ""},
      // The flags end at "--"; a path that looks like a flag needs it.
      {{"--", R"(C:\t\tvn-0000000001.conf.dpapi)"}, R"(C:\t\tvn-0000000001.conf.dpapi)", ""},
      {{"-x", R"(C:\t\tvn-0000000001.conf.dpapi)"}, "", "flag provided but not defined: -x"},
  };
  for (const PathCase& c : cases) {
    // Each word is bracketed, so an empty or spaced word still shows plainly in a failure.
    std::string label;
    for (const std::string& word : c.words)
      label += "[" + word + "]";
    Result<std::string> path = windowsTunnelServiceConfigPath(c.words);
    if (c.error.empty()) {
      ASSERT_TRUE(path.has_value()) << label << ": " << path.error().Text();
      EXPECT_EQ(*path, c.path) << label;
    } else {
      ASSERT_FALSE(path.has_value()) << label << " gave " << *path;
      EXPECT_EQ(path.error().Text(), c.error) << label;
    }
  }
}

TEST(WindowsTunnelServiceConfigPathTest, HelpIsTheHelpSignal) {
  // "-h" gives no message text that callers must match: the error Is kErrHelp.
  Result<std::string> path = windowsTunnelServiceConfigPath({"-h"});
  ASSERT_FALSE(path.has_value());
  EXPECT_TRUE(path.error().Is(kErrHelp));
}

// Runs the service main on the calling thread, the way the dispatcher runs
// it, and stops it as soon as it reports running.
class InlineHost : public windows::ServiceHost {
 public:
  explicit InlineHost(SimTunnelMachine& machine) : machine_(machine) {}

  Result<void> Run(std::string_view serviceName,
                   std::function<windows::ServiceMain()> makeMain) override {
    // Set first; the refusal test relies on it staying empty to show the host was never reached.
    ran = std::string(serviceName);
    windows::ServiceMain main = makeMain();
    // The reporter keeps references to this host and to main, both of which outlive the run call.
    Reporter reporter(*this, main);
    // No start arguments are passed; the returned exit code is kept for the test to compare with
    // 0.
    exit = main.run({}, reporter);
    return {};
  }

  std::optional<std::string> ran;
  std::optional<std::uint32_t> exit;
  // Whether the tunnel's adapter was up when running was reported.
  bool upWhenRunning = false;

 private:
  class Reporter : public windows::ServiceStatusReporter {
   public:
    Reporter(InlineHost& host, windows::ServiceMain& main) : host_(host), main_(main) {}
    Result<void> Report(windows::ServiceState state, std::uint32_t, std::uint32_t,
                        std::uint32_t) override {
      // Only the running report acts; every other state is accepted and ignored.
      if (state == windows::ServiceState::kRunning) {
        // The adapter name is fixed, so this only observes configurations named like
        // SmallConfig's.
        const auto adapter = host_.machine_.driverState->Adapter("tvn-0000000001");
        host_.upWhenRunning = adapter && adapter->state == windows::AdapterState::kUp;
        // Asks the main to stop from within its own running report.
        main_.onControl(windows::ServiceControl::kStop);
      }
      return {};
    }

   private:
    InlineHost& host_;
    windows::ServiceMain& main_;
  };

  SimTunnelMachine& machine_;
};

// Its name yields both the adapter the reporter inspects and the expected service name
// "WireGuardTunnel$tvn-0000000001".
windows::TunnelConfig SmallConfig() {
  windows::TunnelConfig config;
  config.name = "tvn-0000000001";
  windows::KeyBytes key{};
  key.fill(0x41);
  config.iface.privateKey = windows::SecretKey(key);
  config.iface.listenPort = 40000;
  config.iface.addresses = {IPPrefix::Parse("10.0.0.1/32").value()};
  return config;
}

TEST(RunWindowsTunnelServiceCommandTest, RunsTheRuntimeAsTheTunnelsServiceOnTheCleanedPath) {
  SimTunnelMachine machine;
  const std::string path = machine.SaveConfig(SmallConfig()).value();
  // Inserting "\.\" means the run only passes if the command cleans the path and the runtime still
  // loads the saved file.
  const std::string unclean = windows::path::Dir(path) + R"(\.\)" + windows::path::Base(path);
  InlineHost host(machine);
  Result<void> ran = runWindowsTunnelServiceCommand({unclean}, machine.RuntimeDeps(), host);
  ASSERT_TRUE(ran.has_value()) << ran.error().Text();
  EXPECT_EQ(host.ran, "WireGuardTunnel$tvn-0000000001");
  EXPECT_EQ(host.exit, 0u);
  EXPECT_TRUE(host.upWhenRunning);
  // No adapter is left after the stop, so the runtime removed what it created.
  EXPECT_TRUE(machine.driverState->AdapterNames().empty());
  // The runtime's steps, and no failure.
  const std::string log = machine.LogText();
  EXPECT_NE(log.find(" tunnel tvn-0000000001: running\n"), std::string::npos) << log;
  // Any "failed" anywhere in the log fails the test, not just on the running line.
  EXPECT_EQ(log.find("failed"), std::string::npos) << log;
}

TEST(RunWindowsTunnelServiceCommandTest, RefusedWordsAndNamesNeverReachTheHost) {
  // The last two cases pass the path check but have no valid tunnel name, so they fail later, at
  // name derivation.
  const struct {
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {{}, std::string(kRequiresOne)},
      {{"relative.conf.dpapi"}, std::string(kMustBeProtected)},
      // Protected and absolute, but no tunnel name: no service of that name.
      {{R"(C:\x\bad name.conf.dpapi)"}, "Tunnel name is not valid"},
      {{R"(C:\x\.conf.dpapi)"}, "Tunnel name is not valid"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh machine and host, so state cannot carry from one case to the next.
    SimTunnelMachine machine;
    InlineHost host(machine);
    Result<void> ran = runWindowsTunnelServiceCommand(c.words, machine.RuntimeDeps(), host);
    ASSERT_FALSE(ran.has_value()) << c.error;
    EXPECT_EQ(ran.error().Text(), c.error);
    EXPECT_FALSE(host.ran.has_value()) << c.error;
  }
}

}  // namespace
}  // namespace tvn::program
