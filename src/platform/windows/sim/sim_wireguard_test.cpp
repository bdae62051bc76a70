/*
 * Tests the simulated WireGuard driver through its public adapter interface and through the test
 * view on SimDriverState. Helpers build configurations with fixed keys, encode them with the
 * codec, apply them, and decode what the adapter reports. Each test uses a fixture that shares one
 * state with one driver, sometimes adding more drivers or threads on the same state. The tests
 * cover adapter lifetime tied to the creating handle, Windows error codes, merging by flags, the
 * report derived from the stored configuration, queued failures, report overrides and concurrent
 * use.
 */
#include "platform/windows/sim/sim_wireguard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/hex.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

using Key = std::array<std::uint8_t, 32>;

// HexDecode(...).value() aborts the test on bad hex. Any key bytes beyond those decoded stay zero.
Key KeyFromHex(std::string_view hex) {
  Key key{};
  const std::vector<std::uint8_t> bytes = HexDecode(hex).value();
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// RFC 7748, section 6.1: Alice's private key and its public key.
const Key kPrivate = KeyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
// The same private key as the driver reports it back. The view and the stored configuration are
// expected to hold this form, not kPrivate.
const Key kPrivateClamped =
    KeyFromHex("70076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c6a");
const Key kPublic = KeyFromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");

// Gives three distinct peer keys, plus all-same keys used as preshared keys in some tests.
Key Filled(std::uint8_t byte) {
  Key key;
  key.fill(byte);
  return key;
}
const Key kPeerA = Filled(0xaa);
const Key kPeerB = Filled(0xbb);
const Key kPeerC = Filled(0xcc);

AdapterAllowedIP Allowed(std::string_view text, std::uint32_t flags = 0) {
  // The text must parse: the optional is dereferenced without a check.
  AdapterAllowedIP allowed = AdapterAllowedIP::From(*IPPrefix::Parse(text));
  allowed.flags = flags;
  return allowed;
}

AdapterPeer Peer(const Key& key, std::uint32_t flags, std::vector<AdapterAllowedIP> allowed = {}) {
  AdapterPeer peer;
  // Every peer built here carries the public-key flag. RefusedSetsChangeNothing clears it by hand
  // to build a keyless peer.
  peer.flags = kPeerHasPublicKey | flags;
  peer.publicKey = key;
  peer.allowedIPs = std::move(allowed);
  return peer;
}

// A set of the interface (private key, listen port) with these peers.
AdapterConfiguration Set(std::uint32_t interfaceFlags, std::vector<AdapterPeer> peers) {
  AdapterConfiguration set;
  set.iface.flags = interfaceFlags;
  set.iface.privateKey = SecretKeyMaterial(kPrivate);
  // Port 51820 is set, but it only takes effect when the caller passes kInterfaceHasListenPort.
  set.iface.listenPort = 51820;
  set.peers = std::move(peers);
  return set;
}

std::vector<std::uint8_t> Bytes(const AdapterConfiguration& configuration) {
  // value() aborts if the codec refuses the configuration, so only valid sets can be built this
  // way. The refused cases edit the bytes or the values afterwards.
  return EncodeAdapterConfiguration(configuration).value();
}

AdapterConfiguration Read(WireGuardAdapter& adapter) {
  Result<std::vector<std::uint8_t>> bytes = adapter.GetConfiguration();
  EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().Text());
  // A failed read or decode is recorded and returns an empty configuration, so the test goes on
  // and reports its own mismatches.
  if (!bytes) return {};
  Result<AdapterConfiguration> decoded = DecodeAdapterConfiguration(*bytes);
  EXPECT_TRUE(decoded.has_value());
  return decoded.value_or(AdapterConfiguration{});
}

// The driver's view of an interface with kPrivate, port 51820 and `peers`.
AdapterConfiguration View(std::vector<AdapterPeer> peers) {
  AdapterConfiguration view;
  // The flags the driver derives for an interface that has a private key: the public and private
  // key flags plus the listen port flag.
  view.iface.flags = kInterfaceHasPublicKey | kInterfaceHasPrivateKey | kInterfaceHasListenPort;
  view.iface.listenPort = 51820;
  view.iface.privateKey = SecretKeyMaterial(kPrivateClamped);
  view.iface.publicKey = kPublic;
  view.peers = std::move(peers);
  return view;
}

