/*
 * Reads one "[Peer]" stanza line by line into a Peer, and writes a Peer back as the same key =
 * value text. ParseWGQuick trims and classifies each line, records the line where each key was
 * first set, and passes each value to SetField, which calls that field's parser and stores the
 * result. The first failure ends the parse and reports its line number. AppendWGQuick writes the
 * fields in one fixed order, and RenderWGQuick reserves stanzaCapacity first so the writes fit in
 * the buffer.
 */
#include "core/peer/wgquick.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "base/format.h"
#include "core/peer/trim.h"

namespace tvn::peer {
namespace {

// The enumerator order must match kKeyNames, because LookUpKey casts a name's index to Key and
// ParseWGQuick indexes first_line by Key.
enum class Key { kPublicKey, kPresharedKey, kAllowedIPs, kEndpoint, kPersistentKeepalive };

constexpr std::array<std::string_view, 5> kKeyNames = {"PublicKey", "PresharedKey", "AllowedIPs",
                                                       "Endpoint", "PersistentKeepalive"};

// The line reader keeps a whole line, its line feed included, in a buffer of
// this size.
constexpr std::size_t kLineBufferBytes = kMaxStanzaBytes;

// Names must match exactly, including case, so "publickey" is not a key.
bool LookUpKey(std::string_view name, Key& key) {
  for (std::size_t i = 0; i < kKeyNames.size(); ++i) {
    if (kKeyNames[i] == name) {
      key = static_cast<Key>(i);
      return true;
    }
  }
  return false;
}

// The value of a key line: trimmed, cut at an inline comment, trimmed again.
std::string_view stripInlineComment(std::string_view value) {
  value = TrimSpace(value);
  const auto comment =
      std::find_if(value.begin(), value.end(), [](char c) { return c == '#' || c == ';'; });
  return TrimSpace(value.substr(0, static_cast<std::size_t>(comment - value.begin())));
}

// An unsigned decimal of at most 16 bits; leading zeros accepted, no sign.
bool ParseKeepalive(std::string_view text, std::uint16_t& value) {
  if (text.empty()) return false;
  std::uint32_t number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps the total at most 65535 before the next multiply, so the
    // uint32 never overflows; "065535" passes and "65536" fails on its last digit.
    if (number > 65535) return false;
  }
  value = static_cast<std::uint16_t>(number);
  return true;
}

Result<void> SetField(Peer& peer, Key key, std::string_view value, int line) {
  switch (key) {
    case Key::kPublicKey: {
      Result<std::string> parsed = ParseKey(value);
      if (!parsed) return Errorf("line %d: PublicKey: %w", line, parsed.error());
      peer.PublicKey = std::move(*parsed);
      return {};
    }
    case Key::kPresharedKey: {
      // The preshared key is only checked and is kept as written, while the other fields store
      // their parsers' results.
      if (Result<void> checked = checkKey(value); !checked)
        return Errorf("line %d: PresharedKey: %w", line, checked.error());
      peer.PresharedKey.assign(value);
      return {};
    }
    case Key::kAllowedIPs: {
      Result<std::vector<IPPrefix>> parsed = ParseAllowedIPs(value);
      if (!parsed) return Errorf("line %d: AllowedIPs: %w", line, parsed.error());
      peer.AllowedIPs = std::move(*parsed);
      return {};
    }
    case Key::kEndpoint: {
      Result<std::string> parsed = ParseEndpoint(value);
      if (!parsed) return Errorf("line %d: Endpoint: %w", line, parsed.error());
      peer.Endpoint = std::move(*parsed);
      return {};
    }
    case Key::kPersistentKeepalive: {
      std::uint16_t seconds = 0;
      if (!ParseKeepalive(value, seconds))
        return Errorf("line %d: PersistentKeepalive must be an integer from 0 to 65535", line);
      peer.PersistentKeepalive = seconds;
      return {};
    }
  }
  return {};
}

}  // namespace

