// The lab's data plane for real: two namespaces joined by a veth pair, a
// wireguard-go tunnel of the same name in each, configured through the
// driver interface the client's tunnel runtime uses, and pings across.
// Needs root, /dev/net/tun, iproute2 and wireguard-go; without them the test
// fails and says why.
#include "cmd/talvane-lab/uapi_driver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/format.h"
#include "base/random.h"
#include "base/x25519.h"
#include "cmd/talvane-lab/command.h"
#include "cmd/talvane-lab/netns.h"
#include "platform/windows/adapter_config.h"
#include "platform/windows/windows_error.h"

namespace tvn::lab {
namespace {

using windows::AdapterAllowedIP;
using windows::AdapterConfiguration;
using windows::AdapterPeer;

// Both namespaces get a tunnel of this one name, the case the test exists for: each side's tunnel
// must still be created, configured and removed on its own.
constexpr std::string_view kTunnel = "tvn-0123456789";

// One end of the link: its namespace, a driver bound to that namespace, the adapter CreateAdapter
// returned, and the key pair its configuration uses.
struct Side {
  NetworkNamespace ns;
  std::unique_ptr<UAPIDriver> driver;
  // Holds the creating handle; the last checks reset it and expect the tunnel and its device to be
  // gone.
  std::unique_ptr<windows::WireGuardAdapter> adapter;
  Key25519 privateKey{};
  Key25519 publicKey{};
};

// Fills 32 random bytes and clamps them as X25519 private keys require; a failed fill is recorded
// as a test failure, and the key is still returned.
Key25519 newPrivateKey() {
  Key25519 key{};
  EXPECT_TRUE(SecureRandomFill(key));
  ClampX25519PrivateKey(key);
  return key;
}

// Used only on prefixes the test builds from fixed formats, so a parse failure is not expected
// here.
IPPrefix prefix(std::string_view text) {
  return IPPrefix::Parse(text).value();
}

// The configuration one side sets: its key and port, the other side as its
// only peer.
AdapterConfiguration configurationFor(const Side& self, const Side& other, int otherHost) {
  AdapterConfiguration set;
  // The flags mark which fields the encoded configuration carries; kInterfaceReplacePeers makes
  // the peer list below the tunnel's whole list.
  set.iface.flags = windows::kInterfaceHasPrivateKey | windows::kInterfaceHasListenPort |
                    windows::kInterfaceReplacePeers;
  set.iface.privateKey = windows::SecretKeyMaterial(self.privateKey);
  set.iface.listenPort = 51820;
  AdapterPeer peer;
  peer.flags = windows::kPeerHasPublicKey | windows::kPeerHasEndpoint |
               windows::kPeerReplaceAllowedIPs | windows::kPeerHasPersistentKeepalive;
  peer.publicKey = other.publicKey;
  // The report at the end is expected to give back this 25.
  peer.persistentKeepalive = 25;
  peer.endpoint =
      windows::AdapterEndpoint::From(IPAddr::Parse(Format("192.0.2.%d", otherHost)).value(), 51820);
  // The allowed IPs are exactly the other side's mesh addresses, the same prefixes the loop below
  // routes into the tunnel, so packets to them are sent and packets from them accepted.
  peer.allowedIPs = {AdapterAllowedIP::From(prefix(Format("10.77.0.%d/32", otherHost))),
                     AdapterAllowedIP::From(prefix(Format("fd77::%d/128", otherHost)))};
  set.peers = {peer};
  return set;
}

class UAPIDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creating network namespaces and tun devices needs root, so the test stops here with the
    // reason.
    ASSERT_EQ(geteuid(), 0u) << "the lab's data plane needs root (network namespaces)";
    ASSERT_TRUE(RunCommand({"wireguard-go", "--version"}))
        << "wireguard-go is missing: scripts/deps installs it";
    // The process id keeps concurrent runs apart: pid 4242 gives namespaces tvnlab-u4242-0 and
    // tvnlab-u4242-1.
    const std::string stem = Format("tvnlab-u%d", static_cast<int>(getpid()));
    for (int i = 0; i < 2; ++i) {
      Result<NetworkNamespace> made = NetworkNamespace::Create(Format("%s-%d", stem, i));
      ASSERT_TRUE(made) << "cannot create a network namespace: " << made.error().Text();
      sides[i].ns = std::move(*made);
      // Each driver is bound to its side's namespace, so CreateAdapter starts wireguard-go there.
      sides[i].driver = std::make_unique<UAPIDriver>(sides[i].ns.Name());
      sides[i].privateKey = newPrivateKey();
      // The public key is derived now, because the other side's peer entry and the final report
      // both compare against it.
      sides[i].publicKey = X25519BasePoint(sides[i].privateKey).value();
    }
    // A veth pair, tvnl0 in side 0 and tvnl1 in side 1: the underlay the tunnels' UDP travels
    // over.
    ASSERT_TRUE(ConnectNamespaces(sides[0].ns, "tvnl0", sides[1].ns, "tvnl1"));
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(sides[i].ns.IP(
          {"address", "add", Format("192.0.2.%d/24", i + 1), "dev", Format("tvnl%d", i)}));
    }
  }

  Side sides[2];
};

