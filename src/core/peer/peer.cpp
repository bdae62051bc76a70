#include "core/peer/peer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/base64.h"
#include "base/format.h"
#include "base/hostport.h"
#include "base/ip_addr.h"
#include "base/secret.h"
#include "base/text.h"
#include "core/peer/trim.h"

namespace tvn::peer {
namespace {

constexpr std::size_t kKeyTextBytes = 44;
constexpr std::size_t kKeyBytes = 32;

// Zeroes the whole buffer of `text`, the bytes past its end included, and
// empties it.
void Wipe(std::string& text) {
  text.resize(text.capacity());
  SecureZero(text);
}

// Zeroes a decoded key when it goes out of scope.
class ZeroOnExit {
 public:
  explicit ZeroOnExit(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  ZeroOnExit(const ZeroOnExit&) = delete;
  ZeroOnExit& operator=(const ZeroOnExit&) = delete;
  ~ZeroOnExit() { SecureZero(bytes_); }

 private:
  std::span<std::uint8_t> bytes_;
};

// The value of each base64 alphabet character, -1 for the rest.
constexpr std::array<std::int8_t, 256> kBase64Values = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}();

int Base64Value(char c) {
  return kBase64Values[static_cast<unsigned char>(c)];
}

// Whether checkKey certainly accepts `text`, decided without decoding: 43
// characters of the alphabet and the pad (exactly 32 bytes), zero spare bits
// in the last character, and not all of them 'A' (the all-zero key). When
// this says no, the full checks run to word the error.
bool IsCanonicalKeyText(std::string_view text) {
  if (text.size() != kKeyTextBytes || text.back() != '=') return false;
  // One table look-up per character and no branch: alphabet values are
  // below 64 and the rest read as 0xFF, so the OR of all of them has its top
  // bit set for a character outside the alphabet and is zero for 'A' only.
  std::uint8_t all = 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i)
    all |= static_cast<std::uint8_t>(Base64Value(text[i]));
  return (all & 0x80) == 0 && all != 0 && (Base64Value(text[kKeyTextBytes - 2]) & 3) == 0;
}

// A decimal port of 1 to 65535; leading zeros accepted, no sign.
bool ParsePort(std::string_view text, std::uint16_t& port) {
  if (text.empty()) return false;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  if (value == 0) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// "^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"
bool IsHostnameLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (!IsAsciiAlnum(label.front()) || !IsAsciiAlnum(label.back())) return false;
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return IsAsciiAlnum(c) || c == '-'; });
}

// The lower-case form of a code point for the letters that have one in the
// Latin, Greek and Cyrillic blocks; others unchanged. Host names are ASCII, so
// this only shapes the text of the error for a name that is not.
char32_t LowerRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 0x20;
  if (r < 0x80) return r;
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7) || (r >= 0x391 && r <= 0x3AB && r != 0x3A2) ||
      (r >= 0x410 && r <= 0x42F))
    return r + 0x20;
  if (r >= 0x400 && r <= 0x40F) return r + 0x50;
  if (r == 0x130) return 'i';
  if (r == 0x178) return 0xFF;
  if ((r >= 0x100 && r <= 0x137) || (r >= 0x14A && r <= 0x177)) return r | 1;
  if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r & 1) ? r + 1 : r;
  if (r == 0x386) return 0x3AC;
  if (r >= 0x388 && r <= 0x38A) return r + 37;
  if (r == 0x38C) return 0x3CC;
  if (r == 0x38E || r == 0x38F) return r + 63;
  if (r == 0x212A) return 'k';
  if (r == 0x212B) return 0xE5;
  return r;
}

// Lower case; bytes that are not valid UTF-8 become U+FFFD, as a
// character-wise mapping of the text does.
std::string LowerHost(std::string_view host) {
  std::string out;
  out.reserve(host.size());
  while (!host.empty()) {
    const auto byte = static_cast<unsigned char>(host.front());
    if (byte < 0x80) {
      out.push_back(static_cast<char>(LowerRune(byte)));
      host.remove_prefix(1);
      continue;
    }
    const DecodedRune decoded = DecodeRune(host);
    AppendRune(out, decoded.valid ? LowerRune(decoded.rune) : char32_t{0xFFFD});
    host.remove_prefix(decoded.size);
  }
  return out;
}

