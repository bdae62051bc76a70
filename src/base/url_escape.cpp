#include "base/url_escape.h"

#include <algorithm>

#include "base/format.h"

namespace tvn {
namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned char Unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

bool In(std::string_view set, unsigned char c) {
  return set.find(static_cast<char>(c)) != set.npos;
}

bool ShouldEscape(unsigned char c, URLEncoding encoding) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;

  // Hosts keep the sub-delimiters, ':' for the port and brackets for IPv6
  // literals; '<', '>' and '"' because a host cannot escape ASCII bytes anyway.
  if ((encoding == URLEncoding::kHost || encoding == URLEncoding::kZone) &&
      In("!$&'()*+,;=:[]<>\"", c))
    return false;

  if (In("-_.~", c)) return false;

  if (In("$&+,/:;=?@", c)) {
    switch (encoding) {
      case URLEncoding::kPath:
        return c == '?';
      case URLEncoding::kPathSegment:
        return In("/;,?", c);
      case URLEncoding::kUserPassword:
        return In("@/?:", c);
      case URLEncoding::kQueryComponent:
        return true;
      case URLEncoding::kFragment:
        return false;
      case URLEncoding::kHost:
      case URLEncoding::kZone:
        break;
    }
  }

  // The fragment keeps the sub-delimiters that were never reserved, except
  // the quote, which callers have long seen escaped.
  if (encoding == URLEncoding::kFragment && In("!()*", c)) return false;
  return true;
}

}  // namespace

std::string URLEscape(std::string_view text, URLEncoding encoding) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && encoding == URLEncoding::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, encoding)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

Result<std::string> URLUnescape(std::string_view text, URLEncoding encoding) {
  const bool host_like = encoding == URLEncoding::kHost || encoding == URLEncoding::kZone;
  // Checks every escape before decoding anything.
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2]))
        return Errorf("invalid URL escape %q", text.substr(i, 3));
      const std::string_view escape = text.substr(i, 3);
      // A host escapes only non-ASCII bytes, and "%25" for the '%' that
      // introduces an IPv6 zone.
      if (encoding == URLEncoding::kHost && Unhex(text[i + 1]) < 8 && escape != "%25")
        return Errorf("invalid URL escape %q", escape);
      if (encoding == URLEncoding::kZone) {
        // A zone may escape what it could hold as it is, and a blank, which
        // Windows zone names contain.
        const auto value = static_cast<unsigned char>(Unhex(text[i + 1]) << 4 | Unhex(text[i + 2]));
        if (escape != "%25" && value != ' ' && ShouldEscape(value, URLEncoding::kHost))
          return Errorf("invalid URL escape %q", escape);
      }
      i += 3;
    } else {
      if (host_like && c < 0x80 && ShouldEscape(c, encoding))
        return Errorf("invalid character %q in host name", text.substr(i, 1));
      ++i;
    }
  }

  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      out.push_back(static_cast<char>(Unhex(text[i + 1]) << 4 | Unhex(text[i + 2])));
      i += 2;
    } else if (c == '+' && encoding == URLEncoding::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool IsValidURLEncoded(std::string_view text, URLEncoding encoding) {
  // RFC 3986 path characters, plus brackets, which browsers leave alone, and
  // '%', whose escapes the caller checks by decoding.
  return std::all_of(text.begin(), text.end(), [encoding](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return In("!$&'()*+,;=:@[]%", c) || !ShouldEscape(c, encoding);
  });
}

}  // namespace tvn
