// How the WinHTTP transport words a failed call or operation: the code's
// text, and a passed time limit as the transport's time-out error whichever
// way WinHTTP reports it.
#pragma once

#include <windows.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tvn::net::http_internal {

// Winsock's "connection timed out" (WSAETIMEDOUT). Wine's WinHTTP passes it
// on as it is when a receive outlives the time limit set on the request,
// where Windows reports ERROR_WINHTTP_TIMEOUT.
inline constexpr DWORD kWinsockTimedOut = 10060;

// `<what>: <the code's text> (WinHTTP error <code>)`, with the certificate
// problems `secure_flags` names.
Error WinHTTPError(std::string_view what, DWORD code, DWORD secure_flags = 0);

// The failure of a network step that WinHTTP reported with `code`: a time
// limit that passed (ERROR_WINHTTP_TIMEOUT, or the socket's own time-out) is
// TimeLimitError(ctx, client_deadline), as when the transport's own wait
// runs out, since WinHTTP's limits are the ones the transport set from its
// deadline; anything else is WinHTTPError.
Error WinHTTPFailure(const Context& ctx,
                     std::optional<std::chrono::steady_clock::time_point> client_deadline,
                     std::string_view what, DWORD code, DWORD secure_flags = 0);

}  // namespace tvn::net::http_internal
