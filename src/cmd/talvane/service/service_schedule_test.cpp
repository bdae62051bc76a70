#include "cmd/talvane/service/service_schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/output.h"
#include "cmd/talvane/service/network_path.h"
#include "cmd/talvane/testing/fake_controller.h"
#include "cmd/talvane/testing/manual_schedule_timers.h"
#include "platform/windows/sim/sim_network_interfaces.h"

namespace tvn::program {
namespace {

using namespace std::chrono_literals;
using windows::NetworkInterface;

constexpr auto kWait = 10s;
constexpr std::string_view kStamp = "2024/05/06 07:08:09 ";

NetworkInterface Ethernet(std::vector<std::string_view> addresses, bool up = true) {
  NetworkInterface iface{.name = "eth", .index = 3, .up = up, .loopback = false, .addresses = {}};
  for (std::string_view address : addresses)
    iface.addresses.push_back(IPPrefix::Parse(address).value());
  return iface;
}

// Runs the schedule on a thread of its own over a recording controller, the
// simulated interfaces and manual timers; counts the signatures taken.
class ScheduleTest : public ::testing::Test {
 protected:
  ScheduleTest() : interfaces({Ethernet({"192.168.1.10/24"})}) {}
  ~ScheduleTest() override { Stop(); }

  void Start() {
    task = std::thread([this] {
      runWindowsSchedule(
          service.context, controller,
          [this] {
            std::string signature = networkPathSignature(interfaces);
            {
              const std::lock_guard lock(mu);
              ++signatures;
            }
            changed.notify_all();
            return signature;
          },
          timers, logger);
    });
  }

  // Waits until the schedule runs its timers and has taken its first
  // signature: from then on each tick reaches it.
  void StartAndSettle() {
    Start();
    ASSERT_TRUE(timers.WaitForTimers(3, kWait));
    ASSERT_TRUE(WaitForSignatures(1));
  }

  void Stop() {
    service.cancel();
    if (task.joinable()) task.join();
  }

  bool WaitForSignatures(int count) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, kWait, [&] { return signatures >= count; });
  }
  int Signatures() {
    const std::lock_guard lock(mu);
    return signatures;
  }

  // One 5-s step, after which the network check has run.
  void NetworkTick() {
    const int before = Signatures();
    const auto fired = timers.Advance(kWindowsNetworkCheckPeriod);
    ASSERT_EQ(manualScheduleTimers::Count(fired, kWindowsNetworkCheckPeriod), std::make_pair(1, 0));
    ASSERT_TRUE(WaitForSignatures(before + 1));
  }

  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    const std::string text = output.Text();
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      std::string line = text.substr(start, end - start);
      EXPECT_TRUE(line.starts_with(kStamp)) << line;
      lines.push_back(line.substr(std::min(kStamp.size(), line.size())));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }

  fakeController controller;
  windows::SimNetworkInterfaces interfaces;
  manualScheduleTimers timers;
  StringOutput output;
  Logger logger{output, LogTime::kUtc, [] {
                  return std::chrono::sys_days(std::chrono::year(2024) / 5 / 6) + 7h + 8min + 9s;
                }};
  const CancelContext service = WithCancel(Context::Background());
  std::thread task;
  std::mutex mu;
  std::condition_variable changed;
  int signatures = 0;  // guarded by mu
};

TEST_F(ScheduleTest, SyncsFirstThenRunsEachTimersWorkOnItsPeriod) {
  StartAndSettle();
  EXPECT_EQ(controller.count("syncAll"), 1);
  const std::vector<fakeController::call> firstSyncs = controller.calls("syncAll");
  ASSERT_EQ(firstSyncs.size(), 1u);
  EXPECT_FALSE(firstSyncs[0].contextEnded);

  // Ten minutes in 5-s steps, each step's work done before the next.
  int elections = 0;
  int syncs = 1;
  for (int step = 1; step <= 120; ++step) {
    const int before = Signatures();
    const auto fired = timers.Advance(kWindowsNetworkCheckPeriod);
    EXPECT_EQ(manualScheduleTimers::Count(fired, kWindowsNetworkCheckPeriod), std::make_pair(1, 0));
    const int electionTicks = step % 3 == 0 ? 1 : 0;
    const int syncTicks = step % 60 == 0 ? 1 : 0;
    EXPECT_EQ(manualScheduleTimers::Count(fired, kWindowsElectionPeriod),
              std::make_pair(electionTicks, 0))
        << step;
    EXPECT_EQ(manualScheduleTimers::Count(fired, kWindowsSyncPeriod), std::make_pair(syncTicks, 0))
        << step;
    elections += electionTicks;
    syncs += syncTicks;
    ASSERT_TRUE(WaitForSignatures(before + 1)) << step;
    ASSERT_TRUE(controller.waitForCalls("refreshWindowsElections", elections, kWait)) << step;
    ASSERT_TRUE(controller.waitForCalls("syncAll", syncs, kWait)) << step;
  }
  Stop();
  EXPECT_EQ(Signatures(), 121);
  EXPECT_EQ(controller.count("refreshWindowsElections"), 40);
  EXPECT_EQ(controller.count("syncAll"), 3);
  // The path never changed; nothing failed.
  EXPECT_EQ(controller.count("reloadWindowsProfiles"), 0);
  EXPECT_EQ(output.Text(), "");
  // Only the schedule's work was asked of the controller.
  for (std::string_view operation : {"menuState", "join", "setNetworkKey", "clearNetworkKey"})
    EXPECT_EQ(controller.count(operation), 0) << operation;
}

