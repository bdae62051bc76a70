/*
 * Tests nativeConfigStore on a SimConfigMachine, whose config directory maps to a host path and
 * whose file operations can be counted or made to fail. Plant writes a protected file as another
 * program would, StoredText decrypts what is on disk, and HostBytes compares raw bytes to show
 * that a refusal wrote nothing. The cases cover the mesh view of a loaded tunnel, redaction of
 * library and file errors, refusal of command hooks and keyless configs, peer and route limits,
 * canonical prefixes, and cancellation. They also cover the WithPeers-then-Save round trip that
 * must keep every other line, and Save's refusals and failed writes.
 */
#include "platform/windowsbackend/native_config_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/hex.h"
#include "platform/windows/path.h"
#include "platform/windows/sim_config_store_test.h"
#include "platform/windows/tunnel_config_text.h"
#include "platform/windows/windows_error.h"

namespace tvn::windowsbackend {
namespace {

namespace fs = std::filesystem;
using windows::testing_config::kConfigDirectory;
using windows::testing_config::SimConfigMachine;

// Used as the file stem and as the description given to Protect.
constexpr std::string_view kName = "tvn-0123456789";
// The exact texts protectedConfigError gives for the three operation names the store uses.
constexpr std::string_view kLoadFailed =
    "loading DPAPI-protected WireGuard tunnel config failed; protected config details were "
    "redacted";
constexpr std::string_view kDecodeFailed =
    "decoding DPAPI-protected WireGuard tunnel config failed; protected config details were "
    "redacted";
constexpr std::string_view kSaveFailed =
    "saving DPAPI-protected WireGuard tunnel config failed; protected config details were "
    "redacted";

// RFC 7748, section 6.1: Alice's key pair.
std::string FromHex(std::string_view hex) {
  // A bad hex string fails the test and yields the encoding of an empty vector instead of
  // aborting.
  Result<std::vector<std::uint8_t>> bytes = HexDecode(hex);
  EXPECT_TRUE(bytes.has_value());
  return Base64Encode(bytes.value_or(std::vector<std::uint8_t>()));
}
const std::string kPrivate =
    FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
// What Load must derive from kPrivate.
const std::string kPublic =
    FromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");

// A distinct, never all-zero key for each number.
std::string PeerKey(std::size_t n) {
  // The 30 trailing bytes stay 0x5a, so the key is nonzero even for n = 0. The two low bytes of n
  // vary it, so keys are distinct for n below 65536; for example, n = 4096 gives bytes[0] = 0x00
  // and bytes[1] = 0x10.
  std::vector<std::uint8_t> bytes(32, 0x5a);
  bytes[0] = static_cast<std::uint8_t>(n);
  bytes[1] = static_cast<std::uint8_t>(n >> 8);
  return Base64Encode(bytes);
}

// The n-th /32 of 10.0.0.0/8.
std::string Host(std::size_t n) {
  return Format("10.%d.%d.%d/32", (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
}

IPPrefix P(std::string_view text) {
  Result<IPPrefix> prefix = IPPrefix::Parse(text);
  EXPECT_TRUE(prefix.has_value()) << text;
  // A parse failure fails the test and returns a default prefix so the caller keeps running.
  return prefix.value_or(IPPrefix());
}

std::string Interface(std::string_view extra = "") {
  return "[Interface]\nPrivateKey = " + kPrivate + "\nListenPort = 51820\n" + std::string(extra);
}

// A stored peer with `count` allowed IPs starting at host `first`.
std::string PeerText(std::size_t n, std::size_t first, std::size_t count,
                     std::string_view extra = "") {
  std::string text = "[Peer]\nPublicKey = " + PeerKey(n) + "\nAllowedIPs = ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ", ";
    text += Host(first + i);
  }
  // `extra` lands after the AllowedIPs line and must end in its own newline.
  return text + "\n" + std::string(extra);
}

peer::Peer MeshPeer(std::size_t n, std::vector<IPPrefix> allowed) {
  peer::Peer p;
  p.PublicKey = PeerKey(n);
  p.AllowedIPs = std::move(allowed);
  return p;
}

std::vector<std::uint8_t> HostBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as raw bytes; a missing file gives an empty vector.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class NativeConfigStoreTest : public ::testing::Test {
 protected:
  nativeConfigStore& store() { return store_; }

  // Puts `text` in the protected file of the tunnel, as another program
  // would have written it.
  void Plant(std::string_view text) {
    // An ASSERT in a void helper returns from Plant only; the calling test goes on.
    ASSERT_TRUE(machine_.sim().CreateDirectories(kConfigDirectory));
    const std::vector<std::uint8_t> plain(text.begin(), text.end());
    Result<std::vector<std::uint8_t>> blob =
        machine_.protection().Protect(plain, kName, windows::ProtectionScope::kUser);
    ASSERT_TRUE(blob.has_value());
    // Truncating lets a later Plant in the same test replace the earlier file entirely.
    std::ofstream out(FileHost(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(blob->data()),
              static_cast<std::streamsize>(blob->size()));
  }

  // The text now in the protected file.
  std::string StoredText() {
    Result<windows::Unprotected> opened = machine_.protection().Unprotect(HostBytes(FileHost()));
    EXPECT_TRUE(opened.has_value());
    return opened ? std::string(opened->plaintext.View()) : std::string();
  }

  fs::path FileHost() {
    return machine_.Host(windows::path::Join(kConfigDirectory, std::string(kName) + ".conf.dpapi"));
  }

  tunnelConfig MustLoad() {
    Result<tunnelConfig> config = store().Load(Context::Background());
    EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().Text());
    // On failure a default tunnelConfig is returned so the test can report more than one mismatch.
    return config ? std::move(*config) : tunnelConfig();
  }

  void ExpectLoadFails(std::string_view want) {
    Result<tunnelConfig> config = store().Load(Context::Background());
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().Text(), want);
  }

  SimConfigMachine machine_;
  // Declared after machine_, so the store binds to an already constructed machine, since members
  // initialize in declaration order.
  nativeConfigStore store_{std::string(kName), machine_.store()};
};

TEST_F(NativeConfigStoreTest, LoadsTheTunnelAsTheMeshSeesIt) {
  // The uppercase endpoint with a leading-zero port must come out as "[fd00::1]:51820". DNS is not
  // part of the mesh view and is checked through opaque.
  Plant(Interface("DNS = 192.0.2.53\n") +
        PeerText(1, 2, 1, "PresharedKey = " + PeerKey(77) + "\nEndpoint = [FD00::1]:051820\n") +
        PeerText(2, 3, 2, "PersistentKeepalive = 25\n"));
  const tunnelConfig config = MustLoad();
  EXPECT_EQ(config.name, kName);
  EXPECT_EQ(config.publicKey, kPublic);
  EXPECT_EQ(config.listenPort, 51820);
  ASSERT_EQ(config.peers.size(), 2u);
  EXPECT_EQ(config.peers[0].PublicKey, PeerKey(1));
  EXPECT_EQ(config.peers[0].PresharedKey, PeerKey(77));
  EXPECT_EQ(config.peers[0].AllowedIPs, std::vector<IPPrefix>{P("10.0.0.2/32")});
  EXPECT_EQ(config.peers[0].Endpoint, "[fd00::1]:51820");
  EXPECT_FALSE(config.peers[0].PersistentKeepalive.has_value());
  EXPECT_EQ(config.peers[1].PublicKey, PeerKey(2));
  EXPECT_EQ(config.peers[1].PersistentKeepalive, std::optional<std::uint16_t>(25));
  ASSERT_NE(config.opaque, nullptr);
  EXPECT_EQ(config.opaque->iface.dns, std::vector<std::string>{"192.0.2.53"});
}

TEST_F(NativeConfigStoreTest, MissingFileFailsRedacted) {
  Result<tunnelConfig> config = store().Load(Context::Background());
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().Text(), kLoadFailed);
  EXPECT_TRUE(config.error().Is(kErrProtectedConfig));
  // The cause is dropped, its code with it.
  EXPECT_TRUE(config.error().Causes().size() == 1 &&
              config.error().Causes()[0].SameAs(kErrProtectedConfig));
  EXPECT_FALSE(windows::HasWindowsCode(config.error(), windows::kErrorFileNotFound));
}

TEST_F(NativeConfigStoreTest, LibraryErrorsNeverReachTheMessage) {
  // A peer key that does not parse makes the store's own load fail, and its message, which could
  // quote the text, is replaced.
  Plant(Interface() + "[Peer]\nPublicKey = SECRET-MATERIAL\n");
  ExpectLoadFails(kLoadFailed);
  // A damaged blob.
  std::vector<std::uint8_t> blob = HostBytes(FileHost());
  // Flipping one bit of the last byte damages the protected blob, and that failure is redacted the
  // same way.
  blob.back() ^= 1;
  std::ofstream(FileHost(), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
  ExpectLoadFails(kLoadFailed);
}

TEST_F(NativeConfigStoreTest, CommandHooksAreRefused) {
  Plant(Interface("PostDown = net stop something\n"));
  ExpectLoadFails("WireGuard PostDown command hooks are not supported by the Windows mesh client");
  // Hook keys whose values are only whitespace load, so only non-blank commands are refused.
  Plant(Interface("PreUp =    \nPostUp =\t\n"));
  EXPECT_EQ(MustLoad().listenPort, 51820);
}

TEST_F(NativeConfigStoreTest, PrivateKeyIsRequired) {
  Plant("[Interface]\nListenPort = 51820\n");
  ExpectLoadFails("protected WireGuard tunnel config has no private key");
  // This key is refused with the same message as a missing one.
  Plant("[Interface]\nPrivateKey = " + std::string(43, 'A') + "=\n");
  ExpectLoadFails("protected WireGuard tunnel config has no private key");
}

TEST_F(NativeConfigStoreTest, PeerAndRouteLimits) {
  // 4096 peers load, 4097 do not; 8192 routes in all load, 8193 do not.
  std::string peers;
  // Peer n gets host n, so 4096 peers use 4096 routes, within the aggregate limit.
  for (std::size_t n = 0; n < 4096; ++n)
    peers += PeerText(n, n, 1);
  Plant(Interface() + peers);
  EXPECT_EQ(MustLoad().peers.size(), 4096u);
  // The 4097th peer fails as a decode error: the store parsed the file, and the conversion to
  // portable peers refused it.
  Plant(Interface() + peers + PeerText(4096, 4096, 1));
  ExpectLoadFails(kDecodeFailed);

  // 4096 + 4096 = 8192 routes over two peers load; the 8193rd route fails.
  Plant(Interface() + PeerText(1, 0, 4096) + PeerText(2, 4096, 4096));
  EXPECT_EQ(MustLoad().peers.size(), 2u);
  Plant(Interface() + PeerText(1, 0, 4096) + PeerText(2, 4096, 4097));
  ExpectLoadFails(kDecodeFailed);
}

TEST_F(NativeConfigStoreTest, StoredPrefixesComeOutCanonical) {
  // Stored out of order, these prefixes come out sorted.
  Plant(Interface() + "[Peer]\nPublicKey = " + PeerKey(1) +
        "\nAllowedIPs = 10.0.0.2/32, 10.0.0.1/32\n");
  const tunnelConfig config = MustLoad();
  ASSERT_EQ(config.peers.size(), 1u);
  EXPECT_EQ(config.peers[0].AllowedIPs,
            (std::vector<IPPrefix>{P("10.0.0.1/32"), P("10.0.0.2/32")}));

  for (const std::string_view allowed :
       {"10.0.0.1/24", "10.0.0.0/8, 10.1.0.0/16", "", "10.0.0.1/32, 10.0.0.1/32"}) {
    Plant(Interface() + "[Peer]\nPublicKey = " + PeerKey(1) +
          "\nAllowedIPs = " + std::string(allowed) + "\n");
    ExpectLoadFails(kDecodeFailed);
  }
  // Neither may a stored peer be anything else a Peer cannot be.
  Plant(Interface() + "[Peer]\nPublicKey = " + std::string(43, 'A') +
        "=\nAllowedIPs = 10.0.0.1/32\n");
  ExpectLoadFails(kDecodeFailed);
  // A scoped link-local endpoint is refused as well.
  Plant(Interface() + PeerText(1, 1, 1, "Endpoint = [fe80::1%eth0]:1\n"));
  ExpectLoadFails(kDecodeFailed);
}

TEST_F(NativeConfigStoreTest, AbsentValuesLoadAsAbsent) {
  // No ListenPort, an endpoint without a host and a keepalive of 0 all load as zero or absent.
  Plant("[Interface]\nPrivateKey = " + kPrivate + "\n" +
        PeerText(1, 1, 1, "Endpoint = :51820\nPersistentKeepalive = 0\n"));
  const tunnelConfig config = MustLoad();
  EXPECT_EQ(config.listenPort, 0);
  ASSERT_EQ(config.peers.size(), 1u);
  EXPECT_EQ(config.peers[0].Endpoint, "");
  EXPECT_FALSE(config.peers[0].PersistentKeepalive.has_value());

  // An explicit ListenPort of 0 loads the same as an omitted one.
  Plant("[Interface]\nPrivateKey = " + kPrivate + "\nListenPort = 0\n");
  EXPECT_EQ(MustLoad().listenPort, 0);
}

TEST_F(NativeConfigStoreTest, CancelledContextStopsLoadAndSave) {
  Plant(Interface());
  const tunnelConfig config = MustLoad();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Result<tunnelConfig> loaded = store().Load(ctx);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().Is(kErrCanceled));
  // ReplaceFile calls counted before the cancelled Save; the same count afterwards shows it wrote
  // nothing.
  const int replaced = machine_.faulty().Calls(windows::FileOperation::kReplaceFile);
  Result<void> saved = store().Save(ctx, config);
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().Is(kErrCanceled));
  EXPECT_EQ(machine_.faulty().Calls(windows::FileOperation::kReplaceFile), replaced);
}