std::vector<Key> PeerKeys(const AdapterConfiguration& configuration) {
  std::vector<Key> keys;
  for (const AdapterPeer& peer : configuration.peers)
    keys.push_back(peer.publicKey);
  return keys;
}

std::vector<std::string> PrefixTexts(const AdapterPeer& peer) {
  std::vector<std::string> texts;
  for (const AdapterAllowedIP& allowed : peer.allowedIPs)
    texts.push_back(allowed.Prefix()->String());
  return texts;
}

class SimWireGuardTest : public ::testing::Test {
 protected:
  std::unique_ptr<WireGuardAdapter> Create(std::string_view name) {
    Result<std::unique_ptr<WireGuardAdapter>> adapter =
        driver_.CreateAdapter(name, "WireGuard", std::nullopt);
    EXPECT_TRUE(adapter.has_value()) << (adapter ? "" : adapter.error().Text());
    // Returns nullptr on failure after recording it. Tests that use the result without ASSERT rely
    // on Create succeeding.
    return adapter ? std::move(*adapter) : nullptr;
  }

  void Apply(WireGuardAdapter& adapter, const AdapterConfiguration& set) {
    Result<void> applied = adapter.SetConfiguration(Bytes(set));
    // A fatal assertion inside this helper returns only from Apply, not from the test. Later steps
    // then run against the configuration as it was.
    ASSERT_TRUE(applied.has_value()) << applied.error().Text();
  }

  // state_ is declared before driver_, so it is built first and driver_{state_} gets a live
  // pointer.
  std::shared_ptr<SimDriverState> state_ = std::make_shared<SimDriverState>();
  SimWireGuardDriver driver_{state_};
};

TEST_F(SimWireGuardTest, AdaptersLiveAsLongAsTheirCreatingHandle) {
  std::unique_ptr<WireGuardAdapter> first = Create("tvn-first");
  std::unique_ptr<WireGuardAdapter> second = Create("tvn-second");
  ASSERT_TRUE(first && second);
  const NetLuid first_luid = first->Luid().value();
  EXPECT_NE(first_luid, second->Luid().value());
  EXPECT_EQ(state_->AdapterNames(), (std::vector<std::string>{"tvn-first", "tvn-second"}));

  // Another user of the machine sees the same adapter.
  SimWireGuardDriver other(state_);
  Result<std::unique_ptr<WireGuardAdapter>> opened = other.OpenAdapter("tvn-first");
  ASSERT_TRUE(opened.has_value());
  // Opening from another driver gives the same LUID, because the handle copies it from the stored
  // entry.
  EXPECT_EQ((*opened)->Luid().value(), first_luid);
  EXPECT_EQ(state_->Adapter("tvn-first")->openHandles, 2u);

  // Closing a handle that did not create it leaves the adapter.
  opened->reset();
  EXPECT_EQ(state_->Adapter("tvn-first")->openHandles, 1u);

  // Closing the creating handle removes it; a handle still open fails.
  Result<std::unique_ptr<WireGuardAdapter>> reader = other.OpenAdapter("tvn-first");
  ASSERT_TRUE(reader.has_value());
  first.reset();
  EXPECT_FALSE(state_->Adapter("tvn-first").has_value());
  EXPECT_FALSE(state_->HasLuid(first_luid));
  // reader's adapter id no longer exists, so the call fails with code 2 even though the handle is
  // still held.
  Result<AdapterState> stale = (*reader)->GetState();
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().Code(), kErrorFileNotFound);

  // An adapter created anew under the name is another adapter.
  std::unique_ptr<WireGuardAdapter> again = Create("tvn-first");
  ASSERT_TRUE(again);
  EXPECT_NE(again->Luid().value(), first_luid);
  // The new adapter under the old name has a new id, so reader, which is still bound to the old
  // id, keeps failing.
  EXPECT_FALSE((*reader)->GetConfiguration().has_value());
  reader->reset();
  // reader was not the creator of the new adapter, so closing it leaves that adapter in place.
  EXPECT_TRUE(state_->Adapter("tvn-first").has_value());
}

