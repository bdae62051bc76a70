/*
 * Builds and drives one simulated Windows machine for the lab. The constructor wires the simulated
 * files, data protection, config store, pipes, process identity and service manager. It also gives
 * the service manager a resolver, programOf, which turns a service's command line into either a
 * tunnel service main or the controller service main. The controller that main creates is recorded
 * for SessionReport. Start may first store a chosen enrollment, then creates and starts the
 * controller service and polls its pipe until it answers. The reports and InjectFault read or
 * disturb that running state, and the destructor stops every running main.
 */
#include "cmd/talvane-lab/lab_machine.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "base/format.h"
#include "base/hostport.h"
#include "base/rfc3339.h"
#include "base/secret.h"
#include "base/x25519.h"
#include "cmd/talvane/controller/windows_controller.h"
#include "cmd/talvane/service/windows_service.h"
#include "cmd/talvane/tunnel/tunnel_runtime.h"
#include "cmd/talvane/tunnel/tunnel_service_command.h"
#include "core/enrollment/invite.h"
#include "core/meshprofile/enrollment.h"
#include "platform/windows/adapter_config.h"
#include "platform/windows/command_line.h"
#include "platform/windowsstate/store.h"

namespace tvn::lab {
namespace {

using namespace std::chrono_literals;

// The administrator's console process that the machine's commands run in.
constexpr std::uint32_t kConsoleProcess = 4242;

}  // namespace

// Members are built in the header's declaration order, not the order of this list; configs_
// depends on files_ and *protection_, and pipes_ on nothing else, and all are declared before
// scmState_.
LabMachine::LabMachine(LabMachineOptions options, windows::WireGuardDriver& driver,
                       windows::IPConfiguration& ip)
    : options_(std::move(options)),
      driver_(driver),
      ip_(ip),
      logger_(std::make_shared<Logger>(logOutput_, LogTime::kUtc)),
      files_(options_.root, std::string(kExecutablePath)),
      protection_(options_.machineKey
                      ? std::make_unique<windows::SimDataProtection>(*options_.machineKey)
                      : std::make_unique<windows::SimDataProtection>()),
      configs_(files_, *protection_),
      pipes_(std::make_shared<windows::SimNamedPipes>(windows::SimClientIdentity{
          .processId = kConsoleProcess, .sessionId = 1, .elevated = true})),
      identity_(std::make_shared<windows::SimProcessIdentity>()),
      interfaces_(std::make_shared<windows::SimNetworkInterfaces>()),
      scmState_(std::make_shared<windows::SimServiceManagerState>()),
      scm_(scmState_) {
  // Registers the pipe's client process as elevated in session 1, matching the SimClientIdentity
  // given to pipes_, so that calls made through Call look like an elevated administrator's.
  identity_->SetProcess(kConsoleProcess, {.session = 1, .elevated = true});
  identity_->SetOwnElevated(true);
  // The resolver is consulted when the service manager starts a service; a command line it does
  // not recognise yields no main.
  scmState_->SetProgramResolver([this](const std::string&, const windows::ServiceConfig& config) {
    return programOf(config.binaryPathName);
  });
}

Result<std::unique_ptr<LabMachine>> LabMachine::Start(LabMachineOptions options,
                                                      windows::WireGuardDriver& driver,
                                                      windows::IPConfiguration& ip) {
  // The constructor is private, so it is reached with new rather than make_unique.
  std::unique_ptr<LabMachine> machine(new LabMachine(std::move(options), driver, ip));
  // The chosen identity is stored before the controller service starts, so the controller's store
  // already holds it.
  if (Result<void> enrolled = machine->enrollChosenIdentity(); !enrolled) return enrolled.error();
  Result<std::unique_ptr<windows::ServiceManager>> manager = machine->scm_.Connect();
  if (!manager) return manager.error();
  windows::ServiceConfig config;
  config.startType = windows::kServiceAutoStart;
  // This command line is the one programOf recognises as the controller service: the executable
  // path followed by the single word "windows-service".
  config.binaryPathName =
      windows::ComposeCommandLine(kExecutablePath, std::vector<std::string>{"windows-service"});
  config.displayName = std::string(program::kWindowsServiceName);
  Result<std::unique_ptr<windows::Service>> service =
      (*manager)->Create(program::kWindowsServiceName, config);
  if (!service) return Errorf("creating the lab machine's controller service: %w", service.error());
  if (Result<void> started = (*service)->Start({}); !started)
    return Errorf("starting the lab machine's controller service: %w", started.error());
  // Running, and serving its pipe.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls the status operation every 20 ms for up to 10 s. The error reports either the
  // controller's own error or the transport failure, along with the machine's log.
  for (;;) {
    program::windowsPipeRequest status;
    status.Operation = "status";
    auto [response, called] = machine->Call(status);
    // called is the pipe transport's result, while response.OK is the controller's verdict; both
    // must hold.
    if (called && response.OK) break;
    if (std::chrono::steady_clock::now() > deadline)
      return Errorf("the lab machine's controller did not answer within 10 s: %s\n%s",
                    called ? response.Error : called.error().Text(), machine->LogText());
    std::this_thread::sleep_for(20ms);
  }
  return machine;
}

Result<void> LabMachine::enrollChosenIdentity() {
  // Without a chosen identity there is nothing to enroll, and the machine starts empty.
  if (!options_.identity) return {};
  const LabMachineOptions::ChosenIdentity& chosen = *options_.identity;
  Result<enrollment::Invite> invite = enrollment::ParseInvite(chosen.meshToken);
  if (!invite) return Errorf("the chosen identity's mesh token: %w", invite.error());
  Result<std::vector<std::uint8_t>> decoded = Base64Decode(chosen.privateKey);
  // The private key must decode to exactly 32 bytes.
  if (!decoded || decoded->size() != 32)
    return Error::New("the chosen private key is not 32 bytes");
  Key25519 key{};
  std::copy(decoded->begin(), decoded->end(), key.begin());
  SecureZero(*decoded);
  meshprofile::EnrollmentOptions enrollmentOptions;
  enrollmentOptions.Endpoint = chosen.endpoint;
  // The port and the keepalive match the settings the lab's join uses, so the join finds the
  // enrollment it would have made.
  enrollmentOptions.ListenPort = 51820;
  // What a join with an endpoint stores, so that the lab's join finds the
  // same settings and keeps the enrollment.
  if (!chosen.endpoint.empty()) enrollmentOptions.PersistentKeepalive = 25;
  Result<meshprofile::Enrollment> enrolled =
      meshprofile::NewWithOptions(chosen.origin, Time::Now(), *invite, key, enrollmentOptions);
  // The key copy is wiped whether or not enrollment succeeded.
  SecureZero(key);
  if (!enrolled) return Errorf("enrolling the chosen identity: %w", enrolled.error());
  Result<std::string> root = windowsstate::DefaultRoot(files_);
  if (!root) return root.error();
  Result<std::shared_ptr<windowsstate::Store>> store =
      windowsstate::New(files_, *protection_, *root);
  if (!store) return store.error();
  Result<windowsstate::SaveResult> saved = (*store)->SaveIfAbsent(Context::Background(), *enrolled);
  if (!saved) return Errorf("saving the chosen identity: %w", saved.error());
  return {};
}

std::string LabMachine::ServicesReport() const {
  std::string report;
  for (const std::string& name : scmState_->RunningMains())
    report += name + "\n";
  return report;
}

Result<std::string> LabMachine::InjectFault(std::string_view fault) {
  // The configuration list is read first for every fault, so a failing List fails even the service
  // faults.
  Result<std::vector<std::string>> names = configs_.List();
  if (!names) return names.error();
  std::string hit;
  if (fault == "delete-config") {
    for (const std::string& name : *names) {
      // Stops at the first failed delete; configurations deleted before it stay deleted.
      if (Result<void> deleted = configs_.Delete(name); !deleted) return deleted.error();
      hit += name + "\n";
    }
    return hit;
  }
  if (fault != "stop-tunnel" && fault != "delete-service") return Errorf("unknown fault %q", fault);
  Result<std::unique_ptr<windows::ServiceManager>> manager = scm_.Connect();
  if (!manager) return manager.error();
  // Every running main other than the controller service is treated as a tunnel service; the
  // result lists each one hit, one per line, and is empty when none runs.
  for (const std::string& name : scmState_->RunningMains()) {
    if (name == program::kWindowsServiceName) continue;
    Result<std::unique_ptr<windows::Service>> service = (*manager)->Open(name);
    if (!service) return service.error();
    if (Result<windows::ServiceStatus> stopped = (*service)->Stop(); !stopped)
      return stopped.error();
    // Waits for the stopped state before a delete, so "delete-service" removes a stopped service.
    if (!scmState_->WaitForState(name, windows::ServiceState::kStopped, 10s))
      return Errorf("%s did not stop within 10 s", name);
    if (fault == "delete-service") {
      if (Result<void> deleted = (*service)->Delete(); !deleted) return deleted.error();
    }
    hit += name + "\n";
  }
  return hit;
}

LabMachine::~LabMachine() {
  stopAll();
}

// Repeats rounds every 10 ms for up to 20 s, re-reading the running mains each round, because a
// service still starting refuses to stop.
void LabMachine::stopAll() {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!scmState_->RunningMains().empty() && std::chrono::steady_clock::now() < deadline) {
    if (Result<std::unique_ptr<windows::ServiceManager>> manager = scm_.Connect()) {
      for (const std::string& name : scmState_->RunningMains()) {
        Result<std::unique_ptr<windows::Service>> service = (*manager)->Open(name);
        // One still starting refuses the stop; the next round asks again.
        if (service) (*service)->Stop().IgnoreError();
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  // Joins every main even when the deadline passed with some still running, so the members those
  // mains use are not destroyed under them.
  scmState_->JoinAll();
}

std::pair<program::windowsPipeResponse, Result<void>> LabMachine::Call(
    const program::windowsPipeRequest& request) {
  // Goes through the shared simulated pipes, as the client identity set up in the constructor.
  return program::callWindowsController(Context::Background(), *pipes_, request);
}

// Builds one tunnel line, then one line per peer; for example, a peer with no endpoint address and
// no allowed IPs prints "endpoint -" and "allowed -".
std::string AdapterReport(std::string_view name, const windows::AdapterConfiguration& decoded) {
  std::string report = Format("tunnel %s listen_port %d public_key %s\n", name,
                              decoded.iface.listenPort, Base64Encode(decoded.iface.publicKey));
  for (const windows::AdapterPeer& peer : decoded.peers) {
    std::string allowed;
    for (const windows::AdapterAllowedIP& ip : peer.allowedIPs) {
      const std::optional<IPPrefix> prefix = ip.Prefix();
      // Allowed IPs are joined with commas, with "?" for an entry whose prefix cannot be formed.
      allowed += (allowed.empty() ? "" : ",") + (prefix ? prefix->String() : std::string("?"));
    }
    const std::optional<IPAddr> address = peer.endpoint.Address();
    const std::string endpoint =
        address ? JoinHostPort(address->String(), std::to_string(peer.endpoint.port)) : "-";
    // Windows counts from 1601 in 100 ns units.
    constexpr std::uint64_t kUnixEpochIn100ns = 116444736000000000ULL;
    // Converts to Unix seconds. For example, lastHandshake = 116444736000000000 + 25,000,000 gives
    // 25,000,000 / 10,000,000 = 2 after integer division; a value at or before the Unix epoch,
    // such as 0 for no handshake, prints 0.
    const std::uint64_t handshake = peer.lastHandshake > kUnixEpochIn100ns
                                        ? (peer.lastHandshake - kUnixEpochIn100ns) / 10000000ULL
                                        : 0;
    report +=
        Format("peer %s endpoint %s allowed %s psk %s handshake %d rx %d tx %d\n",
               Base64Encode(peer.publicKey), endpoint, allowed.empty() ? "-" : allowed,
               peer.presharedKey.IsZero() ? "no" : "yes", handshake, peer.rxBytes, peer.txBytes);
  }
  return report;
}

// Walks the stored configuration names and asks the driver for each adapter; names whose adapter
// cannot be opened, read or decoded are skipped. A failed List gives an empty report.
std::string LabMachine::TunnelReport() {
  std::string report;
  Result<std::vector<std::string>> names = configs_.List();
  if (!names) return report;
  for (const std::string& name : *names) {
    Result<std::unique_ptr<windows::WireGuardAdapter>> adapter = driver_.OpenAdapter(name);
    if (!adapter) continue;
    Result<std::vector<std::uint8_t>> bytes = (*adapter)->GetConfiguration();
    if (!bytes) continue;
    Result<windows::AdapterConfiguration> decoded = windows::DecodeAdapterConfiguration(*bytes);
    // The raw configuration bytes hold key material, so they are wiped as soon as decoding has
    // run, whether or not it succeeded.
    SecureZero(*bytes);
    if (!decoded) continue;
    report += AdapterReport(name, *decoded);
  }
  return report;
}

std::string LabMachine::SessionReport(const std::string& profileID) {
  std::shared_ptr<program::windowsController> controller;
  {
    // The mutex is held only to turn the weak pointer into a shared one; the queries below run
    // outside the lock, and the shared pointer keeps the controller alive during them.
    const std::lock_guard lock(controllerMu_);
    controller = controller_.lock();
  }
  // An expired controller, one never created, or one without this mesh's session all give "no
  // session".
  if (!controller || !controller->hasSession(profileID)) return "no session\n";
  const auto orDash = [](std::string text) { return text.empty() ? std::string("-") : text; };
  // Each empty field prints as "-"; for example, a session with no relay and no STUN URI reads
  // "relay - stun - endpoint <endpoint>".
  return Format("relay %s stun %s endpoint %s\n", orDash(controller->appliedRelay(profileID)),
                orDash(controller->preferredSTUN(profileID)),
                orDash(controller->advertisedEndpoint(profileID)));
}

// Tries the tunnel service command line first; otherwise it accepts only exactly two words, the
// executable path and "windows-service", and anything else gives no main.
std::optional<windows::ServiceMain> LabMachine::programOf(const std::string& commandLine) {
  if (std::optional<windows::ServiceMain> tunnel =
          program::tunnelServiceMainFor(kExecutablePath, commandLine,
                                        program::TunnelRuntimeDeps{.configs = configs_,
                                                                   .driver = driver_,
                                                                   .ip = ip_,
                                                                   .dns = dns_,
                                                                   .firewall = firewall_,
                                                                   .logger = *logger_})) {
    return tunnel;
  }
  const std::vector<std::string> words = windows::SplitCommandLine(commandLine);
  if (words.size() != 2 || words[0] != kExecutablePath || words[1] != "windows-service")
    return std::nullopt;
  program::windowsServiceDeps deps;
  // Runs whenever the controller service creates its controller; it opens a fresh store over the
  // machine's files and records the new controller for SessionReport.
  deps.newController = [this]() -> Result<std::shared_ptr<program::controllerOperations>> {
    Result<std::string> root = windowsstate::DefaultRoot(files_);
    if (!root) return root.error();
    Result<std::shared_ptr<windowsstate::Store>> store =
        windowsstate::New(files_, *protection_, *root);
    if (!store) return store.error();
    std::shared_ptr<program::windowsController> controller = program::newWindowsControllerWithDeps(
        program::windowsControllerDeps{.store = *store,
                                       .files = files_,
                                       .configs = configs_,
                                       .scm = scm_,
                                       .driver = driver_,
                                       .logger = *logger_,
                                       .defaultOrigin = options_.defaultOrigin,
                                       .newHTTPClient = options_.newHTTPClient,
                                       .pollInterval = options_.pollInterval,
                                       .probe = options_.probe,
                                       .limits = {}});
    {
      const std::lock_guard lock(controllerMu_);
      // Replacing the weak pointer under the mutex means SessionReport always reads the latest
      // controller.
      controller_ = controller;
    }
    return std::shared_ptr<program::controllerOperations>(std::move(controller));
  };
  deps.pipes = pipes_;
  deps.identity = identity_;
  deps.interfaces = interfaces_;
  deps.stunAddress = options_.stunAddress;
  // Only a relay-capable machine gets an openResponder; for the others, deps keeps its default.
  if (options_.relayCapable) {
    deps.openResponder =
        [](std::string_view address) -> Result<std::shared_ptr<rendezvous::BindingServer>> {
      Result<std::unique_ptr<rendezvous::BindingServer>> opened =
          rendezvous::NewBindingServerWithOptions(address, /*relayCapable=*/true);
      if (!opened) return opened.error();
      return std::shared_ptr<rendezvous::BindingServer>(std::move(*opened));
    };
  }
  deps.logger = logger_;
  return program::windowsServiceMain(std::move(deps));
}

// Keeps only the lines that begin with "peer ". For example, "tunnel a ...\npeer X ...\npeer Y
// ..." gives the two peer lines; a final line without a newline is still read, because find
// returns npos and min clamps it to the report's size.
std::vector<std::string> PeerLines(std::string_view report) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < report.size()) {
    const std::size_t end = std::min(report.find('\n', start), report.size());
    const std::string_view line = report.substr(start, end - start);
    if (line.starts_with("peer ")) lines.emplace_back(line);
    // Skips the newline; after the last line, start passes the report's size and the loop ends.
    start = end + 1;
  }
  return lines;
}

}  // namespace tvn::lab
