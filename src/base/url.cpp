/*
 * Parses URL references into URL fields and writes them back out as text. ParseURLReference cuts
 * off the fragment; ParseWithoutFragment then takes scheme, query, authority and path in that
 * order, and ParseAuthority and ParseHost decode userinfo and host, each through URLUnescape with
 * its own encoding mode. When re-escaping a decoded path or fragment does not reproduce the input,
 * the input is kept in raw_path or raw_fragment, and EscapedPath and EscapedFragment prefer it as
 * long as it still decodes to the current field. String reassembles the parts, adding "//", "/" or
 * "./" where the text would otherwise read back differently.
 */
#include "base/url.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/ip_addr.h"
#include "base/url_escape.h"

namespace tvn {
namespace {

// Bytes below 0x20 and DEL reject the whole URL before any splitting takes place.
bool HasControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Splits a leading "scheme:" off `text`. No scheme when the text does not
// start with one; an error when it starts with ':'.
Result<std::string_view> TakeScheme(std::string_view& text) {
  // Letters may start a scheme; digits, '+', '-' and '.' may only follow, and any other byte
  // before a colon means there is no scheme: "1a:b" and "a/b:c" keep all their text.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsAsciiLetter(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string_view();
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      const std::string_view scheme = text.substr(0, i);
      // The caller's view is advanced past the colon through the reference parameter.
      text.remove_prefix(i + 1);
      return scheme;
    }
    break;
  }
  return std::string_view();
}

// "" or ":" followed by digits only.
bool IsValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), IsDigit);
}

Error InvalidPort(std::string_view colon_port) {
  return Errorf("invalid port %q after host", colon_port);
}

// An IP literal "[addr]" or "[addr%25zone]" with an optional ":port".
Result<std::string> ParseBracketedHost(std::string_view host) {
  // rfind, so the last ']' closes the literal and everything after it must be a port.
  const std::size_t close = host.rfind(']');
  if (close == std::string_view::npos) return Error::New("missing ']' in host");
  const std::string_view colon_port = host.substr(close + 1);
  if (!IsValidOptionalPort(colon_port)) return InvalidPort(colon_port);

  // The zone may escape bytes the address may not, hence the separate parts.
  const std::size_t zone = host.substr(0, close).find("%25");
  // Without a zone, zone is npos and min yields close, so the whole bracketed text up to ']' is
  // the address.
  const std::string_view address = host.substr(0, std::min(zone, close));
  Result<std::string> decoded = URLUnescape(address, URLEncoding::kHost);
  if (!decoded) return decoded.error();
  if (zone != std::string_view::npos) {
    Result<std::string> decoded_zone =
        URLUnescape(host.substr(zone, close - zone), URLEncoding::kZone);
    if (!decoded_zone) return decoded_zone.error();
    decoded->append(*decoded_zone);
  }

  // Only IPv6 addresses may stand in brackets.
  Result<IPAddr> ip = IPAddr::Parse(std::string_view(*decoded).substr(1));
  if (!ip) return Errorf("invalid host: %w", ip.error());
  if (ip->Is4()) return Error::New("invalid IP-literal");

  // The result keeps the brackets and the port: "[::1]:80" comes out as "[::1]:80".
  decoded->push_back(']');
  decoded->append(colon_port);
  return decoded;
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') return ParseBracketedHost(host);
  // From the first colon on, so that "a:1:2" and "::1" fail rather than give
  // a host with colons.
  if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    if (!IsValidOptionalPort(host.substr(colon))) return InvalidPort(host.substr(colon));
  }
  return URLUnescape(host, URLEncoding::kHost);
}

bool IsValidUserinfo(std::string_view text) {
  // Besides unreserved and sub-delimiter characters, ':' splits name from password, '%' starts
  // escapes, and '@' is allowed because only the last '@' separates the host.
  constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return IsAsciiLetter(c) || IsDigit(c) || kAllowed.find(c) != kAllowed.npos;
  });
}

Result<void> ParseAuthority(std::string_view authority, URL& url) {
  // The last '@' ends the userinfo, so "a@b@host" has userinfo "a@b".
  const std::size_t at = authority.rfind('@');
  Result<std::string> host =
      ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  url.host = std::move(*host);
  if (at == std::string_view::npos) return {};

  const std::string_view userinfo = authority.substr(0, at);
  if (!IsValidUserinfo(userinfo)) return Error::New("net/url: invalid userinfo");
  // Only the first colon splits: "u:p:q" has password "p:q".
  const std::size_t colon = userinfo.find(':');
  URLUser user;
  Result<std::string> name = URLUnescape(userinfo.substr(0, colon), URLEncoding::kUserPassword);
  if (!name) return name.error();
  user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    Result<std::string> password =
        URLUnescape(userinfo.substr(colon + 1), URLEncoding::kUserPassword);
    if (!password) return password.error();
    user.password = std::move(*password);
    // has_password marks a password that is present but may be empty, as in "u:@host".
    user.has_password = true;
  }
  url.user = std::move(user);
  return {};
}

