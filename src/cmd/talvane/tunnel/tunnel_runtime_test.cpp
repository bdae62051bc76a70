// The tunnel runtime as the service manager runs it: on a simulated machine
// whose manager starts talvane.exe's tunnel services from their command lines.
#include "cmd/talvane/tunnel/tunnel_runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/hex.h"
#include "cmd/talvane/testing/sim_tunnel_machine.h"
#include "platform/windows/adapter_config.h"
#include "platform/windows/path.h"
#include "platform/windows/tunnel_name.h"
#include "platform/windows/windows_error.h"

namespace tvn::program {
namespace {

using windows::KeyBytes;
using windows::ServiceState;
using namespace std::chrono_literals;

// The tunnel name: "tvn-" and ten digits, the shape the log regexes below match with tvn-\d{10}.
constexpr std::string_view kName = "tvn-0123456789";
// The service name is "WireGuardTunnel$" followed by the tunnel name; every lookup of the service
// record and every wait goes through this name.
constexpr std::string_view kServiceName = "WireGuardTunnel$tvn-0123456789";

// Copies the decoded bytes into the front of a zero-filled key, so any key byte the hex does not
// cover stays zero; .value() means the text must be valid hex.
KeyBytes KeyFromHex(std::string_view hex) {
  KeyBytes key{};
  const std::vector<std::uint8_t> bytes = HexDecode(hex).value();
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// Gives a key whose bytes are all `byte`, so each peer key is distinct and its Base64 and hex
// forms are easy to search for in the log.
KeyBytes Filled(std::uint8_t byte) {
  KeyBytes key;
  key.fill(byte);
  return key;
}

// RFC 7748, section 6.1: Alice's private key and its public key.
const KeyBytes kPrivate =
    KeyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
// The public key the driver must report for the interface: the runtime hands over only kPrivate,
// and the driver derives this one from it (checked by the first test).
const KeyBytes kPublic =
    KeyFromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
// Peer A's key, peer B's key and peer A's preshared key; the Base64 and hex texts of these appear
// in SecretAndAddressTexts.
const KeyBytes kPeerA = Filled(0xa1);
const KeyBytes kPeerB = Filled(0xb2);
const KeyBytes kPresharedA = Filled(0x5c);

// P and A parse text that is valid in every call here; .value() would make a malformed literal
// fail the test at once.
IPPrefix P(std::string_view text) {
  return IPPrefix::Parse(text).value();
}
IPAddr A(std::string_view text) {
  return IPAddr::Parse(text).value();
}

// Two peers: one with a preshared key, keepalive, an IPv4 endpoint and one
// route of each family; one without preshared key or keepalive, an IPv6
// endpoint and wider routes, one of them written with host bits.
windows::TunnelConfig MeshConfig(std::string_view name = kName) {
  // Takes the name as a parameter so the failure test can save a second tunnel under another name.
  windows::TunnelConfig config;
  config.name = name;
  config.iface.privateKey = windows::SecretKey(kPrivate);
  config.iface.addresses = {P("10.20.30.2/24"), P("fd00:20::2/64")};
  config.iface.listenPort = 51820;
  config.iface.mtu = 1380;
  windows::TunnelPeer a;
  a.publicKey = kPeerA;
  a.presharedKey = windows::SecretKey(kPresharedA);
  a.allowedIPs = {P("10.20.30.3/32"), P("fd00:20::3/128")};
  a.endpoint = {"192.0.2.10", 51820};
  a.persistentKeepalive = 25;
  windows::TunnelPeer b;
  b.publicKey = kPeerB;
  // "fd00:99::1/48" carries host bits; the driver and the route table both hold it as
  // "fd00:99::/48", as the first test checks.
  b.allowedIPs = {P("10.99.0.0/16"), P("fd00:99::1/48")};
  b.endpoint = {"2001:db8::7", 4500};
  config.peers = {a, b};
  return config;
}

// Every text of the configuration that must never reach a log line.
std::vector<std::string> SecretAndAddressTexts() {
  // "10.20.30" covers the interface addresses and peer A's IPv4 route, and "fd00:" every IPv6
  // text. "nonexistent" is the unresolvable host of a later test, which skips this entry because
  // its one line must name that host. The full Base64 of kPeerA is listed because log lines may
  // show only its first eight characters.
  return {Base64Encode(kPrivate),
          Base64Encode(kPresharedA),
          Base64Encode(kPeerA),
          HexEncode(kPrivate),
          HexEncode(kPresharedA),
          "10.20.30",
          "fd00:",
          "192.0.2.10",
          "2001:db8",
          "10.99.",
          "nonexistent"};
}

// Finds a reported peer by public key, not by position, and returns nullptr when no peer has that
// key; callers ASSERT_NE before using the result.
const windows::AdapterPeer* FindPeer(const windows::AdapterConfiguration& config,
                                     const KeyBytes& key) {
  for (const windows::AdapterPeer& peer : config.peers)
    if (peer.publicKey == key) return &peer;
  return nullptr;
}

// Builds the driver's form of each prefix, so the expected allowed IPs can be compared with the
// decoded driver configuration.
std::vector<windows::AdapterAllowedIP> AllowedIPs(std::initializer_list<std::string_view> texts) {
  std::vector<windows::AdapterAllowedIP> out;
  for (std::string_view text : texts)
    out.push_back(windows::AdapterAllowedIP::From(P(text)));
  return out;
}

// Splits on '\n'. A trailing newline adds no empty last line, because the loop ends once start
// reaches the size: "x\ny\n" and "x\ny" both give {"x","y"}, "" gives {}, and "x\n\ny" keeps the
// empty middle line.
std::vector<std::string> LogLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The log's lines without those of the runtime's ordinary steps (starting,
// adapter created, running, ...): what it says beyond them.
std::vector<std::string> NonStepLines(const std::string& text) {
  // Compiled once. regex_match has to match the whole line, so a failure line such as "adding the
  // inbound firewall rule failed with ..." stays in the result even though it starts like a step.
  // The leading .* absorbs the date and time.
  static const std::regex step(
      R"(.* tunnel tvn-\d{10}: (starting|DNS registration of the adapter turned off|)"
      R"(WireGuardNT adapter created|inbound firewall rule of the listen port added|running|)"
      R"(stopping|inbound firewall rule removed|stopped; the adapter is removed))");
  // Keeps only the lines the step pattern rejects; each is moved out of the temporary vector that
  // LogLines returned.
  std::vector<std::string> lines;
  for (std::string& line : LogLines(text))
    if (!std::regex_match(line, step)) lines.push_back(std::move(line));
  return lines;
}

// Each test gets its own SimTunnelMachine as a member, so services, adapters, rules and logs never
// carry over between tests.
class TunnelRuntimeTest : public ::testing::Test {
 protected:
  // Creates the tunnel service of the configuration at `configPath` as the
  // tunnel service management creates it.
  std::unique_ptr<windows::Service> CreateService(std::string_view configPath) {
    // Connecting to the simulated manager is expected to succeed; .value() makes a failure here
    // stop the test.
    std::unique_ptr<windows::ServiceManager> manager = machine.scm.Connect().value();
    windows::ServiceConfig config;
    // An own-process service with automatic start that depends on Nsi and TcpIp. On Windows the
    // manager starts those dependencies before the tunnel service.
    config.serviceType = windows::kServiceWin32OwnProcess;
    config.startType = windows::kServiceAutoStart;
    // The service runs the program's command line, not the runtime directly, so each start also
    // goes through the program's argument handling and path cleaning.
    config.binaryPathName = SimTunnelMachine::TunnelServiceCommandLine(configPath);
    config.displayName = "Talvane Tunnel: " + std::string(kName);
    config.dependencies = {"Nsi", "TcpIp"};
    Result<std::unique_ptr<windows::Service>> service = manager->Create(kServiceName, config);
    // EXPECT rather than ASSERT, because ASSERT cannot return a value from this function; on
    // failure it returns nullptr, which every caller checks with ASSERT_NE.
    EXPECT_TRUE(service.has_value()) << (service ? "" : service.error().Text());
    return service ? std::move(*service) : nullptr;
  }

  // Reads the simulated manager's record directly; if no such service exists it returns a
  // default-constructed status.
  windows::ServiceStatus Status() {
    const std::optional<windows::SimServiceRecord> record =
        machine.scmState->Find(std::string(kServiceName));
    return record ? record->status : windows::ServiceStatus{};
  }

  // Waits at most ten seconds and returns false on timeout; callers wrap it in ASSERT_TRUE, so a
  // hung service fails the test instead of blocking it.
  bool WaitFor(ServiceState state) {
    return machine.scmState->WaitForState(std::string(kServiceName), state, 10s);
  }

  // The adapter's configuration as the driver reports it.
  windows::AdapterConfiguration Reported() {
    // Uses a second driver object over the same driver state, as another process would, and opens
    // the adapter by name. It then decodes the byte layout returned by GetConfiguration. On any
    // failure it records the failure and returns an empty configuration, which the later size
    // assertions then reject.
    windows::SimWireGuardDriver reader(machine.driverState);
    Result<std::unique_ptr<windows::WireGuardAdapter>> adapter = reader.OpenAdapter(kName);
    if (!adapter) {
      ADD_FAILURE() << adapter.error().Text();
      return {};
    }
    Result<std::vector<std::uint8_t>> bytes = (*adapter)->GetConfiguration();
    EXPECT_TRUE(bytes.has_value());
    Result<windows::AdapterConfiguration> decoded =
        windows::DecodeAdapterConfiguration(bytes.value_or(std::vector<std::uint8_t>{}));
    EXPECT_TRUE(decoded.has_value());
    return decoded.value_or(windows::AdapterConfiguration{});
  }

  SimTunnelMachine machine;
};

TEST_F(TunnelRuntimeTest, RunsTheTunnelUntilStoppedAndRemovesItsAdapter) {
  const std::string path = machine.SaveConfig(MeshConfig()).value();
  std::unique_ptr<windows::Service> service = CreateService(path);
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(service->Start({}).has_value());
  ASSERT_TRUE(WaitFor(ServiceState::kRunning));
  // Once running, the service accepts exactly stop and shutdown and nothing else.
  EXPECT_EQ(Status().controlsAccepted, windows::kAcceptStop | windows::kAcceptShutdown);

  // A copy of the adapter's record, so its LUID can still be used after the adapter has been
  // removed at stop.
  const std::optional<windows::SimAdapterInfo> adapter = machine.driverState->Adapter(kName);
  ASSERT_TRUE(adapter.has_value());
  EXPECT_EQ(adapter->name, kName);
  EXPECT_EQ(adapter->tunnelType, kTunnelAdapterType);
  // The adapter's GUID is the one fixedTunnelGuid derives from the tunnel name, not a fresh one.
  EXPECT_EQ(adapter->guid, fixedTunnelGuid(kName));
  EXPECT_EQ(adapter->state, windows::AdapterState::kUp);

  const windows::AdapterConfiguration reported = Reported();
  EXPECT_EQ(reported.iface.publicKey, kPublic);
  EXPECT_EQ(reported.iface.listenPort, 51820);
  ASSERT_EQ(reported.peers.size(), 2u);
  const windows::AdapterPeer* a = FindPeer(reported, kPeerA);
  ASSERT_NE(a, nullptr);
  // The preshared key is compared as SecretKeyMaterial, the form the driver reports.
  EXPECT_EQ(a->presharedKey, windows::SecretKeyMaterial(kPresharedA));
  EXPECT_EQ(a->persistentKeepalive, 25);
  EXPECT_EQ(a->endpoint, windows::AdapterEndpoint::From(A("192.0.2.10"), 51820));
  EXPECT_EQ(a->allowedIPs, AllowedIPs({"10.20.30.3/32", "fd00:20::3/128"}));
  const windows::AdapterPeer* b = FindPeer(reported, kPeerB);
  ASSERT_NE(b, nullptr);
  // A peer configured without a preshared key has all-zero key material and no preshared-key flag.
  EXPECT_TRUE(b->presharedKey.IsZero());
  EXPECT_EQ(b->flags & windows::kPeerHasPresharedKey, 0u);
  EXPECT_EQ(b->persistentKeepalive, 0);
  EXPECT_EQ(b->endpoint, windows::AdapterEndpoint::From(A("2001:db8::7"), 4500));
  EXPECT_EQ(b->allowedIPs, AllowedIPs({"10.99.0.0/16", "fd00:99::/48"}));

  // The interface addresses are kept in the order of the configuration.
  EXPECT_EQ(machine.ipState->Addresses(adapter->luid),
            (std::vector<IPPrefix>{P("10.20.30.2/24"), P("fd00:20::2/64")}));
  // Added family by family, IPv4 first, each in the peers' order.
  EXPECT_EQ(machine.ipState->Routes(adapter->luid),
            (std::vector<IPPrefix>{P("10.20.30.3/32"), P("10.99.0.0/16"), P("fd00:20::3/128"),
                                   P("fd00:99::/48")}));
  // The MTU from the configuration (1380) is the one the interface now has.
  EXPECT_EQ(machine.ipState->MTU(adapter->luid), 1380u);

  ASSERT_TRUE(service->Stop().has_value());
  ASSERT_TRUE(WaitFor(ServiceState::kStopped));
  // A stop after a normal run ends the service with a zero Windows exit code and a zero
  // service-specific code.
  EXPECT_EQ(Status().win32ExitCode, 0u);
  EXPECT_EQ(Status().serviceExitCode, 0u);
  // Stopping removes the adapter, and no addresses remain under its former LUID.
  EXPECT_TRUE(machine.driverState->AdapterNames().empty());
  EXPECT_TRUE(machine.ipState->Addresses(adapter->luid).empty());
  // The log says what happened, step by step, and nothing of the
  // configuration.
  const std::string log = machine.LogText();
  // Every line must begin with "YYYY/MM/DD HH:MM:SS ", which is 10 + 1 + 8 + 1 = 20 characters, so
  // substr(20) leaves only the message.
  std::vector<std::string> messages;
  for (const std::string& line : LogLines(log)) {
    ASSERT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*)")))
        << line;
    messages.push_back(line.substr(20));
  }
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "tunnel tvn-0123456789: starting",
                          "tunnel tvn-0123456789: DNS registration of the adapter turned off",
                          "tunnel tvn-0123456789: WireGuardNT adapter created",
                          "tunnel tvn-0123456789: inbound firewall rule of the listen port added",
                          "tunnel tvn-0123456789: running",
                          "tunnel tvn-0123456789: stopping",
                          "tunnel tvn-0123456789: inbound firewall rule removed",
                          "tunnel tvn-0123456789: stopped; the adapter is removed",
                      }));
  // None of the key, address or host texts may appear anywhere in the log.
  for (const std::string& text : SecretAndAddressTexts())
    EXPECT_EQ(log.find(text), std::string::npos) << text;
  // Neither the listen port nor peer A's endpoint port may appear in the log either; both are
  // 51820.
  EXPECT_EQ(log.find("51820"), std::string::npos);
}

