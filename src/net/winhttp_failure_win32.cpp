/*
 * Turns WinHTTP error codes and certificate-failure flags into Errors. WinHTTPFailure first
 * catches both ways a time limit is reported and returns the transport's TimeLimitError. Every
 * other code goes to WinHTTPError, which joins the code's text from WinHTTPErrorText with the flag
 * names from SecureFailureText.
 */
#include "net/winhttp_failure_win32.h"

#include <winhttp.h>

#include <string>

#include "base/format.h"
#include "net/http_transport.h"

namespace tvn::net::http_internal {
namespace {

// Returns an empty string for a code it does not know; WinHTTPError then writes "failed" and still
// shows the number.
std::string_view WinHTTPErrorText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_OUT_OF_HANDLES:
      return "out of handles";
    case ERROR_WINHTTP_TIMEOUT:
      return "the operation timed out";
    case ERROR_WINHTTP_INTERNAL_ERROR:
      return "internal error";
    case ERROR_WINHTTP_INVALID_URL:
      return "the URL is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "the URL scheme is not supported";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the server name could not be resolved";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "the operation was cancelled";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "cannot connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection to the server was reset";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server's answer could not be parsed";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "the server's certificate was refused";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "TLS channel error";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "the certificate authority is not trusted";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "the certificate is for another name";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "the certificate has expired";
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      return "the certificate is invalid";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "the certificate was revoked";
    case ERROR_WINHTTP_HEADER_NOT_FOUND:
      return "header not found";
    case ERROR_NOT_ENOUGH_MEMORY:
      return "not enough memory";
    case ERROR_INVALID_PARAMETER:
      return "invalid parameter";
    default:
      return "";
  }
}

// Names each set flag in the fixed order below, separated by ", ". INVALID_CA with CERT_REVOKED
// gives "certificate authority not trusted, certificate revoked"; flags of 0 give "", and no
// details are added.
std::string SecureFailureText(DWORD flags) {
  std::string text;
  const auto add = [&](DWORD flag, std::string_view what) {
    if ((flags & flag) == 0) return;
    if (!text.empty()) text += ", ";
    text += what;
  };
  add(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "certificate authority not trusted");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "name mismatch");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "certificate expired or not yet valid");
  add(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "invalid certificate");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "certificate revoked");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "revocation check failed");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, "certificate not for server use");
  add(WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "TLS channel error");
  return text;
}

}  // namespace

Error WinHTTPError(std::string_view what, DWORD code, DWORD secure_flags) {
  std::string text(WinHTTPErrorText(code));
  if (text.empty()) text = "failed";
  if (const std::string details = SecureFailureText(secure_flags); !details.empty())
    text += ": " + details;
  // Example: `what` "connect" with ERROR_WINHTTP_CANNOT_CONNECT and no flags gives "connect:
  // cannot connect to the server (WinHTTP error <code>)".
  return Errorf("%s: %s (WinHTTP error %d)", what, text, static_cast<unsigned>(code));
}

Error WinHTTPFailure(const Context& ctx,
                     std::optional<std::chrono::steady_clock::time_point> client_deadline,
                     std::string_view what, DWORD code, DWORD secure_flags) {
  // Both time-out codes give the same error the transport returns when its own wait runs out, so
  // callers see one kind of time-out.
  if (code == ERROR_WINHTTP_TIMEOUT || code == kWinsockTimedOut)
    return TimeLimitError(ctx, client_deadline);
  return WinHTTPError(what, code, secure_flags);
}

}  // namespace tvn::net::http_internal
