// install and uninstall on a simulated machine: real files under a temporary
// directory, the simulated service manager running service mains on their
// own threads, the simulated Run key and elevation, and a clock whose sleeps
// pass at once.
#include "cmd/talvane/lifecycle/windows_lifecycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/flags.h"
#include "base/hex.h"
#include "base/sha256.h"
#include "platform/windows/config_store.h"
#include "platform/windows/path.h"
#include "platform/windows/sim/faulty_files.h"
#include "platform/windows/sim/sim_data_protection.h"
#include "platform/windows/sim/sim_files.h"
#include "platform/windows/sim/sim_firewall.h"
#include "platform/windows/sim/sim_process_identity.h"
#include "platform/windows/sim/sim_registry.h"
#include "platform/windows/sim/sim_service_manager.h"
#include "platform/windows/sim/sim_signature.h"
#include "platform/windows/sim/sim_uninstall_registration.h"
#include "platform/windows/windows_error.h"

namespace tvn::program {
namespace {

using namespace std::chrono_literals;
using windows::ServiceState;

// Folder the downloaded files start in. The default Machine runs its executable from here, so a
// plain install has to copy from this folder into kInstallDir.
constexpr std::string_view kDownloads = R"(C:\Users\admin\Downloads)";
// Installation folder that install fills and uninstall empties. Uninstall removes the folder
// itself only when nothing foreign is left in it.
constexpr std::string_view kInstallDir = R"(C:\Program Files\Quenlor\Talvane)";
constexpr std::string_view kInstalledExe = R"(C:\Program Files\Quenlor\Talvane\talvane.exe)";
constexpr std::string_view kInstalledDLL = R"(C:\Program Files\Quenlor\Talvane\wireguard.dll)";
// State root that install creates as a directory. Uninstall keeps it unless -remove-config is
// given, and then removes the whole tree.
constexpr std::string_view kStateRoot = R"(C:\ProgramData\Quenlor\Talvane)";
// Printed by uninstall when -remove-config is absent. Tests compare the part of out() that follows
// the install's output against this text plus a completion line.
constexpr std::string_view kKeeping =
    "Keeping C:\\ProgramData\\Quenlor\\Talvane and protected WireGuard configs. Use "
    "-remove-config to delete them.\n";
// Printed by every successful install. With -no-tray-autostart it is the whole output; otherwise
// kTrayLine follows it.
constexpr std::string_view kInstalled =
    "Windows mesh client installed at C:\\Program Files\\Quenlor\\Talvane\\talvane.exe.\n";
constexpr std::string_view kTrayLine =
    "The tray companion will start at the current user's next sign-in.\n";

// Joins a file name onto kDownloads with the platform path helper, so "wireguard.dll" gives
// kDownloads followed by a backslash and the name.
std::string downloads(std::string_view name) {
  return windows::path::Join(kDownloads, name);
}

// The first bytes of a PE image for `machine` with `characteristics`, padded
// to `size` bytes.
std::vector<std::uint8_t> peImage(std::uint16_t machine, std::uint16_t characteristics,
                                  std::size_t size = 4096, std::uint8_t fill = 0x90) {
  // Every byte starts as `fill`, and only the header fields below are overwritten. Two images with
  // the same header but different fills therefore differ in content, which is how tests tell an
  // old copy from a new one.
  std::vector<std::uint8_t> bytes(size, fill);
  bytes[0] = 'M';
  bytes[1] = 'Z';
  // Following the PE layout, the little-endian offset at 0x3C points to the signature. Here it
  // points to 0x80, where the four bytes "PE\0\0" are written.
  bytes[0x3C] = 0x80;
  bytes[0x3D] = bytes[0x3E] = bytes[0x3F] = 0;
  bytes[0x80] = 'P';
  bytes[0x81] = 'E';
  bytes[0x82] = bytes[0x83] = 0;
  // The machine field follows the four-byte signature at 0x84 and is stored low byte first. The
  // size must be at least 0x84 + 20 so that the characteristics field fits.
  bytes[0x84] = static_cast<std::uint8_t>(machine);
  bytes[0x85] = static_cast<std::uint8_t>(machine >> 8);
  // Characteristics sit 18 bytes into the file header, after the machine, section count,
  // timestamp, symbol pointer, symbol count and optional-header size fields.
  bytes[0x84 + 18] = static_cast<std::uint8_t>(characteristics);
  bytes[0x84 + 19] = static_cast<std::uint8_t>(characteristics >> 8);
  return bytes;
}

// Its characteristics 0x2022 differ from amd64Exe's 0x0022 only in the 0x2000 bit. The "x86-64
// program as library" case shows that this bit is what the DLL check reads. The Machine signs only
// the default-fill bytes, so any other fill gives an unsigned library.
std::vector<std::uint8_t> amd64DLL(std::uint8_t fill = 0x90) {
  return peImage(0x8664, 0x2022, 4096, fill);
}
// 8192 bytes with fill 0xC3, twice the library's size and never equal to it. A test's fill
// argument, such as 0xAB or 0x77, marks a newer build.
std::vector<std::uint8_t> amd64Exe(std::uint8_t fill = 0xC3) {
  return peImage(0x8664, 0x0022, 8192, fill);
}

// The simulated machine's files, with the running executable's path chosen
// by the test and every deleted path recorded.
class MachineFiles : public windows::SimFiles {
 public:
  // `executable` is what ExecutablePath reports. Install defaults -binary to this path, and the
  // library to the wireguard.dll beside it.
  MachineFiles(std::filesystem::path root, std::string executable)
      : SimFiles(std::move(root)), executable_(std::move(executable)) {}
  // Read under mu_, because SetExecutable may change the path between commands while the same
  // object serves the command's calls.
  Result<std::string> ExecutablePath() override {
    const std::lock_guard lock(mu_);
    return executable_;
  }
  void SetExecutable(std::string executable) {
    const std::lock_guard lock(mu_);
    executable_ = std::move(executable);
  }
  // The cleaned path is recorded before the real deletion, so refused deletions are listed too.
  // Cleaning lets tests match entries against path::Join results.
  Result<void> DeleteFile(std::string_view path) override {
    {
      const std::lock_guard lock(mu_);
      deleted_.push_back(windows::path::Clean(path));
    }
    return SimFiles::DeleteFile(path);
  }
  // Returns a copy taken under the lock. Callers can then count entries without holding mu_.
  std::vector<std::string> Deleted() const {
    const std::lock_guard lock(mu_);
    return deleted_;
  }

