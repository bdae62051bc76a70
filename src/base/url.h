// URL references (absolute URLs, "//host/path", "/path", "mailto:x"): parsing
// and writing back, with the path kept both decoded and as it was escaped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tvn {

// The members of URLUser and URL all have initializers, so that designated
// initializers may name only some of them without a warning.

struct URLUser {
  std::string username{};  // decoded
  std::string password{};  // decoded
  bool has_password = false;

  // "name" or "name:password", escaped.
  std::string String() const;

  bool operator==(const URLUser&) const = default;
};

struct URL {
  std::string scheme{};  // lower case, without ':'
  // Everything after "scheme:" of a URL whose rest does not start with '/'
  // ("mailto:a@b"), query and fragment excepted. The other parts are empty.
  std::string opaque{};
  // Present when the authority holds an '@', even with an empty user name.
  std::optional<URLUser> user{};
  // "name", "name:port", "[ipv6]:port"; an IPv6 zone is kept decoded
  // ("[fe80::1%en0]").
  std::string host{};
  std::string path{};      // decoded
  std::string raw_path{};  // the escaped path, only when it is not URLEscape(path)
  // The text had a scheme and a path but no "//" ("http:/a"), which String
  // keeps that way.
  bool omit_host = false;
  bool force_query = false;    // a '?' with nothing after it
  std::string raw_query{};     // as written, without '?'
  std::string fragment{};      // decoded
  std::string raw_fragment{};  // the escaped fragment, only when it is not the default escaping

  bool IsAbs() const { return !scheme.empty(); }
  bool HasUser() const { return user.has_value(); }
  // Whether the path was written with escapes other than the default ones
  // ("%41" for 'A', "%2F" for a '/' inside a segment).
  bool PathSeparatelyEncoded() const { return !raw_path.empty(); }
  // The path as written when it is a valid encoding of `path`, else the
  // default escaping of `path`.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;

  // The host without port and brackets ("fe80::1%en0"); the port, or "".
  std::string Hostname() const;
  std::string Port() const;

  // scheme ":" "//" userinfo "@" host path "?" query "#" fragment, each part
  // only when present; scheme ":" opaque for an opaque URL.
  std::string String() const;

  bool operator==(const URL&) const = default;
};

// Reads a URL reference the way Go's url.Parse does. Errors read
// `parse "<text>": <reason>`, e.g. `parse "http://h/%zz": invalid URL escape "%zz"`.
Result<URL> ParseURLReference(std::string_view text);

}  // namespace tvn
