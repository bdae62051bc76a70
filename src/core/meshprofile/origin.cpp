#include "core/meshprofile/origin.h"

#include <algorithm>

#include "base/ip_addr.h"
#include "base/text.h"
#include "base/url.h"

namespace tvn::meshprofile {
namespace {

// White space as Unicode defines it, which is what a trim of the text would
// remove.
bool isSpace(char32_t rune) {
  switch (rune) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case U'\u0085':
    case U'\u00A0':
    case U'\u1680':
    case U'\u2028':
    case U'\u2029':
    case U'\u202F':
    case U'\u205F':
    case U'\u3000':
      return true;
    default:
      return rune >= U'\u2000' && rune <= U'\u200A';
  }
}

bool hasSurroundingSpace(std::string_view text) {
  bool first = true;
  char32_t last = 0;
  while (!text.empty()) {
    const DecodedRune decoded = DecodeRune(text);
    if (first && decoded.valid && isSpace(decoded.rune)) return true;
    first = false;
    last = decoded.valid ? decoded.rune : 0;
    text.remove_prefix(decoded.size);
  }
  return isSpace(last);
}

bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Dot-separated labels of letters, digits and hyphens, none empty and none
// starting or ending with a hyphen. The case stays as written: the origin is
// stored and digested as text.
bool isDNSName(std::string_view host) {
  while (true) {
    const std::size_t dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    if (label.empty() || label.front() == '-' || label.back() == '-' ||
        !std::all_of(label.begin(), label.end(), isNameCharacter))
      return false;
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

// The URL parser takes hosts that name no server (sub-delimiters, quotes,
// "%25", non-ASCII bytes) and IPv6 zones, which name an interface of the
// machine that wrote them. A server is a DNS name or an IP literal.
bool isServerHost(const URL& url) {
  const std::string hostname = url.Hostname();
  if (url.host.starts_with('[')) {
    const Result<IPAddr> addr = IPAddr::Parse(hostname);
    return addr && addr->Zone().empty();
  }
  return isDNSName(hostname);
}

}  // namespace

Result<CanonicalOrigin> CanonicalTalvaneOrigin(std::string_view origin, bool allowHTTP) {
  if (origin.empty() || hasSurroundingSpace(origin))
    return Error::New("talvane origin is required without surrounding whitespace");
  Result<URL> parsed = ParseURLReference(origin);
  if (!parsed) return Error::New("talvane origin is invalid");
  URL& url = *parsed;
  // An empty host is refused below, with the other parts an origin lacks.
  if (!url.Hostname().empty() && !isServerHost(url)) return Error::New("talvane origin is invalid");
  if (url.scheme != "https" && !(allowHTTP && url.scheme == "http"))
    return Error::New("talvane origin must use https");
  // A port alone ("https://:443") is no host.
  if (url.Hostname().empty() || url.HasUser() || !url.raw_query.empty() || !url.fragment.empty() ||
      (!url.path.empty() && url.path != "/"))
    return Error::New("talvane must be an origin without credentials, path, query, or fragment");
  if (url.PathSeparatelyEncoded() || url.force_query)
    return Error::New("talvane origin is not canonical");
  url.path.clear();
  url.raw_path.clear();
  std::string text = url.String();
  if (origin != text && origin != text + "/") return Error::New("talvane origin is not canonical");
  CanonicalOrigin result;
  result.PeerURL = text + "/peer";
  result.Origin = std::move(text);
  return result;
}

}  // namespace tvn::meshprofile
