/*
 * Runs one lab machine as its own process. It checks the flags, may read a chosen private key,
 * loads or creates the machine key under the root, and starts a LabMachine on either the UAPI
 * driver or the in-memory simulated driver. AnswerControlRequest then answers each control-socket
 * request by dispatching on its first line. The process blocks until a stop signal, then tears
 * down the control server before the machine.
 */
#include "cmd/talvane-lab/machine_command.h"

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/flags.h"
#include "base/format.h"
#include "base/output.h"
#include "base/random.h"
#include "base/secret.h"
#include "base/stop_signals.h"
#include "cmd/talvane-lab/command.h"
#include "cmd/talvane-lab/control_socket.h"
#include "cmd/talvane-lab/uapi_driver.h"
#include "cmd/talvane/pipe/windows_pipe.h"
#include "platform/windows/sim/sim_ip_configuration.h"
#include "platform/windows/sim/sim_wireguard.h"

namespace tvn::lab {

// The first line is the verb, and everything after the first newline is its argument; a request
// with no newline has an empty argument. For "session\nabc\n" the word is "session" and the rest
// is "abc\n", which is stripped to the profile ID "abc".
std::string AnswerControlRequest(LabMachine& machine, std::string_view request) {
  const std::size_t newline = request.find('\n');
  const std::string_view word = request.substr(0, newline);
  const std::string_view rest =
      newline == std::string_view::npos ? std::string_view() : request.substr(newline + 1);
  if (word == "tunnels") return machine.TunnelReport();
  if (word == "log") return machine.LogText();
  if (word == "services") return machine.ServicesReport();
  if (word == "fault") {
    std::string_view fault = rest;
    while (!fault.empty() && fault.back() == '\n')
      fault.remove_suffix(1);
    Result<std::string> hit = machine.InjectFault(fault);
    return hit ? *hit : "error: " + hit.error().Text() + "\n";
  }
  if (word == "session") {
    std::string_view profileID = rest;
    while (!profileID.empty() && profileID.back() == '\n')
      profileID.remove_suffix(1);
    return machine.SessionReport(std::string(profileID));
  }
  // Any other verb must be "call". A decoding or call failure comes back as one "error: " line
  // instead of a response record, and the lab's client tells the two apart by that prefix.
  if (word != "call") return "error: unknown control request\n";
  Result<program::windowsPipeRequest> decoded = program::decodeWindowsPipeRequest(rest);
  if (!decoded) return "error: " + decoded.error().Text() + "\n";
  // Only a failed call gives an error line. A call that completed with OK false is still encoded
  // as a record, so the client sees the controller's own error text.
  auto [response, called] = machine.Call(*decoded);
  if (!called) return "error: " + called.error().Text() + "\n";
  return program::encodeWindowsPipeResponse(response);
}

namespace {

// The machine's data protection key, kept beside its drives (readable by
// root alone) so that the machine keeps its identity across restarts.
Result<std::array<std::uint8_t, windows::kSimMachineKeySize>> machineKeyIn(
    const std::filesystem::path& root) {
  // An existing file must supply the full key size. A shorter one is an error and is not replaced,
  // so a truncated file never gives the machine a new identity; bytes past the key size are
  // ignored.
  std::array<std::uint8_t, windows::kSimMachineKeySize> key{};
  const std::filesystem::path path = root / "machine.key";
  if (std::ifstream in(path, std::ios::binary); in) {
    in.read(reinterpret_cast<char*>(key.data()), static_cast<std::streamsize>(key.size()));
    if (in.gcount() != static_cast<std::streamsize>(key.size()))
      return Errorf("%s is not a machine key", path.string());
    return key;
  }
  // With no readable file, a random key is drawn and written. The umask 0077 makes the new file
  // owner-only, and the old mask is restored before the write is checked, so it comes back even
  // when writing fails.
  if (Result<void> filled = SecureRandomFill(key); !filled) return filled.error();
  const mode_t previous = umask(0077);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(key.data()), static_cast<std::streamsize>(key.size()));
  out.close();
  umask(previous);
  if (!out) return Errorf("writing %s failed", path.string());
  return key;
}

}  // namespace