 private:
  mutable std::mutex mu_;
  std::string executable_;
  std::vector<std::string> deleted_;
};

// A service program that reports running (unless told not to) and stops
// when asked.
struct serviceProgram {
  // Shared by one run's onControl and run lambdas. The stop-control delivery and the service main
  // both lock it.
  std::mutex mu;
  std::condition_variable cv;
  // Set once, by a stop control. run waits on it with a predicate, so a stop that arrives before
  // the wait starts is not lost.
  bool stop = false;
};

// A clock that never waits: every sleep moves it on and is recorded.
struct fakeTime {
  std::mutex mu;
  // Value-initialised time point. Only differences from it are compared, as in the wait test that
  // checks elapsed time against kInstallTimeLimit.
  std::chrono::steady_clock::time_point now{};
  // Every requested sleep, in call order. The wait test expects exactly 1500 entries of 200 ms.
  std::vector<std::chrono::milliseconds> sleeps;
};

class Machine {
 public:
  Machine() : Machine(downloads("talvane.exe")) {}
  explicit Machine(std::string executable) {
    // Two draws from random_device name the root, so machines built one after another, or by
    // parallel test processes, do not share a directory.
    std::random_device random;
    root_ = std::filesystem::temp_directory_path() /
            ("tvn-lifecycle-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(root_);
    // The wrappers are built in dependency order. faulty_ wraps files_, and the config store goes
    // through faulty_ so its file calls can be failed too. The member declarations follow the same
    // order, so each wrapped object outlives the object holding its reference.
    files_ = std::make_unique<MachineFiles>(root_, std::move(executable));
    faulty_ = std::make_unique<windows::FaultyFiles>(*files_);
    configs_ = std::make_unique<windows::ConfigStore>(*faulty_, protection_);
    signatures_ = std::make_unique<windows::SimSignatureVerifier>(*files_);
    // The test's library is signed; its executable is not asked to be.
    signatures_->Sign(amd64DLL());
    // Elevation is checked by the commands after argument parsing. PositionalWords turns it off
    // per case to reach the Administrator error.
    identity_.SetOwnElevated(true);
    // install and uninstall run as an elevated administrator.
    files_->SetCaller(windows::SimCaller{.userSid = std::string(windows::kSimAdministratorSid),
                                         .administrator = true,
                                         .holdsRestorePrivilege = true});
    // The simulated manager's start timeout, kept short because these tests start services often
    // and the fake clock does not drive it.
    services_->SetStartTimeout(20ms);
    // Asked for a service main each time the simulated manager starts a service. The main it
    // returns then runs on its own thread, as the header notes.
    services_->SetProgramResolver(
        [this](const std::string& name,
               const windows::ServiceConfig&) -> std::optional<windows::ServiceMain> {
          // Only the name set by SetNeverRunning gets a run that returns at once without reporting
          // running. The install's start wait then sees the service stopped and fails with
          // "service stopped before reaching running state".
          if (name == neverRunning_) {
            return windows::ServiceMain{
                .onControl = [](windows::ServiceControl) {},
                .run =
                    [](const std::vector<std::string>&, windows::ServiceStatusReporter&) {
                      return std::uint32_t{0};  // stops before it ever runs
                    }};
          }
          // Each start gets a fresh serviceProgram that both lambdas share. A service started
          // again after a stop therefore begins with stop false.
          auto program = std::make_shared<serviceProgram>();
          return windows::ServiceMain{
              .onControl =
                  [program](windows::ServiceControl control) {
                    // Only a stop control ends the run; any other control is ignored.
                    if (control != windows::ServiceControl::kStop) return;
                    const std::lock_guard lock(program->mu);
                    program->stop = true;
                    program->cv.notify_all();
                  },
              .run = [program](const std::vector<std::string>&,
                               windows::ServiceStatusReporter& reporter) -> std::uint32_t {
                // Reports running and that stop is accepted. If the report fails, the run returns
                // 1 without waiting.
                if (!reporter.Report(ServiceState::kRunning, windows::kAcceptStop)) return 1;
                std::unique_lock lock(program->mu);
                // Blocks this service's thread until onControl sets stop, and then the run returns
                // 0, which lets the simulated service reach stopped.
                program->cv.wait(lock, [&] { return program->stop; });
                return 0;
              }};
        });
    // Every machine begins with an unsigned executable and the signed library in Downloads, so
    // Install with no words finds both by default.
    writeFile(downloads("talvane.exe"), amd64Exe());
    writeFile(downloads("wireguard.dll"), amd64DLL());
  }
  // Not copyable: the resolver captures `this`, and the owned objects hold references into each
  // other.
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;
  // Removes the whole temporary root and ignores errors, so a destructor never throws, even when a
  // file is still held.
  ~Machine() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Built fresh for every command, but every reference points at this Machine's members, so state
  // made by one Install carries into the next Install or Uninstall.
  windowsLifecycleDeps Deps() {
    return windowsLifecycleDeps{
        .files = *faulty_,
        .protection = protection_,
        .scm = scm_,
        .registry = registry_,
        .configs = *configs_,
        .identity = identity_,
        .signatures = *signatures_,
        .apps = apps_,
        .firewall = firewall_,
        .out = out_,
        .err = err_,
        .clock = lifecycleClock{.now =
                                    [time = time_] {
                                      // The clock lambdas capture time_ by shared_ptr. A clock
                                      // copied into a lifecycleDeadline, as in the wait test,
                                      // stays valid on its own.
                                      const std::lock_guard lock(time->mu);
                                      return time->now;
                                    },
                                .sleep =
                                    [time = time_](std::chrono::milliseconds d) {
                                      {
                                        // Moves the fake time on by exactly the requested amount.
                                        // For example, 1500 sleeps of 200 ms put now() 300 s past
                                        // the start.
                                        const std::lock_guard lock(time->mu);
                                        time->now += d;
                                        time->sleeps.push_back(d);
                                      }
                                      // Service threads get a moment to move.
                                      std::this_thread::sleep_for(1ms);
                                    }},
    };
  }

  // Returns the command's Result without asserting, so tests can inspect both success and failure.
  Result<void> Install(std::vector<std::string> words) { return runInstallCommand(words, Deps()); }
  Result<void> Uninstall(std::vector<std::string> words) {
    return runUninstallCommand(words, Deps());
  }
  // install from the downloads folder, as an administrator does first.
  void InstallFromDownloads(std::vector<std::string> extra = {}) {
    // The downloaded sources are named explicitly. `extra` is appended after them, so flags such
    // as -start=false or -no-tray-autostart come last.
    std::vector<std::string> words = {"-binary", downloads("talvane.exe"), "-wireguard-dll",
                                      downloads("wireguard.dll")};
    words.insert(words.end(), extra.begin(), extra.end());
    Result<void> installed = Install(words);
    // ASSERT inside this void helper returns only from the helper. The test is still marked
    // failed, but the caller's next line still runs.
    ASSERT_TRUE(installed) << installed.error().Text();
  }

  void writeFile(std::string_view path, const std::vector<std::uint8_t>& data) {
    // Writes straight to the host file behind the simulated path. This bypasses faulty_ and
    // ownership checks, so tests can plant any bytes, even in protected folders.
    const std::filesystem::path host = files_->HostPath(path).value();
    std::filesystem::create_directories(host.parent_path());
    // trunc makes the file exactly `data`. An empty vector leaves a zero-byte file, which the
    // "empty library" case depends on.
    std::ofstream(host, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
  }
  std::vector<std::uint8_t> readFile(std::string_view path) {
    // Reads through files_, not faulty_, so injected faults never disturb checks. A missing or
    // unreadable file gives an empty vector.
    Result<std::vector<std::uint8_t>> data = files_->ReadFile(path);
    return data ? *data : std::vector<std::uint8_t>{};
  }
  // Lstat does not follow links, so a junction or symbolic link at `path` counts as existing.
  bool exists(std::string_view path) { return files_->Lstat(path).has_value(); }
  std::vector<std::string> list(std::string_view path) {
    Result<std::vector<std::string>> names = files_->ListDirectory(path);
    if (!names) return {};
    // Sorted, so tests can compare against literal name lists regardless of listing order. A
    // missing directory gives an empty list.
    std::ranges::sort(*names);
    return *names;
  }
  // Yields nullopt both when the Run key cannot be opened and when it has no Talvane value. Tests
  // treat both as no tray autostart.
  std::optional<std::string> runValue() {
    Result<std::unique_ptr<windows::RunKey>> key = registry_.OpenRunKey();
    if (!key) return std::nullopt;
    Result<std::string> value = (*key)->ReadString("Talvane");
    if (!value) return std::nullopt;
    return *value;
  }
  // A running service of `name` with a bare configuration.
  void runService(const std::string& name) {
    // Creates the service with a binary outside the installation, so only its name can tie it to
    // this client. The wait allows up to 5 s of real time for the service thread to report
    // running.
    auto manager = scm_.Connect();
    ASSERT_TRUE(manager);
    windows::ServiceConfig config;
    config.binaryPathName = R"("C:\Program Files\Other\other.exe" run)";
    config.displayName = name;
    auto created = (*manager)->Create(name, config);
    ASSERT_TRUE(created) << created.error().Text();
    ASSERT_TRUE((*created)->Start({}));
    ASSERT_TRUE(services_->WaitForState(name, ServiceState::kRunning, 5s));
  }
  void storeConfigFile(std::string_view tunnel) {
    // Writes a three-byte placeholder named <tunnel>.conf.dpapi into the config store's directory.
    // Only names are checked later, never contents.
    const std::string directory = configs_->Directory().value();
    writeFile(windows::path::Join(directory, std::string(tunnel) + ".conf.dpapi"), {1, 2, 3});
  }
  // Sorted names in the config store's directory, used to see which protected configurations an
  // uninstall left behind.
  std::vector<std::string> storedConfigs() { return list(configs_->Directory().value()); }

  MachineFiles& files() { return *files_; }
  windows::FaultyFiles& faulty() { return *faulty_; }
  windows::SimServiceManagerState& services() { return *services_; }
  windows::SimRegistry& registry() { return registry_; }
  windows::SimProcessIdentity& identity() { return identity_; }
  windows::SimUninstallRegistration& apps() { return apps_; }
  windows::SimFirewall& firewall() { return firewall_; }
  windows::SimSignatureVerifier& signatures() { return *signatures_; }
  StringOutput& out() { return out_; }
  StringOutput& err() { return err_; }
  std::vector<std::chrono::milliseconds> sleeps() {
    const std::lock_guard lock(time_->mu);
    return time_->sleeps;
  }
  // Read by the resolver when a service starts, without a lock. It must therefore be set before
  // the command that starts the named service.
  void SetNeverRunning(std::string name) { neverRunning_ = std::move(name); }

 private:
  std::filesystem::path root_;
  std::unique_ptr<MachineFiles> files_;
  std::unique_ptr<windows::FaultyFiles> faulty_;
  // Declared before configs_, which holds a reference to it, so it is constructed first and
  // destroyed last.
  windows::SimDataProtection protection_;
  std::unique_ptr<windows::ConfigStore> configs_;
  std::unique_ptr<windows::SimSignatureVerifier> signatures_;
  // Shared with scm_, so connections made through Deps and the test's services() view see the same
  // services.
  std::shared_ptr<windows::SimServiceManagerState> services_ =
      std::make_shared<windows::SimServiceManagerState>();
  windows::SimServiceManagerConnector scm_{services_};
  windows::SimRegistry registry_;
  windows::SimProcessIdentity identity_;
  windows::SimUninstallRegistration apps_;
  windows::SimFirewall firewall_;
  StringOutput out_;
  StringOutput err_;
  // Shared with the clock lambdas in every Deps, so all commands on one Machine advance and record
  // one timeline.
  std::shared_ptr<fakeTime> time_ = std::make_shared<fakeTime>();
  std::string neverRunning_;
};

std::string errorText(const Result<void>& result) {
  // "(success)" stands for a successful result, so case tables can compare a single string whether
  // the command succeeded or failed.
  return result ? "(success)" : result.error().Text();
}

// Nothing of an installation exists.
void expectNothingInstalled(Machine& m) {
  // Checks every trace install leaves: service, program folder, state root and Run value. The
  // empty output check shows that no install step printed anything.
  EXPECT_FALSE(m.services().Find("Talvane"));
  EXPECT_FALSE(m.exists(kInstallDir));
  EXPECT_FALSE(m.exists(kStateRoot));
  EXPECT_FALSE(m.runValue());
  EXPECT_EQ(m.out().Text(), "");
}

// Each case uses a fresh Machine. Positional words are refused even without elevation, which shows
// that parsing precedes the elevation check. Only a case with no stray words reaches the
// Administrator message.
TEST(WindowsLifecycleTest, PositionalWordsAreRefusedBeforeElevationAndNothingChanges) {
  const struct {
    std::string name;
    bool elevated;
    bool install;
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {"install word, not elevated",
       false,
       true,
       {"extra"},
       "install does not accept positional arguments"},
      {"install after flags",
       true,
       true,
       {"-start=false", "extra"},
       "install does not accept positional arguments"},
      {"install not elevated",
       false,
       true,
       {},
       "install must be run from an Administrator "
       "PowerShell or Terminal"},
      {"uninstall word, not elevated",
       false,
       false,
       {"-remove-config", "now"},
       "uninstall does not accept positional arguments"},
      {"uninstall not elevated",
       false,
       false,
       {"--remove-logs"},
       "uninstall must be run from an Administrator PowerShell or Terminal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.identity().SetOwnElevated(c.elevated);
    // Both commands are driven through their word lists, exactly as typed after the command name.
    const Result<void> ran = c.install ? m.Install(c.words) : m.Uninstall(c.words);
    EXPECT_EQ(errorText(ran), c.want);
    expectNothingInstalled(m);
  }
}

// Help and an unknown flag both fail during parsing and write usage to err, before anything on the
// machine changes.
TEST(WindowsLifecycleTest, FlagsParseWithTheCommandsNamesAndHelp) {
  Machine m;
  const Result<void> help = m.Install({"-h"});
  ASSERT_FALSE(help);
  // -h fails with kErrHelp, which callers can tell apart from a real error. The usage text goes to
  // err, not out.
  EXPECT_TRUE(help.error().Is(kErrHelp));
  EXPECT_TRUE(m.err().Text().starts_with("Usage of install:\n")) << m.err().Text();
  EXPECT_NE(m.err().Text().find("  -wireguard-dll-sha256 string\n    \toptional expected SHA-256 "
                                "for wireguard.dll\n"),
            std::string::npos)
      << m.err().Text();
  EXPECT_NE(m.err().Text().find("  -start\n    \tstart the Windows controller service after "
                                "installing (default true)\n"),
            std::string::npos)
      << m.err().Text();

  // err still holds the install usage, so the uninstall usage is found by search rather than with
  // starts_with.
  const Result<void> unknown = m.Uninstall({"-purge"});
  EXPECT_EQ(errorText(unknown), "flag provided but not defined: -purge");
  EXPECT_NE(m.err().Text().find("Usage of uninstall:\n"), std::string::npos);
  expectNothingInstalled(m);
}

TEST(WindowsLifecycleTest, FreshInstallCopiesRegistersAndStarts) {
  Machine m;
  m.InstallFromDownloads();
  // A fresh install prints exactly two lines: the installed path, then the tray line, because tray
  // autostart is on by default.
  EXPECT_EQ(m.out().Text(), std::string(kInstalled) + std::string(kTrayLine));

  EXPECT_EQ(m.readFile(kInstalledExe), amd64Exe());
  EXPECT_EQ(m.readFile(kInstalledDLL), amd64DLL());
  // No temporary copy is left beside them.
  EXPECT_EQ(m.list(kInstallDir), (std::vector<std::string>{"talvane.exe", "wireguard.dll"}));
  // The state root is made during install even though nothing is written into it here.
  ASSERT_TRUE(m.exists(kStateRoot));
  EXPECT_EQ(m.files().Lstat(kStateRoot)->kind, windows::FileKind::kDirectory);

  const std::optional<windows::SimServiceRecord> service = m.services().Find("Talvane");
  ASSERT_TRUE(service);
  // The service runs the installed copy, quoted because of the space in Program Files, with the
  // windows-service word.
  EXPECT_EQ(service->config.binaryPathName,
            R"("C:\Program Files\Quenlor\Talvane\talvane.exe" windows-service)");
  EXPECT_EQ(service->config.serviceType, windows::kServiceWin32OwnProcess);
  EXPECT_EQ(service->config.startType, windows::kServiceAutoStart);
  EXPECT_EQ(service->config.errorControl, windows::kServiceErrorNormal);
  EXPECT_EQ(service->config.dependencies, (std::vector<std::string>{"Nsi", "TcpIp"}));
  EXPECT_EQ(service->config.serviceStartName, "LocalSystem");
  EXPECT_EQ(service->config.displayName, "Talvane");
  EXPECT_EQ(service->settings.description,
            "Maintains Talvane tunnels and protected mesh enrollments.");
  EXPECT_TRUE(service->settings.delayedAutoStart);
  EXPECT_EQ(service->settings.sidType, windows::kServiceSidTypeUnrestricted);
  EXPECT_EQ(service->settings.recoveryActions, windowsControllerRecoveryActions());
  // The failure counter resets after 86400 s, one day. The third recovery action waits 120 s.
  EXPECT_EQ(service->settings.recoveryActions.resetPeriod, 86400s);
  ASSERT_EQ(service->settings.recoveryActions.actions.size(), 3u);
  EXPECT_EQ(service->settings.recoveryActions.actions[2].delay, 120s);
  EXPECT_EQ(service->status.state, ServiceState::kRunning);

  EXPECT_EQ(m.runValue(), R"("C:\Program Files\Quenlor\Talvane\talvane.exe" menu-bar)");
  // No single wait step sleeps more than 200 ms, which the wait test below pins as the poll
  // interval.
  for (const auto sleep : m.sleeps())
    EXPECT_LE(sleep, 200ms);
}

TEST(WindowsLifecycleTest, ReinstallRewritesTheServiceAndHonoursStartAndTrayFlags) {
  Machine m;
  // An earlier install left an outdated service and a tray value.
  {
    // Deps().scm reaches the same simulated manager, so this outdated service is what install must
    // find and rewrite.
    auto manager = m.Deps().scm.Connect();
    ASSERT_TRUE(manager);
    windows::ServiceConfig old;
    old.binaryPathName = R"("C:\Old\talvane.exe" windows-service)";
    old.startType = windows::kServiceDemandStart;
    old.dependencies = {"Tcpip"};
    old.displayName = "Old Talvane";
    auto created = (*manager)->Create("Talvane", old);
    ASSERT_TRUE(created);
    ASSERT_TRUE((*created)->SetDescription("old"));
  }
  // An old tray value, which -no-tray-autostart must delete rather than merely leave unwritten.
  ASSERT_TRUE(m.registry().CreateRunKey().value()->SetString("Talvane", "old.exe menu-bar"));

  // -no-tray-autostart removes the Run value, and -start=false leaves the rewritten service
  // stopped, while every configured field is still replaced.
  m.InstallFromDownloads({"-no-tray-autostart", "-start=false"});
  EXPECT_EQ(m.out().Text(), kInstalled);
  EXPECT_FALSE(m.runValue());
  const std::optional<windows::SimServiceRecord> service = m.services().Find("Talvane");
  ASSERT_TRUE(service);
  // The expected fields come from windowsControllerServiceConfig for the installed path, so this
  // test follows any change made there.
  const windows::ServiceConfig want = windowsControllerServiceConfig(kInstalledExe);
  EXPECT_EQ(service->config.binaryPathName,
            R"("C:\Program Files\Quenlor\Talvane\talvane.exe" windows-service)");
  EXPECT_EQ(service->config.startType, want.startType);
  EXPECT_EQ(service->config.dependencies, want.dependencies);
  EXPECT_EQ(service->config.displayName, want.displayName);
  EXPECT_EQ(service->settings.description,
            "Maintains Talvane tunnels and protected mesh enrollments.");
  EXPECT_TRUE(service->settings.delayedAutoStart);
  EXPECT_EQ(service->settings.sidType, windows::kServiceSidTypeUnrestricted);
  EXPECT_EQ(service->settings.recoveryActions, windowsControllerRecoveryActions());
  EXPECT_EQ(service->status.state, ServiceState::kStopped);

  // Once more with the defaults: the stopped service starts, the tray comes back.
  m.InstallFromDownloads();
  // Install with defaults starts a stopped controller and writes the Run value again.
  EXPECT_EQ(m.services().Find("Talvane")->status.state, ServiceState::kRunning);
  EXPECT_TRUE(m.runValue());
}

TEST(WindowsLifecycleTest, ReinstallRunsAsLocalSystemAndRecoversFromEveryFailure) {
  Machine m;
  m.InstallFromDownloads();
  // An administrator made the controller run as another account and turned
  // recovery after non-crash failures off.
  ASSERT_TRUE(m.services().SetAccount("Talvane", ".\\operator"));
  {
    // Recovery after non-crash failures is turned off through the service handle, as an
    // administrator's tool would do it.
    auto manager = m.Deps().scm.Connect();
    ASSERT_TRUE(manager);
    auto service = (*manager)->Open("Talvane");
    ASSERT_TRUE(service);
    ASSERT_TRUE((*service)->SetFailureActionsOnNonCrashFailures(false));
  }
  // Reinstalling restores LocalSystem, the non-crash recovery flag and the full recovery actions.
  m.InstallFromDownloads();
  const std::optional<windows::SimServiceRecord> service = m.services().Find("Talvane");
  ASSERT_TRUE(service);
  EXPECT_EQ(service->config.serviceStartName, "LocalSystem");
  EXPECT_TRUE(service->settings.failureActionsOnNonCrashFailures);
  EXPECT_EQ(service->settings.recoveryActions, windowsControllerRecoveryActions());
}

TEST(WindowsLifecycleTest, InstallStopsOnlyThisClientsServicesAndDoesNotRestartTunnels) {
  Machine m;
  // Three running tunnels: one matching this client's exact lowercase prefix and ten-hex-digit
  // form, one of another client, and one with the prefix in capitals.
  m.runService("WireGuardTunnel$tvn-0123456789");
  m.runService("WireGuardTunnel$other-1");
  m.runService("WireGuardTunnel$TVN-abcdefabcd");
  m.InstallFromDownloads();
  EXPECT_EQ(m.services().Find("WireGuardTunnel$tvn-0123456789")->status.state,
            ServiceState::kStopped);
  EXPECT_EQ(m.services().Find("WireGuardTunnel$other-1")->status.state, ServiceState::kRunning);
  // The prefix is matched with its case.
  EXPECT_EQ(m.services().Find("WireGuardTunnel$TVN-abcdefabcd")->status.state,
            ServiceState::kRunning);

  // A second install stops the running controller before replacing its files.
  m.writeFile(downloads("talvane.exe"), amd64Exe(0xAB));
  // The new source bytes (fill 0xAB) show whether the executable was really replaced.
  m.InstallFromDownloads();
  EXPECT_EQ(m.readFile(kInstalledExe), amd64Exe(0xAB));
  const auto record = m.services().Find("Talvane");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status.state, ServiceState::kRunning);
  // The controller ends up running, but its control history holds a stop. It was stopped for the
  // replacement and started again.
  EXPECT_NE(std::ranges::find(record->controls, windows::ServiceControl::kStop),
            record->controls.end());
}

TEST(WindowsLifecycleTest, InstallingFromTheInstalledFilesCopiesNothing) {
  Machine m;
  m.InstallFromDownloads();

  // Run from the Program Files copy, without flags: both sources are the
  // installed files, so nothing is copied, and both are still checked.
  m.files().SetExecutable(std::string(kInstalledExe));
  // Snapshot of every file faulty_ has created so far. An equal list after the run proves no
  // temporary copy was made.
  const std::vector<std::string> before = m.faulty().Created();
  ASSERT_TRUE(m.Install({}));
  EXPECT_EQ(m.faulty().Created(), before);

  // The installed library named in another spelling as the source: only
  // the executable is copied.
  m.files().SetExecutable(downloads("talvane.exe"));
  // Forward slashes, a lower-case drive and a "." segment still name the installed library, so it
  // is not copied onto itself. Only the executable gets a temporary file.
  ASSERT_TRUE(m.Install({"-wireguard-dll", "c:/Program Files/Quenlor/Talvane/./wireguard.dll"}));
  const std::vector<std::string> created = m.faulty().Created();
  // Exactly one new file, the executable's temporary .tvn-install-*.tmp in the installation
  // folder.
  ASSERT_EQ(created.size(), before.size() + 1);
  EXPECT_TRUE(created.back().starts_with(std::string(kInstallDir) + "\\.tvn-install-"))
      << created.back();
  EXPECT_TRUE(created.back().ends_with(".tmp")) << created.back();

  // It is validated where it lies.
  m.writeFile(kInstalledDLL, {'n', 'o', 't', ' ', 'a', ' ', 'd', 'l', 'l'});
  // The installed library now holds text, so naming it as the source fails at the PE check, even
  // though no copy would be made.
  EXPECT_EQ(errorText(m.Install({"-wireguard-dll", std::string(kInstalledDLL)})),
            "wireguard.dll is not a valid Windows PE image");
}

TEST(WindowsLifecycleTest, SourcesAreCheckedBeforeAnythingIsInstalled) {
  const std::string dll = downloads("wireguard.dll");
  // Digest of the exact bytes the Machine signs and writes by default. Cases below give it whole,
  // truncated, in capitals or padded.
  const std::string digest = HexEncode(Sha256(amd64DLL()));
  std::string upper = digest;
  // ASCII-only upper-casing, so the capitals case tests the digest comparison and not locale
  // rules.
  std::ranges::transform(upper, upper.begin(), [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  const struct {
    std::string name;
    std::vector<std::uint8_t> library;
    std::vector<std::string> words;
    std::string want;  // empty: installs
  } cases[] = {
      {"relative binary",
       amd64DLL(),
       {"-binary", "talvane.exe", "-wireguard-dll", dll},
       "validating Windows client executable: source path must be absolute"},
      {"binary is a directory",
       amd64DLL(),
       {"-binary", std::string(kDownloads)},
       "validating Windows client executable: source must be a non-empty regular file within "
       "the size limit"},
      {"i386 library",
       peImage(0x014c, 0x2102),
       {},
       "wireguard.dll architecture does not match Windows/amd64"},
      {"ARM64 library",
       peImage(0xAA64, 0x2022),
       {},
       "wireguard.dll architecture does not match Windows/amd64"},
      {"x86-64 program as library", amd64Exe(), {}, "wireguard.dll is not marked as a Windows DLL"},
      {"text as library",
       std::vector<std::uint8_t>(200, 'x'),
       {},
       "wireguard.dll is not a valid Windows PE image"},
      {"empty library",
       {},
       {},
       "validating wireguard.dll: source must be a non-empty regular file within the size limit"},
      {"library of 32 MiB and one byte",
       peImage(0x8664, 0x2022, 33554433, 0),
       {},
       "validating wireguard.dll: source must be a non-empty regular file within the size limit"},
      {"relative library",
       amd64DLL(),
       {"-wireguard-dll", "wireguard.dll"},
       "validating wireguard.dll: source path must be absolute"},
      {"63 hex characters",
       amd64DLL(),
       {"-wireguard-dll-sha256", digest.substr(1)},
       "verifying wireguard.dll: SHA-256 must be exactly 64 hexadecimal characters"},
      {"not hexadecimal",
       amd64DLL(),
       {"-wireguard-dll-sha256", std::string(64, 'g')},
       "verifying wireguard.dll: SHA-256 must be exactly 64 hexadecimal characters"},
      {"another digest",
       amd64DLL(),
       {"-wireguard-dll-sha256", std::string(64, '0')},
       "verifying wireguard.dll: SHA-256 mismatch"},
      {"digest in capitals with blanks",
       amd64DLL(),
       {"-wireguard-dll-sha256", " \t" + upper + " \n"},
       ""},
      {"blank digest", amd64DLL(), {"-wireguard-dll-sha256", "  "}, ""},
      {"library of exactly 32 MiB", peImage(0x8664, 0x2022, 33554432, 0), {}, ""},
  };
  // Each case gets a fresh Machine. The library in Downloads is replaced with the case's bytes
  // before install runs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.writeFile(dll, c.library);
    // Each library is signed: what is checked here is the rest.
    m.signatures().Sign(c.library);
    // The binary flag defaults to the running executable and the library to
    // the one beside it; the words of the case come last and win.
    const Result<void> ran = m.Install(c.words);
    // A case with no expected error must install the case's exact bytes, including the 32 MiB
    // image (33554432 bytes), which marks the size limit as inclusive. One more byte, 33554433, is
    // refused.
    if (c.want.empty()) {
      EXPECT_TRUE(ran) << errorText(ran);
      EXPECT_EQ(m.readFile(kInstalledDLL), c.library);
      continue;
    }
    // A refused source leaves no trace at all, so every check here runs before any folder, service
    // or Run value is made.
    EXPECT_EQ(errorText(ran), c.want);
    expectNothingInstalled(m);
  }
}

TEST(WindowsLifecycleTest, FailedCopyLeavesTheTargetAndNoTemporaryFile) {
  // Before the executable is copied, the library's header is read (a read
  // of its 4096 bytes and one that finds the end): the copy's first read is
  // the third.
  const struct {
    std::string name;
    windows::FileOperation operation;
    std::uint32_t code;
    int nth;
  } cases[] = {
      {"disk full while writing", windows::FileOperation::kWrite, 112, 1},
      {"reading the source", windows::FileOperation::kRead, windows::kErrorSharingViolation, 3},
      {"flush", windows::FileOperation::kFlush, 1117, 1},
      // (5 and 32 are what a file in use gives: see the in-use upgrade below.)
      {"the move", windows::FileOperation::kReplaceFile, 1117, 1},
  };
  // Each case installs successfully, then changes the downloaded executable (fill 0x11), so a copy
  // that got through would be visible.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.InstallFromDownloads();
    m.writeFile(downloads("talvane.exe"), amd64Exe(0x11));
    // Fails the nth matching file operation with `code`. The read case uses nth 3, the copy's
    // first read after the library header reads.
    m.faulty().FailOn(c.operation, c.code, c.nth);
    const Result<void> ran = m.Install({});
    ASSERT_FALSE(ran);
    EXPECT_TRUE(ran.error().Text().starts_with("installing Windows client executable: "))
        << ran.error().Text();
    // The Windows code must survive inside the wrapped error, not just its text.
    EXPECT_TRUE(windows::HasWindowsCode(ran.error(), c.code)) << ran.error().Text();
    // The old executable is still in place, and the listing shows no temporary file left beside
    // it.
    EXPECT_EQ(m.readFile(kInstalledExe), amd64Exe());
    EXPECT_EQ(m.list(kInstallDir), (std::vector<std::string>{"talvane.exe", "wireguard.dll"}));
  }
}

// The names in the installation directory that an in-use file was moved to.
std::vector<std::string> previousCopies(Machine& m) {
  // Full paths of .tvn-previous-*.tmp entries, in the sorted order that list returns, so they
  // compare directly with RebootDeletions.
  std::vector<std::string> found;
  for (const std::string& name : m.list(kInstallDir)) {
    if (name.starts_with(".tvn-previous-") && name.ends_with(".tmp")) {
      found.push_back(windows::path::Join(kInstallDir, name));
    }
  }
  return found;
}

std::string lower(std::string text) {
  // ASCII lower-casing, so paths that differ only in case compare equal, as Windows paths do.
  std::ranges::transform(text, text.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return text;
}

TEST(WindowsLifecycleTest, InstallBeforeTheRebootThatEndsAnUninstallKeepsTheNewFiles) {
  // Runs once with the old tray still holding the executable and once with it released before the
  // new install.
  for (const bool trayStillRuns : {false, true}) {
    SCOPED_TRACE(trayStillRuns ? "the old tray still runs" : "the old tray has quit");
    Machine m;
    m.InstallFromDownloads();
    // Uninstall while the tray runs the installed executable: it stays until
    // the reboot, scheduled for deletion by its path.
    m.files().SetInUse(kInstalledExe, true);
    // Uninstall cannot delete the in-use executable, so it schedules exactly that path for
    // deletion at reboot.
    ASSERT_TRUE(m.Uninstall({})) << "uninstall";
    ASSERT_EQ(m.files().RebootDeletions(), (std::vector<std::string>{std::string(kInstalledExe)}));
    if (!trayStillRuns) m.files().SetInUse(kInstalledExe, false);

    m.writeFile(downloads("talvane.exe"), amd64Exe(0x5A));
    // Install must take the installed paths off the pending-deletion list. Otherwise the reboot
    // would delete the new files.
    m.InstallFromDownloads();
    EXPECT_EQ(m.readFile(kInstalledExe), amd64Exe(0x5A));
    // The new files are not on the list; only an old copy moved aside is.
    const std::vector<std::string> scheduled = m.files().RebootDeletions();
    for (const std::string& path : scheduled) {
      EXPECT_NE(lower(path), lower(std::string(kInstalledExe)));
      EXPECT_NE(lower(path), lower(std::string(kInstalledDLL)));
    }
    EXPECT_EQ(scheduled, previousCopies(m));
    // If the tray still runs, the old file is moved aside and scheduled instead, giving one entry.
    // If not, it is replaced in place, giving none.
    EXPECT_EQ(scheduled.size(), trayStillRuns ? 1u : 0u);
  }
}

TEST(WindowsLifecycleTest, UpgradeMovesAnExecutableInUseAsideAndDeletesItAtReboot) {
  Machine m;
  m.InstallFromDownloads();
  // A tray runs the installed executable: Windows refuses to replace it.
  m.files().SetInUse(kInstalledExe, true);
  // New bytes (fill 0x77) for the upgrade, so the test can tell which file ended up where.
  m.writeFile(downloads("talvane.exe"), amd64Exe(0x77));
  m.InstallFromDownloads();
  EXPECT_EQ(m.readFile(kInstalledExe), amd64Exe(0x77));
  const std::vector<std::string> aside = previousCopies(m);
  // Exactly one aside copy, holding the old bytes and scheduled for deletion at reboot.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(m.readFile(aside[0]), amd64Exe());
  EXPECT_EQ(m.files().RebootDeletions(), aside);
  // The running program is the one moved aside; the new file is free.
  EXPECT_TRUE(windows::HasWindowsCode(m.files().DeleteFile(aside[0]).error(),
                                      windows::kErrorSharingViolation));
  // Three entries: the new executable, the library and the aside copy.
  EXPECT_EQ(m.list(kInstallDir).size(), 3u);
  // The controller is still running after the in-use upgrade.
  EXPECT_EQ(m.services().Find("Talvane")->status.state, ServiceState::kRunning);
}

TEST(WindowsLifecycleTest, AFailedInUseReplacementLeavesTheRunningExecutableInPlace) {
  // The moves of an in-use upgrade: into place (refused: in use), aside, into
  // place again, and back on a failure.
  const struct {
    std::string name;
    int nth;
    // `nth` counts replace-file calls: 1 is the refused move into place, 2 moves the old file
    // aside, 3 moves the new file in. A failure at 3 needs a further move back.
    std::uint32_t code;
  } cases[] = {
      {"moving the old file aside", 2, windows::kErrorAccessDenied},
      {"moving the new file in", 3, 1117},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.InstallFromDownloads();
    m.files().SetInUse(kInstalledExe, true);
    m.writeFile(downloads("talvane.exe"), amd64Exe(0x42));
    // Only the nth replace-file call fails. Earlier ones behave as on a real machine, including
    // the in-use refusal.
    m.faulty().FailOn(windows::FileOperation::kReplaceFile, c.code, c.nth);
    const Result<void> ran = m.Install({});
    ASSERT_FALSE(ran);
    EXPECT_TRUE(ran.error().Text().starts_with("installing Windows client executable: "))
        << ran.error().Text();
    EXPECT_TRUE(windows::HasWindowsCode(ran.error(), c.code)) << ran.error().Text();
    // After either failure the old bytes are back under the installed name, with no aside copy, no
    // temporary file and nothing scheduled.
    EXPECT_EQ(m.readFile(kInstalledExe), amd64Exe());
    EXPECT_EQ(m.list(kInstallDir), (std::vector<std::string>{"talvane.exe", "wireguard.dll"}));
    EXPECT_TRUE(m.files().RebootDeletions().empty());
    // Still the running program's file.
    EXPECT_FALSE(m.files().DeleteFile(kInstalledExe));
  }
}

TEST(WindowsLifecycleTest, AFailureAfterTheStopStartsAgainWhatRan) {
  // kTunnel stays running. kStopped is started and then stopped before install, so it was not
  // running when install began.
  constexpr std::string_view kTunnel = "WireGuardTunnel$tvn-0123456789";
  constexpr std::string_view kStopped = "WireGuardTunnel$tvn-abcdefabcd";
  // Services that ran are started again in this order, the tunnel before the controller, and the
  // list is appended to the original error.
  const std::string restarted =
      "; started again what was running before: WireGuardTunnel$tvn-0123456789, Talvane";
  const struct {
    std::string name;
    std::function<void(Machine&)> arrange;
    std::string wantPrefix;
    std::uint32_t code;
    std::string wantEnd;
  } cases[] = {
      {"the executable's copy",
       [](Machine& m) { m.faulty().FailOn(windows::FileOperation::kWrite, 112); },
       "installing Windows client executable: ", 112, restarted},
      {"the pending-deletion list",
       [](Machine& m) { m.faulty().FailOn(windows::FileOperation::kCancelAtReboot, 5); },
       "keeping installed file past the next reboot: ", 5, restarted},
      {"the service's configuration",
       [](Machine& m) { m.services().FailNext(windows::SimServiceOperation::kChangeConfig, 87); },
       "configuring Windows controller service: ", 87, restarted},
      {"the Run key", [](Machine& m) { m.registry().FailNext(windows::RegistryCall::kSet, 5); },
       "registering Windows tray startup: ", 5, restarted},
      {"a tunnel that will not start again",
       [](Machine& m) {
         // The copy fails, and the tunnel then refuses to start again. The error reports the
         // restart failure in place of the list.
         m.faulty().FailOn(windows::FileOperation::kWrite, 112);
         m.services().SetStartFailure("WireGuardTunnel$tvn-0123456789", 1058);
       },
       "installing Windows client executable: ", 112,
       "; starting again what was running before failed: starting Windows service "
       "WireGuardTunnel$tvn-0123456789: start service \"WireGuardTunnel$tvn-0123456789\": "
       "The service cannot be started, either because it is disabled or because it has no "
       "enabled devices associated with it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.InstallFromDownloads();
    m.runService(std::string(kTunnel));
    m.runService(std::string(kStopped));
    // Stops kStopped by hand with a 10 s deadline on the Machine's fake clock, before any fault is
    // armed.
    auto manager = m.Deps().scm.Connect();
    ASSERT_TRUE(manager);
    ASSERT_TRUE(stopWindowsServiceByName(
        **manager, kStopped, lifecycleDeadline{m.Deps().clock, m.Deps().clock.now() + 10s}));
    // Faults are armed only after setup, so they hit the install under test and not the
    // preparation.
    c.arrange(m);
    const Result<void> ran = m.Install({});
    ASSERT_FALSE(ran);
    const std::string text = ran.error().Text();
    EXPECT_TRUE(text.starts_with(c.wantPrefix)) << text;
    EXPECT_TRUE(text.ends_with(c.wantEnd)) << text;
    EXPECT_TRUE(windows::HasWindowsCode(ran.error(), c.code)) << text;
    // The controller is always brought back, even when a tunnel's restart fails.
    EXPECT_EQ(m.services().Find("Talvane")->status.state, ServiceState::kRunning);
    if (c.wantEnd == restarted) {
      EXPECT_EQ(m.services().Find(std::string(kTunnel))->status.state, ServiceState::kRunning);
    }
    // What was stopped before stays stopped.
    EXPECT_EQ(m.services().Find(std::string(kStopped))->status.state, ServiceState::kStopped);
  }

  // Nothing ran before: the failure is told as it is.
  Machine idle;
  // Controller installed but left stopped, so at the failing install nothing of this client was
  // running.
  idle.InstallFromDownloads({"-start=false"});
  idle.faulty().FailOn(windows::FileOperation::kWrite, 112);
  const Result<void> ran = idle.Install({"-start=false"});
  ASSERT_FALSE(ran);
  // With nothing to start again, the error carries no restart clause.
  EXPECT_EQ(ran.error().Text().find("again"), std::string::npos) << ran.error().Text();
  EXPECT_EQ(idle.services().Find("Talvane")->status.state, ServiceState::kStopped);
}

TEST(WindowsLifecycleTest, AnUninstallThatFailsAfterTheStopStartsAgainWhatRan) {
  Machine m;
  m.InstallFromDownloads();
  // A managed tunnel running alongside the controller.
  m.runService("WireGuardTunnel$tvn-0123456789");
  // The controller's deletion is refused once every service was stopped.
  m.services().FailNext(windows::SimServiceOperation::kDelete, windows::kErrorAccessDenied);
  // Uninstall stops both services and then fails to delete the controller.
  const Result<void> ran = m.Uninstall({});
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().Text().starts_with("deleting Windows service Talvane: "))
      << ran.error().Text();
  EXPECT_TRUE(ran.error().Text().ends_with(
      "; started again what was running before: WireGuardTunnel$tvn-0123456789, Talvane"))
      << ran.error().Text();
  EXPECT_EQ(m.services().Find("Talvane")->status.state, ServiceState::kRunning);
  EXPECT_EQ(m.services().Find("WireGuardTunnel$tvn-0123456789")->status.state,
            ServiceState::kRunning);
  // No program file was removed, so file deletion comes after the service deletion.
  EXPECT_TRUE(m.exists(kInstalledExe));
}

TEST(WindowsLifecycleTest, ServiceWaitsPollAndEndAtTheTimeLimit) {
  Machine m;
  // The controller's main returns before reporting running, so install's start step sees it stop.
  m.SetNeverRunning("Talvane");
  // Only -binary is given, so the library defaults to the one beside it.
  const Result<void> ran = m.Install({"-binary", downloads("talvane.exe")});
  EXPECT_EQ(errorText(ran),
            "starting Windows controller service: service stopped before reaching running state");

  // A start that never ends: the wait polls every 200 ms until 300 s are up.
  Machine stuck;
  // Installed without starting, so only the Slow service below runs.
  stuck.InstallFromDownloads({"-start=false"});
  auto manager = stuck.Deps().scm.Connect();
  ASSERT_TRUE(manager);
  stuck.runService("Slow");
  auto service = (*manager)->Open("Slow");
  ASSERT_TRUE(service);
  const lifecycleClock clock = stuck.Deps().clock;
  const auto start = clock.now();
  // Deadline kInstallTimeLimit after the fake start. Only the fake clock advances, so the test
  // finishes at once in real time.
  const lifecycleDeadline deadline{clock, start + kInstallTimeLimit};
  const Result<void> waited =
      waitForWindowsServiceState(**service, ServiceState::kPaused, deadline);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(kErrDeadlineExceeded)) << waited.error().Text();
  // 300 s divided by 200 ms is 1500 sleeps exactly, so the elapsed time equals the limit and does
  // not pass it.
  EXPECT_EQ(clock.now() - start, kInstallTimeLimit);
  const auto sleeps = stuck.sleeps();
  EXPECT_EQ(sleeps.size(), 1500u);
  EXPECT_TRUE(std::ranges::all_of(sleeps, [](auto d) { return d == 200ms; }));
}

TEST(WindowsLifecycleTest, UninstallOfTheRunningExecutableSchedulesItForReboot) {
  Machine m;
  m.InstallFromDownloads();
  // Uninstall is run from the installed executable, which is in use while it runs.
  m.files().SetExecutable(std::string(kInstalledExe));
  m.files().SetInUse(kInstalledExe, true);
  StringOutput& out = m.out();
  // Output so far is the install's. The uninstall's part is whatever follows it.
  const std::string installOutput = out.Text();

  const Result<void> ran = m.Uninstall({});
  ASSERT_TRUE(ran) << errorText(ran);
  EXPECT_EQ(out.Text().substr(installOutput.size()),
            std::string(kKeeping) +
                "Uninstallation completed; Windows will remove locked program files at the next "
                "reboot.\n");
  // Only the executable is scheduled. The library, not in use, is deleted at once.
  EXPECT_EQ(m.files().RebootDeletions(), (std::vector<std::string>{std::string(kInstalledExe)}));
  EXPECT_FALSE(m.exists(kInstalledDLL));
  // The directory still holds the executable until the reboot.
  EXPECT_EQ(m.list(kInstallDir), (std::vector<std::string>{"talvane.exe"}));
  EXPECT_FALSE(m.services().Find("Talvane"));
  EXPECT_FALSE(m.runValue());
  // The state root stays, since -remove-config was not given.
  EXPECT_TRUE(m.exists(kStateRoot));
}

TEST(WindowsLifecycleTest, UninstallRemovesOnlyThisClientsServicesAndConfigs) {
  Machine m;
  m.InstallFromDownloads();
  // Two managed tunnels, both running, and one foreign tunnel that must be left running.
  m.runService("WireGuardTunnel$tvn-0123456789");
  m.runService("WireGuardTunnel$tvn-abcdefabcd");
  m.runService("WireGuardTunnel$other-1");
  m.storeConfigFile("tvn-0123456789");
  m.storeConfigFile("tvn-5555555555");  // a mesh without a service
  m.storeConfigFile("other-1");
  // Neither managed nor another client's tunnel name. Its configuration must survive
  // -remove-config.
  m.storeConfigFile("mine");
  // A log and a state file inside the state root, which -remove-config removes as one tree.
  m.writeFile(windows::path::Join(kStateRoot, "controller.log"), {'l', 'o', 'g'});
  m.writeFile(windows::path::Join(kStateRoot, "controller-state-v1.dpapi"), {1});
  const std::string installOutput = m.out().Text();

  const Result<void> ran = m.Uninstall({"-remove-logs", "-remove-config"});
  ASSERT_TRUE(ran) << errorText(ran);
  // With -remove-config the keeping notice is left out, and nothing is locked, so no reboot note
  // is printed.
  EXPECT_EQ(m.out().Text().substr(installOutput.size()), "Uninstallation completed.\n");

  EXPECT_FALSE(m.services().Find("Talvane"));
  EXPECT_FALSE(m.services().Find("WireGuardTunnel$tvn-0123456789"));
  EXPECT_FALSE(m.services().Find("WireGuardTunnel$tvn-abcdefabcd"));
  ASSERT_TRUE(m.services().Find("WireGuardTunnel$other-1"));
  EXPECT_EQ(m.services().Find("WireGuardTunnel$other-1")->status.state, ServiceState::kRunning);
  // Managed configurations go, including tvn-5555555555, which has no service. mine and other-1
  // stay.
  EXPECT_EQ(m.storedConfigs(), (std::vector<std::string>{"mine.conf.dpapi", "other-1.conf.dpapi"}));

  // The state root went whole; the log was not deleted on its own.
  EXPECT_FALSE(m.exists(kStateRoot));
  const std::vector<std::string> deleted = m.files().Deleted();
  // controller.log never reached DeleteFile on its own, so the tree removal took it.
  EXPECT_EQ(std::ranges::count(deleted, windows::path::Join(kStateRoot, "controller.log")), 0);
  EXPECT_FALSE(m.exists(kInstallDir));
  // The vendor folder under Program Files stays, unlike the one under ProgramData (see the
  // trusted-folder test).
  EXPECT_TRUE(m.exists(R"(C:\Program Files\Quenlor)"));
  EXPECT_FALSE(m.runValue());
  // Nothing was in use, so nothing waits for a reboot.
  EXPECT_TRUE(m.files().RebootDeletions().empty());

  // Run again, everything is already gone.
  const Result<void> again = m.Uninstall({"-remove-config"});
  EXPECT_TRUE(again) << errorText(again);
}

TEST(WindowsLifecycleTest, UninstallWithRemoveLogsKeepsTheState) {
  Machine m;
  m.InstallFromDownloads();
  // The controller's and the tunnels' logs with their previous files go;
  // a file of another name stays.
  for (const char* log : {"controller.log", "controller.log.1", "tvn-0123456789.log",
                          "tvn-0123456789.log.1", "notes.log", "tvn-0123.log"}) {
    m.writeFile(windows::path::Join(kStateRoot, log), {'l', 'o', 'g'});
  }
  // State file that -remove-logs alone must keep.
  m.writeFile(windows::path::Join(kStateRoot, "controller-state-v1.dpapi"), {1});
  m.storeConfigFile("tvn-0123456789");
  // Someone else's file keeps the installation directory.
  m.writeFile(windows::path::Join(kInstallDir, "notes.txt"), {'x'});
  // The output before uninstall, so only the uninstall's lines are compared.
  const std::string installOutput = m.out().Text();

  // The double-dash spelling is accepted like -remove-logs.
  const Result<void> ran = m.Uninstall({"--remove-logs"});
  ASSERT_TRUE(ran) << errorText(ran);
  EXPECT_EQ(m.out().Text().substr(installOutput.size()),
            std::string(kKeeping) + "Uninstallation completed.\n");
  EXPECT_EQ(m.list(kStateRoot),
            (std::vector<std::string>{"controller-state-v1.dpapi", "notes.log", "tvn-0123.log"}));
  EXPECT_EQ(m.storedConfigs(), (std::vector<std::string>{"tvn-0123456789.conf.dpapi"}));
  // The foreign notes.txt keeps the installation folder, while the program's own two files are
  // gone.
  EXPECT_EQ(m.list(kInstallDir), (std::vector<std::string>{"notes.txt"}));

  // A missing log is no failure.
  EXPECT_TRUE(m.Uninstall({"-remove-logs"}));
}

TEST(WindowsLifecycleTest, FailuresNameTheirStep) {
  const struct {
    std::string name;
    std::function<void(Machine&)> arrange;
    bool install;
    std::string wantPrefix;
  } cases[] = {
      {"no Program Files",
       [](Machine& m) { m.faulty().FailOn(windows::FileOperation::kKnownFolderPath, 2); }, true,
       "locating Program Files: "},
      {"no manager",
       [](Machine& m) { m.services().FailNext(windows::SimServiceOperation::kConnect, 5); }, false,
       "connecting to Windows Service Control Manager: "},
      {"service cannot be created",
       [](Machine& m) { m.services().FailNext(windows::SimServiceOperation::kCreate, 1078); }, true,
       "installing Windows controller service: "},
      {"delayed start refused",
       [](Machine& m) { m.services().FailNext(windows::SimServiceOperation::kChangeConfig2, 87); },
       true, "configuring Windows controller service: "},
      {"Run key refused", [](Machine& m) { m.registry().FailNext(windows::RegistryCall::kSet, 5); },
       true, "registering Windows tray startup: "},
      {"Run key unreadable on uninstall",
       [](Machine& m) { m.registry().FailNext(windows::RegistryCall::kOpen, 5); }, false,
       "opening current-user startup registry: "},
      {"installation directory",
       [](Machine& m) { m.faulty().FailOn(windows::FileOperation::kCreateDirectories, 5); }, true,
       "creating Windows installation directory: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    // The fault is armed before the command, so the failing step is the first of its kind the
    // command reaches.
    c.arrange(m);
    // Install runs with no words, so its sources default to the running executable and its
    // neighbour.
    const Result<void> ran = c.install ? m.Install({}) : m.Uninstall({});
    ASSERT_FALSE(ran);
    EXPECT_TRUE(ran.error().Text().starts_with(c.wantPrefix)) << ran.error().Text();
  }
}

TEST(WindowsLifecycleTest, LifecyclePathsAreAbsoluteApartFromVolumeRootsAndShareADirectory) {
  const struct {
    std::string name;
    // Positional fields: binary, library, then state root.
    windowsLifecyclePaths paths;
    std::string want;
  } cases[] = {
      {"installed", {R"(C:\P\talvane.exe)", R"(C:\P\wireguard.dll)", R"(C:\ProgramData\T)"}, ""},
      {"directories differ in case only",
       {R"(C:\P\talvane.exe)", R"(c:\p\wireguard.dll)", R"(C:\S)"},
       ""},
      {"relative binary",
       {"talvane.exe", R"(C:\P\wireguard.dll)", R"(C:\S)"},
       "binary path must be absolute"},
      {"empty library", {R"(C:\P\talvane.exe)", "", R"(C:\S)"}, "driver DLL path must be absolute"},
      {"drive-relative state",
       {R"(C:\P\talvane.exe)", R"(C:\P\wireguard.dll)", "C:state"},
       "state root path must be absolute"},
      {"state at a volume root",
       {R"(C:\P\talvane.exe)", R"(C:\P\wireguard.dll)", R"(d:\)"},
       "state root path must not be a volume root"},
      {"state at a share root",
       {R"(C:\P\talvane.exe)", R"(C:\P\wireguard.dll)", R"(\\server\share\)"},
       "state root path must not be a volume root"},
      {"state below a share", {R"(C:\P\talvane.exe)", R"(C:\P\wireguard.dll)", R"(\\srv\s\t)"}, ""},
      {"binary at a root after cleaning",
       {R"(C:\P\..\)", R"(C:\P\wireguard.dll)", R"(C:\S)"},
       "binary path must not be a volume root"},
      {"apart",
       {R"(C:\P\talvane.exe)", R"(C:\Q\wireguard.dll)", R"(C:\S)"},
       "windows executable and wireguard.dll must share an installation directory"},
  };
  for (const auto& c : cases) {
    // Checked on their own, without a Machine or any file access.
    const Result<void> valid = validateWindowsLifecyclePaths(c.paths);
    EXPECT_EQ(valid ? "" : valid.error().Text(), c.want) << c.name;
  }
  // Compared after cleaning, with slash and case folding: C:\A\b\..\C.exe cleans to C:\A\C.exe,
  // which matches c:/a/c.EXE.
  EXPECT_TRUE(sameWindowsPath(R"(C:\A\b\..\C.exe)", R"(c:/a/c.EXE)"));
  // Relative paths never compare equal, not even to themselves.
  EXPECT_FALSE(sameWindowsPath("c.exe", "c.exe"));
  EXPECT_FALSE(sameWindowsPath(R"(C:\A\c.exe)", R"(C:\A\d.exe)"));
}

TEST(WindowsLifecycleTest, RemovingAFileTellsDeletedFromScheduled) {
  Machine m;
  const std::string path = downloads("talvane.exe");
  // Deletes at once and returns false. A second call on the gone file also returns false, not an
  // error.
  Result<bool> removed = removeWindowsFile(m.faulty(), path);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  EXPECT_FALSE(m.exists(path));
  removed = removeWindowsFile(m.faulty(), path);  // already gone
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);

  const std::string dll = downloads("wireguard.dll");
  // Access denied on deletion falls back to scheduling at reboot, and true reports that it was
  // scheduled.
  m.faulty().FailOn(windows::FileOperation::kDeleteFile, windows::kErrorAccessDenied);
  removed = removeWindowsFile(m.faulty(), dll);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(m.files().RebootDeletions(), (std::vector<std::string>{dll}));

  m.faulty().FailOn(windows::FileOperation::kDeleteFile, windows::kErrorSharingViolation);
  // A sharing violation with a refused reboot schedule fails, and the error names the scheduling
  // step.
  m.faulty().FailOn(windows::FileOperation::kDeleteAtReboot, windows::kErrorAccessDenied);
  removed = removeWindowsFile(m.faulty(), dll);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().Text().starts_with("scheduling removal of " + dll + ": "))
      << removed.error().Text();

  // Any other deletion code fails at once, without scheduling, under the "removing" step.
  m.faulty().FailOn(windows::FileOperation::kDeleteFile, 1117);
  removed = removeWindowsFile(m.faulty(), dll);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().Text().starts_with("removing " + dll + ": "))
      << removed.error().Text();
}

// Tunnels a user made, whose names only look like this client's, keep their
// services and their protected configurations through install and uninstall.
TEST(WindowsLifecycleTest, OnlyThisClientsOwnTunnelNamesAreTouched) {
  const struct {
    std::string name;
    bool managed;
  } cases[] = {
      {"tvn-office", false},     {"tvn-0123456789x", false}, {"tvn-012345678", false},
      {"tvn-ABCDEF0123", false}, {"tvn-abcdefabcG", false},  {"tvn-0123456789", true},
      {"tvn-fedcba9876", true},
  };
  Machine m;
  m.InstallFromDownloads();
  for (const auto& c : cases) {
    // Every tunnel gets a running service and a stored configuration before the second install.
    m.runService("WireGuardTunnel$" + c.name);
    m.storeConfigFile(c.name);
  }
  // The second install stops only managed tunnels, leaving the rest running.
  m.InstallFromDownloads();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m.services().Find("WireGuardTunnel$" + c.name)->status.state,
              c.managed ? ServiceState::kStopped : ServiceState::kRunning);
  }
  // Uninstall with -remove-config deletes managed services and configurations and keeps the
  // others, still running.
  ASSERT_TRUE(m.Uninstall({"-remove-config"}));
  const std::vector<std::string> stored = m.storedConfigs();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto service = m.services().Find("WireGuardTunnel$" + c.name);
    EXPECT_EQ(service.has_value(), !c.managed);
    if (service) {
      EXPECT_EQ(service->status.state, ServiceState::kRunning);
    }
    EXPECT_EQ(std::ranges::count(stored, c.name + ".conf.dpapi"), c.managed ? 0 : 1);
  }
}