TEST_F(NativeConfigStoreTest, WithPeersThenSaveKeepsEverythingElse) {
  // Comments, a blank line and interface fields outside the mesh view are there to show that Save
  // keeps them.
  Plant("# hand written\n[Interface]\nPrivateKey = " + kPrivate +
        "\nListenPort = 51820\nAddress = 10.1.2.3/32\nDNS = 192.0.2.53\nMTU = 1380\nTable = off\n"
        "FwMark = 7\n\n" +
        PeerText(1, 1, 1, "# first peer\n") + PeerText(2, 2, 1, "# second peer\n"));
  const tunnelConfig loaded = MustLoad();
  const std::string before = StoredText();

  // Peer 2's key is reused with new routes and fields, peer 1 is dropped and peer 3 is new.
  peer::Peer kept = MeshPeer(2, {P("10.0.0.22/32"), P("fd00::22/128")});
  kept.PresharedKey = PeerKey(99);
  kept.Endpoint = "[fd00::1]:51820";
  peer::Peer added = MeshPeer(3, {P("10.0.0.3/32")});
  added.PersistentKeepalive = 25;
  const std::vector<peer::Peer> peers = {kept, added};
  Result<tunnelConfig> candidate = store().WithPeers(loaded, peers);
  ASSERT_TRUE(candidate.has_value()) << candidate.error().Text();
  EXPECT_EQ(candidate->name, kName);
  EXPECT_EQ(candidate->publicKey, kPublic);
  EXPECT_EQ(candidate->listenPort, 51820);
  EXPECT_EQ(candidate->peers, peers);
  // The candidate carries its own object, not the loaded one.
  ASSERT_NE(candidate->opaque, loaded.opaque);
  // The loaded value is left as it was, and nothing was written.
  ASSERT_EQ(loaded.opaque->peers.size(), 2u);
  EXPECT_EQ(StoredText(), before);

  Result<void> saved = store().Save(Context::Background(), *candidate);
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  // The header and interface stay byte for byte, and peer 1 and its comment are gone. Peer 2 keeps
  // "# second peer" after its new fields, and the new peer is appended after a blank line.
  EXPECT_EQ(StoredText(), "# hand written\n[Interface]\nPrivateKey = " + kPrivate +
                              "\nListenPort = 51820\nAddress = 10.1.2.3/32\nDNS = 192.0.2.53\n"
                              "MTU = 1380\nTable = off\nFwMark = 7\n\n"
                              "[Peer]\nPublicKey = " +
                              PeerKey(2) +
                              "\nAllowedIPs = 10.0.0.22/32, fd00::22/128\n"
                              "PresharedKey = " +
                              PeerKey(99) +
                              "\nEndpoint = [fd00::1]:51820\n# second peer\n"
                              "\n[Peer]\nPublicKey = " +
                              PeerKey(3) +
                              "\nAllowedIPs = 10.0.0.3/32\nPersistentKeepalive = 25\n");
  const tunnelConfig reloaded = MustLoad();
  EXPECT_EQ(reloaded.peers, peers);

  // The loaded value still saves the previous configuration back.
  ASSERT_TRUE(store().Save(Context::Background(), loaded).has_value());
  EXPECT_EQ(StoredText(), before);
}