TEST_F(ScheduleTest, EachElectionPassRunsUnderItsOwnThreeMinuteLimit) {
  StartAndSettle();
  for (int i = 0; i < 6; ++i)
    NetworkTick();
  ASSERT_TRUE(controller.waitForCalls("refreshWindowsElections", 2, kWait));
  Stop();
  const std::vector<fakeController::call> passes = controller.calls("refreshWindowsElections");
  ASSERT_EQ(passes.size(), 2u);
  for (const fakeController::call& pass : passes) {
    ASSERT_TRUE(pass.timeLeft.has_value());
    EXPECT_LE(*pass.timeLeft, kWindowsElectionLimit);
    EXPECT_GT(*pass.timeLeft, kWindowsElectionLimit - 30s);
  }
}

TEST_F(ScheduleTest, FailuresAreLoggedAndTheScheduleGoesOn) {
  controller.fail("syncAll", Error::New("mesh mesh-a: talvane unreachable"));
  controller.fail("refreshWindowsElections", Error::New("mesh mesh-b: probe failed"));
  controller.fail("reloadWindowsProfiles", Error::New("mesh mesh-a: tunnel restart failed"));
  StartAndSettle();
  interfaces.Set({Ethernet({"192.168.1.11/24"})});
  for (int i = 0; i < 60; ++i)
    NetworkTick();
  ASSERT_TRUE(controller.waitForCalls("syncAll", 2, kWait));
  ASSERT_TRUE(controller.waitForCalls("refreshWindowsElections", 20, kWait));
  // One more round: the schedule is still at work after every failure.
  NetworkTick();
  Stop();

  std::vector<std::string> expected{
      "initial mesh synchronization: mesh mesh-a: talvane unreachable",
      "Windows network-path mesh reload: mesh mesh-a: tunnel "
      "restart failed"};
  for (int i = 0; i < 20; ++i)
    expected.push_back("mesh relay leader refresh: mesh mesh-b: probe failed");
  expected.push_back("periodic mesh synchronization: mesh mesh-a: talvane unreachable");
  std::vector<std::string> lines = LogLines();
  // Work that falls due together runs in no fixed order; the lines' own
  // order within each kind is what counts.
  std::vector<std::string> sortedLines = lines;
  std::vector<std::string> sortedExpected = expected;
  std::ranges::sort(sortedLines);
  std::ranges::sort(sortedExpected);
  EXPECT_EQ(sortedLines, sortedExpected);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), expected.front());
  EXPECT_EQ(controller.count("reloadWindowsProfiles"), 1);
}

TEST_F(ScheduleTest, TicksThatComeWhileBusyWaitOnePerTimerAndTheRestAreDropped) {
  controller.hold("reloadWindowsProfiles");
  StartAndSettle();
  // t = 5 s, when only the network check is due: the path changed, and the
  // reload it starts does not return.
  interfaces.Set({Ethernet({"192.168.1.10/24", "2001:db8::10/64"})});
  NetworkTick();
  ASSERT_TRUE(controller.waitForCalls("reloadWindowsProfiles", 1, kWait));
  const int signaturesWhenBusy = Signatures();

  // The rest of the first five minutes passes while the reload is busy.
  std::vector<manualScheduleTimers::firedTick> whileBusy;
  for (int step = 2; step <= 60; ++step) {
    const auto fired = timers.Advance(kWindowsNetworkCheckPeriod);
    whileBusy.insert(whileBusy.end(), fired.begin(), fired.end());
  }
  // One tick of each timer waits; every later one was dropped.
  EXPECT_EQ(manualScheduleTimers::Count(whileBusy, kWindowsNetworkCheckPeriod),
            std::make_pair(1, 58));
  EXPECT_EQ(manualScheduleTimers::Count(whileBusy, kWindowsElectionPeriod), std::make_pair(1, 19));
  EXPECT_EQ(manualScheduleTimers::Count(whileBusy, kWindowsSyncPeriod), std::make_pair(1, 0));
  EXPECT_EQ(Signatures(), signaturesWhenBusy);
  EXPECT_EQ(controller.count("refreshWindowsElections"), 0);
  EXPECT_EQ(controller.count("syncAll"), 1);

  controller.release("reloadWindowsProfiles");
  // The waiting ticks run once each.
  ASSERT_TRUE(controller.waitForCalls("refreshWindowsElections", 1, kWait));
  ASSERT_TRUE(controller.waitForCalls("syncAll", 2, kWait));
  ASSERT_TRUE(WaitForSignatures(signaturesWhenBusy + 1));
  // Once the schedule has caught up, the next step brings one network check
  // and nothing else.
  NetworkTick();
  Stop();
  EXPECT_EQ(controller.count("refreshWindowsElections"), 1);
  EXPECT_EQ(controller.count("syncAll"), 2);
  EXPECT_EQ(Signatures(), signaturesWhenBusy + 2);
  // The path has not changed since the reload.
  EXPECT_EQ(controller.count("reloadWindowsProfiles"), 1);
}

