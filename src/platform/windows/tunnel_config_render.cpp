// Writing the configuration text. The text holds the private key and the
// preshared keys, so it is built in a buffer that zeroes every copy it lets
// go of, and the key texts are zeroed as soon as they are written.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/secret.h"
#include "platform/windows/tunnel_config_lines.h"
#include "platform/windows/tunnel_config_text.h"

namespace tvn::windows {
namespace {

using config_text::Line;
using config_text::Section;

// A growing text buffer for secrets: when it must grow it copies itself and
// zeroes the old buffer, so no freed memory keeps a copy.
class SecretText {
 public:
  // Reserving the estimate up front means Append seldom reaches Grow; the estimate only sets the
  // starting capacity.
  explicit SecretText(std::size_t capacity) { bytes_.reserve(capacity); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  // Zeroes whatever bytes_ still holds when the buffer goes away, including on the error paths
  // where Take is never called.
  ~SecretText() { SecureZero(bytes_); }

  // The capacity is checked before the insert so that std::vector never grows on its own, which
  // would free the old buffer without zeroing it. Grow copies and zeroes first, so the insert then
  // fits without reallocating.
  void Append(std::string_view text) {
    const std::size_t needed = bytes_.size() + text.size();
    if (needed > bytes_.capacity()) Grow(needed);
    bytes_.insert(bytes_.end(), text.begin(), text.end());
  }
  // Ends the current line with a line feed.
  void EndLine() {
    // Looks at the current line, from lineStart_ to the end, before the line feed is added.
    // Whether it trims to nothing is remembered so AppendSection can avoid putting a second blank
    // line before a header it supplies.
    const std::string_view line(reinterpret_cast<const char*>(bytes_.data()) + lineStart_,
                                bytes_.size() - lineStart_);
    lastLineBlank_ = config_text::TrimAscii(line).empty();
    Append("\n");
    // The next line starts after the line feed just written.
    lineStart_ = bytes_.size();
  }
  void AppendLine(std::string_view text) {
    Append(text);
    EndLine();
  }
  bool Empty() const { return bytes_.empty(); }
  bool LastLineBlank() const { return lastLineBlank_; }
  // Passes bytes_ on by move; RenderTunnelConfig calls it as its final step.
  SecretBytes Take() { return SecretBytes(std::move(bytes_)); }

 private:
  // Reserves double the capacity, or exactly what is needed if that is more. With capacity 100 and
  // 130 bytes needed, 200 are reserved; with capacity 0 and 5 needed, 5. The old bytes are copied,
  // then zeroed before the move assignment releases the old buffer.
  void Grow(std::size_t needed) {
    std::vector<std::uint8_t> bigger;
    bigger.reserve(std::max(needed, bytes_.capacity() * 2));
    bigger.assign(bytes_.begin(), bytes_.end());
    SecureZero(bytes_);
    bytes_ = std::move(bigger);
  }

  // The text built so far; its capacity is raised only through Grow.
  std::vector<std::uint8_t> bytes_;
  // Offset in bytes_ where the line now being written began.
  std::size_t lineStart_ = 0;
  // Whether the last line ended by EndLine trimmed to nothing; it is false while nothing has been
  // written.
  bool lastLineBlank_ = false;
};

// Only a line feed ends a line when the text is read; a carriage return
// inside a line is kept as it is, and one at its end is trimmed like a blank.
bool HasLineFeed(std::string_view text) {
  return text.find('\n') != std::string_view::npos;
}

// A value that reads back as itself: one line, no comment, no white space
// at either end to be trimmed away.
bool IsWritableText(std::string_view text) {
  return !HasLineFeed(text) && text.find('#') == std::string_view::npos &&
         config_text::TrimAscii(text) == text;
}

// A list entry must also be non-empty and hold no comma or blank. A comma or blank would split it
// into several entries, and an empty entry would vanish on reading.
bool IsWritableListEntry(std::string_view text) {
  return !text.empty() && IsWritableText(text) &&
         text.find_first_of(", \t\v\f") == std::string_view::npos;
}

// The text stored on a managed key's line is the comment written after its value. It must be empty
// or start with "#", or it would read back as part of the value.
bool IsWritableComment(std::string_view comment) {
  return comment.empty() || (comment.front() == '#' && !HasLineFeed(comment));
}

// True for an empty list.
bool ArePrefixesValid(const std::vector<IPPrefix>& prefixes) {
  return std::all_of(prefixes.begin(), prefixes.end(),
                     [](const IPPrefix& prefix) { return prefix.IsValid(); });
}

// Whether a kept line reads back as a kept line of the same section.
bool IsKeptLine(std::string_view text, Section section) {
  // A line feed would start a new line on reading. A kept line must be blank or key = value with a
  // key LookUpKey does not know for the section; a managed key here would read back as a value.
  // Comment-only lines, such as the "# lead" lines the render tests keep, must classify as blank
  // to pass.
  if (HasLineFeed(text)) return false;
  const Line line = config_text::ClassifyLine(text);
  if (line.kind == Line::Kind::kBlank) return true;
  return line.kind == Line::Kind::kKeyValue && !config_text::LookUpKey(section, line.key);
}

// The stored header must name this same section, so a peer's header cannot turn into an interface
// header.
bool IsHeaderOf(std::string_view text, Section section) {
  if (HasLineFeed(text)) return false;
  const Line line = config_text::ClassifyLine(text);
  return line.kind == Line::Kind::kHeader && line.section == section;
}

// Managed-key lines and kept lines holding an unknown key count as key lines, while blank and
// comment lines do not. As a result, values without a line of their own go before trailing
// comments rather than after them.
bool IsKeyLine(const SectionLayout::Line& line) {
  return line.key >= 0 || config_text::ClassifyLine(line.text).kind != Line::Kind::kBlank;
}

// Checks the header first, then each line in order, and returns the first failure. A negative key
// marks a kept line, and any key at or above keyCount is refused.
Result<void> CheckLayout(const SectionLayout& layout, Section section, int keyCount) {
  if (!layout.header.empty() && !IsHeaderOf(layout.header, section))
    return Error::New("the section header cannot be written");
  for (const SectionLayout::Line& line : layout.lines) {
    if (line.key >= keyCount) return Error::New("a line names an unknown key");
    const bool writable =
        line.key < 0 ? IsKeptLine(line.text, section) : IsWritableComment(line.text);
    if (!writable) return Error::New("a kept line cannot be written");
  }
  return {};
}

Result<void> CheckInterface(const TunnelInterface& iface) {
  // Layout errors are wrapped so the message names the section, as in "[Interface]: a kept line
  // cannot be written".
  if (Result<void> layout = CheckLayout(iface.layout, Section::kInterface, kInterfaceKeyCount);
      !layout)
    return Errorf("[Interface]: %w", layout.error());
  const auto invalid = [](InterfaceKey key) {
    return Errorf("[Interface]: %s cannot be written", KeyName(key));
  };
  // PrivateKey, ListenPort and MTU need no check here: the key is written as base64 and the
  // numbers by std::to_string.
  if (!ArePrefixesValid(iface.addresses)) return invalid(InterfaceKey::kAddress);
  if (!std::all_of(iface.dns.begin(), iface.dns.end(), IsWritableListEntry))
    return invalid(InterfaceKey::kDNS);
  // Pairs each single-line text field with its key so the error can name it. An empty text passes
  // this check and is later left out by IsSet.
  const std::array<std::pair<InterfaceKey, const std::string*>, 5> texts = {{
      {InterfaceKey::kTable, &iface.table},
      {InterfaceKey::kPreUp, &iface.preUp},
      {InterfaceKey::kPostUp, &iface.postUp},
      {InterfaceKey::kPreDown, &iface.preDown},
      {InterfaceKey::kPostDown, &iface.postDown},
  }};
  for (const auto& [key, text] : texts)
    if (!IsWritableText(*text)) return invalid(key);
  return {};
}

// index is the peer's position in config.peers and appears in errors as "peer 0: ...".
Result<void> CheckPeer(const TunnelPeer& peer, std::size_t index) {
  if (Result<void> layout = CheckLayout(peer.layout, Section::kPeer, kPeerKeyCount); !layout)
    return Errorf("peer %d: %w", index, layout.error());
  if (!ArePrefixesValid(peer.allowedIPs))
    return Errorf("peer %d: %s cannot be written", index, KeyName(PeerKey::kAllowedIPs));
  const Endpoint& endpoint = peer.endpoint;
  // Endpoint::String puts brackets around IPv6 hosts, so a host holding brackets, a comma or a
  // blank would not read back as the same host.
  const bool hostWritable = IsWritableText(endpoint.host) &&
                            endpoint.host.find_first_of("[], \t\v\f") == std::string::npos;
  // Port 0 means no endpoint and the line is left out, so a host given with port 0 would be lost
  // and is refused. With a port, an empty host passes and is written as ":51820", which reads back
  // as itself.
  const bool endpointWritable = endpoint.port == 0 ? endpoint.host.empty() : hostWritable;
  if (!endpointWritable)
    return Errorf("peer %d: %s cannot be written", index, KeyName(PeerKey::kEndpoint));
  return {};
}

void AppendKey(SecretText& out, const KeyBytes& key) {
  // The base64 text is a plain std::string, so it is zeroed as soon as it has been copied into the
  // buffer.
  std::string text = Base64Encode(key);
  out.Append(text);
  SecureZero(text);
}

void AppendPrefixes(SecretText& out, const std::vector<IPPrefix>& prefixes) {
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    // Entries are joined by ", ", the form the expected texts in the tests show.
    if (i > 0) out.Append(", ");
    out.Append(prefixes[i].String());
  }
}

void AppendTexts(SecretText& out, const std::vector<std::string>& texts) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.Append(", ");
    out.Append(texts[i]);
  }
}