TEST_F(NativeConfigStoreTest, WithPeersRefusals) {
  Plant(Interface());
  const tunnelConfig loaded = MustLoad();

  // Copies share the loaded value's opaque pointer; each case clears it or points it at a changed
  // copy.
  tunnelConfig bare = loaded;
  bare.opaque = nullptr;
  EXPECT_EQ(store().WithPeers(bare, {}).error().Text(),
            "protected WireGuard tunnel config is unavailable");

  tunnelConfig renamed = loaded;
  renamed.name = "tvn-other";
  EXPECT_EQ(store().WithPeers(renamed, {}).error().Text(),
            "protected WireGuard tunnel name changed unexpectedly");
  tunnelConfig otherObject = loaded;
  // Copied so that loaded.opaque itself is not changed.
  auto object = std::make_shared<windows::TunnelConfig>(*loaded.opaque);
  object->name = "tvn-other";
  otherObject.opaque = object;
  EXPECT_EQ(store().WithPeers(otherObject, {}).error().Text(),
            "protected WireGuard tunnel name changed unexpectedly");
  // A store for another tunnel refuses a value loaded for kName.
  nativeConfigStore otherStore("tvn-other", machine_.store());
  EXPECT_EQ(otherStore.WithPeers(loaded, {}).error().Text(),
            "protected WireGuard tunnel name changed unexpectedly");

  const std::vector<peer::Peer> peers = {MeshPeer(1, {P("10.0.0.1/32")}),
                                         MeshPeer(2, {P("10.0.0.1/24")})};
  Result<tunnelConfig> converted = store().WithPeers(loaded, peers);
  ASSERT_FALSE(converted.has_value());
  EXPECT_EQ(converted.error().Text(),
            "converting peer 1: allowed IPs: entry 0 must be the canonical network prefix "
            "10.0.0.0/24");

  // No peers at all is a configuration too.
  Result<tunnelConfig> empty = store().WithPeers(loaded, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->peers.empty());
  EXPECT_TRUE(empty->opaque->peers.empty());
}