// Everything but the fragment.
Result<URL> ParseWithoutFragment(std::string_view text) {
  if (HasControlByte(text)) return Error::New("net/url: invalid control character in URL");
  URL url;
  if (text == "*") {
    url.path = "*";
    return url;
  }

  std::string_view rest = text;
  Result<std::string_view> scheme = TakeScheme(rest);
  if (!scheme) return scheme.error();
  // The scheme is stored lowercased, ASCII letters only.
  url.scheme.reserve(scheme->size());
  for (const char c : *scheme)
    url.scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);

  const std::size_t question = rest.find('?');
  // A '?' with nothing after it sets force_query so that String writes it back; any other query is
  // kept raw, without decoding.
  if (question != std::string_view::npos && question + 1 == rest.size()) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (question != std::string_view::npos) {
    url.raw_query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      // A rootless path after a scheme is opaque.
      url.opaque = rest;
      return url;
    }
    // "cache_object:foo" must not read as a relative path.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
      return Error::New("first path segment in URL cannot contain colon");
  }

  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Result<void> parsed = ParseAuthority(authority, url); !parsed) return parsed.error();
  } else if (!url.scheme.empty() && rest.starts_with('/')) {
    // A scheme followed by one slash, as in "a:/x", marks that String must not add "//".
    url.omit_host = true;
  }

  Result<std::string> path = URLUnescape(rest, URLEncoding::kPath);
  if (!path) return path.error();
  url.path = std::move(*path);
  // raw_path keeps the input only when re-escaping the decoded path would spell it differently,
  // for instance "%41" against "A".
  if (URLEscape(url.path, URLEncoding::kPath) != rest) url.raw_path = rest;
  return url;
}

// Splits "host:port" the lenient way of Hostname and Port: a port only when
// all digits, brackets removed.
std::pair<std::string_view, std::string_view> SplitHost(std::string_view host) {
  std::string_view port;
  if (const std::size_t colon = host.rfind(':');
      colon != std::string_view::npos && IsValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return {host, port};
}

}  // namespace

std::string URLUser::String() const {
  std::string out = URLEscape(username, URLEncoding::kUserPassword);
  // The ':' is written whenever has_password is set, even for an empty password.
  if (has_password) {
    out.push_back(':');
    out.append(URLEscape(password, URLEncoding::kUserPassword));
  }
  return out;
}

Result<URL> ParseURLReference(std::string_view text) {
  // The first '#' starts the fragment and the text before it is parsed alone; a '#' with nothing
  // after it leaves the fragment empty.
  const std::size_t hash = text.find('#');
  const std::string_view before = text.substr(0, hash);
  Result<URL> url = ParseWithoutFragment(before);
  if (!url) return Errorf("parse %q: %w", before, url.error());
  if (hash == std::string_view::npos || hash + 1 == text.size()) return url;

  const std::string_view fragment = text.substr(hash + 1);
  Result<std::string> decoded = URLUnescape(fragment, URLEncoding::kFragment);
  if (!decoded) return Errorf("parse %q: %w", text, decoded.error());
  url->fragment = std::move(*decoded);
  if (URLEscape(url->fragment, URLEncoding::kFragment) != fragment) url->raw_fragment = fragment;
  return url;
}

std::string URL::EscapedPath() const {
  // raw_path is used only while it is valid escaping that still decodes to path, so setting path
  // after parsing makes the output follow the new value.
  if (!raw_path.empty() && IsValidURLEncoded(raw_path, URLEncoding::kPath)) {
    Result<std::string> decoded = URLUnescape(raw_path, URLEncoding::kPath);
    if (decoded && *decoded == path) return raw_path;
  }
  // The "*" form is returned without escaping.
  if (path == "*") return path;
  return URLEscape(path, URLEncoding::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && IsValidURLEncoded(raw_fragment, URLEncoding::kFragment)) {
    Result<std::string> decoded = URLUnescape(raw_fragment, URLEncoding::kFragment);
    if (decoded && *decoded == fragment) return raw_fragment;
  }
  return URLEscape(fragment, URLEncoding::kFragment);
}

std::string URL::Hostname() const {
  return std::string(SplitHost(host).first);
}

std::string URL::Port() const {
  return std::string(SplitHost(host).second);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out.append(scheme);
    out.push_back(':');
  }
  if (!opaque.empty()) {
    out.append(opaque);
  } else {
    // The authority part is written when there is a scheme, host or user, unless omit_host is set
    // and there is neither host nor user.
    if ((!scheme.empty() || !host.empty() || user) && !(omit_host && host.empty() && !user)) {
      // "//" is left out when host, path and user are all empty, so "http:" reads back without
      // gaining "//".
      if (!host.empty() || !path.empty() || user) out.append("//");
      if (user) {
        out.append(user->String());
        out.push_back('@');
      }
      out.append(URLEscape(host, URLEncoding::kHost));
    }
    const std::string escaped_path = EscapedPath();
    // A relative path after a host gets a leading '/' so that it does not run into the host.
    if (!escaped_path.empty() && escaped_path[0] != '/' && !host.empty()) out.push_back('/');
    // A first segment with a colon would read back as a scheme.
    if (out.empty() &&
        escaped_path.substr(0, escaped_path.find('/')).find(':') != std::string::npos)
      out.append("./");
    // With nothing written before it, a path "a:b" is written as "./a:b".
    out.append(escaped_path);
  }
  // raw_query is written as stored, never re-escaped.
  if (force_query || !raw_query.empty()) {
    out.push_back('?');
    out.append(raw_query);
  }
  // An empty fragment writes no '#', matching the parser, which treats a trailing '#' as no
  // fragment.
  if (!fragment.empty()) {
    out.push_back('#');
    out.append(EscapedFragment());
  }
  return out;
}

}  // namespace tvn
