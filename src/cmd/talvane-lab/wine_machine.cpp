#include "cmd/talvane-lab/wine_machine.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/hex.h"
#include "base/secret.h"
#include "base/sha256.h"
#include "cmd/talvane-lab/command.h"
#include "cmd/talvane-lab/lab_machine.h"
#include "cmd/talvane-lab/uapi_config.h"
#include "cmd/talvane-lab/uapi_driver.h"
#include "platform/windows/adapter_config.h"

namespace tvn::lab {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Where install puts talvane.exe, inside the prefix's drive C.
constexpr std::string_view kInstalledExe = R"(C:\Program Files\Quenlor\Talvane\talvane.exe)";
constexpr std::string_view kInstallDir = "drive_c/Program Files/Quenlor/Talvane";
constexpr std::string_view kSystem32 = "drive_c/windows/system32";
// Where the stand-ins keep their records, inside drive C.
constexpr std::string_view kAdapterRecords = "drive_c/ProgramData/WireGuardDouble";
constexpr std::string_view kInterfaceRecords = "drive_c/ProgramData/IphlpapiDouble";

// The Windows path of a host path, through Wine's drive Z.
std::string windowsPath(const std::string& hostPath) {
  std::string path = "Z:" + hostPath;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

Result<void> copyFile(const std::string& from, const std::string& to) {
  std::error_code failed;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, failed);
  if (failed) return Errorf("copying %s to %s: %s", from, to, failed.message());
  return {};
}

// The "key=value" lines of a stand-in's record.
std::vector<std::pair<std::string, std::string>> recordFields(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos)
      fields.emplace_back(line.substr(0, equals), line.substr(equals + 1));
  }
  return fields;
}