TEST_F(NativeConfigStoreTest, SaveRefusesBeforeWritingAnything) {
  Plant(Interface());
  const tunnelConfig loaded = MustLoad();
  // Raw bytes before any refusal, compared after each case.
  const std::vector<std::uint8_t> before = HostBytes(FileHost());

  struct Case {
    std::string what;
    // A plain function pointer works because none of the lambdas capture anything.
    void (*change)(tunnelConfig&);
    std::string want;
  };
  const Case cases[] = {
      {"no object", [](tunnelConfig& c) { c.opaque = nullptr; },
       "protected WireGuard tunnel config is unavailable"},
      {"renamed value", [](tunnelConfig& c) { c.name = "tvn-other"; },
       "refusing to save a different WireGuard tunnel"},
      {"renamed object",
       [](tunnelConfig& c) {
         auto object = std::make_shared<windows::TunnelConfig>(*c.opaque);
         object->name = "tvn-other";
         c.opaque = object;
       },
       "refusing to save a different WireGuard tunnel"},
      {"no private key",
       [](tunnelConfig& c) {
         auto object = std::make_shared<windows::TunnelConfig>(*c.opaque);
         object->iface.privateKey.Clear();
         c.opaque = object;
       },
       "refusing to save a WireGuard tunnel without its private key"},
      {"other private key",
       [](tunnelConfig& c) {
         auto object = std::make_shared<windows::TunnelConfig>(*c.opaque);
         // One flipped bit in the private key makes its derived public key differ from
         // config.publicKey.
         object->iface.privateKey.MutableBytes()[5] ^= 1;
         c.opaque = object;
       },
       "refusing to save a WireGuard tunnel whose private key changed"},
      {"other public key", [](tunnelConfig& c) { c.publicKey = PeerKey(1); },
       "refusing to save a WireGuard tunnel whose private key changed"},
      {"other listen port", [](tunnelConfig& c) { c.listenPort = 51821; },
       "refusing to save a WireGuard tunnel whose listen port changed"},
      {"other listen port in the object",
       [](tunnelConfig& c) {
         auto object = std::make_shared<windows::TunnelConfig>(*c.opaque);
         // The object's port of 0 no longer matches the value's 51820.
         object->iface.listenPort = 0;
         c.opaque = object;
       },
       "refusing to save a WireGuard tunnel whose listen port changed"},
      {"hook",
       [](tunnelConfig& c) {
         auto object = std::make_shared<windows::TunnelConfig>(*c.opaque);
         object->iface.preDown = "cmd";
         c.opaque = object;
       },
       "WireGuard PreDown command hooks are not supported by the Windows mesh client"},
  };
  for (const Case& c : cases) {
    tunnelConfig changed = loaded;
    c.change(changed);
    Result<void> saved = store().Save(Context::Background(), changed);
    ASSERT_FALSE(saved.has_value()) << c.what;
    EXPECT_EQ(saved.error().Text(), c.want) << c.what;
    EXPECT_EQ(HostBytes(FileHost()), before) << c.what;
  }
  // The store serves one tunnel only.
  nativeConfigStore otherStore("tvn-other", machine_.store());
  EXPECT_EQ(otherStore.Save(Context::Background(), loaded).error().Text(),
            "refusing to save a different WireGuard tunnel");
  // Created() staying empty shows that none of the refused saves created even a temporary file.
  EXPECT_TRUE(machine_.faulty().Created().empty());
}

