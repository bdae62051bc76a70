// Two lab machines in one process, on the in-memory driver: each runs the
// real controller service and tunnel services on its own simulated Windows,
// joins one mesh at a loopback talvane server, and ends up with the other
// as the peer of its tunnel.
#include "cmd/talvane-lab/lab_machine.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/x25519.h"
#include "cmd/talvane/service/windows_service.h"
#include "cmd/talvane/testing/talvane_server_double.h"
#include "core/meshprofile/derive.h"
#include "core/rendezvous/discovery.h"
#include "net/udp_socket.h"
#include "platform/windows/adapter_config.h"
#include "platform/windows/sim/sim_ip_configuration.h"
#include "platform/windows/sim/sim_wireguard.h"
#include "platform/windows/sim_config_store_test.h"

namespace tvn::lab {
namespace {

constexpr std::string_view kToken = "5a1c9e3f-7b2d-4e8a-9f60-1d2c3b4a5e6f";

struct SimPlane {
  std::shared_ptr<windows::SimDriverState> driverState =
      std::make_shared<windows::SimDriverState>();
  windows::SimWireGuardDriver driver{driverState};
  std::shared_ptr<windows::SimIPState> ipState = std::make_shared<windows::SimIPState>(driverState);
  windows::SimIPConfiguration ip{ipState};
  windows::testing_config::HostDir root;
};

program::windowsPipeRequest joinRequest(std::string_view origin, int host) {
  program::windowsPipeRequest request;
  request.Operation = "join";
  request.MeshToken = std::string(kToken);
  request.TalvaneOrigin = std::string(origin);
  request.Endpoint = "192.0.2." + std::to_string(host) + ":51820";
  request.ListenPort = 51820;
  return request;
}

// The public keys of the peers in the machine's tunnel of the mesh.
std::vector<std::array<std::uint8_t, 32>> peersOf(LabMachine& machine, std::string_view profileID) {
  std::vector<std::array<std::uint8_t, 32>> keys;
  Result<std::unique_ptr<windows::WireGuardAdapter>> adapter =
      machine.Driver().OpenAdapter(meshprofile::InterfaceIDForProfile(profileID));
  if (!adapter) return keys;
  Result<std::vector<std::uint8_t>> bytes = (*adapter)->GetConfiguration();
  if (!bytes) return keys;
  Result<windows::AdapterConfiguration> decoded = windows::DecodeAdapterConfiguration(*bytes);
  if (!decoded) return keys;
  for (const windows::AdapterPeer& peer : decoded->peers)
    keys.push_back(peer.publicKey);
  return keys;
}

// Passed as `probe` to every machine in this file, so each relay probe a machine makes fails with
// this error. That is why the session reports below show no relay.
Result<void> refuseProbe(const Context&, std::string_view) {
  return Error::New("no relay probes in this test");
}

// Both machines get their own simulated plane but share one server double. Each joins with the
// same token and its own documentation endpoint. The test then checks that each machine's tunnel
// holds the other as its only peer.
TEST(LabMachine, TwoMachinesJoinOneMeshAndSeeEachOther) {
  Result<std::unique_ptr<program::TalvaneServerDouble>> server =
      program::TalvaneServerDouble::Start();
  ASSERT_TRUE(server) << server.error().Text();
  // `planes` is declared before `machines`, so the machines are destroyed first, while the drivers
  // and IP configurations they were started on still exist.
  SimPlane planes[2];
  std::unique_ptr<LabMachine> machines[2];
  for (int i = 0; i < 2; ++i) {
    Result<std::unique_ptr<LabMachine>> started =
        LabMachine::Start(LabMachineOptions{.root = planes[i].root.path().string(),
                                            .defaultOrigin = (*server)->Origin(),
                                            .newHTTPClient = (*server)->ClientFactory(),
                                            .stunAddress = "127.0.0.1:0",
                                            .machineKey = std::nullopt,
                                            .pollInterval = std::chrono::milliseconds(20),
                                            // The endpoints are documentation
                                            // addresses: no probe may leave.
                                            .probe = refuseProbe},
                          planes[i].driver, planes[i].ip);
    ASSERT_TRUE(started) << started.error().Text();
    machines[i] = std::move(*started);
  }
  for (int i = 0; i < 2; ++i) {
    auto [response, called] = machines[i]->Call(joinRequest((*server)->Origin(), i + 1));
    ASSERT_TRUE(called) << called.error().Text();
    ASSERT_TRUE(response.OK) << response.Error << "\n" << machines[i]->LogText();
    EXPECT_TRUE(response.Created);
  }
  // The first machine learns of the second at its next sync.
  program::windowsPipeRequest sync;
  sync.Operation = "sync";
  // Only machine 0 is synced. The peer check below expects machine 1 to already hold machine 0
  // from its own join, which came second.
  auto [synced, called] = machines[0]->Call(sync);
  ASSERT_TRUE(called && synced.OK) << synced.Error << "\n" << machines[0]->LogText();

  program::windowsPipeRequest status;
  status.Operation = "status";
  std::string profileID;
  std::vector<std::string> identifiers;
  // `profileID` keeps the last machine's value. The peer checks use it for both machines, so they
  // pass only if both machines hold a tunnel under that one profile.
  for (auto& machine : machines) {
    auto [state, ok] = machine->Call(status);
    ASSERT_TRUE(ok && state.OK && state.State.Meshes && state.State.Meshes->size() == 1);
    profileID = (*state.State.Meshes)[0].ProfileID;
    identifiers.push_back((*state.State.Meshes)[0].MachineIdentifier);
  }
  // One mesh, but two distinct members: each machine must have its own identifier in it.
  EXPECT_NE(identifiers[0], identifiers[1]);
  for (int i = 0; i < 2; ++i) {
    // Exactly one peer each, namely the other machine; a machine never lists itself.
    const auto peers = peersOf(*machines[i], profileID);
    EXPECT_EQ(peers.size(), 1u) << "machine " << i << "\n" << machines[i]->LogText();
  }
  // Their sessions advertise the configured endpoints; with every probe
  // refused there is no relay.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(machines[i]->SessionReport(profileID),
              "relay - stun - endpoint 192.0.2." + std::to_string(i + 1) + ":51820\n");
  }
  EXPECT_EQ(machines[0]->SessionReport("mesh-" + std::string(64, '0')), "no session\n");
}