TEST_F(ScheduleTest, ASignatureThatTurnsEmptyReloadsNothingAndTheNextGoodOneReloads) {
  StartAndSettle();
  interfaces.FailNext(1);
  NetworkTick();
  EXPECT_EQ(controller.count("reloadWindowsProfiles"), 0);
  // The same path as before the failed listing, but the last signature is
  // now the empty one.
  NetworkTick();
  ASSERT_TRUE(controller.waitForCalls("reloadWindowsProfiles", 1, kWait));
  NetworkTick();
  // Two failed listings in a row are one change to empty.
  interfaces.FailNext(1);
  NetworkTick();
  interfaces.FailNext(1);
  NetworkTick();
  Stop();
  EXPECT_EQ(controller.count("reloadWindowsProfiles"), 1);
  EXPECT_EQ(output.Text(), "");
}

TEST_F(ScheduleTest, EveryChangeOfThePathRebuildsTheSessionsAtTheNextNetworkCheck) {
  StartAndSettle();
  NetworkInterface wifi = Ethernet({"10.0.0.5/24"});
  wifi.name = "wlan";
  const struct {
    std::string label;
    std::vector<NetworkInterface> interfaces;
    int reloads;  // after this step
  } steps[] = {
      {"a cable is plugged in: a new address",
       {Ethernet({"192.168.1.10/24", "2001:db8::10/64"})},
       1},
      {"nothing changed", {Ethernet({"192.168.1.10/24", "2001:db8::10/64"})}, 1},
      {"only the prefix length changed", {Ethernet({"192.168.1.10/16", "2001:db8::10/64"})}, 1},
      {"a link-local address came",
       {Ethernet({"192.168.1.10/16", "2001:db8::10/64", "fe80::1/64"})},
       1},
      {"an address moved", {Ethernet({"192.168.7.10/24"})}, 2},
      {"another interface came up", {Ethernet({"192.168.7.10/24"}), wifi}, 3},
      {"the first interface went down", {Ethernet({"192.168.7.10/24"}, false), wifi}, 4},
      {"nothing usable is left: a change, but to the empty path, which reloads nothing",
       {Ethernet({"192.168.7.10/24"}, false)},
       4},
      {"back up", {Ethernet({"192.168.7.10/24"})}, 5},
  };
  for (const auto& step : steps) {
    interfaces.Set(step.interfaces);
    NetworkTick();
    ASSERT_TRUE(controller.waitForCalls("reloadWindowsProfiles", step.reloads, kWait))
        << step.label;
    EXPECT_EQ(controller.count("reloadWindowsProfiles"), step.reloads) << step.label;
  }
  // Each check's reload returns before the next check: nothing came late.
  NetworkTick();
  EXPECT_EQ(controller.count("reloadWindowsProfiles"), 5);
}

TEST_F(ScheduleTest, EndsWhenTheContextEndsAndStopsItsTimers) {
  StartAndSettle();
  service.cancel();
  task.join();
  EXPECT_TRUE(timers.WaitForTimers(0, kWait));
  EXPECT_EQ(controller.count("syncAll"), 1);
}

TEST_F(ScheduleTest, AnEndDuringWorkEndsTheScheduleWhenTheWorkReturns) {
  controller.hold("syncAll");
  Start();
  ASSERT_TRUE(controller.waitForCalls("syncAll", 1, kWait));
  service.cancel();
  controller.release("syncAll");
  task.join();
  EXPECT_TRUE(timers.WaitForTimers(0, kWait));
  EXPECT_EQ(controller.count("syncAll"), 1);
  EXPECT_EQ(controller.count("refreshWindowsElections"), 0);
}

TEST_F(ScheduleTest, ATimerThatCannotStartEndsTheScheduleWithALogLine) {
  timers.FailStarts();
  Start();
  task.join();
  EXPECT_EQ(LogLines(),
            std::vector<std::string>{"Windows controller schedule stopped: no timer for the test"});
  EXPECT_EQ(controller.count("syncAll"), 1);
}

}  // namespace
}  // namespace tvn::program