TEST_F(NativeConfigStoreTest, FailedWriteIsRedactedAndKeepsThePreviousFile) {
  Plant(Interface());
  const tunnelConfig loaded = MustLoad();
  const std::vector<std::uint8_t> before = HostBytes(FileHost());
  const std::vector<peer::Peer> peers = {MeshPeer(1, {P("10.0.0.1/32")})};
  Result<tunnelConfig> candidate = store().WithPeers(loaded, peers);
  ASSERT_TRUE(candidate.has_value());
  // ReplaceFile is made to fail with access denied. The save must report the redacted message
  // without that code, the bytes on disk must stay as they were, and a reload must still show no
  // peers.
  machine_.faulty().FailOn(windows::FileOperation::kReplaceFile, windows::kErrorAccessDenied);
  Result<void> saved = store().Save(Context::Background(), *candidate);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().Text(), kSaveFailed);
  EXPECT_FALSE(windows::HasWindowsCode(saved.error(), windows::kErrorAccessDenied));
  EXPECT_EQ(HostBytes(FileHost()), before);
  EXPECT_TRUE(MustLoad().peers.empty());
}

TEST(ProtectedConfigErrorTest, NamesTheOperationOnly) {
  const Error err = protectedConfigError("doing things");
  EXPECT_EQ(err.Text(), "doing things failed; protected config details were redacted");
  EXPECT_TRUE(err.Is(kErrProtectedConfig));
  // The redacted error carries no Windows code.
  EXPECT_FALSE(err.Code().has_value());
}

}  // namespace
}  // namespace tvn::windowsbackend