TEST_F(SimWireGuardTest, MissingAndDuplicateNamesKeepTheirWindowsCodes) {
  Result<std::unique_ptr<WireGuardAdapter>> missing = driver_.OpenAdapter("tvn-none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Code(), kErrorFileNotFound);
  // The message text comes from WindowsError for code 2, not from the simulator.
  EXPECT_EQ(missing.error().Text(), "The system cannot find the file specified.");

  std::unique_ptr<WireGuardAdapter> adapter = Create("tvn-dup");
  Result<std::unique_ptr<WireGuardAdapter>> duplicate =
      driver_.CreateAdapter("tvn-dup", "WireGuard", std::nullopt);
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().Code(), kErrorAlreadyExists);
  // The failed create did not take the adapter away.
  EXPECT_EQ(state_->Adapter("tvn-dup")->openHandles, 1u);
}

TEST_F(SimWireGuardTest, CreateKeepsTheRequestedGuidAndTunnelType) {
  // A GUID unlike any GeneratedGuid result, to check that Create keeps the requested value as is.
  const Guid guid{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  Result<std::unique_ptr<WireGuardAdapter>> adapter =
      driver_.CreateAdapter("tvn-guid", "Talvane", guid);
  ASSERT_TRUE(adapter.has_value());
  const SimAdapterInfo info = *state_->Adapter("tvn-guid");
  EXPECT_EQ(info.guid, guid);
  EXPECT_EQ(info.tunnelType, "Talvane");
  EXPECT_EQ(info.luid, (*adapter)->Luid().value());
  // A virtual interface's LUID: type 53 in the top 16 bits.
  EXPECT_EQ(info.luid.value >> 48, 53u);
}

TEST_F(SimWireGuardTest, StateGoesUpAndDown) {
  std::unique_ptr<WireGuardAdapter> adapter = Create("tvn-state");
  EXPECT_EQ(adapter->GetState().value(), AdapterState::kDown);
  ASSERT_TRUE(adapter->SetState(AdapterState::kUp).has_value());
  EXPECT_EQ(adapter->GetState().value(), AdapterState::kUp);
  EXPECT_EQ(state_->Adapter("tvn-state")->state, AdapterState::kUp);
  ASSERT_TRUE(adapter->SetState(AdapterState::kDown).has_value());
  EXPECT_EQ(adapter->GetState().value(), AdapterState::kDown);
  // 2 is neither kDown nor kUp, so SetState refuses it with error 87.
  Result<void> bad = adapter->SetState(static_cast<AdapterState>(2));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Code(), kErrorInvalidParameter);
}

TEST_F(SimWireGuardTest, ReportsTheDriverView) {
  std::unique_ptr<WireGuardAdapter> adapter = Create("tvn-view");
  AdapterPeer full =
      Peer(kPeerA, kPeerHasPresharedKey | kPeerHasPersistentKeepalive | kPeerHasEndpoint,
           {Allowed("10.0.0.2/32"), Allowed("fd00::2/128")});
  full.presharedKey = SecretKeyMaterial(Filled(0x55));
  full.persistentKeepalive = 25;
  full.endpoint = AdapterEndpoint::From(*IPAddr::Parse("198.51.100.7"), 51820);
  // A bare peer: a zero preshared key and keepalive given with their flags
  // read back without them.
  AdapterPeer bare = Peer(kPeerB, kPeerHasPresharedKey | kPeerHasPersistentKeepalive);
  Apply(*adapter, Set(kInterfaceHasPrivateKey | kInterfaceHasListenPort | kInterfaceReplacePeers,
                      {full, bare}));

  AdapterPeer full_view = full;
  full_view.flags =
      kPeerHasPublicKey | kPeerHasPresharedKey | kPeerHasPersistentKeepalive | kPeerHasEndpoint;
  AdapterPeer bare_view = Peer(kPeerB, 0);
  const AdapterConfiguration expected = View({full_view, bare_view});
  // Byte for byte what the codec writes for that view: the public key is the
  // one X25519 gives for the private key (RFC 7748's vector), the private key
  // reads clamped.
  Result<std::vector<std::uint8_t>> bytes = adapter->GetConfiguration();
  ASSERT_TRUE(bytes.has_value());
  // Comparing hex strings shows the differing bytes when the report does not match the encoded
  // expected view.
  EXPECT_EQ(HexEncode(*bytes), HexEncode(Bytes(expected)));

  // What the driver keeps has no flags: they are derived on every read.
  const SimAdapterInfo info = *state_->Adapter("tvn-view");
  // Flags are rebuilt from the stored values on every read, so the stored copy has none, even
  // though the set sent some.
  EXPECT_EQ(info.configuration.iface.flags, 0u);
  EXPECT_EQ(info.configuration.iface.privateKey, SecretKeyMaterial(kPrivateClamped));
  EXPECT_EQ(info.configuration.peers.size(), 2u);
}

