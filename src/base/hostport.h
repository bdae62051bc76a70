// "host:port" text: splitting it at the last colon and joining it back, with
// IPv6 literals in brackets.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tvn {

// The reasons a split fails; the errors returned by SplitHostPort wrap one of
// them (their text is "address <input>: <reason>").
inline const Error kErrMissingPort = Error::New("missing port in address");
inline const Error kErrTooManyColons = Error::New("too many colons in address");
inline const Error kErrMissingBracket = Error::New("missing ']' in address");
inline const Error kErrUnexpectedOpenBracket = Error::New("unexpected '[' in address");
inline const Error kErrUnexpectedCloseBracket = Error::New("unexpected ']' in address");

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[host]:port" or "[host%zone]:port" at the last colon.
// A host that contains a colon must be in brackets, which are removed. Either
// part may be empty ("host:", ":80"); the port is not checked further.
Result<HostPort> SplitHostPort(std::string_view text);

// "host:port", or "[host]:port" when the host contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace tvn