// The files of `dir` ending in `suffix`, sorted.
std::vector<fs::path> recordFiles(const fs::path& dir, std::string_view suffix) {
  std::vector<fs::path> files;
  std::error_code failed;
  for (fs::directory_iterator it(dir, failed), end; !failed && it != end; it.increment(failed))
    if (it->path().string().ends_with(suffix)) files.push_back(it->path());
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

Result<WinePrograms> WinePrograms::InBuildTree(const std::string& buildDir,
                                               const std::string& labExecutable, bool wantReal) {
  const fs::path dir(buildDir);
  WinePrograms programs{
      .talvaneExe = (dir / "src/cmd/talvane/talvane.exe").string(),
      .wireGuardDll = (dir / "tests/support/wireguard_double/wireguard.dll").string(),
      .iphlpapiDll = (dir / "tests/support/iphlpapi_double/iphlpapi.dll").string(),
      .trustHelper = (dir / "src/cmd/talvane-lab-trust/talvane-lab-trust.exe").string(),
      .labWireGuardDll = (dir / "tests/support/lab_adapter/dlls/wireguard.dll").string(),
      .labIphlpapiDll = (dir / "tests/support/lab_adapter/dlls/iphlpapi.dll").string(),
      .labExecutable = labExecutable,
  };
  std::vector<std::string> needed = {programs.talvaneExe, programs.trustHelper};
  if (wantReal) {
    needed.insert(needed.end(), {programs.labWireGuardDll, programs.labIphlpapiDll});
  } else {
    needed.insert(needed.end(), {programs.wireGuardDll, programs.iphlpapiDll});
    programs.labWireGuardDll.clear();
    programs.labIphlpapiDll.clear();
  }
  for (const std::string& path : needed) {
    std::error_code failed;
    if (!fs::exists(path, failed))
      return Errorf(
          "%s is missing: build the Windows tree (cmake --build --preset windows "
          "--target talvane talvane-lab-trust %s)",
          path,
          wantReal ? "tvn_lab_wireguard tvn_lab_iphlpapi"
                   : "tvn_wireguard_double tvn_iphlpapi_double");
  }
  return programs;
}

Result<void> WineUsable() {
  for (const char* program : {"wine", "wineboot", "wineserver"}) {
    if (!RunCommand({"sh", "-c", Format("command -v %s", program)}))
      return Errorf("%s is not installed", program);
  }
  return {};
}

Result<std::unique_ptr<WineMachine>> WineMachine::Start(std::string name, NetworkNamespace ns,
                                                        std::string address, std::string dir,
                                                        const std::string& serverAddress,
                                                        const std::string& caFile,
                                                        const WinePrograms& programs) {
  std::unique_ptr<WineMachine> machine(
      new WineMachine(std::move(name), std::move(ns), std::move(address), std::move(dir)));
  if (Result<void> installed = machine->install(serverAddress, caFile, programs); !installed)
    return Errorf("Wine machine %s: %w", machine->name_, installed.error());
  return machine;
}

WineMachine::~WineMachine() {
  const std::string hosts = hostsDir();
  if (!ns_.Name().empty())
    RunCommand(
        {"ip", "netns", "exec", ns_.Name(), "env", "WINEPREFIX=" + prefix(), "wineserver", "-k"})
        .IgnoreError();  // a server already gone: fine
  // The namespace's removal ends whatever Wine left in it.
  ns_.Remove();
  std::error_code ignored;
  if (!hosts.empty()) fs::remove_all(hosts, ignored);
}

std::string WineMachine::prefix() const {
  return (fs::path(dir_) / "prefix").string();
}

std::string WineMachine::hostsDir() const {
  return ns_.Name().empty() ? std::string() : "/etc/netns/" + ns_.Name();
}

Result<std::string> WineMachine::wine(const std::vector<std::string>& argv,
                                      const std::optional<std::string_view>& input) const {
  // Wine's server and the processes it starts (the service manager, the
  // services) keep the output descriptors they are given for as long as
  // they run: the program writes into files instead, and the lab waits for
  // it alone.
  // What the boot starts (the server, the service manager, and so the
  // services) keeps writing to the boot's files: they are its log.
  const std::string output =
      (fs::path(dir_) / (argv.front() == "wineboot" ? "services" : "wine")).string();
  std::vector<std::string> full = {"ip",
                                   "netns",
                                   "exec",
                                   ns_.Name(),
                                   "env",
                                   "WINEPREFIX=" + prefix(),
                                   "WINEDEBUG=-all",
                                   "sh",
                                   "-c",
                                   R"(exec "$@" >"$0.out" 2>"$0.err")",
                                   output};
  full.insert(full.end(), argv.begin(), argv.end());
  const Result<std::string> ran = RunCommandWithInput(full, input);
  const std::string out = ReadFileText(output + ".out");
  std::string err = ReadFileText(output + ".err");
  while (!err.empty() && (err.back() == '\n' || err.back() == '\r'))
    err.pop_back();
  if (!ran) return Errorf("%w: %s%s", ran.error(), out, err);
  return out;
}

Result<std::string> WineMachine::Talvane(const std::vector<std::string>& args,
                                         const std::optional<std::string_view>& input) const {
  std::vector<std::string> argv = {"wine", std::string(kInstalledExe)};
  argv.insert(argv.end(), args.begin(), args.end());
  return wine(argv, input);
}

Result<void> WineMachine::install(const std::string& serverAddress, const std::string& caFile,
                                  const WinePrograms& programs) {
  const fs::path dir(dir_);
  const fs::path download = dir / "download";
  std::error_code made;
  fs::create_directories(download, made);
  if (made) return Errorf("creating %s: %s", download.string(), made.message());
  // `ip netns exec` binds this over /etc/hosts for every process of the
  // namespace: the server's name, as a DNS name the certificate carries.
  fs::create_directories(hostsDir(), made);
  if (made) return Errorf("creating %s: %s", hostsDir(), made.message());
  {
    std::ofstream hosts(fs::path(hostsDir()) / "hosts");
    hosts << "127.0.0.1 localhost\n::1 localhost\n"
          << serverAddress << " " << kServerHostName << "\n";
    if (!hosts.flush()) return Errorf("writing %s/hosts failed", hostsDir());
  }
  real_ = programs.RealDataPlane();
  const std::string exe = (download / "talvane.exe").string();
  const std::string dll = (download / "wireguard.dll").string();
  for (const auto& [from, to] : {std::pair{programs.talvaneExe, exe},
                                 {real_ ? programs.labWireGuardDll : programs.wireGuardDll, dll}})
    if (Result<void> copied = copyFile(from, to); !copied) return copied;

  // One server for the prefix's whole life, started before anything runs
  // in it: a persistent server keeps the service manager and its services
  // running while no ordinary process does, as Windows does, so the manager
  // that install registers the service with is the one that starts it and
  // runs the tunnels. The boot is the first program of that server, which
  // boots the prefix (creating it) and starts its one services.exe;
  // `wineboot -i` would boot a second time, and a second services.exe
  // serving the same manager pipe splits the service database: the service
  // install creates is then unknown to the manager `net start` reaches
  // ("Could not get handle to service"), or is started by one and connects
  // to the other, never running.
  // The server runs in the prefix's directory, which the boot fills.
  fs::create_directories(prefix(), made);
  if (made) return Errorf("creating %s: %s", prefix(), made.message());
  if (Result<std::string> served = wine({"wineserver", "-p"}); !served)
    return Errorf("starting the prefix's server: %w", served.error());
  if (Result<std::string> booted = wine({"wineboot"}); !booted)
    return Errorf("booting the prefix: %w", booted.error());
  if (Result<std::string> trusted = wine({"wine", programs.trustHelper, windowsPath(caFile)});
      !trusted)
    return Errorf("trusting the lab's CA: %w", trusted.error());
  // talvane.exe loads iphlpapi.dll from System32 only: the lab's form (or
  // the stand-in) goes there, and the prefix prefers it to Wine's own.
  if (Result<std::string> set =
          wine({"wine", "reg", "add", R"(HKCU\Software\Wine\AppDefaults\talvane.exe\DllOverrides)",
                "/v", "iphlpapi", "/d", "native", "/f"});
      !set)
    return Errorf("preferring the System32 iphlpapi.dll: %w", set.error());

  const std::string sha256 = [&] {
    std::ifstream in(dll, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return HexEncode(Sha256(bytes));
  }();
  // Wine's manager refuses the delayed automatic start (124) after the
  // service is created: install stops there, with everything before it
  // done, and the service is started by hand as a user would.
  const Result<std::string> installed = wine({"wine", windowsPath(exe), "install", "-wireguard-dll",
                                              windowsPath(dll), "-wireguard-dll-sha256", sha256});
  if (!installed &&
      installed.error().Text().find("change configuration of service \"Talvane\": Windows error "
                                    "124") == std::string::npos)
    return Errorf("install: %w", installed.error());
  const fs::path system32 = fs::path(prefix()) / kSystem32;
  if (Result<void> copied = copyFile(real_ ? programs.labIphlpapiDll : programs.iphlpapiDll,
                                     (system32 / "iphlpapi.dll").string());
      !copied)
    return copied;
  if (real_) {
    // The lab's DLLs find the host by the address file beside each.
    const std::string log = (fs::path(dir_) / "adapter-host.log").string();
    Result<ReadyProcess> host = StartUntilReady(
        {"ip", "netns", "exec", ns_.Name(), programs.labExecutable, "adapter-host",
         (fs::path(prefix()) / kInstallDir / "talvane-lab-adapter-host.txt").string(),
         (system32 / "talvane-lab-adapter-host.txt").string()},
        log, "talvane-lab adapter-host: serving", 15s);
    if (!host) return Errorf("the adapter host: %w", host.error());
    host_ = std::move(host->process);
  }

  // The service is started as a user starts it, and judged by its state: it
  // is running once the controller has connected to the manager.
  const Result<std::string> started = wine({"wine", "net", "start", "Talvane"});
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    Result<std::string> state = wine({"wine", "sc", "query", "Talvane"});
    if (state && state->find("RUNNING") != std::string::npos) return {};
    if (std::chrono::steady_clock::now() > deadline)
      return Errorf("net start Talvane: %s; sc query Talvane: %s",
                    started ? *started : started.error().Text(),
                    state ? *state : state.error().Text());
    std::this_thread::sleep_for(500ms);
  }
}

std::string WineMachine::TunnelReport() const {
  std::string report;
  if (real_) {
    // Each wireguard-go keeps its control socket in a directory private to
    // it, reached through its root.
    Result<std::string> pids = RunCommand({"ip", "netns", "pids", ns_.Name()});
    if (!pids) return report;
    std::vector<std::string> seen;
    std::istringstream words(*pids);
    for (std::string pid; words >> pid;) {
      for (const fs::path& socket :
           recordFiles(fs::path("/proc") / pid / "root/run/wireguard", ".sock")) {
        const std::string name = socket.stem().string();
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
        Result<std::string> answer = UAPIExchange(socket.string(), "get=1\n\n");
        if (!answer) continue;
        Result<windows::AdapterConfiguration> decoded = ParseUAPIGet(*answer);
        SecureZero(*answer);
        if (!decoded) continue;
        seen.push_back(name);
        report += AdapterReport(name, *decoded);
      }
    }
    return report;
  }
  for (const fs::path& file : recordFiles(fs::path(prefix()) / kAdapterRecords, ".adapter")) {
    std::string text = ReadFileText(file.string());
    std::string name, configuration;
    for (auto& [key, value] : recordFields(text)) {
      if (key == "name") name = value;
      if (key == "configuration") configuration = std::move(value);
    }
    SecureZero(text);
    Result<std::vector<std::uint8_t>> bytes = HexDecode(configuration);
    SecureZero(configuration);
    if (!bytes || name.empty()) continue;
    Result<windows::AdapterConfiguration> decoded = windows::DecodeAdapterConfiguration(*bytes);
    SecureZero(*bytes);
    if (decoded) report += AdapterReport(name, *decoded);
  }
  return report;
}

std::vector<std::string> WineMachine::AdapterAddresses() const {
  std::vector<std::string> addresses;
  if (real_) {
    // "<index>: <name>    inet <address/length> ... scope global ..."
    Result<std::string> shown = ns_.IP({"-o", "address", "show", "scope", "global"});
    if (!shown) return addresses;
    std::istringstream lines(*shown);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string index, name, family, address;
      words >> index >> name >> family >> address;
      if (name != "eth0" && (family == "inet" || family == "inet6")) addresses.push_back(address);
    }
    return addresses;
  }
  for (const fs::path& file : recordFiles(fs::path(prefix()) / kInterfaceRecords, ".interface")) {
    for (const auto& [key, value] : recordFields(ReadFileText(file.string())))
      if (key == "address") addresses.push_back(value.substr(0, value.find(' ')));
  }
  return addresses;
}

}  // namespace tvn::lab