Result<void> RunMachineCommand(std::span<const std::string> args) {
  FlagSet flags("machine", StandardError());
  std::string root, origin, caFile, dataPlane;
  std::string privateKeyFile, privateKeyMesh, endpoint;
  bool relay = false;
  flags.String("root", &root, "", "the machine's `directory` (its drives and control socket)");
  flags.String("origin", &origin, "", "the talvane server's `origin` the machine joins at");
  flags.String("ca", &caFile, "", "PEM `file` of CAs that sign the server's certificate");
  flags.String("data-plane", &dataPlane, "real",
               "`real` (wireguard-go in this namespace) or `sim` (the in-memory driver)");
  flags.Bool("relay", &relay, false,
             "tag the mesh STUN responder's answers as a relay's, so that elections choose "
             "this machine");
  flags.String("private-key", &privateKeyFile, "",
               "`file` holding the base64 private key the machine has for the mesh of "
               "-private-key-mesh before it joins");
  flags.String("private-key-mesh", &privateKeyMesh, "", "the Mesh `token` of -private-key");
  flags.String("endpoint", &endpoint, "",
               "the endpoint (`host:port`) of the -private-key enrollment; empty for none");
  // FlagSet has already printed parse errors, so they become kErrLabFlagsReported, which main does
  // not log again. A help request passes through, and main then exits with 0.
  if (Result<void> parsed = flags.Parse(args); !parsed)
    return parsed.error().Is(kErrHelp) ? parsed.error() : kErrLabFlagsReported;
  if (!flags.Args().empty()) return Error::New("machine does not accept positional arguments");
  // Setting exactly one of the key file and its mesh token is rejected.
  if (privateKeyFile.empty() != privateKeyMesh.empty())
    return Error::New("-private-key and -private-key-mesh go together");
  std::optional<LabMachineOptions::ChosenIdentity> identity;
  if (!privateKeyFile.empty()) {
    std::string key = ReadFileText(privateKeyFile);
    // Trailing CR and LF are stripped, so a key file that ends in a newline yields the bare base64
    // key. The local copy is wiped once the identity holds its own copy.
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r'))
      key.pop_back();
    if (key.empty()) return Errorf("reading %s: no private key", privateKeyFile);
    identity = LabMachineOptions::ChosenIdentity{
        .meshToken = privateKeyMesh, .privateKey = key, .origin = origin, .endpoint = endpoint};
    SecureZero(key);
  }
  if (root.empty() || origin.empty()) return Error::New("machine needs -root and -origin");
  if (dataPlane != "real" && dataPlane != "sim")
    return Errorf("unknown data plane %q: real or sim", dataPlane);

  // Stop signals are taken by this thread alone; every other thread
  // inherits the mask.
  const StopSignals stop;

  std::error_code made;
  std::filesystem::create_directories(root, made);
  if (made) return Errorf("creating %s: %s", root, made.message());

  Result<std::array<std::uint8_t, windows::kSimMachineKeySize>> machineKey = machineKeyIn(root);
  if (!machineKey) return machineKey.error();

  // Both data planes are built every time, but only the pair chosen by real is passed to Start.
  // The sim IP configuration shares simDriverState with the sim driver.
  UAPIDriver uapiDriver;
  UAPIIPConfiguration uapiIP(uapiDriver);
  auto simDriverState = std::make_shared<windows::SimDriverState>();
  windows::SimWireGuardDriver simDriver(simDriverState);
  windows::SimIPConfiguration simIP(std::make_shared<windows::SimIPState>(simDriverState));
  const bool real = dataPlane == "real";

  const std::string drives = (std::filesystem::path(root) / "drives").string();
  std::filesystem::create_directories(drives, made);
  if (made) return Errorf("creating %s: %s", drives, made.message());
  Result<std::unique_ptr<LabMachine>> machine = LabMachine::Start(
      LabMachineOptions{
          .root = drives,
          .defaultOrigin = origin,
          .newHTTPClient =
              [caFile](std::chrono::nanoseconds timeout) -> std::shared_ptr<net::HTTPClient> {
            net::HTTPClientOptions options;
            options.timeout = timeout;
            options.ca_file = caFile;
            return std::shared_ptr<net::HTTPClient>(net::NewHTTPClient(std::move(options)));
          },
          .relayCapable = relay,
          .machineKey = *machineKey,
          .identity = std::move(identity)},
      real ? static_cast<windows::WireGuardDriver&>(uapiDriver) : simDriver,
      real ? static_cast<windows::IPConfiguration&>(uapiIP) : simIP);
  if (!machine) return machine.error();

  // The handler holds machine by reference. That stays valid because control is reset before
  // machine at shutdown.
  Result<std::unique_ptr<ControlServer>> control = ControlServer::Listen(
      (std::filesystem::path(root) / kControlSocketName).string(),
      [&machine](std::string_view request) { return AnswerControlRequest(**machine, request); });
  if (!control) return control.error();
  StandardOutput().Write("talvane-lab machine: ready\n");

  stop.Wait();
  control->reset();
  machine->reset();
  return {};
}

}  // namespace tvn::lab