Result<std::string> CanonicalDNSName(std::string_view host) {
  std::string name = LowerHost(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > 253) return Error::New("hostname length is invalid");
  std::string_view rest = name;
  while (true) {
    const std::size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (!IsHostnameLabel(label)) return Errorf("invalid hostname label %q", label);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return name;
}

// Whether IPAddr::Parse may accept `host`: an IPv6 address holds a colon and
// an IPv4 address only digits and dots. Names skip the parser, whose error
// would be built only to be dropped.
bool MayBeIPAddress(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;
  return std::all_of(host.begin(), host.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// The address rules of an endpoint host, then the address's canonical text.
Result<std::string> CanonicalAddressHost(const IPAddr& addr) {
  if (!addr.Zone().empty()) return Error::New("scoped IP addresses are not supported");
  // An IPv4-mapped address is judged by its IPv4 address; Unmap leaves any
  // other as it is.
  const IPAddr unmapped = addr.Unmap();
  if (unmapped.IsUnspecified())
    return Error::New("unspecified IP addresses are not valid endpoints");
  if (unmapped.IsMulticast()) return Error::New("multicast IP addresses are not valid endpoints");
  return addr.String();
}

// An IP address or a DNS name, in canonical text.
Result<std::string> CanonicalHost(std::string_view host) {
  if (MayBeIPAddress(host)) {
    if (Result<IPAddr> addr = IPAddr::Parse(host); addr) return CanonicalAddressHost(*addr);
  }
  Result<std::string> name = CanonicalDNSName(host);
  if (!name) return name;
  // "224.0.4.1." is the address 224.0.4.1 with a trailing dot, and the
  // address rules hold for it: its canonical text would otherwise be an
  // address this parser refuses. Only IPv4 text passes the label check.
  if (MayBeIPAddress(*name)) {
    if (Result<IPAddr> addr = IPAddr::Parse(*name); addr) return CanonicalAddressHost(*addr);
  }
  return name;
}

// A port as the canonical form writes it: 1 to 65535 without leading zeros.
bool IsCanonicalPort(std::string_view text) {
  if (text.empty() || text.size() > 5 || text.front() == '0') return false;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value <= 65535;
}

// The address checks of ParseEndpoint; an IPv4-mapped address is judged by
// its IPv4 address.
bool IsUsableEndpointAddress(const IPAddr& addr) {
  const IPAddr unmapped = addr.Unmap();
  return addr.Zone().empty() && !unmapped.IsUnspecified() && !unmapped.IsMulticast();
}

// Whether ParseEndpoint certainly returns `text` unchanged, decided without
// building the canonical text where it can be avoided. When this says no,
// ParseEndpoint runs to word the error.
bool IsCanonicalEndpoint(std::string_view text) {
  if (text.size() > kMaxEndpointBytes) return false;
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || !IsCanonicalPort(text.substr(colon + 1))) return false;
  const std::string_view host = text.substr(0, colon);
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return false;
    const std::string_view inner = host.substr(1, host.size() - 2);
    Result<IPAddr> addr = IPAddr::Parse(inner);
    return addr && addr->Is6() && IsUsableEndpointAddress(*addr) && addr->String() == inner;
  }
  if (std::any_of(host.begin(), host.end(),
                  [](char c) { return c == ':' || c == '[' || c == ']'; }))
    return false;
  if (MayBeIPAddress(host)) {
    if (Result<IPAddr> addr = IPAddr::Parse(host); addr) {
      // IPv4 text without leading zeros, which the parser demands, is canonical.
      return addr->Is4() && IsUsableEndpointAddress(*addr);
    }
  }
  if (host.size() > 253) return false;
  std::string_view rest = host;
  while (true) {
    const std::size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (!IsHostnameLabel(label)) return false;
    if (std::any_of(label.begin(), label.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
      return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

}  // namespace

Peer::Peer(Peer&& other) noexcept
    : PublicKey(std::move(other.PublicKey)),
      PresharedKey(std::move(other.PresharedKey)),
      AllowedIPs(std::move(other.AllowedIPs)),
      Endpoint(std::move(other.Endpoint)),
      PersistentKeepalive(other.PersistentKeepalive) {
  // A short text moves by copying, which leaves its bytes in the source.
  Wipe(other.PresharedKey);
}

Peer& Peer::operator=(const Peer& other) {
  if (this == &other) return *this;
  PublicKey = other.PublicKey;
  Wipe(PresharedKey);
  PresharedKey = other.PresharedKey;
  AllowedIPs = other.AllowedIPs;
  Endpoint = other.Endpoint;
  PersistentKeepalive = other.PersistentKeepalive;
  return *this;
}

Peer& Peer::operator=(Peer&& other) noexcept {
  if (this == &other) return *this;
  PublicKey = std::move(other.PublicKey);
  Wipe(PresharedKey);
  PresharedKey = std::move(other.PresharedKey);
  Wipe(other.PresharedKey);
  AllowedIPs = std::move(other.AllowedIPs);
  Endpoint = std::move(other.Endpoint);
  PersistentKeepalive = other.PersistentKeepalive;
  return *this;
}

Peer::~Peer() {
  Wipe(PresharedKey);
}

// Decides without rendering and re-parsing the texts; callers run the slow
// path only to word an error.
bool IsCanonicalPrefixList(std::span<const IPPrefix> prefixes) {
  if (prefixes.size() > kMaxAllowedIPs) return false;
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    const IPPrefix& prefix = prefixes[i];
    if (!prefix.IsValid() || !prefix.IsMasked()) return false;
    if (i > 0 && (!PrefixLess(prefixes[i - 1], prefix) || PrefixesOverlap(prefixes[i - 1], prefix)))
      return false;
  }
  return true;
}

Peer Peer::Clone() const {
  return *this;
}

Result<void> Peer::Validate() const {
  if (Result<void> key = checkKey(PublicKey); !key) return Errorf("public key: %w", key.error());
  if (!PresharedKey.empty()) {
    if (Result<void> key = checkKey(PresharedKey); !key)
      return Errorf("preshared key: %w", key.error());
  }
  if (AllowedIPs.empty()) return Error::New("allowed IPs must contain at least one prefix");
  if (!IsCanonicalPrefixList(AllowedIPs)) {
    Result<std::vector<IPPrefix>> reparsed = ParseAllowedIPs(joinPrefixes(AllowedIPs));
    if (!reparsed) return Errorf("allowed IPs: %w", reparsed.error());
    if (reparsed->size() != AllowedIPs.size()) return Error::New("allowed IPs are not canonical");
    for (std::size_t i = 0; i < AllowedIPs.size(); ++i) {
      if ((*reparsed)[i] != AllowedIPs[i])
        return Error::New("allowed IPs are not canonically ordered");
    }
  }
  if (!Endpoint.empty() && !IsCanonicalEndpoint(Endpoint)) {
    Result<std::string> endpoint = ParseEndpoint(Endpoint);
    if (!endpoint) return Errorf("endpoint: %w", endpoint.error());
    if (*endpoint != Endpoint) return Error::New("endpoint is not canonical");
  }
  return {};
}

bool Peer::operator==(const Peer& other) const {
  // Every field is compared, so that the time taken does not tell whether the
  // preshared keys matched.
  const bool psk_equal = ConstantTimeEqual(PresharedKey, other.PresharedKey);
  const bool rest_equal = PublicKey == other.PublicKey && AllowedIPs == other.AllowedIPs &&
                          Endpoint == other.Endpoint &&
                          PersistentKeepalive == other.PersistentKeepalive;
  return psk_equal && rest_equal;
}

Result<void> checkKey(std::string_view text) {
  if (IsCanonicalKeyText(text)) return {};
  if (text.size() != kKeyTextBytes)
    return Errorf("must be exactly %d bytes of canonical base64", kKeyTextBytes);
  Result<std::vector<std::uint8_t>> raw = Base64Decode(text);
  if (!raw) return Errorf("must be canonical base64: %w", raw.error());
  const ZeroOnExit zero_raw(*raw);
  if (raw->size() != kKeyBytes)
    return Errorf("must decode to exactly 32 bytes, got %d", raw->size());
  std::string encoded = Base64Encode(*raw);
  const bool canonical = encoded == text;
  Wipe(encoded);
  if (!canonical) return Error::New("must use canonical padded base64");
  std::uint8_t any = 0;
  for (const std::uint8_t b : *raw)
    any |= b;
  if (any == 0) return Error::New("must not be the all-zero key");
  return {};
}

Result<std::string> ParseKey(std::string_view text) {
  if (Result<void> key = checkKey(text); !key) return key.error();
  return std::string(text);
}

Result<std::vector<IPPrefix>> ParseAllowedIPs(std::string_view text) {
  const std::size_t pieces =
      static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1;
  if (pieces > kMaxAllowedIPs) return Errorf("contains more than %d prefixes", kMaxAllowedIPs);
  std::vector<IPPrefix> prefixes;
  prefixes.reserve(pieces);
  std::string_view rest = text;
  for (std::size_t i = 0; i < pieces; ++i) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = TrimSpace(rest.substr(0, comma));
    rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    Result<IPPrefix> prefix = IPPrefix::Parse(piece);
    if (!prefix) return Errorf("entry %d is invalid: %w", i, prefix.error());
    if (!prefix->IsMasked())
      return Errorf("entry %d must be the canonical network prefix %s", i, prefix->Masked());
    prefixes.push_back(*prefix);
  }
  std::sort(prefixes.begin(), prefixes.end(), PrefixLess);
  for (std::size_t i = 1; i < prefixes.size(); ++i) {
    if (PrefixesOverlap(prefixes[i - 1], prefixes[i]))
      return Errorf("entries %s and %s overlap", prefixes[i - 1], prefixes[i]);
  }
  return prefixes;
}

void appendPrefix(std::string& out, const IPPrefix& prefix) {
  if (!prefix.IsValid()) {
    out.append("invalid Prefix");
    return;
  }
  prefix.Addr().AppendTo(out);
  out.push_back('/');
  const int bits = prefix.Bits();
  if (bits >= 100) out.push_back(static_cast<char>('0' + bits / 100));
  if (bits >= 10) out.push_back(static_cast<char>('0' + bits / 10 % 10));
  out.push_back(static_cast<char>('0' + bits % 10));
}

void appendPrefixes(std::string& out, std::span<const IPPrefix> prefixes) {
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    if (i > 0) out.append(", ");
    appendPrefix(out, prefixes[i]);
  }
}

std::string joinPrefixes(std::span<const IPPrefix> prefixes) {
  std::string out;
  out.reserve(prefixes.size() * 20);
  appendPrefixes(out, prefixes);
  return out;
}

Result<std::string> ParseEndpoint(std::string_view text) {
  if (text.size() > kMaxEndpointBytes)
    return Errorf("endpoint exceeds %d bytes", kMaxEndpointBytes);
  Result<HostPort> split = SplitHostPort(text);
  if (!split)
    return Errorf("must be host:port (IPv6 addresses require brackets): %w", split.error());
  if (split->host.empty()) return Error::New("host is empty");
  std::uint16_t port = 0;
  if (!ParsePort(split->port, port)) return Error::New("port must be an integer from 1 to 65535");

  Result<std::string> host = CanonicalHost(split->host);
  if (!host) return host.error();

  std::string out;
  out.reserve(host->size() + 8);
  const bool bracket = host->find(':') != std::string::npos;
  if (bracket) out.push_back('[');
  out.append(*host);
  if (bracket) out.push_back(']');
  out.push_back(':');
  out.append(std::to_string(port));
  return out;
}

bool PrefixesOverlap(const IPPrefix& a, const IPPrefix& b) {
  return a.Overlaps(b);
}

bool PrefixAllowed(const IPPrefix& p, std::span<const IPPrefix> permitted) {
  // q overlapping p while no longer than p means q holds p's network address.
  return std::any_of(permitted.begin(), permitted.end(),
                     [&](const IPPrefix& q) { return q.Bits() <= p.Bits() && q.Overlaps(p); });
}

bool PrefixLess(const IPPrefix& a, const IPPrefix& b) {
  return (a <=> b) < 0;
}

}  // namespace tvn::peer