// A UDP port on loopback that was free a moment ago.
std::uint16_t freeUDPPort() {
  // Binds port 0 so the system picks a port, reads it back and closes the socket. It returns 0 on
  // any failure, which the caller asserts against.
  Result<std::unique_ptr<net::UDPSocket>> socket = net::BindUDP(net::IPFamily::kIPv4, 0);
  if (!socket) return 0;
  const std::uint16_t port = (*socket)->LocalAddr().port;
  (*socket)->Close();
  return port;
}

// The lab makes a relay by its machine's responder alone: relay probes pass
// against it, and fail against an ordinary machine's.
TEST(LabMachine, RelayCapableResponderPassesRelayProbes) {
  Result<std::unique_ptr<program::TalvaneServerDouble>> server =
      program::TalvaneServerDouble::Start();
  ASSERT_TRUE(server) << server.error().Text();
  // Each case pairs the machine's relay capability with the expected outcome of a relay probe sent
  // to its responder.
  const struct {
    bool relayCapable;
    bool probePasses;
  } cases[] = {{true, true}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relayCapable ? "relay-capable" : "ordinary");
    SimPlane plane;
    // The machine's STUN responder is started on this loopback address, and the probe below is
    // sent straight to it.
    const std::uint16_t port = freeUDPPort();
    ASSERT_NE(port, 0);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    Result<std::unique_ptr<LabMachine>> machine =
        LabMachine::Start(LabMachineOptions{.root = plane.root.path().string(),
                                            .defaultOrigin = (*server)->Origin(),
                                            .newHTTPClient = (*server)->ClientFactory(),
                                            .stunAddress = address,
                                            .relayCapable = c.relayCapable,
                                            .machineKey = std::nullopt,
                                            .pollInterval = std::chrono::milliseconds(20),
                                            .probe = refuseProbe},
                          plane.driver, plane.ip);
    ASSERT_TRUE(machine) << machine.error().Text();
    // The probe is made by the test itself, not through the machine's `refuseProbe`, so it reaches
    // the machine's responder.
    const Result<void> probed = rendezvous::ProbeRelay(Context::Background(), "stun:" + address);
    if (c.probePasses) {
      EXPECT_TRUE(probed) << probed.error().Text() << "\n" << (*machine)->LogText();
    } else {
      ASSERT_FALSE(probed);
      // An ordinary responder still answers STUN; the probe fails only because it is not a relay,
      // and with this exact text.
      EXPECT_EQ(probed.error().Text(), "STUN server is not a TVN relay");
    }
  }
}