// Decides whether a key is written. Zero numbers, empty texts and lists, and a zero private key
// count as unset, and an unset key's stored line is dropped with its comment.
bool IsSet(const TunnelInterface& iface, InterfaceKey key) {
  switch (key) {
    case InterfaceKey::kPrivateKey:
      return !iface.privateKey.IsZero();
    case InterfaceKey::kListenPort:
      return iface.listenPort != 0;
    case InterfaceKey::kAddress:
      return !iface.addresses.empty();
    case InterfaceKey::kDNS:
      return !iface.dns.empty();
    case InterfaceKey::kMTU:
      return iface.mtu != 0;
    case InterfaceKey::kTable:
      return !iface.table.empty();
    case InterfaceKey::kPreUp:
      return !iface.preUp.empty();
    case InterfaceKey::kPostUp:
      return !iface.postUp.empty();
    case InterfaceKey::kPreDown:
      return !iface.preDown.empty();
    case InterfaceKey::kPostDown:
      return !iface.postDown.empty();
  }
  return false;
}

// Writes only the value part; writeKey adds the name, " = " and the comment.
void AppendValue(SecretText& out, const TunnelInterface& iface, InterfaceKey key) {
  switch (key) {
    case InterfaceKey::kPrivateKey:
      AppendKey(out, iface.privateKey.Bytes());
      return;
    case InterfaceKey::kListenPort:
      out.Append(std::to_string(iface.listenPort));
      return;
    case InterfaceKey::kAddress:
      AppendPrefixes(out, iface.addresses);
      return;
    case InterfaceKey::kDNS:
      AppendTexts(out, iface.dns);
      return;
    case InterfaceKey::kMTU:
      out.Append(std::to_string(iface.mtu));
      return;
    case InterfaceKey::kTable:
      out.Append(iface.table);
      return;
    case InterfaceKey::kPreUp:
      out.Append(iface.preUp);
      return;
    case InterfaceKey::kPostUp:
      out.Append(iface.postUp);
      return;
    case InterfaceKey::kPreDown:
      out.Append(iface.preDown);
      return;
    case InterfaceKey::kPostDown:
      out.Append(iface.postDown);
      return;
  }
}