// The adapter never registers in DNS: its registration is off before it
// exists. Its listen port is open to inbound handshakes while it runs, and
// closed again when it stops; a rule another program made stays.
TEST_F(TunnelRuntimeTest, TurnsOffDnsRegistrationAndAdmitsHandshakesWhileRunning) {
  // A rule made by another program on port 53; it must survive the tunnel's start and its stop.
  const windows::FirewallRule other{.name = "Other (UDP-In)",
                                    .description = "",
                                    .group = "Other",
                                    .program = "",
                                    .localPort = 53};
  machine.firewall.PutRule(other);
  // In the simulation every adapter GUID registers in DNS until it is turned off, including the
  // GUID of an adapter that does not exist yet.
  ASSERT_TRUE(machine.dns.RegistersInDns(fixedTunnelGuid(kName)));
  const std::string path = machine.SaveConfig(MeshConfig()).value();
  std::unique_ptr<windows::Service> service = CreateService(path);
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(service->Start({}).has_value());
  ASSERT_TRUE(WaitFor(ServiceState::kRunning));
  EXPECT_FALSE(machine.dns.RegistersInDns(fixedTunnelGuid(kName)));
  // Only this tunnel's GUID is turned off; another tunnel's GUID still registers.
  EXPECT_TRUE(machine.dns.RegistersInDns(fixedTunnelGuid("tvn-9999999999")));
  const windows::FirewallRule rule{
      .name = "Talvane tunnel tvn-0123456789 (UDP-In)",
      .description = "Inbound WireGuard handshakes of the Talvane tunnel tvn-0123456789.",
      .group = "Talvane",
      .program = "",
      .localPort = 51820};
  // The tunnel's rule is added after the existing one, with its name, description and group
  // derived from the tunnel name and its port set to the listen port.
  EXPECT_EQ(machine.firewall.Rules(), (std::vector<windows::FirewallRule>{other, rule}));

  ASSERT_TRUE(service->Stop().has_value());
  ASSERT_TRUE(WaitFor(ServiceState::kStopped));
  // Stopping removes only the tunnel's own rule, and DNS registration stays off afterwards.
  EXPECT_EQ(machine.firewall.Rules(), std::vector<windows::FirewallRule>{other});
  EXPECT_FALSE(machine.dns.RegistersInDns(fixedTunnelGuid(kName)));
}