TEST_F(SimWireGuardTest, WithoutPrivateKeyOnlyTheListenPortIsReported) {
  std::unique_ptr<WireGuardAdapter> adapter = Create("tvn-nokey");
  AdapterConfiguration set;
  set.iface.flags = kInterfaceHasListenPort;
  set.iface.listenPort = 4000;
  Apply(*adapter, set);
  const AdapterConfiguration view = Read(*adapter);
  EXPECT_EQ(view.iface.flags, kInterfaceHasListenPort);
  EXPECT_EQ(view.iface.listenPort, 4000);
  // With no private key the driver derives no public key, so the public key reads as all zero and
  // only the listen port flag is set.
  EXPECT_EQ(view.iface.publicKey, Key{});
}

TEST_F(SimWireGuardTest, ListenPortZeroReadsAsTheBoundPortWhileUp) {
  std::unique_ptr<WireGuardAdapter> adapter = Create("tvn-port");
  AdapterConfiguration set = Set(kInterfaceHasPrivateKey | kInterfaceHasListenPort, {});
  set.iface.listenPort = 0;
  Apply(*adapter, set);
  // While the adapter is down, port 0 is reported as given.
  EXPECT_EQ(Read(*adapter).iface.listenPort, 0);
  ASSERT_TRUE(adapter->SetState(AdapterState::kUp).has_value());
  const std::uint16_t bound = Read(*adapter).iface.listenPort;
  // Once up, a port from the ephemeral range, 49152 and above, is reported. The next read must
  // give the same port.
  EXPECT_GE(bound, 49152);
  EXPECT_EQ(Read(*adapter).iface.listenPort, bound);
}

