// Reading the configuration text. No message quotes the text: it holds the
// private key and the preshared keys.
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/hostport.h"
#include "base/ip_addr.h"
#include "base/secret.h"
#include "platform/windows/tunnel_config_lines.h"
#include "platform/windows/tunnel_config_text.h"
#include "platform/windows/tunnel_name.h"

namespace tvn::windows {
namespace {

using config_text::Line;
using config_text::Section;

bool HasAsciiSpace(std::string_view text) {
  for (const char c : text)
    if (c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n') return true;
  return false;
}

// The comma-separated entries of a list value, each trimmed; an empty value
// has none, an empty entry in a value fails.
bool SplitList(std::string_view value, std::vector<std::string_view>& entries) {
  entries.clear();
  // An empty value gives no entries, but "a, ,b" and a trailing comma in "a," both fail on the
  // empty entry.
  if (value.empty()) return true;
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view entry = config_text::TrimAscii(value.substr(0, comma));
    if (entry.empty()) return false;
    entries.push_back(entry);
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

// A prefix, or an address standing for its host prefix; no zone.
bool ParsePrefixEntry(std::string_view text, IPPrefix& prefix) {
  if (text.find('/') != std::string_view::npos) {
    Result<IPPrefix> parsed = IPPrefix::Parse(text);
    if (!parsed) return false;
    prefix = *parsed;
    return true;
  }
  Result<IPAddr> addr = IPAddr::Parse(text);
  if (!addr || !addr->Zone().empty()) return false;
  prefix = IPPrefix::From(*addr, addr->BitLen());
  return prefix.IsValid();
}

bool ParsePrefixList(std::string_view value, std::vector<IPPrefix>& out) {
  std::vector<std::string_view> entries;
  if (!SplitList(value, entries)) return false;
  for (const std::string_view entry : entries) {
    IPPrefix prefix;
    if (!ParsePrefixEntry(entry, prefix)) return false;
    // Entries are appended, so repeated Address or AllowedIPs lines add up.
    out.push_back(prefix);
  }
  return true;
}

// Strict base64 of exactly 32 bytes into `key`; the decoded copy is zeroed.
bool ParseKeyBytes(std::string_view text, KeyBytes& key) {
  Result<std::vector<std::uint8_t>> decoded = Base64Decode(text);
  if (!decoded) return false;
  const bool fits = decoded->size() == key.size();
  // On a wrong length the key keeps its previous bytes; the decoded copy is zeroed either way.
  if (fits) std::copy(decoded->begin(), decoded->end(), key.begin());
  SecureZero(*decoded);
  return fits;
}

bool ParseEndpointValue(std::string_view value, Endpoint& endpoint) {
  Result<HostPort> split = SplitHostPort(value);
  if (!split) return false;
  const std::optional<std::uint16_t> port = config_text::ParseUint16(split->port);
  // Port 0 is refused here, unlike ListenPort, where 0 means unset.
  if (!port || *port == 0) return false;
  const std::string& host = split->host;
  // White space, brackets and commas in the host are refused, so the host can be written back as
  // one list-free value.
  if (HasAsciiSpace(host) || host.find_first_of("[],") != std::string::npos) return false;
  endpoint.host = host;
  endpoint.port = *port;
  return true;
}

bool ParseKeepaliveValue(std::string_view value, std::uint16_t& seconds) {
  // "off" in any case and "0" both give 0, meaning off.
  if (config_text::EqualFoldAscii(value, "off")) {
    seconds = 0;
    return true;
  }
  const std::optional<std::uint16_t> parsed = config_text::ParseUint16(value);
  if (!parsed) return false;
  seconds = *parsed;
  return true;
}

class Parser {
 public:
  explicit Parser(std::string_view name) { config_.name = name; }

  Result<void> ReadLine(std::string_view raw, int number) {
    const Line line = config_text::ClassifyLine(raw);
    switch (line.kind) {
      case Line::Kind::kBlank:
        KeepLine(raw);
        return {};
      case Line::Kind::kHeader:
        return StartSection(line.section, raw, number);
      case Line::Kind::kMalformed:
        // A line without "=" before any header is reported as a key outside a section.
        if (section_ == Section::kNone) return Errorf("key outside a section in line %d", number);
        return Errorf("expected key = value in line %d", number);
      case Line::Kind::kKeyValue:
        break;
    }
    if (section_ == Section::kNone) return Errorf("key outside a section in line %d", number);
    const std::optional<int> key = config_text::LookUpKey(section_, line.key);
    // An unknown key in a known section is kept word for word in the section's layout instead of
    // failing.
    if (!key) {
      KeepLine(raw);
      return {};
    }
    SectionLayout& layout =
        section_ == Section::kInterface ? config_.iface.layout : config_.peers.back().layout;
    // The key's place and comment are recorded before its value is parsed; if the value is bad,
    // the whole parse fails, so the entry is never used.
    layout.lines.push_back({*key, std::string(line.comment)});
    return section_ == Section::kInterface
               ? SetInterfaceValue(static_cast<InterfaceKey>(*key), line.value, number)
               : SetPeerValue(static_cast<PeerKey>(*key), line.value, number);
  }

  Result<TunnelConfig> Finish() {
    // The last peer has no following header to close it, so its PublicKey check happens here.
    if (Result<void> peer = FinishPeer(); !peer) return peer.error();
    // Text with no sections, or with only peers, fails here.
    if (!sawInterface_) return Error::New("missing [Interface] section");
    return std::move(config_);
  }

 private:
  void KeepLine(std::string_view raw) {
    switch (section_) {
      case Section::kNone:
        config_.leadingLines.emplace_back(raw);
        return;
      case Section::kInterface:
        config_.iface.layout.lines.push_back({-1, std::string(raw)});
        return;
      case Section::kPeer:
        config_.peers.back().layout.lines.push_back({-1, std::string(raw)});
        return;
    }
  }

  Result<void> StartSection(Section section, std::string_view raw, int number) {
    // The previous peer is checked before the new header takes effect, so a missing PublicKey is
    // reported with that peer's header line.
    if (Result<void> peer = FinishPeer(); !peer) return peer;
    switch (section) {
      case Section::kNone:
        return Errorf("invalid section header in line %d", number);
      case Section::kInterface:
        if (sawInterface_) return Errorf("duplicate [Interface] section in line %d", number);
        sawInterface_ = true;
        config_.iface.layout.header = raw;
        break;
      case Section::kPeer:
        config_.peers.emplace_back();
        config_.peers.back().layout.header = raw;
        peerLine_ = number;
        // Reset for each peer, so a key counts as a duplicate only within the same peer section.
        peerSeen_.fill(false);
        break;
    }
    section_ = section;
    return {};
  }

  Result<void> FinishPeer() {
    if (section_ != Section::kPeer) return {};
    if (!peerSeen_[static_cast<std::size_t>(PeerKey::kPublicKey)])
      return Errorf("missing PublicKey in the peer of line %d", peerLine_);
    return {};
  }

  static Error Invalid(std::string_view key, int number) {
    // The message gives the key's name and the line number, never the value.
    return Errorf("invalid %s in line %d", key, number);
  }

  // A key that may be given once per section.
  template <class Key, std::size_t N>
  static Result<void> MarkOnce(std::array<bool, N>& seen, Key key, int number) {
    bool& mark = seen[static_cast<std::size_t>(key)];
    if (mark) return Errorf("duplicate %s in line %d", KeyName(key), number);
    mark = true;
    return {};
  }

  Result<void> SetInterfaceValue(InterfaceKey key, std::string_view value, int number) {
    TunnelInterface& iface = config_.iface;
    const std::string_view name = KeyName(key);
    // Address and DNS may repeat and append their entries; every other interface key is allowed
    // once.
    if (key != InterfaceKey::kAddress && key != InterfaceKey::kDNS) {
      if (Result<void> once = MarkOnce(interfaceSeen_, key, number); !once) return once;
    }
    switch (key) {
      case InterfaceKey::kPrivateKey:
        if (!ParseKeyBytes(value, iface.privateKey.MutableBytes())) return Invalid(name, number);
        return {};
      case InterfaceKey::kListenPort: {
        // A ListenPort of 0 is accepted and means unset.
        const std::optional<std::uint16_t> port = config_text::ParseUint16(value);
        if (!port) return Invalid(name, number);
        iface.listenPort = *port;
        return {};
      }
      case InterfaceKey::kAddress:
        if (!ParsePrefixList(value, iface.addresses)) return Invalid(name, number);
        return {};
      case InterfaceKey::kDNS: {
        std::vector<std::string_view> entries;
        if (!SplitList(value, entries)) return Invalid(name, number);
        for (const std::string_view entry : entries) {
          if (HasAsciiSpace(entry)) return Invalid(name, number);
          iface.dns.emplace_back(entry);
        }
        return {};
      }
      case InterfaceKey::kMTU: {
        const std::optional<std::uint16_t> mtu = config_text::ParseUint16(value);
        if (!mtu) return Invalid(name, number);
        iface.mtu = *mtu;
        return {};
      }
      case InterfaceKey::kTable:
        // Table and the hooks are stored as written, already trimmed and without their comment,
        // and are not checked.
        iface.table = value;
        return {};
      case InterfaceKey::kPreUp:
        iface.preUp = value;
        return {};
      case InterfaceKey::kPostUp:
        iface.postUp = value;
        return {};
      case InterfaceKey::kPreDown:
        iface.preDown = value;
        return {};
      case InterfaceKey::kPostDown:
        iface.postDown = value;
        return {};
    }
    return {};
  }

  Result<void> SetPeerValue(PeerKey key, std::string_view value, int number) {
    TunnelPeer& peer = config_.peers.back();
    const std::string_view name = KeyName(key);
    // AllowedIPs is the only peer key that may repeat.
    if (key != PeerKey::kAllowedIPs) {
      if (Result<void> once = MarkOnce(peerSeen_, key, number); !once) return once;
    }
    switch (key) {
      case PeerKey::kPublicKey:
        if (!ParseKeyBytes(value, peer.publicKey)) return Invalid(name, number);
        return {};
      case PeerKey::kPresharedKey:
        if (!ParseKeyBytes(value, peer.presharedKey.MutableBytes())) return Invalid(name, number);
        return {};
      case PeerKey::kAllowedIPs:
        if (!ParsePrefixList(value, peer.allowedIPs)) return Invalid(name, number);
        return {};
      case PeerKey::kEndpoint:
        if (!ParseEndpointValue(value, peer.endpoint)) return Invalid(name, number);
        return {};
      case PeerKey::kPersistentKeepalive:
        if (!ParseKeepaliveValue(value, peer.persistentKeepalive)) return Invalid(name, number);
        return {};
    }
    return {};
  }

  TunnelConfig config_;
  Section section_ = Section::kNone;
  bool sawInterface_ = false;
  // The line of the current [Peer] header, used when that peer turns out to lack a PublicKey.
  int peerLine_ = 0;
  std::array<bool, kInterfaceKeyCount> interfaceSeen_{};
  std::array<bool, kPeerKeyCount> peerSeen_{};
};

}  // namespace

Result<TunnelConfig> ParseTunnelConfig(std::string_view name, std::string_view text) {
  // The name is checked before any text is read.
  if (!IsValidTunnelName(name)) return kErrInvalidTunnelName;
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  // One UTF-8 byte order mark at the very start is skipped.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());

  Parser parser(name);
  int number = 0;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // A last line without a line feed is still read, while text ending in "\n" adds no extra empty
    // line.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    // A line ending in CRLF loses its carriage return, as ClassifyLine expects.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Lines are numbered from 1 and every line counts, blank or not, so error numbers match the
    // text.
    ++number;
    if (Result<void> read = parser.ReadLine(line, number); !read) return read.error();
  }
  return parser.Finish();
}

}  // namespace tvn::windows
