/*
 * Splits host:port text at its last colon and joins it back, bracketing hosts that contain a
 * colon; each split failure is an error that wraps one reason error and is prefixed with the
 * input.
 */
#include "base/hostport.h"

#include "base/format.h"

namespace tvn {
namespace {

Error AddressError(std::string_view text, const Error& reason) {
  // An empty input gets no "address :" prefix; the error's text is the reason alone.
  if (text.empty()) return Errorf("%w", reason);
  return Errorf("address %s: %w", text, reason);
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return AddressError(text, kErrMissingPort);

  std::string_view host;
  std::size_t open_from = 0;   // no '[' may appear from here on
  std::size_t close_from = 0;  // no ']' may appear from here on
  if (text[0] == '[') {
    // The first ']' must stand just before the last ':'.
    const std::size_t end = text.find(']');
    if (end == std::string_view::npos) return AddressError(text, kErrMissingBracket);
    if (end + 1 == text.size()) return AddressError(text, kErrMissingPort);
    // For "[::1]:80:90" the ']' is followed by a colon that is not the last one, so too many
    // colons; for "[::1]80" it is followed by '8', so the port is missing.
    if (end + 1 != colon) {
      return AddressError(text, text[end + 1] == ':' ? kErrTooManyColons : kErrMissingPort);
    }
    host = text.substr(1, end - 1);
    // The '[' at index 0 and the first ']' are the host's own brackets; the searches below start
    // past them, so any other bracket is stray.
    open_from = 1;
    close_from = end + 1;
  } else {
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return AddressError(text, kErrTooManyColons);
  }
  if (text.find('[', open_from) != std::string_view::npos)
    return AddressError(text, kErrUnexpectedOpenBracket);
  if (text.find(']', close_from) != std::string_view::npos)
    return AddressError(text, kErrUnexpectedCloseBracket);
  return HostPort{std::string(host), std::string(text.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  const bool bracket = host.find(':') != std::string_view::npos;
  out.reserve(host.size() + port.size() + 3);
  if (bracket) out.push_back('[');
  out.append(host);
  if (bracket) out.push_back(']');
  out.push_back(':');
  out.append(port);
  return out;
}

}  // namespace tvn