// A firewall that refuses the rule costs the tunnel nothing but inbound
// handshakes: it runs, and the log says what failed, with the code.
TEST_F(TunnelRuntimeTest, RunsWhenTheFirewallRefusesTheRuleAndSaysSo) {
  // With the firewall not elevated, every request to add a rule is refused, and the log shows
  // Windows error 5, access denied.
  machine.firewall.SetElevated(false);
  const std::string path = machine.SaveConfig(MeshConfig()).value();
  std::unique_ptr<windows::Service> service = CreateService(path);
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(service->Start({}).has_value());
  ASSERT_TRUE(WaitFor(ServiceState::kRunning));
  EXPECT_TRUE(machine.firewall.Rules().empty());
  ASSERT_TRUE(service->Stop().has_value());
  ASSERT_TRUE(WaitFor(ServiceState::kStopped));
  EXPECT_EQ(Status().serviceExitCode, 0u);
  const std::string log = machine.LogText();
  EXPECT_NE(log.find(" tunnel tvn-0123456789: adding the inbound firewall rule failed with "
                     "Windows error 5\n"),
            std::string::npos)
      << log;
  // No rule was added, so stopping does not try to remove one either.
  EXPECT_EQ(log.find("removing the inbound firewall rule"), std::string::npos) << log;
}