// Sets applied one after the other, and the peers with their allowed IPs the
// driver then reports.
TEST_F(SimWireGuardTest, MergesSetsByTheirFlags) {
  // Each step applies one set, then checks every reported peer in order, comparing its key and its
  // allowed prefixes as text.
  struct Step {
    const char* what;
    AdapterConfiguration set;
    std::vector<std::pair<Key, std::vector<std::string>>> peers;
  };
  const std::uint32_t kReplace =
      kInterfaceHasPrivateKey | kInterfaceHasListenPort | kInterfaceReplacePeers;
  std::vector<Step> steps;
  steps.push_back({"replace peers: A and B",
                   Set(kReplace, {Peer(kPeerA, 0, {Allowed("10.0.0.1/32")}),
                                  Peer(kPeerB, 0, {Allowed("10.0.0.2/32")})}),
                   {{kPeerA, {"10.0.0.1/32"}}, {kPeerB, {"10.0.0.2/32"}}}});
  steps.push_back({"without replace-allowed-IPs the list grows",
                   Set(0, {Peer(kPeerA, 0, {Allowed("10.1.0.0/16"), Allowed("10.0.0.1/32")})}),
                   {{kPeerA, {"10.0.0.1/32", "10.1.0.0/16"}}, {kPeerB, {"10.0.0.2/32"}}}});
  steps.push_back({"replace-allowed-IPs, host bits masked",
                   Set(0, {Peer(kPeerA, kPeerReplaceAllowedIPs, {Allowed("10.9.9.9/24")})}),
                   {{kPeerA, {"10.9.9.0/24"}}, {kPeerB, {"10.0.0.2/32"}}}});
  steps.push_back({"a prefix given to B is taken from A",
                   Set(0, {Peer(kPeerB, 0, {Allowed("10.9.9.0/24")})}),
                   {{kPeerA, {}}, {kPeerB, {"10.0.0.2/32", "10.9.9.0/24"}}}});
  steps.push_back({"an allowed IP flagged remove",
                   Set(0, {Peer(kPeerB, 0, {Allowed("10.0.0.2/32", kAllowedIPRemove)})}),
                   {{kPeerA, {}}, {kPeerB, {"10.9.9.0/24"}}}});
  // C is unknown and has the update-only flag, so it is skipped rather than added. A is known, so
  // it gets fd00::/64 added to its empty list.
  steps.push_back({"update-only skips an unknown peer and changes a known one",
                   Set(0, {Peer(kPeerC, kPeerUpdateOnly, {Allowed("10.3.0.0/16")}),
                           Peer(kPeerA, kPeerUpdateOnly, {Allowed("fd00::/64")})}),
                   {{kPeerA, {"fd00::/64"}}, {kPeerB, {"10.9.9.0/24"}}}});
  // Removing C, which does not exist, is not an error. Only B remains.
  steps.push_back({"remove",
                   Set(0, {Peer(kPeerA, kPeerRemove), Peer(kPeerC, kPeerRemove)}),
                   {{kPeerB, {"10.9.9.0/24"}}}});
  // Peers added again come after B, in the order they were given, with no allowed IPs.
  steps.push_back({"new peers are appended",
                   Set(0, {Peer(kPeerA, 0), Peer(kPeerC, 0)}),
                   {{kPeerB, {"10.9.9.0/24"}}, {kPeerA, {}}, {kPeerC, {}}}});
  // Replacing with an empty list removes every peer.
  steps.push_back({"replace peers with none", Set(kReplace, {}), {}});

  std::unique_ptr<WireGuardAdapter> adapter = Create("tvn-merge");
  for (const Step& step : steps) {
    Apply(*adapter, step.set);
    const AdapterConfiguration view = Read(*adapter);
    ASSERT_EQ(view.peers.size(), step.peers.size()) << step.what;
    for (std::size_t i = 0; i < view.peers.size(); ++i) {
      EXPECT_EQ(view.peers[i].publicKey, step.peers[i].first) << step.what << " peer " << i;
      EXPECT_EQ(PrefixTexts(view.peers[i]), step.peers[i].second) << step.what << " peer " << i;
    }
  }
}

TEST_F(SimWireGuardTest, PeerSettingsChangeOnlyWhenFlagged) {
  std::unique_ptr<WireGuardAdapter> adapter = Create("tvn-flags");
  AdapterPeer first =
      Peer(kPeerA, kPeerHasPresharedKey | kPeerHasPersistentKeepalive | kPeerHasEndpoint);
  first.presharedKey = SecretKeyMaterial(Filled(1));
  first.persistentKeepalive = 25;
  first.endpoint = AdapterEndpoint::From(*IPAddr::Parse("192.0.2.1"), 1);
  Apply(*adapter, Set(kInterfaceHasPrivateKey | kInterfaceHasListenPort, {first}));

  // Values given without their flags are ignored.
  AdapterPeer unflagged = Peer(kPeerA, 0);
  unflagged.presharedKey = SecretKeyMaterial(Filled(2));
  unflagged.persistentKeepalive = 99;
  unflagged.endpoint = AdapterEndpoint::From(*IPAddr::Parse("192.0.2.2"), 2);
  AdapterConfiguration set = Set(0, {unflagged});
  // The interface has no listen port flag here, so port 1 must be ignored and 51820 kept.
  set.iface.listenPort = 1;  // no listen-port flag either
  Apply(*adapter, set);
  AdapterConfiguration view = Read(*adapter);
  EXPECT_EQ(view.iface.listenPort, 51820);
  EXPECT_EQ(view.peers[0].presharedKey, SecretKeyMaterial(Filled(1)));
  EXPECT_EQ(view.peers[0].persistentKeepalive, 25);
  // The endpoint without its flag is ignored, so port 1 from the first set stays.
  EXPECT_EQ(view.peers[0].endpoint.port, 1);

  // A zero keepalive and preshared key given with their flags turn them off.
  AdapterPeer cleared = Peer(kPeerA, kPeerHasPresharedKey | kPeerHasPersistentKeepalive);
  Apply(*adapter, Set(0, {cleared}));
  view = Read(*adapter);
  // Zero values sent with their flags clear the preshared and keepalive flags in the report. The
  // endpoint, which was not touched, keeps its flag.
  EXPECT_EQ(view.peers[0].flags, kPeerHasPublicKey | kPeerHasEndpoint);
  EXPECT_TRUE(view.peers[0].presharedKey.IsZero());
  EXPECT_EQ(view.peers[0].persistentKeepalive, 0);
}

