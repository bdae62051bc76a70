// Percent-encoding of URL parts, each part with its own set of characters
// that stay as they are.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tvn {

enum class URLEncoding {
  kPath,            // a whole path: only '?' among the reserved characters is escaped
  kPathSegment,     // one path segment: '/', ';', ',' and '?' escaped too
  kHost,            // a host name or IP literal with an optional ":port"
  kZone,            // the zone of an IPv6 literal
  kUserPassword,    // a user name or password
  kQueryComponent,  // a query key or value: a blank becomes '+'
  kFragment,
};

// Escapes every byte the part does not allow as "%XX" (upper-case hex).
std::string URLEscape(std::string_view text, URLEncoding encoding);

// Decodes "%XX" escapes ('+' too, as a blank, in a query component). Fails
// with `invalid URL escape "%zz"` for a malformed escape; in a host, with
// `invalid character " " in host name` for a byte a host cannot hold, and for
// an escape of an ASCII byte other than "%25".
Result<std::string> URLUnescape(std::string_view text, URLEncoding encoding);

// Whether `text` is already a valid escaped form for the part: escapes and the
// RFC 3986 sub-delimiters allowed, nothing else that would need escaping.
bool IsValidURLEncoded(std::string_view text, URLEncoding encoding);

inline std::string QueryEscape(std::string_view text) {
  return URLEscape(text, URLEncoding::kQueryComponent);
}
inline Result<std::string> QueryUnescape(std::string_view text) {
  return URLUnescape(text, URLEncoding::kQueryComponent);
}
inline std::string PathEscape(std::string_view text) {
  return URLEscape(text, URLEncoding::kPathSegment);
}
inline Result<std::string> PathUnescape(std::string_view text) {
  return URLUnescape(text, URLEncoding::kPathSegment);
}

}  // namespace tvn