TEST_F(TunnelRuntimeTest, ARestartComesBackUnderTheSameGuid) {
  const std::string path = machine.SaveConfig(MeshConfig()).value();
  std::unique_ptr<windows::Service> service = CreateService(path);
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(service->Start({}).has_value());
  ASSERT_TRUE(WaitFor(ServiceState::kRunning));
  // The first run's LUID, kept so the second run's adapter can be compared with it.
  const windows::NetLuid first = machine.driverState->Adapter(kName).value().luid;
  ASSERT_TRUE(service->Stop().has_value());
  ASSERT_TRUE(WaitFor(ServiceState::kStopped));

  ASSERT_TRUE(service->Start({}).has_value());
  ASSERT_TRUE(WaitFor(ServiceState::kRunning));
  const windows::SimAdapterInfo again = machine.driverState->Adapter(kName).value();
  EXPECT_EQ(again.guid, fixedTunnelGuid(kName));
  // The same GUID comes back, but the LUID differs, because the adapter is a new one.
  EXPECT_NE(again.luid, first);
  EXPECT_EQ(again.state, windows::AdapterState::kUp);
}

TEST_F(TunnelRuntimeTest, LeavesTheMtuAloneWhenTheConfigurationHasNone) {
  windows::TunnelConfig config = MeshConfig();
  // An MTU of zero means the configuration sets none. std::nullopt below means the runtime never
  // set an MTU on the interface.
  config.iface.mtu = 0;
  std::unique_ptr<windows::Service> service = CreateService(machine.SaveConfig(config).value());
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(service->Start({}).has_value());
  ASSERT_TRUE(WaitFor(ServiceState::kRunning));
  EXPECT_EQ(machine.ipState->MTU(machine.driverState->Adapter(kName).value().luid), std::nullopt);
}

