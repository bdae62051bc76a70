/*
 * Platform-independent helpers of the HTTP transport: building a request and checking it before it
 * is sent, finding and parsing received header fields, status text, error wording with URL
 * passwords hidden, and choosing between the client's and the context's deadlines. The libcurl
 * client calls ValidateForSend before any setup, passes each received header line through
 * AppendHeaderLine, reads Content-Length with ParseContentLength, and maps a passed time limit
 * with EarliestDeadline and TimeLimitError. RequestError wraps every failure Send returns.
 */
#include "net/http_transport.h"

#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "base/url.h"

namespace tvn::net {
namespace {

// The two-range std::ranges::equal also compares lengths, so "Host" never matches "Hostname"; each
// byte is passed as unsigned char so std::tolower never sees a negative value.
bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// RFC 9110 token characters.
bool IsTokenChar(unsigned char c) {
  // The unsigned char parameter keeps std::isalnum defined for bytes above 127.
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Empty text is not a token, so an empty method or header name is rejected.
bool IsToken(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return IsTokenChar(c); });
}

// "Post" for "POST", as the error texts of the other platforms read.
std::string ErrorOp(std::string_view method) {
  // Only the characters after the first are lowered and the first stays as given: "POST" gives
  // "Post", and "get" stays "get".
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i)
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

// The URL comes back unchanged when it does not parse, has no user info, or has a user without a
// password. Only the password is replaced, so the user name stays in the error text.
std::string RedactedURL(const std::string& url) {
  Result<URL> parsed = ParseURLReference(url);
  if (!parsed || !parsed->user || !parsed->user->has_password) return url;
  parsed->user->password = "xxxxx";
  return parsed->String();
}

}  // namespace

// A linear scan where the first match wins, so later duplicate fields are never returned.
std::optional<std::string> HeaderValue(const HTTPHeaders& headers, std::string_view name) {
  for (const auto& [field, value] : headers)
    if (EqualFold(field, name)) return value;
  return std::nullopt;
}

// The URL is parsed only to reject it early and is stored exactly as given. Scheme and host are
// checked later, by ValidateForSend.
Result<HTTPRequest> NewHTTPRequest(std::string method, std::string url, std::string body) {
  if (!IsToken(method)) return Errorf("net/http: invalid method %q", method);
  if (Result<URL> parsed = ParseURLReference(url); !parsed) return parsed.error();
  return HTTPRequest{.method = std::move(method), .url = std::move(url), .body = std::move(body)};
}

// The refusal is captured by value and returned for every request and location alike.
RedirectPolicy RefuseRedirects(Error refusal) {
  return [refusal = std::move(refusal)](const HTTPRequest&, const std::string&) -> Result<void> {
    return refusal;
  };
}

// Any code without a standard phrase, such as 306 or 299, yields "", and StatusLine then prints
// the code alone.
std::string_view StatusText(int status_code) {
  switch (status_code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// 404 with "" gives "404 Not Found", 200 with "Fine" gives "200 Fine", and 299 with "" gives
// "299".
std::string StatusLine(int status_code, std::string_view reason) {
  std::string line = Format("%d", status_code);
  if (reason.empty()) reason = StatusText(status_code);
  if (!reason.empty()) {
    line += ' ';
    line += reason;
  }
  return line;
}

namespace http_internal {

// %w wraps the cause, so callers can still find kErrClientTimeout or a redirect refusal inside the
// wrapped error.
Error RequestError(const HTTPRequest& request, const Error& cause) {
  return Errorf("%s %q: %w", ErrorOp(request.method), RedactedURL(request.url), cause);
}

// Checks run in order (method, URL parse, scheme, host, then each header), and the first failure
// is returned. The scheme comparison is case-sensitive. A CR, LF or NUL in a value is rejected so
// that a value cannot end its line and start another field.
Result<void> ValidateForSend(const HTTPRequest& request) {
  if (!IsToken(request.method)) return Errorf("net/http: invalid method %q", request.method);
  Result<URL> url = ParseURLReference(request.url);
  if (!url) return url.error();
  if (url->scheme != "http" && url->scheme != "https")
    return Errorf("unsupported protocol scheme %q", url->scheme);
  if (url->host.empty()) return Error::New("http: no Host in request URL");
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name)) return Errorf("net/http: invalid header field name %q", name);
    if (value.find_first_of("\r\n", 0) != std::string::npos ||
        value.find('\0') != std::string::npos)
      return Errorf("net/http: invalid header field value for %q", name);
  }
  return {};
}

// Returns nullopt only when neither the context nor the client has a deadline.
std::optional<std::chrono::steady_clock::time_point> EarliestDeadline(
    const Context& ctx, std::optional<std::chrono::steady_clock::time_point> client_deadline) {
  const auto ctx_deadline = ctx.Deadline();
  if (!ctx_deadline) return client_deadline;
  if (!client_deadline) return ctx_deadline;
  return std::min(*ctx_deadline, *client_deadline);
}

// An ended or cancelled context reports its own error first. If the deadlines are equal, the
// context is blamed, giving kErrDeadlineExceeded. Otherwise kErrClientTimeout is returned, which
// still wraps kErrDeadlineExceeded.
Error TimeLimitError(const Context& ctx,
                     std::optional<std::chrono::steady_clock::time_point> client_deadline) {
  if (Result<void> ended = ctx.Err(); !ended) return ended.error();
  const auto ctx_deadline = ctx.Deadline();
  // Timers may fire a little early: blame the deadline that comes first.
  if (ctx_deadline && (!client_deadline || *ctx_deadline <= *client_deadline))
    return kErrDeadlineExceeded;
  return kErrClientTimeout;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// An empty line is ignored. A folded continuation line joins the previous value with one blank,
// while a leading blank with no previous field falls through to the colon search. The name is kept
// untrimmed and the value is trimmed: "Name:  a b " gives ("Name", "a b").
void AppendHeaderLine(HTTPHeaders& headers, std::string_view line) {
  if (line.empty()) return;
  if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
    headers.back().second += ' ';
    headers.back().second += TrimBlanks(line);
    return;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  headers.emplace_back(std::string(line.substr(0, colon)),
                       std::string(TrimBlanks(line.substr(colon + 1))));
}

// Leading zeros are accepted, but signs and inner blanks are not. Twenty characters is the length
// of UINT64_MAX, so longer text cannot fit.
std::optional<std::uint64_t> ParseContentLength(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
    value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
    value.remove_suffix(1);
  if (value.empty() || value.size() > 20) return std::nullopt;
  std::uint64_t result = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // This equals checking result * 10 + digit <= UINT64_MAX without overflowing:
    // "18446744073709551615" parses, and "18446744073709551616" returns nullopt at its last digit.
    if (result > (UINT64_MAX - digit) / 10) return std::nullopt;
    result = result * 10 + digit;
  }
  return result;
}

}  // namespace http_internal

}  // namespace tvn::net