Result<Peer> ParseWGQuick(std::string_view text) {
  // The size is checked before any line is read, so oversized text fails with this message even if
  // its first line is also bad.
  if (text.size() > kMaxStanzaBytes) return Errorf("peer data exceeds %d bytes", kMaxStanzaBytes);

  Peer peer;
  bool in_peer = false;
  std::array<int, kKeyNames.size()> first_line{};  // 0: not seen yet
  int line_number = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    const std::size_t line_bytes = newline == std::string_view::npos ? rest.size() : newline + 1;
    // A line that fills the reader's buffer without ending in it cannot be read.
    if (newline == std::string_view::npos ? line_bytes >= kLineBufferBytes
                                          : line_bytes > kLineBufferBytes)
      return Error::New("reading peer config: bufio.Scanner: token too long");
    std::string_view raw = rest.substr(0, newline);
    rest.remove_prefix(line_bytes);
    // A carriage return before the line feed is dropped, so CRLF text reads the same as LF text.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    ++line_number;

    const std::string_view line = TrimSpace(raw);
    // Skipped lines still count toward line_number, so error line numbers match the text.
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // A lone "[" has no closing bracket, so it falls through to the key = value check.
    if (line.front() == '[' && line.back() == ']') {
      if (line != "[Peer]") return Errorf("line %d: unsupported section %s", line_number, line);
      if (in_peer) return Errorf("line %d: duplicate [Peer] section", line_number);
      in_peer = true;
      continue;
    }
    if (!in_peer) return Errorf("line %d: peer fields must appear under [Peer]", line_number);
    // Splitting at the first '=' keeps any later '=' in the value, such as a key's base64 padding.
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos)
      return Errorf("line %d: expected key = value", line_number);
    const std::string_view name = TrimSpace(line.substr(0, equals));
    Key key;
    if (!LookUpKey(name, key)) return Errorf("line %d: unsupported peer key %q", line_number, name);
    // Line numbers start at 1, so 0 means unseen; a repeated key is refused before its value is
    // examined.
    int& first = first_line[static_cast<std::size_t>(key)];
    if (first != 0)
      return Errorf("line %d: duplicate %s (first declared on line %d)", line_number, name, first);
    first = line_number;
    const std::string_view value = stripInlineComment(line.substr(equals + 1));
    if (value.empty()) return Errorf("line %d: empty value for %s", line_number, name);
    if (Result<void> set = SetField(peer, key, value, line_number); !set) return set.error();
  }

  // Only PublicKey and AllowedIPs are required; the other three keys stay unset when absent.
  if (!in_peer) return Error::New("missing [Peer] section");
  if (first_line[static_cast<std::size_t>(Key::kPublicKey)] == 0)
    return Error::New("missing required peer key PublicKey");
  if (first_line[static_cast<std::size_t>(Key::kAllowedIPs)] == 0)
    return Error::New("missing required peer key AllowedIPs");
  return peer;
}

void AppendWGQuick(std::string& out, const Peer& peer) {
  out.append("[Peer]\nPublicKey = ");
  out.append(peer.PublicKey);
  out.push_back('\n');
  // An empty preshared key or endpoint is left out, but the PublicKey and AllowedIPs lines are
  // always written, even when empty.
  if (!peer.PresharedKey.empty()) {
    out.append("PresharedKey = ");
    out.append(peer.PresharedKey);
    out.push_back('\n');
  }
  out.append("AllowedIPs = ");
  appendPrefixes(out, peer.AllowedIPs);
  out.push_back('\n');
  if (!peer.Endpoint.empty()) {
    out.append("Endpoint = ");
    out.append(peer.Endpoint);
    out.push_back('\n');
  }
  // This tests whether the optional is set, so a keepalive of 0 still renders a line while an
  // unset one renders none.
  if (peer.PersistentKeepalive) {
    out.append("PersistentKeepalive = ");
    out.append(std::to_string(*peer.PersistentKeepalive));
    out.push_back('\n');
  }
}

std::size_t stanzaCapacity(const Peer& peer) {
  // The longest prefix text is a full IPv6 address with "/128".
  constexpr std::size_t kMaxPrefixText = 39 + 4;
  // sizeof counts the literal plus its terminating zero, 91 bytes, covering every fixed line and
  // the longest keepalive, 65535.
  constexpr std::size_t kFixedLines = sizeof(
      "[Peer]\nPublicKey = \nPresharedKey = \nAllowedIPs = \n"
      "Endpoint = \nPersistentKeepalive = 65535\n");
  // Each prefix gets 43 bytes plus 2 for the ", " separator; one prefix with empty strings gives
  // 91 + 45 = 136.
  return kFixedLines + peer.PublicKey.size() + peer.PresharedKey.size() + peer.Endpoint.size() +
         peer.AllowedIPs.size() * (kMaxPrefixText + 2);
}

WGQuickStanza RenderWGQuick(const Peer& peer) {
  WGQuickStanza out;
  out.reserve(stanzaCapacity(peer));
  AppendWGQuick(out, peer);
  return out;
}

}  // namespace tvn::peer