// The public key is always set, so every peer section gets its PublicKey line. An endpoint counts
// as set by its port alone, so an empty host with a port is still written.
bool IsSet(const TunnelPeer& peer, PeerKey key) {
  switch (key) {
    case PeerKey::kPublicKey:
      return true;
    case PeerKey::kPresharedKey:
      return !peer.presharedKey.IsZero();
    case PeerKey::kAllowedIPs:
      return !peer.allowedIPs.empty();
    case PeerKey::kEndpoint:
      return peer.endpoint.port != 0;
    case PeerKey::kPersistentKeepalive:
      return peer.persistentKeepalive != 0;
  }
  return false;
}

void AppendValue(SecretText& out, const TunnelPeer& peer, PeerKey key) {
  switch (key) {
    case PeerKey::kPublicKey:
      AppendKey(out, peer.publicKey);
      return;
    case PeerKey::kPresharedKey:
      AppendKey(out, peer.presharedKey.Bytes());
      return;
    case PeerKey::kAllowedIPs:
      AppendPrefixes(out, peer.allowedIPs);
      return;
    case PeerKey::kEndpoint:
      out.Append(peer.endpoint.String());
      return;
    case PeerKey::kPersistentKeepalive:
      out.Append(std::to_string(peer.persistentKeepalive));
      return;
  }
}