// The driver takes addresses only: a host name is resolved when the tunnel
// starts, preferring IPv4.
TEST_F(TunnelRuntimeTest, ResolvesAnEndpointHostName) {
  windows::TunnelConfig config = MeshConfig();
  config.peers[0].endpoint = {"localhost", 51999};
  std::unique_ptr<windows::Service> service = CreateService(machine.SaveConfig(config).value());
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(service->Start({}).has_value());
  ASSERT_TRUE(WaitFor(ServiceState::kRunning)) << machine.LogText();
  const windows::AdapterConfiguration reported = Reported();
  const windows::AdapterPeer* a = FindPeer(reported, kPeerA);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->endpoint, windows::AdapterEndpoint::From(A("127.0.0.1"), 51999));
}

// A machine whose interfaces have no IPv6 (disabled or unbound): the tunnel
// runs its IPv4 half, skipping the IPv6 addresses and routes with one line
// that says why; the driver still has every peer's allowed IPs. Without IPv4
// the tunnel does not start: the mesh needs it.
TEST(TunnelRuntimeFamilyTest, RunsWithoutIPv6AndNeverWithoutIPv4) {
  // One machine setup per case: `unbound` is the address family turned off, `runs` is the state to
  // wait for, and `line` is a regex fragment, which is why its parentheses are escaped.
  struct Case {
    std::string label;
    windows::SimIPFamily unbound;
    bool runs;
    std::vector<IPPrefix> addresses;
    std::vector<IPPrefix> routes;
    std::string line;  // after the date, time and tunnel name
  };
  const Case cases[] = {
      {"IPv6 unbound",
       windows::SimIPFamily::kIPv6,
       true,
       {P("10.20.30.2/24")},
       {P("10.20.30.3/32"), P("10.99.0.0/16")},
       R"(IPv6 addresses and routes skipped: the interface has no IPv6 \(disabled or unbound on )"
       R"(this machine; Windows error 1168\))"},
      {"IPv4 unbound",
       windows::SimIPFamily::kIPv4,
       false,
       {},
       {},
       "adding the interface addresses failed with Windows error 1168"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SimTunnelMachine machine;
    // Unbinds one address family on the simulated interfaces before anything starts.
    machine.ipState->SetFamilyBound(c.unbound, false);
    const std::string path = machine.SaveConfig(MeshConfig()).value();
    std::unique_ptr<windows::ServiceManager> manager = machine.scm.Connect().value();
    windows::ServiceConfig config;
    // Only the binary path is set; nothing else in the service configuration affects this test.
    config.binaryPathName = SimTunnelMachine::TunnelServiceCommandLine(path);
    std::unique_ptr<windows::Service> service = manager->Create(kServiceName, config).value();
    ASSERT_TRUE(service->Start({}).has_value());
    // Without IPv6 the service must reach running. Without IPv4 it must reach stopped, having
    // failed at the addresses step.
    const ServiceState want = c.runs ? ServiceState::kRunning : ServiceState::kStopped;
    ASSERT_TRUE(machine.scmState->WaitForState(std::string(kServiceName), want, 10s))
        << machine.LogText();

    if (c.runs) {
      const windows::SimAdapterInfo adapter = machine.driverState->Adapter(kName).value();
      EXPECT_EQ(machine.ipState->Addresses(adapter.luid), c.addresses);
      EXPECT_EQ(machine.ipState->Routes(adapter.luid), c.routes);
      // The MTU is still set when the IPv6 half is skipped.
      EXPECT_EQ(machine.ipState->MTU(adapter.luid), 1380u);
      windows::SimWireGuardDriver reader(machine.driverState);
      const windows::AdapterConfiguration reported =
          windows::DecodeAdapterConfiguration(
              (*reader.OpenAdapter(kName))->GetConfiguration().value())
              .value();
      const windows::AdapterPeer* a = FindPeer(reported, kPeerA);
      ASSERT_NE(a, nullptr);
      // The driver keeps peer A's IPv6 allowed IP even though its route was skipped.
      EXPECT_EQ(a->allowedIPs, AllowedIPs({"10.20.30.3/32", "fd00:20::3/128"}));
    } else {
      const windows::ServiceStatus status = service->QueryStatus().value();
      EXPECT_EQ(status.serviceExitCode,
                static_cast<std::uint32_t>(TunnelRuntimeExit::kAddAddresses));
      // Even when a later step fails, the adapter created earlier is removed.
      EXPECT_TRUE(machine.driverState->AdapterNames().empty());
    }
    const std::vector<std::string> lines = NonStepLines(machine.LogText());
    // Exactly one line outside the ordinary steps: either the skip notice or the failure.
    ASSERT_EQ(lines.size(), 1u) << machine.LogText();
    EXPECT_TRUE(std::regex_match(
        lines[0],
        std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} tunnel tvn-0123456789: )" + c.line)))
        << lines[0];
  }
}

// A host name that does not resolve (anyone in the mesh may register one)
// does not keep the tunnel down: that peer runs without an endpoint, all else
// as configured, the other peers as ever, and one line names the peer by the
// start of its key and the host. Each start looks the name up again.
TEST_F(TunnelRuntimeTest, RunsAPeerWhoseEndpointDoesNotResolveWithoutIt) {
  windows::TunnelConfig config = MeshConfig();
  // Names under the reserved .invalid top-level domain never resolve, so the lookup fails on every
  // start.
  config.peers[0].endpoint = {"nonexistent.invalid", 51820};
  std::unique_ptr<windows::Service> service = CreateService(machine.SaveConfig(config).value());
  ASSERT_NE(service, nullptr);
  const std::regex want(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} tunnel tvn-0123456789: peer )" +
      Base64Encode(kPeerA).substr(0, 8) +
      R"(\.\.\. endpoint host "nonexistent\.invalid" does not resolve; the peer is configured )"
      R"(without an endpoint until the tunnel starts again)");

  // Two starts of the same service. Each start looks the name up again and adds one more such
  // line, so after start n the log holds n non-step lines.
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(Format("start %d", start));
    ASSERT_TRUE(service->Start({}).has_value());
    ASSERT_TRUE(WaitFor(ServiceState::kRunning)) << machine.LogText();

    const windows::AdapterConfiguration reported = Reported();
    ASSERT_EQ(reported.peers.size(), 2u);
    const windows::AdapterPeer* a = FindPeer(reported, kPeerA);
    ASSERT_NE(a, nullptr);
    // Without an endpoint, the endpoint flag is clear and the endpoint is all-zero, while the
    // preshared key, keepalive and allowed IPs stay as configured.
    EXPECT_EQ(a->flags & windows::kPeerHasEndpoint, 0u);
    EXPECT_EQ(a->endpoint, windows::AdapterEndpoint{});
    EXPECT_EQ(a->presharedKey, windows::SecretKeyMaterial(kPresharedA));
    EXPECT_EQ(a->persistentKeepalive, 25);
    EXPECT_EQ(a->allowedIPs, AllowedIPs({"10.20.30.3/32", "fd00:20::3/128"}));
    const windows::AdapterPeer* b = FindPeer(reported, kPeerB);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->endpoint, windows::AdapterEndpoint::From(A("2001:db8::7"), 4500));
    const windows::NetLuid luid = machine.driverState->Adapter(kName).value().luid;
    // All four routes are still added, because a missing endpoint does not affect routing.
    EXPECT_EQ(machine.ipState->Routes(luid).size(), 4u);

    const std::string log = machine.LogText();
    const std::vector<std::string> lines = NonStepLines(log);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(start)) << log;
    EXPECT_TRUE(std::regex_match(lines.back(), want)) << lines.back();
    for (const std::string& text : SecretAndAddressTexts()) {
      // Skipped because the expected line itself names the host.
      if (text == "nonexistent") continue;
      EXPECT_EQ(log.find(text), std::string::npos) << text;
    }

    ASSERT_TRUE(service->Stop().has_value());
    ASSERT_TRUE(WaitFor(ServiceState::kStopped));
  }
}