TEST_F(UAPIDriverTest, TunnelsOfTheSameNameCarryPacketsBothWays) {
  for (int i = 0; i < 2; ++i) {
    // The tunnel type is passed as a string, and no GUID is requested.
    Result<std::unique_ptr<windows::WireGuardAdapter>> created =
        sides[i].driver->CreateAdapter(kTunnel, "Talvane", std::nullopt);
    ASSERT_TRUE(created) << created.error().Text();
    sides[i].adapter = std::move(*created);
  }
  // A second adapter of the name in one machine is refused; an unknown one
  // is not there.
  Result<std::unique_ptr<windows::WireGuardAdapter>> again =
      sides[0].driver->CreateAdapter(kTunnel, "Talvane", std::nullopt);
  // The tunnel of this name already runs in side 0, so creating it again must fail with the
  // already-exists code.
  ASSERT_FALSE(again);
  EXPECT_TRUE(windows::HasWindowsCode(again.error(), windows::kErrorAlreadyExists));
  Result<std::unique_ptr<windows::WireGuardAdapter>> missing =
      sides[0].driver->OpenAdapter("tvn-ffffffffff");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(windows::HasWindowsCode(missing.error(), windows::kErrorFileNotFound));

  for (int i = 0; i < 2; ++i) {
    Side& self = sides[i];
    // Side 0 is host 1 and talks to host 2; side 1 is host 2 and talks to host 1.
    const int host = i + 1, otherHost = 2 - i;
    Result<std::vector<std::uint8_t>> bytes =
        windows::EncodeAdapterConfiguration(configurationFor(self, sides[1 - i], otherHost));
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(self.adapter->SetConfiguration(*bytes));
    UAPIIPConfiguration ip(*self.driver);
    const windows::NetLuid luid = self.adapter->Luid().value();
    const IPPrefix addresses[] = {prefix(Format("10.77.0.%d/32", host)),
                                  prefix(Format("fd77::%d/128", host))};
    const IPPrefix routes[] = {prefix(Format("10.77.0.%d/32", otherHost)),
                               prefix(Format("fd77::%d/128", otherHost))};
    // Steps run in this order: flush, MTU, bring the adapter up, then add addresses and routes.
    ASSERT_TRUE(ip.Flush(luid));
    // 1420 leaves room in a 1500-byte underlay frame for WireGuard's encapsulation.
    ASSERT_TRUE(ip.SetMTU(luid, 1420));
    ASSERT_TRUE(self.adapter->SetState(windows::AdapterState::kUp));
    Result<void> added = ip.AddAddresses(luid, addresses);
    ASSERT_TRUE(added) << added.error().Text();
    added = ip.AddRoutes(luid, routes);
    ASSERT_TRUE(added) << added.error().Text();
    EXPECT_EQ(self.adapter->GetState().value(), windows::AdapterState::kUp);
  }

  // Side 0 pings side 1 over both families; one IPv4 ping the other way follows, so both
  // directions are exercised.
  for (const char* target : {"10.77.0.2", "fd77::2"}) {
    Result<std::string> ping = sides[0].ns.Run({"ping", "-c", "1", "-W", "5", target});
    EXPECT_TRUE(ping) << ping.error().Text();
  }
  Result<std::string> back = sides[1].ns.Run({"ping", "-c", "1", "-W", "5", "10.77.0.1"});
  EXPECT_TRUE(back) << back.error().Text();

  // The driver's report: what was set, and the handshake and traffic since.
  Result<std::unique_ptr<windows::WireGuardAdapter>> opened = sides[0].driver->OpenAdapter(kTunnel);
  ASSERT_TRUE(opened) << opened.error().Text();
  Result<std::vector<std::uint8_t>> report = (*opened)->GetConfiguration();
  ASSERT_TRUE(report) << report.error().Text();
  Result<AdapterConfiguration> decoded = windows::DecodeAdapterConfiguration(*report);
  ASSERT_TRUE(decoded) << decoded.error().Text();
  EXPECT_EQ(decoded->iface.listenPort, 51820);
  EXPECT_EQ(decoded->iface.publicKey, sides[0].publicKey);
  ASSERT_EQ(decoded->peers.size(), 1u);
  const AdapterPeer& peer = decoded->peers[0];
  EXPECT_EQ(peer.publicKey, sides[1].publicKey);
  EXPECT_EQ(peer.endpoint.Address()->String(), "192.0.2.2");
  EXPECT_EQ(peer.persistentKeepalive, 25);
  EXPECT_EQ(peer.allowedIPs.size(), 2u);
  // Nonzero counters and a handshake time show that the pings really went through this peer.
  EXPECT_GT(peer.txBytes, 0u);
  EXPECT_GT(peer.rxBytes, 0u);
  EXPECT_NE(peer.lastHandshake, 0u);

  // Closing the creating handle removes the tunnel and its device.
  opened->reset();
  sides[0].adapter.reset();
  // Side 1's tunnel of the same name has to survive the removal in side 0.
  EXPECT_FALSE(sides[0].driver->OpenAdapter(kTunnel));
  EXPECT_FALSE(sides[0].ns.IP({"link", "show", "dev", std::string(kTunnel)}));
  EXPECT_TRUE(sides[1].ns.IP({"link", "show", "dev", std::string(kTunnel)}));
}

}  // namespace
}  // namespace tvn::lab