TEST_F(SimWireGuardTest, RefusedSetsChangeNothing) {
  std::unique_ptr<WireGuardAdapter> adapter = Create("tvn-refuse");
  Apply(*adapter, Set(kInterfaceHasPrivateKey | kInterfaceHasListenPort,
                      {Peer(kPeerA, 0, {Allowed("10.0.0.1/32")})}));
  const std::vector<std::uint8_t> before = adapter->GetConfiguration().value();

  AdapterPeer keyless = Peer(kPeerB, 0);
  keyless.flags = 0;
  AdapterPeer endpointless = Peer(kPeerB, kPeerHasEndpoint);
  std::vector<std::uint8_t> cut = Bytes(Set(0, {Peer(kPeerB, 0)}));
  // Dropping the last byte leaves a buffer the decoder must refuse.
  cut.pop_back();
  AdapterAllowedIP bad_length = Allowed("10.0.0.0/8");
  // cidr 33 is one more than an IPv4 prefix allows.
  bad_length.cidr = 33;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      // The first peer is valid, so a partial merge would show.
      {"peer without public key", Bytes(Set(kInterfaceReplacePeers, {Peer(kPeerC, 0), keyless}))},
      {"endpoint flag without endpoint", Bytes(Set(0, {Peer(kPeerC, 0), endpointless}))},
      {"IPv4 prefix length 33",
       Bytes(Set(0, {Peer(kPeerA, kPeerReplaceAllowedIPs, {bad_length})}))},
      {"truncated", cut},
  };
  for (const Case& c : cases) {
    Result<void> applied = adapter->SetConfiguration(c.bytes);
    ASSERT_FALSE(applied.has_value()) << c.what;
    EXPECT_EQ(applied.error().Code(), kErrorInvalidParameter) << c.what;
    // The report must match the one taken before, byte for byte, so no partial merge of the valid
    // first peer is allowed.
    EXPECT_EQ(HexEncode(adapter->GetConfiguration().value()), HexEncode(before)) << c.what;
  }
}