// The service's command line carries a path with a redundant "." element;
// the runtime is handed the cleaned path.
TEST_F(TunnelRuntimeTest, RunsFromACommandLineWhosePathNeedsCleaning) {
  // Builds parent + "\.\" + directory name + "\\" + file name. For a path C:\X\Y\t.conf.dpapi this
  // gives C:\X\.\Y\\t.conf.dpapi, which names the same file.
  const std::string path = machine.SaveConfig(MeshConfig()).value();
  const std::string directory = windows::path::Dir(path);
  const std::string unclean = windows::path::Dir(directory) + "\\.\\" +
                              windows::path::Base(directory) + "\\\\" + windows::path::Base(path);
  ASSERT_NE(unclean, path);
  std::unique_ptr<windows::Service> service = CreateService(unclean);
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(service->Start({}).has_value());
  ASSERT_TRUE(WaitFor(ServiceState::kRunning));
  EXPECT_TRUE(machine.driverState->Adapter(kName).has_value());
}

// One failing step: `arrange` sets up the failure on a fresh machine, `exit` is the expected
// service-specific code, and `step` is the wording of the log line.
struct FailureCase {
  std::string label;
  std::function<void(SimTunnelMachine&)> arrange;
  TunnelRuntimeExit exit;
  std::string step;
  // 0 for a failure that carries no Windows code.
  std::uint32_t windowsCode;
};