// The bytes installed are the bytes checked: a library changed after it was
// checked, while it is being copied, is not installed, and a library without
// a signature needs its SHA-256.
TEST(WindowsLifecycleTest, OnlyTheCheckedLibraryIsInstalled) {
  const std::string dll = downloads("wireguard.dll");
  // Digest of the signed default library. Cases that change the library's bytes compute their own
  // digest below.
  const std::string digest = HexEncode(Sha256(amd64DLL()));
  const std::string unsignedPrefix =
      "verifying wireguard.dll: wireguard.dll has no valid Authenticode signature; give its "
      "SHA-256 with -wireguard-dll-sha256 to install it anyway: ";
  const struct {
    std::string name;
    std::vector<std::string> flags;
    bool swapWhileCopying;
    bool signedLibrary;
    std::string wantPrefix;  // empty: installs the checked library
  } cases[] = {
      {"digest given, swapped while copying",
       {"-wireguard-dll-sha256", digest},
       true,
       true,
       "installing wireguard.dll: verifying wireguard.dll: SHA-256 mismatch"},
      {"signed, swapped for an unsigned one while copying",
       {},
       true,
       true,
       "installing wireguard.dll: " + unsignedPrefix},
      {"unsigned without a digest", {}, false, false, unsignedPrefix},
      {"unsigned with its digest", {"-wireguard-dll-sha256", digest}, false, false, ""},
      {"signed without a digest", {}, false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    // Fill 0x91 gives different bytes, and the constructor signed only the default library, so the
    // library is unsigned.
    if (!c.signedLibrary) {
      // A fresh machine whose verifier knows no signature.
      m.writeFile(dll, amd64DLL(0x91));
    }
    // The bytes as checked before install. Success must install exactly these.
    const std::vector<std::uint8_t> checked = m.readFile(dll);
    if (c.signedLibrary) {
      ASSERT_EQ(checked, amd64DLL());
    }
    // Another process swaps the library once the copy has its temporary
    // file: the second file install creates (after the executable's).
    m.faulty().BeforeOpenForReading([&](std::string_view path, int) {
      if (c.swapWhileCopying && path == dll && m.faulty().Created().size() == 2) {
        m.writeFile(dll, amd64DLL(0x66));
      }
    });
    std::vector<std::string> words = {"-binary", downloads("talvane.exe"), "-wireguard-dll", dll};
    std::vector<std::string> flags = c.flags;
    // An unsigned case with a digest flag gets the digest of the unsigned bytes actually written.
    if (!c.signedLibrary && !flags.empty()) flags[1] = HexEncode(Sha256(checked));
    words.insert(words.end(), flags.begin(), flags.end());
    const Result<void> ran = m.Install(words);
    if (c.wantPrefix.empty()) {
      ASSERT_TRUE(ran) << errorText(ran);
      EXPECT_EQ(m.readFile(kInstalledDLL), checked);
      continue;
    }
    ASSERT_FALSE(ran);
    EXPECT_TRUE(ran.error().Text().starts_with(c.wantPrefix)) << ran.error().Text();
    // A swapped or refused library is neither installed nor left as a temporary file.
    EXPECT_FALSE(m.exists(kInstalledDLL));
    for (const std::string& name : m.list(kInstallDir)) {
      EXPECT_FALSE(name.ends_with(".tmp")) << name;
    }
  }
}

// Folders of the state and of the program that a user made, or that lead
// elsewhere, are refused before anything is made, written or deleted
// beneath them.
TEST(WindowsLifecycleTest, FoldersThatAUserOwnsOrThatLeadElsewhereAreRefused) {
  // A user-owned folder is refused by owner SID. A reparse point in the state path is refused
  // outright.
  const std::string userOwned = std::string("is owned by ") + std::string(windows::kSimUserSid) +
                                ": protected Windows path must be owned by SYSTEM, "
                                "Administrators or TrustedInstaller";
  const std::string stateLink = "protected Windows state path must not be a reparse point";
  const struct {
    std::string name;
    std::string folder;  // made by the hostile step
    std::string kind;    // "user", "junction", "symlink", "file"
    std::string wantContains;
  } cases[] = {
      {"ProgramData Quenlor made by a user", R"(C:\ProgramData\Quenlor)", "user", userOwned},
      {"ProgramData Talvane made by a user", kStateRoot.data(), "user", userOwned},
      {"ProgramData Quenlor a junction", R"(C:\ProgramData\Quenlor)", "junction", stateLink},
      {"ProgramData Talvane a junction", kStateRoot.data(), "junction", stateLink},
      {"ProgramData Talvane a symbolic link", kStateRoot.data(), "symlink", stateLink},
      {"a file where ProgramData Quenlor should be", R"(C:\ProgramData\Quenlor)", "file",
       "creating protected Windows state directory: "},
      {"Program Files Quenlor made by a user", R"(C:\Program Files\Quenlor)", "user", userOwned},
      {"Program Files Talvane a junction", kInstallDir.data(), "junction",
       "windows path must not be a reparse point: C:\\Program Files\\Quenlor\\Talvane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    // Host folder that links point to. It must stay empty, showing that nothing was written
    // through a link.
    const std::filesystem::path elsewhere = m.files().HostPath(R"(C:\Elsewhere)").value();
    std::filesystem::create_directories(elsewhere);
    // The parent is made by the administrator caller, so only the case's folder itself is hostile.
    ASSERT_TRUE(m.files().CreateDirectories(windows::path::Dir(c.folder)));
    if (c.kind == "user") {
      // The folder is made as a non-administrator user, and the caller is then switched back to an
      // administrator.
      m.files().SetCaller(
          windows::SimCaller{.userSid = std::string(windows::kSimUserSid), .administrator = false});
      ASSERT_TRUE(m.files().CreateDirectories(c.folder));
      m.files().SetCaller(windows::SimCaller{.userSid = std::string(windows::kSimAdministratorSid),
                                             .administrator = true});
    } else if (c.kind == "junction") {
      // Link creation may fail on some hosts, and then only this row is skipped.
      if (Result<void> made = m.files().MakeJunction(c.folder, elsewhere); !made) {
        // A host without directory links (Wine) leaves this row to the
        // native run.
        std::printf("skipped %s: %s\n", c.name.c_str(), made.error().Text().c_str());
        continue;
      }
    } else if (c.kind == "symlink") {
      std::error_code linked;
      std::filesystem::create_directory_symlink(elsewhere, m.files().HostPath(c.folder).value(),
                                                linked);
      if (linked) GTEST_SKIP() << "no directory links on this host: " << linked.message();
    } else {
      // A file sits where a folder is needed, so creating the state directory fails.
      m.writeFile(c.folder, {'x'});
    }
    // -start=false keeps the service step out of the way. The refusal must come from the folder
    // checks.
    const Result<void> ran = m.Install({"-binary", downloads("talvane.exe"), "-wireguard-dll",
                                        downloads("wireguard.dll"), "-start=false"});
    ASSERT_FALSE(ran);
    EXPECT_NE(ran.error().Text().find(c.wantContains), std::string::npos) << ran.error().Text();
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    EXPECT_FALSE(m.exists(kInstalledExe));
    if (c.kind == "user") {
      // The user's folder is left empty: nothing was made beneath it before the refusal.
      EXPECT_EQ(m.list(c.folder), std::vector<std::string>{});
    }
  }
}

// uninstall deletes nothing through a state folder that fails the same
// test, and takes the vendor folder along once it is empty.
TEST(WindowsLifecycleTest, UninstallDeletesOnlyThroughTrustedFolders) {
  {
    Machine m;
    m.InstallFromDownloads();
    // Someone swaps the state root for a junction to another folder that
    // holds a file of the log's name.
    const std::filesystem::path elsewhere = m.files().HostPath(R"(C:\Elsewhere)").value();
    std::filesystem::create_directories(elsewhere);
    std::ofstream(elsewhere / "controller.log") << "keep";
    // The real state root is removed and a junction put in its place, after a normal install.
    ASSERT_TRUE(m.files().RemoveTree(kStateRoot));
    if (Result<void> made = m.files().MakeJunction(kStateRoot, elsewhere); !made)
      GTEST_SKIP() << "no directory links on this host: " << made.error().Text();
    // Both flags are refused with the same reparse-point message, before anything is deleted.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"-remove-logs"}, std::vector<std::string>{"-remove-config"}}) {
      const Result<void> ran = m.Uninstall(words);
      ASSERT_FALSE(ran) << words[0];
      EXPECT_EQ(ran.error().Text(),
                "windows path must not be a reparse point: C:\\ProgramData\\Quenlor\\Talvane");
      EXPECT_TRUE(std::filesystem::exists(elsewhere / "controller.log")) << words[0];
      // The controller service still exists, so the check comes before any service removal.
      EXPECT_TRUE(m.services().Find("Talvane")) << words[0];
    }
  }
  {
    Machine m;
    m.InstallFromDownloads();
    // A vendor folder under ProgramData left empty by -remove-config is removed too.
    ASSERT_TRUE(m.Uninstall({"-remove-config"}));
    EXPECT_FALSE(m.exists(R"(C:\ProgramData\Quenlor)"));
  }
  {
    Machine m;
    m.InstallFromDownloads();
    // Another product's folder under the same vendor folder keeps that folder, while the state
    // root still goes.
    m.writeFile(R"(C:\ProgramData\Quenlor\Other\keep.txt)", {'k'});
    ASSERT_TRUE(m.Uninstall({"-remove-config"}));
    EXPECT_FALSE(m.exists(kStateRoot));
    EXPECT_TRUE(m.exists(R"(C:\ProgramData\Quenlor\Other\keep.txt)"));
  }
}

// Making SYSTEM the owner from an elevated administrator's process takes the
// restore privilege, enabled for the call and put back after it.
TEST(WindowsLifecycleTest, InstallEnablesTheRestorePrivilegeToMakeSystemTheOwner) {
  const struct {
    std::string name;
    bool holdsRestorePrivilege;
    std::string wantContains;  // empty: installs
  } cases[] = {
      {"administrator holding the privilege", true, ""},
      {"token without the privilege", false, "needs the restore privilege"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    // The caller either holds or lacks the restore privilege; it is an elevated administrator in
    // both cases.
    m.files().SetCaller(windows::SimCaller{.userSid = std::string(windows::kSimAdministratorSid),
                                           .administrator = true,
                                           .holdsRestorePrivilege = c.holdsRestorePrivilege});
    const Result<void> ran = m.Install(
        {"-binary", downloads("talvane.exe"), "-wireguard-dll", downloads("wireguard.dll")});
    // Whether the command succeeded or failed, the privilege is not left enabled afterwards.
    EXPECT_FALSE(m.files().RestorePrivilegeEnabled());
    if (c.wantContains.empty()) {
      ASSERT_TRUE(ran) << errorText(ran);
      for (const std::string_view folder : {std::string_view(R"(C:\ProgramData\Quenlor)"),
                                            kStateRoot, std::string_view(kInstallDir)}) {
        Result<windows::EntryOwner> owner = m.files().ReadOwner(folder);
        ASSERT_TRUE(owner) << folder;
        EXPECT_EQ(owner->ownerSid, windows::kSidLocalSystem) << folder;
        // SDDL with owner and group SYSTEM and a protected DACL (D:PAI), so no permissions are
        // inherited from the parent.
        EXPECT_TRUE(m.files().ReadSecurity(folder).value_or("").starts_with("O:SYG:SYD:PAI("))
            << folder;
      }
      continue;
    }
    ASSERT_FALSE(ran);
    EXPECT_NE(ran.error().Text().find(c.wantContains), std::string::npos) << ran.error().Text();
    // The refusal carries a specific Windows code through the wrapped error.
    EXPECT_TRUE(windows::HasWindowsCode(ran.error(), 1307)) << ran.error().Text();
  }
}

// Settings > Apps lists the installation and the firewall admits the STUN
// responder; uninstall takes both away, with the rules the tunnels added to
// the group, and leaves other programs' rules alone. A second install
// replaces rather than adds.
TEST(WindowsLifecycleTest, InstallRegistersTheAppsEntryAndFirewallRuleAndUninstallRemovesThem) {
  Machine m;
  // Two installs, so the checks below show replacement and not duplicates.
  m.InstallFromDownloads({"-start=false"});
  m.InstallFromDownloads({"-start=false"});
  const std::uint64_t bytes = m.readFile(kInstalledExe).size() + m.readFile(kInstalledDLL).size();
  ASSERT_EQ(m.apps().EntryCount(), 1u);
  EXPECT_EQ(m.apps().Entry("Talvane"),
            (windows::UninstallEntry{
                .displayName = "Talvane",
                .displayVersion = std::string(windowsProgramVersion()),
                .publisher = "Quenlor",
                .installLocation = std::string(kInstallDir),
                .uninstallString = R"("C:\Program Files\Quenlor\Talvane\talvane.exe" uninstall)",
                .estimatedSizeKB = static_cast<std::uint32_t>((bytes + 1023) / 1024),
            }));
  EXPECT_FALSE(windowsProgramVersion().empty());
  const windows::FirewallRule stun{
      .name = "Talvane STUN (UDP-In)",
      .description = "Inbound STUN to the Talvane controller's responder.",
      .group = "Talvane",
      .program = std::string(kInstalledExe),
      .localPort = 3478};
  // Exactly one firewall rule, for the installed executable on local port 3478.
  EXPECT_EQ(m.firewall().Rules(), std::vector<windows::FirewallRule>{stun});

  const windows::FirewallRule tunnel{.name = "Talvane tunnel tvn-0123456789 (UDP-In)",
                                     .description = "",
                                     .group = "Talvane",
                                     .program = "",
                                     .localPort = 51820};
  const windows::FirewallRule other{.name = "Other (UDP-In)",
                                    .description = "",
                                    .group = "Other",
                                    .program = "",
                                    .localPort = 53};
  // A tunnel rule in the client's group and a rule in another group, both added behind install's
  // back.
  m.firewall().PutRule(tunnel);
  m.firewall().PutRule(other);
  ASSERT_TRUE(m.Uninstall({})) << m.err().Text();
  EXPECT_EQ(m.apps().EntryCount(), 0u);
  // Uninstall removes every rule in the client's group, including the tunnel's, and keeps the
  // other.
  EXPECT_EQ(m.firewall().Rules(), std::vector<windows::FirewallRule>{other});
  // Run again, with both already gone.
  EXPECT_TRUE(m.Uninstall({}));
}

// An Apps entry Windows refuses fails the command with the step and the
// code; a firewall that refuses is a warning, and the command completes;
// what is already gone is no failure.
TEST(WindowsLifecycleTest, RefusedRegistrationsFailOrWarnWithTheirStep) {
  const struct {
    std::string name;
    bool install;
    std::function<void(Machine&)> fault;
    std::string want;
    std::string warning;
  } cases[] = {
      {"apps entry not writable", true, [](Machine& m) { m.apps().SetElevated(false); },
       "registering Windows uninstall entry: RegCreateKeyExW(\"Talvane\"): Access is denied.", ""},
      {"firewall refuses the rule", true,
       [](Machine& m) { m.firewall().FailNext(windows::FirewallCall::kAdd, 1753); }, "(success)",
       "Warning: adding Windows Firewall rule: adding firewall rule \"Talvane STUN (UDP-In)\": "
       "Windows error 1753\n"},
      {"apps entry not removable", false,
       [](Machine& m) { m.apps().FailNext(windows::UninstallRegistrationCall::kRemove, 5); },
       "removing Windows uninstall entry: RegDeleteTreeW(\"Talvane\"): Access is denied.", ""},
      {"firewall rules not listed", false,
       [](Machine& m) { m.firewall().FailNext(windows::FirewallCall::kList, 1753); }, "(success)",
       "Warning: removing Windows Firewall rules: listing firewall rules: Windows error 1753\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    // Uninstall cases need an installation first. It is made before the fault is armed.
    if (!c.install) m.InstallFromDownloads({"-start=false"});
    c.fault(m);
    const Result<void> result =
        c.install ? m.Install({"-binary", downloads("talvane.exe"), "-wireguard-dll",
                               downloads("wireguard.dll"), "-start=false"})
                  : m.Uninstall({});
    // A refused Apps entry fails the command. A refused firewall call still gives "(success)" and
    // instead leaves an exact warning line on err.
    EXPECT_EQ(errorText(result), c.want);
    EXPECT_EQ(m.err().Text(), c.warning);
  }
}

}  // namespace
}  // namespace tvn::program
