/*
 * Turns talvane-server's command line into ServerOptions. Flags are read with their defaults, then
 * checked in a fixed order: positional arguments, both listen lists, the pairing of TLS files with
 * HTTPS listeners, STUN URIs and their metadata size, the peer expiry, and the mesh limit. The
 * first failing check is returned and the rest are not run. ParseListenAddress also serves on its
 * own for single host:port strings.
 */
#include "cmd/talvane-server/server_options.h"

#include <charconv>
#include <limits>
#include <system_error>

#include "base/flags.h"
#include "base/format.h"
#include "base/hostport.h"
#include "cmd/talvane-server/answers.h"
#include "cmd/talvane-server/limits.h"
#include "core/rendezvous/stun_uri.h"

namespace tvn::server {

namespace {

// 365 days in seconds: 365 × 24 × 3600 = 31,536,000.
constexpr std::uint64_t kMaxPeerExpirySeconds = 365ULL * 24 * 3600;

// Empty text gives no items, but every comma splits, so "a,,b" gives a, an empty item and b, and
// "a," ends with an empty item.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> items;
  if (text.empty()) return items;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    // At the last item comma is npos, and the count npos - start takes the rest of the text.
    items.emplace_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

Result<std::vector<ListenAddress>> parseListenList(std::string_view flag, std::string_view text) {
  std::vector<ListenAddress> addresses;
  for (const std::string& item : splitList(text)) {
    Result<ListenAddress> address = ParseListenAddress(item);
    // The first bad item stops the list, and its error is prefixed with the flag, as in -listen:
    // invalid listen address ...
    if (!address) return Errorf("-%s: %w", flag, address.error());
    addresses.push_back(std::move(*address));
  }
  return addresses;
}

}  // namespace

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  Result<HostPort> split = SplitHostPort(text);
  if (!split) return Errorf("invalid listen address %q: %w", text, split.error());
  // An empty host, as in ":8080", is refused; port 0 is accepted.
  if (split->host.empty()) return Errorf("invalid listen address %q: host is empty", text);
  const std::string& port = split->port;
  std::uint16_t number = 0;
  const char* end = port.data() + port.size();
  const auto [stop, failure] = std::from_chars(port.data(), end, number);
  // from_chars alone would take 80 from "80x"; the digit check and stop == end refuse that. A
  // value past the range, such as 65536, sets failure.
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos ||
      failure != std::errc() || stop != end) {
    return Errorf("invalid listen address %q: port must be a number from 0 to 65535", text);
  }
  return ListenAddress{.host = split->host, .port = number};
}

Result<ServerOptions> ParseServerFlags(std::span<const std::string> args, Output& output) {
  FlagSet flags("talvane-server", output);
  std::string listen;
  std::string listenTLS;
  std::string stun;
  std::uint64_t peerExpiry = 0;
  std::uint64_t maxMeshes = 0;
  ServerOptions options;
  flags.String("listen", &listen, "127.0.0.1:8080",
               "comma-separated `addresses` (host:port) to serve plain HTTP on; empty for none");
  flags.String("listen-tls", &listenTLS, "",
               "comma-separated `addresses` (host:port) to serve HTTPS on (needs -tls-cert and "
               "-tls-key)");
  flags.String("tls-cert", &options.tlsCertFile, "",
               "PEM `file` with the server's certificate chain");
  flags.String("tls-key", &options.tlsKeyFile, "", "PEM `file` with the certificate's private key");
  flags.String("stun", &stun, "",
               "comma-separated STUN `URIs` (stun:host[:port]) offered to clients for endpoint "
               "discovery");
  flags.Uint("peer-expiry", &peerExpiry, 900,
             "`seconds` after which a machine that has not registered again is dropped");
  flags.Uint("max-meshes", &maxMeshes, 1024, "most meshes kept at once");
  flags.Bool("allow-ipv4-collision", &options.allowIPv4Collision, false,
             "for the mesh lab only: admit a machine whose derived IPv4 address another member "
             "of its mesh already holds (clients have no such switch)");

  if (Result<void> parsed = flags.Parse(args); !parsed) {
    // Help passes through as kErrHelp; every other parse failure is returned as kErrFlagsReported
    // instead of the parser's own error.
    if (parsed.error().Is(kErrHelp)) return parsed.error();
    return kErrFlagsReported;
  }
  if (!flags.Args().empty()) {
    return Error::New("talvane-server does not accept positional arguments");
  }

  Result<std::vector<ListenAddress>> plain = parseListenList("listen", listen);
  if (!plain) return plain.error();
  Result<std::vector<ListenAddress>> secure = parseListenList("listen-tls", listenTLS);
  if (!secure) return secure.error();
  options.listen = std::move(*plain);
  options.listenTLS = std::move(*secure);
  if (options.listen.empty() && options.listenTLS.empty()) {
    return Error::New("no listen address: give -listen or -listen-tls");
  }
  // TLS files and -listen-tls go together both ways: HTTPS listeners need both cert and key, and
  // either file without HTTPS listeners is an error.
  const bool haveFiles = !options.tlsCertFile.empty() || !options.tlsKeyFile.empty();
  if (!options.listenTLS.empty() && (options.tlsCertFile.empty() || options.tlsKeyFile.empty())) {
    return Error::New("-listen-tls needs both -tls-cert and -tls-key");
  }
  if (options.listenTLS.empty() && haveFiles) {
    return Error::New("-tls-cert and -tls-key are used only with -listen-tls");
  }

  // Each URI must parse as stun over UDP; the size check then runs on the whole accepted list, as
  // MetadataBody renders it.
  for (std::string& uri : splitList(stun)) {
    Result<rendezvous::STUNURI> parsed = rendezvous::ParseSTUNURI(uri);
    if (!parsed || parsed->scheme != "stun" || parsed->transport != "udp") {
      return Errorf("-stun: %q is not a stun URI over UDP", uri);
    }
    options.stunServers.push_back(std::move(uri));
  }
  if (MetadataBody(options.stunServers).size() > kMaxMetadataBytes) {
    return Errorf("-stun: the list exceeds the %d bytes of metadata a client reads",
                  kMaxMetadataBytes);
  }

  // Zero is refused; the default of 900 seconds is 15 minutes, the same as the registry's own
  // default.
  if (peerExpiry < 1 || peerExpiry > kMaxPeerExpirySeconds) {
    return Errorf("-peer-expiry must be from 1 to %d seconds", kMaxPeerExpirySeconds);
  }
  options.peerExpiry = std::chrono::seconds(peerExpiry);
  // The cap at the uint32 maximum keeps the cast below from changing the value where size_t has 32
  // bits.
  if (maxMeshes < 1 || maxMeshes > std::numeric_limits<std::uint32_t>::max()) {
    return Error::New("-max-meshes must be at least 1");
  }
  options.maxMeshes = static_cast<std::size_t>(maxMeshes);
  return options;
}

}  // namespace tvn::server