TEST(TunnelRuntimeFailureTest, EachFailingStepStopsTheServiceWithItsCodeAndACleanLog) {
  // FailNext makes only the next operation of that kind fail with the given code; every other step
  // behaves normally.
  const FailureCase cases[] = {
      {"missing configuration",
       [](SimTunnelMachine& m) { ASSERT_TRUE(m.configs.Delete(kName).has_value()); },
       TunnelRuntimeExit::kLoadConfiguration, "loading the protected configuration",
       windows::kErrorFileNotFound},
      {"driver refuses the adapter",
       [](SimTunnelMachine& m) {
         m.driverState->FailNext(windows::SimDriverOperation::kCreateAdapter,
                                 windows::kErrorAccessDenied);
       },
       TunnelRuntimeExit::kCreateAdapter, "creating the WireGuardNT adapter",
       windows::kErrorAccessDenied},
      {"driver refuses the configuration",
       [](SimTunnelMachine& m) {
         m.driverState->FailNext(windows::SimDriverOperation::kSetConfiguration,
                                 windows::kErrorInvalidParameter);
       },
       TunnelRuntimeExit::kSetConfiguration, "setting the adapter configuration",
       windows::kErrorInvalidParameter},
      {"interface cannot be cleared",
       [](SimTunnelMachine& m) {
         m.ipState->FailNext(windows::SimIPOperation::kFlush, windows::kErrorAccessDenied);
       },
       TunnelRuntimeExit::kFlushInterface, "clearing the interface addresses and routes",
       windows::kErrorAccessDenied},
      {"addresses refused",
       [](SimTunnelMachine& m) {
         m.ipState->FailNext(windows::SimIPOperation::kAddAddresses,
                             windows::kErrorInvalidParameter);
       },
       TunnelRuntimeExit::kAddAddresses, "adding the interface addresses",
       windows::kErrorInvalidParameter},
      {"routes refused",
       [](SimTunnelMachine& m) {
         m.ipState->FailNext(windows::SimIPOperation::kAddRoutes, windows::kErrorNotFound);
       },
       TunnelRuntimeExit::kAddRoutes, "adding the interface routes", windows::kErrorNotFound},
      {"MTU refused",
       [](SimTunnelMachine& m) {
         m.ipState->FailNext(windows::SimIPOperation::kSetMTU, windows::kErrorInvalidParameter);
       },
       TunnelRuntimeExit::kSetMTU, "setting the interface MTU", windows::kErrorInvalidParameter},
      {"adapter does not come up",
       [](SimTunnelMachine& m) {
         m.driverState->FailNext(windows::SimDriverOperation::kSetState,
                                 windows::kErrorNotEnoughMemory);
       },
       TunnelRuntimeExit::kAdapterUp, "setting the adapter up", windows::kErrorNotEnoughMemory},
      {"DNS registration cannot be turned off",
       [](SimTunnelMachine& m) { m.dns.FailNext(windows::kErrorAccessDenied); },
       TunnelRuntimeExit::kDnsRegistration, "turning off the adapter's DNS registration",
       windows::kErrorAccessDenied},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.label);
    SimTunnelMachine machine;
    const std::string path = machine.SaveConfig(MeshConfig()).value();
    // A second tunnel keeps the configuration directory when the first goes.
    ASSERT_TRUE(machine.SaveConfig(MeshConfig("tvn-9999999999")).has_value());
    c.arrange(machine);

    std::unique_ptr<windows::ServiceManager> manager = machine.scm.Connect().value();
    windows::ServiceConfig config;
    config.binaryPathName = SimTunnelMachine::TunnelServiceCommandLine(path);
    std::unique_ptr<windows::Service> service = manager->Create(kServiceName, config).value();
    ASSERT_TRUE(service->Start({}).has_value());
    // Each failing start ends with the service stopped rather than running.
    ASSERT_TRUE(
        machine.scmState->WaitForState(std::string(kServiceName), ServiceState::kStopped, 10s));
    const windows::ServiceStatus status = service->QueryStatus().value();
    // The manager reports the service-specific error, with the step's code in serviceExitCode.
    EXPECT_EQ(status.win32ExitCode, windows::kErrorServiceSpecificError);
    EXPECT_EQ(status.serviceExitCode, static_cast<std::uint32_t>(c.exit));
    // Any adapter already created is gone, whichever step failed.
    EXPECT_TRUE(machine.driverState->AdapterNames().empty());

    const std::string log = machine.LogText();
    const std::vector<std::string> lines = LogLines(log);
    // The steps done before it, then the failure, as the last line.
    ASSERT_FALSE(lines.empty()) << log;
    // substr(19) keeps the space after the time, unlike the substr(20) in the first test, so the
    // expected text starts with " tunnel".
    EXPECT_EQ(lines.front().substr(19), " tunnel tvn-0123456789: starting") << log;
    for (const std::string& line : lines)
      EXPECT_EQ(line.find(" tunnel tvn-0123456789: "), 19u) << line;
    // The expected failure line names the step and the Windows code; a code of 0 would use the
    // "without a Windows error code" wording, which none of these cases does.
    const std::regex want(
        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} tunnel tvn-0123456789: )" + c.step +
        (c.windowsCode == 0 ? std::string(" failed without a Windows error code")
                            : " failed with Windows error " + std::to_string(c.windowsCode)));
    EXPECT_TRUE(std::regex_match(lines.back(), want)) << lines.back();
    // Registration is off from the step before the adapter on.
    const bool beforeAdapter = c.exit == TunnelRuntimeExit::kDnsRegistration ||
                               c.exit == TunnelRuntimeExit::kLoadConfiguration ||
                               c.exit == TunnelRuntimeExit::kDriverConfiguration;
    EXPECT_EQ(machine.dns.RegistersInDns(fixedTunnelGuid(kName)), beforeAdapter);
    // No failure leaves a firewall rule behind, because the rule is added only after the steps
    // tested here.
    EXPECT_TRUE(machine.firewall.Rules().empty());
    for (const std::string& text : SecretAndAddressTexts())
      EXPECT_EQ(log.find(text), std::string::npos) << text;
  }
}

