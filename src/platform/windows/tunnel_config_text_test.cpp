/*
 * Tests reading and writing the configuration text together. A hand-written text is parsed field
 * by field, rendered back with its unmanaged lines in place, then parsed again to check the round
 * trip. Further tests cover edited values, replaced peers, configurations built in code, lenient
 * input forms, error messages, carriage returns and values the renderer refuses. MustParse and
 * MustRender record a failure and return an empty value rather than stop, so one test reports
 * every mismatch; Key(seed) is the base64 text of Bytes(seed), the form keys take in the text.
 */
#include "platform/windows/tunnel_config_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "platform/windows/tunnel_name.h"

namespace tvn::windows {
namespace {

// A name ParseTunnelConfig accepts, given to every parse.
constexpr std::string_view kName = "tvn-0123456789";

KeyBytes Bytes(std::uint8_t seed) {
  KeyBytes key{};
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(seed + i);
  return key;
}

std::string Key(std::uint8_t seed) {
  return Base64Encode(Bytes(seed));
}

// On a parse failure it records the failure and returns a default IPPrefix, so the comparison that
// uses the prefix fails too.
IPPrefix P(std::string_view text) {
  Result<IPPrefix> prefix = IPPrefix::Parse(text);
  EXPECT_TRUE(prefix.has_value()) << text;
  return prefix.value_or(IPPrefix());
}

TunnelConfig MustParse(std::string_view text) {
  Result<TunnelConfig> config = ParseTunnelConfig(kName, text);
  // Prints the input and the error text on failure.
  EXPECT_TRUE(config.has_value()) << text << "\n" << (config ? "" : config.error().Text());
  return config.value_or(TunnelConfig());
}

std::string MustRender(const TunnelConfig& config) {
  Result<SecretBytes> text = RenderTunnelConfig(config);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().Text());
  // Copies the rendered bytes into a std::string for comparison.
  return text ? std::string(text->View()) : std::string();
}

// A configuration as someone else wrote it: comments, unknown keys, keys in
// any case, lists over several lines, Windows line ends.
std::string ForeignText() {
  // The text holds what the renderer must keep or normalise: CRLF endings, keys and headers in
  // other cases, and Address over two lines with an unknown FwMark between them. It also has
  // comments after values, leading zeros in ListenPort and in a port, and "PersistentKeepalive =
  // off".
  return "# Written by hand\r\n"
         "\r\n"
         "[interface]  # the machine\r\n"
         "privatekey = " +
         Key(100) +
         "\r\n"
         "Address = 10.1.2.3/24,  fd00::1/64 # both families\r\n"
         "FwMark = 0x51820\r\n"
         "ADDRESS=192.0.2.7\r\n"
         "ListenPort = 051820\r\n"
         "DNS = 192.0.2.53, corp.example\r\n"
         "mtu = 1420\r\n"
         "Table = off\r\n"
         "# trailing interface comment\r\n"
         "\r\n"
         "[PEER]\r\n"
         "# office\r\n"
         "PublicKey = " +
         Key(1) +
         "\r\n"
         "PresharedKey = " +
         Key(50) +
         "\r\n"
         "AllowedIPs = 10.0.0.2/32\r\n"
         "allowedips = 10.0.0.1/32, fd00::/64\r\n"
         "Endpoint = [FD00::9]:51820\r\n"
         "PersistentKeepalive = 25 # NAT\r\n"
         "UnknownPeerKey = kept as is # really\r\n"
         "\r\n"
         "[Peer]\r\n"
         "PublicKey=" +
         Key(2) +
         "\r\n"
         "AllowedIPs = 10.0.0.3/32\r\n"
         "Endpoint = Vpn.Example.COM:0500\r\n"
         "PersistentKeepalive = off\r\n";
}

TEST(ParseTunnelConfigTest, ReadsEveryManagedField) {
  const TunnelConfig config = MustParse(ForeignText());
  EXPECT_EQ(config.name, kName);
  const TunnelInterface& iface = config.iface;
  EXPECT_EQ(iface.privateKey.Bytes(), Bytes(100));
  // Host bits of interface addresses are kept; a bare address is a host.
  EXPECT_EQ(iface.addresses,
            (std::vector<IPPrefix>{P("10.1.2.3/24"), P("fd00::1/64"), P("192.0.2.7/32")}));
  // The leading zero in "051820" is ignored.
  EXPECT_EQ(iface.listenPort, 51820);
  EXPECT_EQ(iface.dns, (std::vector<std::string>{"192.0.2.53", "corp.example"}));
  EXPECT_EQ(iface.mtu, 1420);
  EXPECT_EQ(iface.table, "off");
  // A hook with no line reads as the empty string.
  EXPECT_EQ(iface.preUp, "");

  ASSERT_EQ(config.peers.size(), 2u);
  const TunnelPeer& office = config.peers[0];
  EXPECT_EQ(office.publicKey, Bytes(1));
  EXPECT_EQ(office.presharedKey.Bytes(), Bytes(50));
  // In stored order, over both lines.
  EXPECT_EQ(office.allowedIPs,
            (std::vector<IPPrefix>{P("10.0.0.2/32"), P("10.0.0.1/32"), P("fd00::/64")}));
  // The brackets are removed and the host keeps its case.
  EXPECT_EQ(office.endpoint, (Endpoint{"FD00::9", 51820}));
  EXPECT_EQ(office.persistentKeepalive, 25);
  const TunnelPeer& second = config.peers[1];
  EXPECT_EQ(second.publicKey, Bytes(2));
  // A peer without a PresharedKey line has the zero key.
  EXPECT_TRUE(second.presharedKey.IsZero());
  EXPECT_EQ(second.endpoint, (Endpoint{"Vpn.Example.COM", 500}));
  // "off" reads as 0, the same as having no line.
  EXPECT_EQ(second.persistentKeepalive, 0);
}

TEST(RenderTunnelConfigTest, KeepsWhatItDoesNotManageInPlace) {
  const TunnelConfig config = MustParse(ForeignText());
  // Line ends become LF and key names take their canonical spelling, while headers and kept lines
  // stay as written. The second Address line is dropped and its address joins the first line's
  // list, which keeps the first line's comment; the two AllowedIPs lines merge the same way.
  // Leading zeros go, and "PersistentKeepalive = off" disappears because 0 is unset. The blank
  // line before "[PEER]" is a kept line of the interface.
  const std::string want =
      "# Written by hand\n"
      "\n"
      "[interface]  # the machine\n"
      "PrivateKey = " +
      Key(100) +
      "\n"
      "Address = 10.1.2.3/24, fd00::1/64, 192.0.2.7/32 # both families\n"
      "FwMark = 0x51820\n"
      "ListenPort = 51820\n"
      "DNS = 192.0.2.53, corp.example\n"
      "MTU = 1420\n"
      "Table = off\n"
      "# trailing interface comment\n"
      "\n"
      "[PEER]\n"
      "# office\n"
      "PublicKey = " +
      Key(1) +
      "\n"
      "PresharedKey = " +
      Key(50) +
      "\n"
      "AllowedIPs = 10.0.0.2/32, 10.0.0.1/32, fd00::/64\n"
      "Endpoint = [FD00::9]:51820\n"
      "PersistentKeepalive = 25 # NAT\n"
      "UnknownPeerKey = kept as is # really\n"
      "\n"
      "[Peer]\n"
      "PublicKey = " +
      Key(2) +
      "\n"
      "AllowedIPs = 10.0.0.3/32\n"
      "Endpoint = Vpn.Example.COM:500\n";
  const std::string rendered = MustRender(config);
  EXPECT_EQ(rendered, want);
  // Reading the text back gives the same configuration and the same text.
  const TunnelConfig again = MustParse(rendered);
  EXPECT_EQ(again.iface.privateKey, config.iface.privateKey);
  EXPECT_EQ(again.iface.addresses, config.iface.addresses);
  EXPECT_EQ(again.peers.size(), config.peers.size());
  for (std::size_t i = 0; i < again.peers.size() && i < config.peers.size(); ++i) {
    EXPECT_EQ(again.peers[i].allowedIPs, config.peers[i].allowedIPs) << i;
    EXPECT_EQ(again.peers[i].endpoint, config.peers[i].endpoint) << i;
    EXPECT_EQ(again.peers[i].persistentKeepalive, config.peers[i].persistentKeepalive) << i;
  }
  // Rendering a second time changes nothing, so saving again leaves the text as it is.
  EXPECT_EQ(MustRender(again), rendered);
}

TEST(RenderTunnelConfigTest, ChangedValuesGoWhereTheirLinesWere) {
  TunnelConfig config = MustParse(
      "# lead\n"
      "[Interface]\n"
      "# before\n"
      "PrivateKey = " +
      Key(100) +
      " # secret\n"
      "Custom = 1\n"
      "ListenPort = 1000 # port\n"
      "# after the keys\n"
      "\n"
      "[Peer]\n"
      "PublicKey = " +
      Key(1) +
      "\n"
      "# tail\n");
  // ListenPort keeps its line and its " # port" comment.
  config.iface.listenPort = 2000;
  config.iface.mtu = 1280;                // a value without a line of its own
  config.iface.privateKey = SecretKey();  // an unset value loses its line
  config.peers[0].persistentKeepalive = 5;
  // MTU lands after ListenPort, the last key line, and before "# after the keys".
  // PersistentKeepalive lands after PublicKey and before "# tail". The PrivateKey line and its "#
  // secret" comment are gone.
  EXPECT_EQ(MustRender(config),
            "# lead\n"
            "[Interface]\n"
            "# before\n"
            "Custom = 1\n"
            "ListenPort = 2000 # port\n"
            "MTU = 1280\n"
            "# after the keys\n"
            "\n"
            "[Peer]\n"
            "PublicKey = " +
                Key(1) +
                "\n"
                "PersistentKeepalive = 5\n"
                "# tail\n");
}

TEST(RenderTunnelConfigTest, NewPeersAppendedAndRemovedPeersDroppedWithTheirLines) {
  // The parsed sections all have headers, so no blank lines are added between them.
  const TunnelConfig config = MustParse("[Interface]\nPrivateKey = " + Key(100) +
                                        "\nListenPort = 51820\n"
                                        "[Peer]\n# first\nPublicKey = " +
                                        Key(1) +
                                        "\nAllowedIPs = 10.0.0.1/32\n"
                                        "[Peer]\n# second\nPublicKey = " +
                                        Key(2) + "\nAllowedIPs = 10.0.0.2/32\nX-Note = two\n");
  TunnelPeer second;
  second.publicKey = Bytes(2);
  second.allowedIPs = {P("10.0.0.22/32")};
  TunnelPeer third;
  third.publicKey = Bytes(3);
  third.allowedIPs = {P("fd00::3/128"), P("10.0.0.3/32")};
  third.endpoint = {"fd00::99", 51820};
  third.presharedKey = SecretKey(Bytes(60));
  third.persistentKeepalive = 25;
  // The peer of key 1 is dropped with its "# first" comment, the peer of key 2 takes its stored
  // layout, and the peer of key 3 is new.
  const TunnelConfig changed = WithReplacedPeers(config, {second, third});
  // Peer 2 keeps "# second" and "X-Note = two", with the new AllowedIPs in place of its old line.
  // Peer 3 gets a blank line, the default header and the fixed key order.
  EXPECT_EQ(MustRender(changed), "[Interface]\nPrivateKey = " + Key(100) +
                                     "\nListenPort = 51820\n"
                                     "[Peer]\n# second\nPublicKey = " +
                                     Key(2) +
                                     "\nAllowedIPs = 10.0.0.22/32\nX-Note = two\n"
                                     "\n"
                                     "[Peer]\nPublicKey = " +
                                     Key(3) + "\nPresharedKey = " + Key(60) +
                                     "\nAllowedIPs = fd00::3/128, 10.0.0.3/32\n"
                                     "Endpoint = [fd00::99]:51820\n"
                                     "PersistentKeepalive = 25\n");
}

TEST(RenderTunnelConfigTest, ConfigurationMadeInCode) {
  TunnelConfig config;
  config.name = kName;
  config.iface.privateKey = SecretKey(Bytes(100));
  config.iface.addresses = {P("10.1.2.3/32"), P("fd00::1/128")};
  config.iface.listenPort = 51820;
  config.iface.mtu = 1420;
  TunnelPeer peer;
  peer.publicKey = Bytes(1);
  peer.allowedIPs = {P("10.0.0.0/8")};
  peer.endpoint = {"203.0.113.5", 1};
  // The same peer is given twice; the renderer writes both and does not check for duplicates.
  config.peers = {peer, peer};
  // The fixed order puts ListenPort before Address. A blank line comes before each "[Peer]" but
  // not before "[Interface]", which starts the text.
  const std::string want = "[Interface]\nPrivateKey = " + Key(100) +
                           "\nListenPort = 51820\nAddress = 10.1.2.3/32, fd00::1/128\nMTU = "
                           "1420\n\n[Peer]\nPublicKey = " +
                           Key(1) +
                           "\nAllowedIPs = 10.0.0.0/8\nEndpoint = 203.0.113.5:1\n\n[Peer]\n"
                           "PublicKey = " +
                           Key(1) + "\nAllowedIPs = 10.0.0.0/8\nEndpoint = 203.0.113.5:1\n";
  EXPECT_EQ(MustRender(config), want);

  // No peers, nothing set but the name: the bare interface header.
  TunnelConfig empty;
  empty.name = kName;
  // No blank line is added, because the buffer is still empty when the default header is written.
  EXPECT_EQ(MustRender(empty), "[Interface]\n");
  // The bare header parses to a config with no private key and no peers.
  const TunnelConfig read = MustParse("[Interface]\n");
  EXPECT_TRUE(read.iface.privateKey.IsZero());
  EXPECT_TRUE(read.peers.empty());
}

TEST(ParseTunnelConfigTest, LenientForms) {
  const std::string head = "[Interface]\n[Peer]\nPublicKey = " + Key(1) + "\n";
  struct Case {
    std::string line;
    Endpoint endpoint;
    std::uint16_t keepalive;
    std::vector<IPPrefix> allowed;
  };
  // An endpoint with only a port keeps its empty host, and a zone index stays in the host.
  // Keepalive takes "OFF" in any case and accepts leading zeros. An empty AllowedIPs adds nothing,
  // and a bare address becomes a /32 or /128 prefix. Host bits after a prefix length are kept, and
  // blanks around "=" and "," are optional.
  const Case cases[] = {
      {"Endpoint = :51820", {"", 51820}, 0, {}},
      {"Endpoint = [fe80::1%eth0]:7", {"fe80::1%eth0", 7}, 0, {}},
      {"endpoint = 192.0.2.1:65535", {"192.0.2.1", 65535}, 0, {}},
      {"PersistentKeepalive = OFF", {}, 0, {}},
      {"PersistentKeepalive = 0", {}, 0, {}},
      {"PersistentKeepalive = 065535", {}, 65535, {}},
      {"AllowedIPs =", {}, 0, {}},
      {"AllowedIPs = 10.0.0.1, fd00::1", {}, 0, {P("10.0.0.1/32"), P("fd00::1/128")}},
      {"AllowedIPs = 0.0.0.0/0,::/0", {}, 0, {P("0.0.0.0/0"), P("::/0")}},
      {"AllowedIPs=10.0.0.1/24", {}, 0, {P("10.0.0.1/24")}},
  };
  for (const Case& c : cases) {
    // Each case is one line after a peer that has only its PublicKey.
    const TunnelConfig config = MustParse(head + c.line + "\n");
    ASSERT_EQ(config.peers.size(), 1u) << c.line;
    EXPECT_EQ(config.peers[0].endpoint, c.endpoint) << c.line;
    EXPECT_EQ(config.peers[0].persistentKeepalive, c.keepalive) << c.line;
    EXPECT_EQ(config.peers[0].allowedIPs, c.allowed) << c.line;
  }

  // A byte order mark, a missing last line end, hooks and a zero listen port.
  const TunnelConfig hooks = MustParse(
      "\xEF\xBB\xBF[Interface]\nPreUp = echo a=b\nPostUp =\nPostDown =   \nListenPort = 0");
  // The value starts after the first "=", so "echo a=b" survives whole.
  EXPECT_EQ(hooks.iface.preUp, "echo a=b");
  // Empty and all-blank hook values both read as unset.
  EXPECT_EQ(hooks.iface.postUp, "");
  EXPECT_EQ(hooks.iface.postDown, "");
  // A zero ListenPort parses and means unset.
  EXPECT_EQ(hooks.iface.listenPort, 0);
}

TEST(ParseTunnelConfigTest, ErrorsNameTheLineAndNothingOfTheText) {
  const std::string iface = "[Interface]\n";
  const std::string peer = "[Peer]\nPublicKey = " + Key(1) + "\n";
  // Every bad value holds the marker, which no message may repeat.
  struct Case {
    std::string text;
    std::string want;
  };
  // Messages name a key and a line, or the peer's header line for a missing PublicKey, and never
  // quote a value. An empty PrivateKey or Endpoint is an error, unlike an empty hook. A second
  // line of a key other than Address, DNS or AllowedIPs is a duplicate, matched without regard to
  // case.
  const Case cases[] = {
      {"", "missing [Interface] section"},
      {"# only a comment\n", "missing [Interface] section"},
      {peer, "missing [Interface] section"},
      {"SECRET = 1\n" + iface, "key outside a section in line 1"},
      {"SECRET\n" + iface, "key outside a section in line 1"},
      {"[SECRET]\n", "invalid section header in line 1"},
      {"[Interface\n", "invalid section header in line 1"},
      {"[Interface] SECRET\n", "invalid section header in line 1"},
      {iface + "[INTERFACE]\n", "duplicate [Interface] section in line 2"},
      {iface + "SECRET\n", "expected key = value in line 2"},
      {iface + " = SECRET\n", "expected key = value in line 2"},
      {iface + "PrivateKey = SECRET\n", "invalid PrivateKey in line 2"},
      {iface + "PrivateKey =\n", "invalid PrivateKey in line 2"},
      {iface + "PrivateKey = " + Key(1).substr(0, 40) + "SECRET\n", "invalid PrivateKey in line 2"},
      {iface + "PrivateKey = " + Base64Encode(std::vector<std::uint8_t>(33, 7)) + "\n",
       "invalid PrivateKey in line 2"},
      {iface + "PrivateKey = " + Key(1) + "\nprivateKEY = " + Key(2) + "\n",
       "duplicate PrivateKey in line 3"},
      {iface + "ListenPort = 65536\n", "invalid ListenPort in line 2"},
      {iface + "ListenPort = -1\n", "invalid ListenPort in line 2"},
      {iface + "ListenPort = 0x10\n", "invalid ListenPort in line 2"},
      {iface + "ListenPort = SECRET\n", "invalid ListenPort in line 2"},
      {iface + "ListenPort = 1\nListenPort = 1\n", "duplicate ListenPort in line 3"},
      {iface + "MTU = 99999\n", "invalid MTU in line 2"},
      {iface + "MTU = 1\nMtu = 2\n", "duplicate MTU in line 3"},
      {iface + "Address = 10.0.0.1/33\n", "invalid Address in line 2"},
      {iface + "Address = 10.0.0.1/8, SECRET\n", "invalid Address in line 2"},
      {iface + "Address = 10.0.0.1/8,\n", "invalid Address in line 2"},
      {iface + "Address = fe80::1%eth0\n", "invalid Address in line 2"},
      {iface + "Address = 10.0.0.01/8\n", "invalid Address in line 2"},
      {iface + "DNS = 192.0.2.1,,SECRET\n", "invalid DNS in line 2"},
      {iface + "DNS = a SECRET\n", "invalid DNS in line 2"},
      {iface + "Table = off\nTable = auto\n", "duplicate Table in line 3"},
      {iface + "PostUp = a\nPOSTUP = b\n", "duplicate PostUp in line 3"},
      {iface + "[Peer]\n", "missing PublicKey in the peer of line 2"},
      {iface + "[Peer]\nAllowedIPs = 10.0.0.1/32\n[Peer]\n",
       "missing PublicKey in the peer of line 2"},
      {iface + "[Peer]\nPublicKey = SECRET\n", "invalid PublicKey in line 3"},
      {iface + peer + "PublicKey = " + Key(2) + "\n", "duplicate PublicKey in line 4"},
      {iface + peer + "PresharedKey = SECRET\n", "invalid PresharedKey in line 4"},
      {iface + peer + "PresharedKey = " + Key(3) + "\nPresharedKey = " + Key(3) + "\n",
       "duplicate PresharedKey in line 5"},
      {iface + peer + "AllowedIPs = 10.0.0.0/8, SECRET\n", "invalid AllowedIPs in line 4"},
      {iface + peer + "AllowedIPs = 10.0.0.0/8, \n", "invalid AllowedIPs in line 4"},
      {iface + peer + "AllowedIPs = ::/129\n", "invalid AllowedIPs in line 4"},
      {iface + peer + "Endpoint = SECRET\n", "invalid Endpoint in line 4"},
      {iface + peer + "Endpoint = SECRET:0\n", "invalid Endpoint in line 4"},
      {iface + peer + "Endpoint = SECRET:65536\n", "invalid Endpoint in line 4"},
      {iface + peer + "Endpoint = SECRET:+1\n", "invalid Endpoint in line 4"},
      {iface + peer + "Endpoint = fd00::SECRET:1\n", "invalid Endpoint in line 4"},
      {iface + peer + "Endpoint = SE CRET:1\n", "invalid Endpoint in line 4"},
      {iface + peer + "Endpoint = SECRET,x:1\n", "invalid Endpoint in line 4"},
      {iface + peer + "Endpoint =\n", "invalid Endpoint in line 4"},
      {iface + peer + "Endpoint = a:1\nEndpoint = a:1\n", "duplicate Endpoint in line 5"},
      {iface + peer + "PersistentKeepalive = 65536\n", "invalid PersistentKeepalive in line 4"},
      {iface + peer + "PersistentKeepalive = SECRET\n", "invalid PersistentKeepalive in line 4"},
      {iface + peer + "PersistentKeepalive = 1\npersistentkeepalive = 1\n",
       "duplicate PersistentKeepalive in line 5"},
  };
  for (const Case& c : cases) {
    Result<TunnelConfig> config = ParseTunnelConfig(kName, c.text);
    ASSERT_FALSE(config.has_value()) << c.text;
    EXPECT_EQ(config.error().Text(), c.want) << c.text;
    // The marker in every bad value must never reach the message.
    EXPECT_EQ(config.error().Text().find("SECRET"), std::string::npos);
  }
}

TEST(ParseTunnelConfigTest, CarriageReturnsInsideLinesAreText) {
  // Only line feeds split lines. A carriage return just before a line feed is trimmed, while ones
  // inside a line stay in the kept line, the value and the comment.
  const std::string text = "[Interface]\r\nX = a\rb\r\nTable = c\rd\r\n# e\rf\r\n";
  const TunnelConfig config = MustParse(text);
  EXPECT_EQ(config.iface.table, "c\rd");
  const std::string rendered = MustRender(config);
  EXPECT_EQ(rendered, "[Interface]\nX = a\rb\nTable = c\rd\n# e\rf\n");
  // The rendered text parses back to an equal configuration.
  EXPECT_EQ(MustParse(rendered), config);
}

TEST(ParseTunnelConfigTest, RefusesAnInvalidName) {
  // The name fails the tunnel name check, so the config is refused even though the text is valid.
  // The error is matched with Is rather than by its text.
  Result<TunnelConfig> config = ParseTunnelConfig("CON", "[Interface]\n");
  ASSERT_FALSE(config.has_value());
  EXPECT_TRUE(config.error().Is(kErrInvalidTunnelName));
}

TEST(RenderTunnelConfigTest, RefusesValuesThatWouldNotReadBack) {
  // Each case changes one field of this valid config. The lead comment and the unknown "X = 1"
  // line give the layout checks kept lines to work on.
  const TunnelConfig base = MustParse("# lead\n[Interface]\nPrivateKey = " + Key(100) +
                                      "\nX = 1\n[Peer]\nPublicKey = " + Key(1) + "\n");
  struct Case {
    std::string what;
    void (*change)(TunnelConfig&);
    std::string want;
  };
  // A line feed could start a new section, "#" would cut the value short, blanks around a value
  // would be trimmed, and a comma or an empty DNS entry would change the list. Default prefixes
  // are invalid, and the endpoint host must hold no blanks or brackets and must not be given
  // without a port. Kept lines must not be headers, managed keys or span several lines, a key
  // line's comment must start with "#", key indices must stay below the count, and a stored header
  // must name its own section.
  const Case cases[] = {
      {"hook with a line break", [](TunnelConfig& c) { c.iface.postUp = "a\n[Peer]"; },
       "[Interface]: PostUp cannot be written"},
      {"hook with a comment", [](TunnelConfig& c) { c.iface.preUp = "a # b"; },
       "[Interface]: PreUp cannot be written"},
      {"hook with blanks around", [](TunnelConfig& c) { c.iface.preDown = " a"; },
       "[Interface]: PreDown cannot be written"},
      {"table with a line feed", [](TunnelConfig& c) { c.iface.table = "a\nb"; },
       "[Interface]: Table cannot be written"},
      {"DNS entry with a comma", [](TunnelConfig& c) { c.iface.dns = {"a,b"}; },
       "[Interface]: DNS cannot be written"},
      {"empty DNS entry", [](TunnelConfig& c) { c.iface.dns = {""}; },
       "[Interface]: DNS cannot be written"},
      {"invalid address", [](TunnelConfig& c) { c.iface.addresses = {IPPrefix()}; },
       "[Interface]: Address cannot be written"},
      {"invalid allowed IP", [](TunnelConfig& c) { c.peers[0].allowedIPs = {IPPrefix()}; },
       "peer 0: AllowedIPs cannot be written"},
      {"endpoint host with a blank",
       [](TunnelConfig& c) {
         c.peers[0].endpoint = {"a b", 1};
       },
       "peer 0: Endpoint cannot be written"},
      {"endpoint host in brackets",
       [](TunnelConfig& c) {
         c.peers[0].endpoint = {"[fd00::1]", 1};
       },
       "peer 0: Endpoint cannot be written"},
      {"endpoint host without a port",
       [](TunnelConfig& c) {
         c.peers[0].endpoint = {"a", 0};
       },
       "peer 0: Endpoint cannot be written"},
      {"kept line that is a section",
       [](TunnelConfig& c) {
         c.iface.layout.lines.push_back({-1, "[Peer]"});
       },
       "[Interface]: a kept line cannot be written"},
      {"kept line that is a managed key",
       [](TunnelConfig& c) {
         c.peers[0].layout.lines.push_back({-1, "endpoint = a:1"});
       },
       "peer 0: a kept line cannot be written"},
      {"kept line with a line break",
       [](TunnelConfig& c) {
         c.iface.layout.lines.push_back({-1, "# a\nListenPort = 1"});
       },
       "[Interface]: a kept line cannot be written"},
      {"comment that is no comment",
       [](TunnelConfig& c) {
         // Key index 0 is PrivateKey, so this text is that line's comment, and "MTU = 1" does not
         // start with "#".
         c.iface.layout.lines.push_back({0, "MTU = 1"});
       },
       "[Interface]: a kept line cannot be written"},
      {"unknown key index",
       [](TunnelConfig& c) {
         // kPeerKeyCount is one past the last peer key.
         c.peers[0].layout.lines.push_back({kPeerKeyCount, ""});
       },
       "peer 0: a line names an unknown key"},
      {"header of another section",
       [](TunnelConfig& c) { c.peers[0].layout.header = "[Interface]"; },
       "peer 0: the section header cannot be written"},
      {"leading line with a key", [](TunnelConfig& c) { c.leadingLines = {"X = 1"}; },
       "a line before the first section cannot be written"},
  };
  // The unchanged config renders, so each failure below comes from its own change.
  EXPECT_FALSE(MustRender(base).empty());
  for (const Case& c : cases) {
    // Copied so that every case starts from base.
    TunnelConfig changed = base;
    c.change(changed);
    Result<SecretBytes> text = RenderTunnelConfig(changed);
    ASSERT_FALSE(text.has_value()) << c.what;
    // Errors name the section as "[Interface]" or by the peer's index.
    EXPECT_EQ(text.error().Text(), c.want) << c.what;
  }
}

}  // namespace
}  // namespace tvn::windows
