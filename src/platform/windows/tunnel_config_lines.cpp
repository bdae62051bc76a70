/*
 * Splits one line of configuration text into a comment, a header, or a key and a value, and
 * provides the ASCII helpers the reader relies on: trimming, case-insensitive comparison, key
 * lookup by section, and 16-bit decimal parsing. The views ClassifyLine returns point into the
 * line it was given, so they stay valid only while that text exists.
 */
#include "platform/windows/tunnel_config_lines.h"

#include "platform/windows/tunnel_config.h"

namespace tvn::windows::config_text {
namespace {

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string_view TrimAscii(std::string_view text) {
  while (!text.empty() && IsAsciiSpace(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && IsAsciiSpace(text.back()))
    text.remove_suffix(1);
  return text;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

Line ClassifyLine(std::string_view line) {
  Line result;
  // Everything from the first '#' on is comment, even in the middle of a value, so a value can
  // never hold '#'.
  const std::size_t hash = line.find('#');
  if (hash != std::string_view::npos) result.comment = line.substr(hash);
  const std::string_view content = TrimAscii(line.substr(0, hash));
  if (content.empty()) return result;
  if (content.front() == '[') {
    result.kind = Line::Kind::kHeader;
    // Any bracketed content is a header; an unknown name such as "[Foo]" keeps section kNone.
    if (EqualFoldAscii(content, "[Interface]")) result.section = Section::kInterface;
    if (EqualFoldAscii(content, "[Peer]")) result.section = Section::kPeer;
    return result;
  }
  const std::size_t equals = content.find('=');
  if (equals == std::string_view::npos) {
    result.kind = Line::Kind::kMalformed;
    return result;
  }
  result.key = TrimAscii(content.substr(0, equals));
  result.value = TrimAscii(content.substr(equals + 1));
  // " = x" is malformed, while "key =" is a key with an empty value.
  result.kind = result.key.empty() ? Line::Kind::kMalformed : Line::Kind::kKeyValue;
  return result;
}

std::optional<int> LookUpKey(Section section, std::string_view key) {
  if (section == Section::kInterface) {
    // The index returned is the enum's value, so only names given by KeyName are recognised, in
    // any case.
    for (int i = 0; i < kInterfaceKeyCount; ++i)
      if (EqualFoldAscii(key, KeyName(static_cast<InterfaceKey>(i)))) return i;
  } else if (section == Section::kPeer) {
    for (int i = 0; i < kPeerKeyCount; ++i)
      if (EqualFoldAscii(key, KeyName(static_cast<PeerKey>(i)))) return i;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> ParseUint16(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the sum never overflows: "65535" passes, "65536" fails, and
    // "00080" gives 80.
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace tvn::windows::config_text