TEST_F(TunnelRuntimeTest, FailsCleanlyWhenAnAdapterOfTheTunnelsNameExists) {
  // Another creator's adapter under the tunnel's name, with type "Other" and no GUID requested.
  windows::SimWireGuardDriver other(machine.driverState);
  Result<std::unique_ptr<windows::WireGuardAdapter>> existing =
      other.CreateAdapter(kName, "Other", std::nullopt);
  ASSERT_TRUE(existing.has_value());
  const windows::SimAdapterInfo before = machine.driverState->Adapter(kName).value();

  std::unique_ptr<windows::Service> service =
      CreateService(machine.SaveConfig(MeshConfig()).value());
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(service->Start({}).has_value());
  // Creation fails with "already exists", and the service stops with kCreateAdapter.
  ASSERT_TRUE(WaitFor(ServiceState::kStopped));
  EXPECT_EQ(Status().win32ExitCode, windows::kErrorServiceSpecificError);
  EXPECT_EQ(Status().serviceExitCode,
            static_cast<std::uint32_t>(TunnelRuntimeExit::kCreateAdapter));
  // The other adapter is left untouched: its type, GUID and LUID are the same, and it is still
  // down, not removed.
  const windows::SimAdapterInfo after = machine.driverState->Adapter(kName).value();
  EXPECT_EQ(after.tunnelType, "Other");
  EXPECT_EQ(after.guid, before.guid);
  EXPECT_EQ(after.luid, before.luid);
  EXPECT_EQ(after.state, windows::AdapterState::kDown);
  EXPECT_NE(machine.LogText().find("creating the WireGuardNT adapter failed with Windows error " +
                                   std::to_string(windows::kErrorAlreadyExists)),
            std::string::npos)
      << machine.LogText();
}

// A command line the program refuses ends the process before it reaches the
// dispatcher: the manager gives up with 1053 and nothing is created.
TEST_F(TunnelRuntimeTest, ARefusedCommandLineNeverReachesTheDispatcher) {
  // A short start timeout, so the manager gives up quickly when the process never reports.
  machine.scmState->SetStartTimeout(50ms);
  // A path with no directory, which the program refuses before the dispatcher starts.
  std::unique_ptr<windows::Service> service = CreateService("tvn-0123456789.conf.dpapi");
  ASSERT_NE(service, nullptr);
  Result<void> started = service->Start({});
  ASSERT_FALSE(started.has_value());
  // The start fails with the manager's request timeout, 1053.
  EXPECT_TRUE(windows::HasWindowsCode(started.error(), windows::kErrorServiceRequestTimeout));
  EXPECT_TRUE(machine.driverState->AdapterNames().empty());
}

// A scripted host: runs the main on the calling thread and answers its
// reports with controls: the first running report is interrogated, the
// second ends the service with `last`.
class ScriptedReporter : public windows::ServiceStatusReporter {
 public:
  // Keeps a reference to the main; the main must outlive the reporter.
  ScriptedReporter(windows::ServiceMain& main, windows::ServiceControl last)
      : main_(main), last_(last) {}
  Result<void> Report(ServiceState state, std::uint32_t controlsAccepted, std::uint32_t,
                      std::uint32_t) override {
    // Records each report's state and accepted controls; the last two arguments are ignored.
    reports.emplace_back(state, controlsAccepted);
    if (state == ServiceState::kRunning) {
      // Counts the running reports, including this one; a count of one means this is the first.
      const bool first = std::count_if(reports.begin(), reports.end(), [](const auto& r) {
                           return r.first == ServiceState::kRunning;
                         }) == 1;
      // The control is delivered from inside Report, before Report returns to the main.
      main_.onControl(first ? windows::ServiceControl::kInterrogate : last_);
    }
    return {};
  }
  // Public, so the test can compare the full sequence of reports.
  std::vector<std::pair<ServiceState, std::uint32_t>> reports;

 private:
  windows::ServiceMain& main_;
  windows::ServiceControl last_;
};

// Expected sequence: three start-pending reports, running, running again after the interrogation,
// then stop-pending. The shown sequence ends with stop-pending; no stopped report follows it.
TEST_F(TunnelRuntimeTest, ReportsProgressReReportsOnInterrogationAndEndsOnStopOrShutdown) {
  const std::string path = machine.SaveConfig(MeshConfig()).value();
  constexpr std::uint32_t kAccepts = windows::kAcceptStop | windows::kAcceptShutdown;
  const std::vector<std::pair<ServiceState, std::uint32_t>> want = {
      {ServiceState::kStartPending, 0u},  {ServiceState::kStartPending, 0u},
      {ServiceState::kStartPending, 0u},  {ServiceState::kRunning, kAccepts},
      {ServiceState::kRunning, kAccepts}, {ServiceState::kStopPending, 0u}};
  for (const windows::ServiceControl last :
       {windows::ServiceControl::kStop, windows::ServiceControl::kShutdown}) {
    // A new main for each control, built from the machine's dependencies and run on this thread.
    windows::ServiceMain main = tunnelRuntimeMain(machine.RuntimeDeps(), path);
    ScriptedReporter reporter(main, last);
    // run returns 0, and the adapter is removed, after both stop and shutdown.
    EXPECT_EQ(main.run({}, reporter), 0u);
    EXPECT_EQ(reporter.reports, want);
    EXPECT_TRUE(machine.driverState->AdapterNames().empty());
  }
}

}  // namespace
}  // namespace tvn::program
