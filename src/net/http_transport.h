// The HTTP(S) transport: one request, one response whose body is read in
// bounded pieces. libcurl implements it natively, WinHTTP on Windows.
//
// The transport never follows redirects. A 3xx answer with a Location is
// shown to the caller's redirect policy; a refusal fails the exchange with the
// policy's error and the Location is never requested. Certificates are always
// verified against the system's trust store (plus an extra CA bundle, for
// tests, where the platform supports one).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tvn::net {

// The client's own overall time limit ran out. It wraps kErrDeadlineExceeded,
// so callers that look for a deadline find it as well; a context's own
// deadline comes back as kErrDeadlineExceeded itself (and a cancelled context
// as kErrCanceled).
inline const Error kErrClientTimeout =
    Error::Wrapping("HTTP client time limit exceeded", {kErrDeadlineExceeded});

// The connection ended before the declared length of the body had arrived.
inline const Error kErrUnexpectedEOF = Error::New("unexpected EOF");

// Header fields in the order they were written or received. Names compare
// without regard to case.
using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of the first field named `name` (any case), or nullopt.
std::optional<std::string> HeaderValue(const HTTPHeaders& headers, std::string_view name);

struct HTTPRequest {
  std::string method;  // "GET", "POST", ...
  std::string url;     // absolute http:// or https:// URL
  HTTPHeaders headers{};
  std::string body{};  // sent with a Content-Length when not empty (or when the method is POST)
};

// A request after the checks that can fail before anything is sent: the
// method must be an HTTP token (`net/http: invalid method "G T"`) and the URL
// must parse (`parse "http://h/%zz": invalid URL escape "%zz"`).
Result<HTTPRequest> NewHTTPRequest(std::string method, std::string url, std::string body = {});

// The body of a response. Destroying it releases the connection.
class HTTPBody {
 public:
  HTTPBody() = default;
  HTTPBody(const HTTPBody&) = delete;
  HTTPBody& operator=(const HTTPBody&) = delete;
  virtual ~HTTPBody() = default;

  // Reads until `max_bytes` bytes or the end of the body, whichever comes
  // first; later calls go on where this one stopped, and an empty text means
  // the end. At most `max_bytes` plus one network chunk are ever held in
  // memory, so a caller can read its limit plus one byte to detect an
  // oversized body. Fails with the context's error, kErrClientTimeout, or
  // kErrUnexpectedEOF when the body is shorter than its declared length.
  virtual Result<std::string> Read(const Context& ctx, std::size_t max_bytes) = 0;
};

struct HTTPResponse {
  int status_code = 0;
  // "302 Found": the code, a blank and the reason phrase the server sent, or
  // the standard phrase when it sent none (HTTP/2 never sends one). Just the
  // code when neither exists.
  std::string status{};
  HTTPHeaders headers{};
  // The declared Content-Length, known before anything of the body is read.
  std::optional<std::uint64_t> content_length{};
  std::unique_ptr<HTTPBody> body{};  // never null in a response from Send

  Result<std::string> Read(const Context& ctx, std::size_t max_bytes) {
    if (!body) return std::string();
    return body->Read(ctx, max_bytes);
  }
};

// Decides about a redirect the server asks for: `location` is the Location
// field as sent. An error refuses the redirect and becomes Send's failure
// (wrapped, so `Is` finds it); success hands the 3xx response to the caller
// as it is. Without a policy every 3xx response is handed back.
using RedirectPolicy =
    std::function<Result<void>(const HTTPRequest& request, const std::string& location)>;

// A policy that refuses every redirect with `refusal`.
RedirectPolicy RefuseRedirects(Error refusal);

struct HTTPClientOptions {
  // Overall limit for one exchange, from Send until the body has been read
  // (or the response destroyed); zero means none. The context's deadline
  // applies as well.
  std::chrono::nanoseconds timeout{0};
  // An extra PEM bundle of trusted CAs, for tests; empty means the system's
  // trust store alone. Not supported by WinHTTP (Send fails there).
  std::string ca_file{};
  std::string user_agent = "talvane";
};

// Safe to use from several threads at once.
class HTTPClient {
 public:
  HTTPClient() = default;
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;
  virtual ~HTTPClient() = default;

  // Sends `request` and waits for the status line and header fields of the
  // final answer. Errors read like `Post "http://h/x": <cause>` and wrap the
  // cause: the context's error, kErrClientTimeout, the redirect policy's refusal,
  // or a transport failure.
  virtual Result<HTTPResponse> Send(const Context& ctx, const HTTPRequest& request,
                                    const RedirectPolicy& redirect_policy) = 0;
};

// The platform's implementation.
std::unique_ptr<HTTPClient> NewHTTPClient(HTTPClientOptions options);

// The standard reason phrase of a status code ("Not Found"), or "" for a code
// without one.
std::string_view StatusText(int status_code);

// The status text of a response: "<code> <reason>", with the standard
// phrase when `reason` is empty, or "<code>" alone when there is none.
std::string StatusLine(int status_code, std::string_view reason);

namespace http_internal {

// Pieces the platform implementations share.

// `Post "http://h/x": <cause>`, with a URL password replaced by "xxxxx".
Error RequestError(const HTTPRequest& request, const Error& cause);

// Checks that a request can go on the wire: scheme http or https, a host,
// header names that are tokens and values without line breaks.
Result<void> ValidateForSend(const HTTPRequest& request);

// The error for a passed time limit: the context's own error when its
// deadline is the one that passed (or it was cancelled), else kErrClientTimeout.
Error TimeLimitError(const Context& ctx,
                     std::optional<std::chrono::steady_clock::time_point> client_deadline);

// The earlier of the client's deadline and the context's.
std::optional<std::chrono::steady_clock::time_point> EarliestDeadline(
    const Context& ctx, std::optional<std::chrono::steady_clock::time_point> client_deadline);

// `text` without blanks and tabs at either end.
std::string_view TrimBlanks(std::string_view text);

// Adds one header field line ("Name: value", without the line end) to
// `headers`; a line that starts with a blank or tab continues the previous
// field. Lines without a colon are ignored.
void AppendHeaderLine(HTTPHeaders& headers, std::string_view line);

// A Content-Length value: digits only, no sign, within 64 bits.
std::optional<std::uint64_t> ParseContentLength(std::string_view value);

}  // namespace http_internal

}  // namespace tvn::net