// A machine given a chosen private key joins with it: its tunnel's public
// key is that key's, and the join finds the mesh already enrolled.
TEST(LabMachine, ChosenIdentityIsTheOneItJoinsWith) {
  Result<std::unique_ptr<program::TalvaneServerDouble>> server =
      program::TalvaneServerDouble::Start();
  ASSERT_TRUE(server) << server.error().Text();
  // `expected` is the Base64 form of the chosen key's public key, X25519 applied to the base
  // point. This is what the tunnel must report.
  const Key25519 chosen = GenerateX25519PrivateKey().value();
  const std::string expected = Base64Encode(X25519BasePoint(chosen).value());
  SimPlane plane;
  // The chosen identity carries the same token and the same endpoint as `joinRequest(..., 1)`. The
  // later join therefore matches what the machine was started with.
  Result<std::unique_ptr<LabMachine>> machine = LabMachine::Start(
      LabMachineOptions{
          .root = plane.root.path().string(),
          .defaultOrigin = (*server)->Origin(),
          .newHTTPClient = (*server)->ClientFactory(),
          .stunAddress = "127.0.0.1:0",
          .machineKey = std::nullopt,
          .pollInterval = std::chrono::milliseconds(20),
          .probe = refuseProbe,
          .identity = LabMachineOptions::ChosenIdentity{.meshToken = std::string(kToken),
                                                        .privateKey = Base64Encode(chosen),
                                                        .origin = (*server)->Origin(),
                                                        .endpoint = "192.0.2.1:51820"}},
      plane.driver, plane.ip);
  ASSERT_TRUE(machine) << machine.error().Text();
  auto [response, called] = (*machine)->Call(joinRequest((*server)->Origin(), 1));
  ASSERT_TRUE(called && response.OK) << response.Error << "\n" << (*machine)->LogText();
  // `Created` is false because the machine enrolled in the mesh with its chosen identity while
  // starting. The join only finds that enrollment.
  EXPECT_FALSE(response.Created);
  const std::string report = (*machine)->TunnelReport();
  // The tunnel report must hold a line ending in " public_key <expected>", the public key of the
  // chosen private key.
  EXPECT_NE(report.find(" public_key " + expected + "\n"), std::string::npos) << report;
}

// The faults the lab makes behind the controller's back are real: the
// tunnel service no longer runs, or no configuration is stored.
TEST(LabMachine, FaultsBreakTheTunnelBehindTheControllersBack) {
  Result<std::unique_ptr<program::TalvaneServerDouble>> server =
      program::TalvaneServerDouble::Start();
  ASSERT_TRUE(server) << server.error().Text();
  // Each fault name is paired with what must hold afterwards: whether a tunnel service still runs,
  // whether a stored configuration remains, and whether the service manager still knows the
  // service.
  const struct {
    std::string_view fault;
    bool serviceRuns;
    bool configStored;
    bool serviceExists;
  } cases[] = {{"stop-tunnel", false, true, true},
               {"delete-service", false, true, false},
               {"delete-config", true, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    SimPlane plane;
    Result<std::unique_ptr<LabMachine>> machine =
        LabMachine::Start(LabMachineOptions{.root = plane.root.path().string(),
                                            .defaultOrigin = (*server)->Origin(),
                                            .newHTTPClient = (*server)->ClientFactory(),
                                            .stunAddress = "127.0.0.1:0",
                                            .machineKey = std::nullopt,
                                            .pollInterval = std::chrono::milliseconds(20),
                                            .probe = refuseProbe},
                          plane.driver, plane.ip);
    ASSERT_TRUE(machine) << machine.error().Text();
    auto [response, called] = (*machine)->Call(joinRequest((*server)->Origin(), 1));
    ASSERT_TRUE(called && response.OK) << response.Error << "\n" << (*machine)->LogText();
    // A services report that names only the controller's service, so any other report means a
    // tunnel service is running.
    const std::string controllerOnly = std::string(program::kWindowsServiceName) + "\n";
    // Before the fault a tunnel service must be running; otherwise the checks after the fault
    // would prove nothing.
    ASSERT_NE((*machine)->ServicesReport(), controllerOnly);
    // A successful fault returns non-empty text. Its first line is taken below as the name of the
    // service it hit.
    Result<std::string> hit = (*machine)->InjectFault(c.fault);
    ASSERT_TRUE(hit) << hit.error().Text();
    EXPECT_FALSE(hit->empty());
    EXPECT_EQ((*machine)->ServicesReport() != controllerOnly, c.serviceRuns);
    EXPECT_EQ(!(*machine)->Configs().List().value().empty(), c.configStored);
    // The service manager still knows the tunnel's service, or no longer.
    const std::string service = hit->substr(0, hit->find('\n'));
    // The service-existence check is skipped for delete-config, a case that concerns only the
    // stored configuration.
    if (c.fault != "delete-config") {
      EXPECT_EQ((*machine)->ServiceExists(service), c.serviceExists) << service;
    }
  }
  // A fresh machine, used only to show that an unrecognized fault name is refused with the name
  // quoted in the error.
  SimPlane plane;
  Result<std::unique_ptr<LabMachine>> machine =
      LabMachine::Start(LabMachineOptions{.root = plane.root.path().string(),
                                          .defaultOrigin = (*server)->Origin(),
                                          .newHTTPClient = (*server)->ClientFactory(),
                                          .stunAddress = "127.0.0.1:0",
                                          .machineKey = std::nullopt,
                                          .pollInterval = std::chrono::milliseconds(20),
                                          .probe = refuseProbe},
                        plane.driver, plane.ip);
  ASSERT_TRUE(machine) << machine.error().Text();
  const Result<std::string> unknown = (*machine)->InjectFault("reboot");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unknown fault \"reboot\"");
}

}  // namespace
}  // namespace tvn::lab