TEST_F(SimWireGuardTest, FailNextFailsOneCallOfThatOperation) {
  std::unique_ptr<WireGuardAdapter> adapter = Create("tvn-fail");
  const std::vector<std::uint8_t> set =
      Bytes(Set(kInterfaceHasPrivateKey | kInterfaceHasListenPort, {Peer(kPeerA, 0)}));
  struct Case {
    SimDriverOperation operation;
    std::function<Result<void>()> call;
  };
  const Case cases[] = {
      {SimDriverOperation::kCreateAdapter,
       [&]() -> Result<void> {
         // created goes out of scope at the end of the lambda and removes tvn-other again. That
         // lets the third call create the same name without an already-exists error.
         Result<std::unique_ptr<WireGuardAdapter>> created =
             driver_.CreateAdapter("tvn-other", "WireGuard", std::nullopt);
         if (!created) return created.error();
         return {};
       }},
      {SimDriverOperation::kOpenAdapter,
       [&]() -> Result<void> {
         // The opened handle is not the creator, so dropping it here leaves tvn-fail in place.
         Result<std::unique_ptr<WireGuardAdapter>> opened = driver_.OpenAdapter("tvn-fail");
         if (!opened) return opened.error();
         return {};
       }},
      {SimDriverOperation::kGetState,
       [&]() -> Result<void> {
         Result<AdapterState> got = adapter->GetState();
         if (!got) return got.error();
         return {};
       }},
      {SimDriverOperation::kSetState, [&] { return adapter->SetState(AdapterState::kUp); }},
      {SimDriverOperation::kGetConfiguration,
       [&]() -> Result<void> {
         Result<std::vector<std::uint8_t>> got = adapter->GetConfiguration();
         if (!got) return got.error();
         return {};
       }},
      {SimDriverOperation::kSetConfiguration, [&] { return adapter->SetConfiguration(set); }},
  };
  for (const Case& c : cases) {
    const int index = static_cast<int>(c.operation);
    // Two codes per operation, offset by the operation's index, show that they come out in FIFO
    // order and stay separate per operation.
    state_->FailNext(c.operation, 1000 + index);
    state_->FailNext(c.operation, 2000 + index);
    Result<void> first = c.call();
    ASSERT_FALSE(first.has_value()) << index;
    EXPECT_EQ(first.error().Code(), 1000u + index);
    Result<void> second = c.call();
    ASSERT_FALSE(second.has_value()) << index;
    EXPECT_EQ(second.error().Code(), 2000u + index);
    Result<void> third = c.call();
    // Once both queued codes are used up, the same call succeeds.
    EXPECT_TRUE(third.has_value()) << index << ": " << (third ? "" : third.error().Text());
  }
  // The failed calls changed nothing: the one successful set and state hold.
  EXPECT_EQ(state_->Adapter("tvn-fail")->configuration.peers.size(), 1u);
  // kUp comes from the third SetState call, the only one not failed.
  EXPECT_EQ(state_->Adapter("tvn-fail")->state, AdapterState::kUp);
}

TEST_F(SimWireGuardTest, ReportChangesMakeTheDriverDisagree) {
  AdapterPeer a = Peer(kPeerA, kPeerHasPersistentKeepalive);
  a.persistentKeepalive = 0;
  AdapterPeer b = Peer(kPeerB, kPeerHasPersistentKeepalive);
  b.persistentKeepalive = 25;
  const AdapterConfiguration set =
      Set(kInterfaceHasPrivateKey | kInterfaceHasListenPort | kInterfaceReplacePeers, {a, b});

  // Registered before any adapter named tvn-liar exists, because report changes are kept by name.
  state_->DropReportedPeer("tvn-liar", kPeerA);
  state_->ReportKeepalive("tvn-liar", kPeerB, 7);
  state_->ReportState("tvn-liar", AdapterState::kDown);
  state_->AddReportChange("tvn-liar", [](AdapterConfiguration& report) {
    // A free-form change: the listen port flag is cleared in the report only.
    report.iface.flags &= ~kInterfaceHasListenPort;
  });

  // The changes hold for an adapter created after them, and again after it is
  // created anew.
  for (int round = 0; round < 2; ++round) {
    // The adapter from the previous round was closed at the end of that round, so creating the
    // name again succeeds.
    std::unique_ptr<WireGuardAdapter> adapter = Create("tvn-liar");
    Apply(*adapter, set);
    ASSERT_TRUE(adapter->SetState(AdapterState::kUp).has_value());
    EXPECT_EQ(adapter->GetState().value(), AdapterState::kDown) << round;
    const AdapterConfiguration view = Read(*adapter);
    EXPECT_EQ(PeerKeys(view), std::vector<Key>{kPeerB}) << round;
    EXPECT_EQ(view.peers[0].persistentKeepalive, 7) << round;
    // ReportKeepalive leaves flags alone, and B was set with the keepalive flag, so the flag is
    // still reported.
    EXPECT_EQ(view.peers[0].flags & kPeerHasPersistentKeepalive, kPeerHasPersistentKeepalive);
    EXPECT_EQ(view.iface.flags & kInterfaceHasListenPort, 0u) << round;
    // What the driver keeps is what was set.
    EXPECT_EQ(state_->Adapter("tvn-liar")->configuration.peers.size(), 2u) << round;
    EXPECT_EQ(state_->Adapter("tvn-liar")->state, AdapterState::kUp) << round;
  }

  // Other adapters are not touched, and clearing ends the disagreement.
  std::unique_ptr<WireGuardAdapter> honest = Create("tvn-honest");
  Apply(*honest, set);
  EXPECT_EQ(Read(*honest).peers.size(), 2u);
  // The adapter from the second round is already gone. This creates tvn-liar a third time, with
  // the overrides still in place until the clear below.
  std::unique_ptr<WireGuardAdapter> liar = Create("tvn-liar");
  Apply(*liar, set);
  state_->ClearReportChanges("tvn-liar");
  const AdapterConfiguration view = Read(*liar);
  EXPECT_EQ(PeerKeys(view), (std::vector<Key>{kPeerA, kPeerB}));
  EXPECT_EQ(view.peers[1].persistentKeepalive, 25);
  // With the state override cleared, the new adapter reads its real state, which starts as kDown.
  EXPECT_EQ(liar->GetState().value(), AdapterState::kDown);
  ASSERT_TRUE(liar->SetState(AdapterState::kUp).has_value());
  EXPECT_EQ(liar->GetState().value(), AdapterState::kUp);
}

