/*
 * Parses STUN and TURN URIs by taking pieces off the text from left to right. It reads the scheme
 * up to the first ':', then the query after the first '?', then either a bracketed IPv6 host or a
 * plain name with an optional port, and finally the transport parameter. Defaults for port and
 * transport depend on whether the scheme is a secure one. Every failure goes through one helper,
 * so its message quotes the whole input and wraps kErrInvalidSTUNURI.
 */
#include "core/rendezvous/stun_uri.h"

#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "base/ip_addr.h"

namespace tvn::rendezvous {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  // Goes through unsigned char so that bytes above 127 are valid arguments to tolower.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool IsUnreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

}  // namespace

Result<STUNURI> ParseSTUNURI(std::string_view text) {
  // Captures the original text, so a failure anywhere quotes the full URI, as in: invalid STUN URI
  // "stun:": missing host.
  const auto fail = [text](std::string_view reason) {
    return Errorf("%w %q: %s", kErrInvalidSTUNURI, text, reason);
  };

  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail("missing scheme");
  STUNURI uri;
  uri.scheme = Lower(text.substr(0, colon));
  const bool secure = uri.scheme == "stuns" || uri.scheme == "turns";
  if (!secure && uri.scheme != "stun" && uri.scheme != "turn")
    return fail(Format("unknown scheme %q", uri.scheme));
  std::string_view rest = text.substr(colon + 1);

  std::string_view query;
  bool has_query = false;
  // The query is cut off first, so '?' never reaches the host or port checks;
  // "stun:?transport=udp" therefore fails as a missing host.
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    query = rest.substr(question + 1);
    rest = rest.substr(0, question);
    has_query = true;
  }
  if (rest.starts_with("//")) return fail("a STUN URI has no \"//\"");

  // Host, then an optional port.
  std::string_view port_text;
  bool has_port = false;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return fail("missing ']'");
    const std::string_view literal = rest.substr(1, close - 1);
    const Result<IPAddr> ip = IPAddr::Parse(literal);
    // A literal containing '%' is refused whatever Parse makes of it. An IPv4 literal parses but
    // fails Is6.
    if (literal.find('%') != std::string_view::npos || !ip || !ip->Is6())
      return fail(Format("invalid IPv6 address %q", literal));
    uri.host = std::string(literal);
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail("unexpected text after ']'");
      port_text = rest.substr(1);
      has_port = true;
    }
  } else {
    // The first colon after the host starts the port. An unbracketed "2001:db8::1" yields host
    // "2001" and port "db8::1", which is refused as a port.
    const std::size_t port_colon = rest.find(':');
    uri.host = std::string(rest.substr(0, port_colon));
    if (port_colon != std::string_view::npos) {
      port_text = rest.substr(port_colon + 1);
      has_port = true;
    }
    if (uri.host.empty()) return fail("missing host");
    if (!std::all_of(uri.host.begin(), uri.host.end(), IsUnreserved))
      return fail(Format("invalid host %q", uri.host));
  }

  uri.port = secure ? kDefaultSTUNSPort : kDefaultSTUNPort;
  if (has_port) {
    std::uint32_t value = 0;
    const bool digits =
        !port_text.empty() && std::all_of(port_text.begin(), port_text.end(),
                                          [](char c) { return c >= '0' && c <= '9'; });
    // Stops as soon as the value passes 65535, so a long run of digits cannot overflow 32 bits.
    // Leading zeros are allowed: "00080" gives 80.
    for (std::size_t i = 0; digits && i < port_text.size() && value <= 65535; ++i)
      value = value * 10 + static_cast<std::uint32_t>(port_text[i] - '0');
    if (!digits || value == 0 || value > 65535) return fail(Format("invalid port %q", port_text));
    uri.port = static_cast<std::uint16_t>(value);
    uri.has_port = true;
  }

  uri.transport = secure ? "tcp" : "udp";
  if (has_query) {
    constexpr std::string_view kKey = "transport=";
    // Only the key is lower-cased. A query shorter than the key cannot match, and an empty query
    // fails here.
    if (Lower(query.substr(0, kKey.size())) != kKey)
      return fail(Format("unsupported parameter %q", query));
    const std::string_view value = query.substr(kKey.size());
    // '&' is not an unreserved character, so a second parameter makes the transport invalid rather
    // than unsupported.
    if (value.empty() || !std::all_of(value.begin(), value.end(), IsUnreserved))
      return fail(Format("invalid transport %q", value));
    uri.transport = Lower(value);
    uri.has_transport = true;
  }
  return uri;
}

}  // namespace tvn::rendezvous