// Writes one section: its header, its kept lines, and each set value at the
// first line of its key or, without one, after the last key line.
template <class Key, class Record>
void AppendSection(SecretText& out, std::string_view defaultHeader, const Record& record,
                   int keyCount) {
  // A section made in code has no header of its own. A blank line goes before the supplied header
  // unless it starts the text or follows a blank line, so an empty config renders as
  // "[Interface]\n" alone.
  const SectionLayout& layout = record.layout;
  if (layout.header.empty()) {
    if (!out.Empty() && !out.LastLineBlank()) out.AppendLine("");
    out.AppendLine(defaultHeader);
  } else {
    out.AppendLine(layout.header);
  }

  // insertAt is one past the last key line, or 0 when there is none. In a render test whose lines
  // are "# before", PrivateKey, "Custom = 1", ListenPort and "# after the keys", the last key line
  // is index 3, so a new MTU goes at 4, before "# after the keys".
  std::size_t insertAt = 0;
  for (std::size_t i = 0; i < layout.lines.size(); ++i)
    if (IsKeyLine(layout.lines[i])) insertAt = i + 1;

  // Marks keys already written. A key's later lines are therefore dropped along with their
  // comments, and writeUnplaced skips keys that were placed.
  std::vector<bool> written(static_cast<std::size_t>(keyCount), false);
  const auto writeKey = [&](int index, std::string_view comment) {
    const Key key = static_cast<Key>(index);
    // An unset key writes nothing, so its line and its comment both vanish.
    if (written[static_cast<std::size_t>(index)] || !IsSet(record, key)) return;
    written[static_cast<std::size_t>(index)] = true;
    out.Append(KeyName(key));
    out.Append(" = ");
    AppendValue(out, record, key);
    if (!comment.empty()) {
      out.Append(" ");
      out.Append(comment);
    }
    out.EndLine();
  };
  // Writes every set key not yet written, in enum order, which is the fixed key order.
  const auto writeUnplaced = [&] {
    for (int index = 0; index < keyCount; ++index)
      writeKey(index, {});
  };

  for (std::size_t i = 0; i < layout.lines.size(); ++i) {
    // insertAt is never above lines.size(), so the unplaced values are written exactly once. That
    // happens here, or after the loop when insertAt equals the size, which includes a section with
    // no lines.
    if (i == insertAt) writeUnplaced();
    const SectionLayout::Line& line = layout.lines[i];
    if (line.key < 0)
      out.AppendLine(line.text);
    else
      writeKey(line.key, line.text);
  }
  if (insertAt == layout.lines.size()) writeUnplaced();
}

std::size_t EstimateSize(const TunnelConfig& config) {
  constexpr std::size_t kPrefixText = 45;  // a full IPv6 prefix and ", "
  const auto layoutSize = [](const SectionLayout& layout) {
    std::size_t size = layout.header.size() + 2;
    for (const SectionLayout::Line& line : layout.lines)
      size += line.text.size() + 2;
    return size;
  };
  std::size_t size = 512 + layoutSize(config.iface.layout);
  for (const std::string& line : config.leadingLines)
    size += line.size() + 1;
  size += config.iface.addresses.size() * kPrefixText;
  for (const std::string& entry : config.iface.dns)
    size += entry.size() + 2;
  size += config.iface.table.size() + config.iface.preUp.size() + config.iface.postUp.size() +
          config.iface.preDown.size() + config.iface.postDown.size();
  for (const TunnelPeer& peer : config.peers)
    size += 256 + layoutSize(peer.layout) + peer.endpoint.host.size() +
            peer.allowedIPs.size() * kPrefixText;
  return size;
}

}  // namespace

Result<SecretBytes> RenderTunnelConfig(const TunnelConfig& config) {
  // Lines before the first section must be blank or comment-only, since a key there would read
  // back outside any section.
  for (const std::string& line : config.leadingLines) {
    if (HasLineFeed(line) || config_text::ClassifyLine(line).kind != Line::Kind::kBlank)
      return Error::New("a line before the first section cannot be written");
  }
  // Every check runs before anything is written, so a failure returns before any secret text has
  // been built.
  if (Result<void> checked = CheckInterface(config.iface); !checked) return checked.error();
  for (std::size_t i = 0; i < config.peers.size(); ++i)
    if (Result<void> checked = CheckPeer(config.peers[i], i); !checked) return checked.error();

  SecretText out(EstimateSize(config));
  for (const std::string& line : config.leadingLines)
    out.AppendLine(line);
  // The interface always comes first, and peers follow in vector order.
  AppendSection<InterfaceKey>(out, "[Interface]", config.iface, kInterfaceKeyCount);
  for (const TunnelPeer& peer : config.peers)
    AppendSection<PeerKey>(out, "[Peer]", peer, kPeerKeyCount);
  return out.Take();
}

}  // namespace tvn::windows