TEST_F(SimWireGuardTest, RunningDriverVersion) {
  EXPECT_EQ(driver_.RunningDriverVersion().value(), 0x00010000u);
  state_->SetRunningDriverVersion(0);
  SimWireGuardDriver other(state_);
  // other shares state_, so it sees the version set through the state.
  EXPECT_EQ(other.RunningDriverVersion().value(), 0u);
}

// Several users of one machine at once: each creates, configures, reads and
// closes its own adapter while others open and read them.
TEST_F(SimWireGuardTest, ConcurrentUsersOfOneMachine) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own driver but the state is shared, so all threads contend on one
      // mutex.
      SimWireGuardDriver driver(state_);
      for (int round = 0; round < kRounds; ++round) {
        // Names are unique per thread and round, so no Create should fail with already-exists.
        const std::string name = Format("tvn-%d-%d", t, round);
        Result<std::unique_ptr<WireGuardAdapter>> created =
            driver.CreateAdapter(name, "WireGuard", std::nullopt);
        if (!created) {
          ++failures;
          continue;
        }
        AdapterConfiguration set = Set(kInterfaceHasPrivateKey | kInterfaceHasListenPort,
                                       {Peer(Filled(static_cast<std::uint8_t>(t)), 0)});
        if (!(*created)->SetConfiguration(Bytes(set))) ++failures;
        // Read someone else's adapter, which may or may not exist right now.
        const std::string neighbour = Format("tvn-%d-%d", (t + 1) % kThreads, round);
        // The neighbour may not exist yet or may already be closed, so a failed open or read is
        // not counted.
        if (Result<std::unique_ptr<WireGuardAdapter>> opened = driver.OpenAdapter(neighbour)) {
          (*opened)->GetConfiguration().IgnoreError();  // the neighbour may close it meanwhile
        }
        Result<std::vector<std::uint8_t>> mine = (*created)->GetConfiguration();
        Result<AdapterConfiguration> decoded =
            mine ? DecodeAdapterConfiguration(*mine) : Result<AdapterConfiguration>(mine.error());
        // Each thread's own adapter must report exactly the one peer it set, whatever the other
        // threads do.
        if (!decoded || decoded->peers.size() != 1) ++failures;
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Each created adapter was closed by its creating handle at the end of its round, so none
  // remain. Neighbour handles that were still open when their adapter was removed do not bring it
  // back.
  EXPECT_TRUE(state_->AdapterNames().empty());
}

}  // namespace
}  // namespace tvn::windows
