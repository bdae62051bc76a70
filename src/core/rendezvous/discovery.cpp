/*
 * Learns the public address this machine shows to a STUN server, or checks that a server answers
 * as a mesh relay, by running one Binding exchange over UDP. `discover` parses the URI, makes one
 * transaction ID, resolves the server, binds a socket of the server's family at the source port,
 * then sends the same request up to three times. Each wait is cut at the exchange deadline. Every
 * datagram from the server goes to `Examine`, which either passes it over or decides the result.
 * `DiscoverFirst` runs discoveries over a capped list and joins their failures, and `ProbeRelay`
 * runs the relay variant and keeps only success or failure.
 */
#include "core/rendezvous/discovery.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/format.h"
#include "core/rendezvous/stun.h"
#include "core/rendezvous/stun_uri.h"
#include "net/resolve.h"
#include "net/udp_socket.h"

namespace tvn::rendezvous {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

const Error kErrTimedOut = Error::New("STUN request timed out");

// What a failed socket call means once the caller's context may have ended:
// the context closes the socket when it ends, so a failure after that is the
// context's doing. Its deadline is also the exchange's, and an exchange whose
// deadline passes has timed out.
Error SocketFailure(const Context& ctx, Error failure) {
  // An ok result means the context is still live, so the failure came from the socket itself and
  // is returned as is.
  const Result<void> ended = ctx.Err();
  if (ended) return failure;
  // The caller then sees the same error as an exchange that ran out of attempts. For example, a
  // 1-second probe whose third wait is cut short reports "STUN request timed out".
  if (ended.error().Is(kErrDeadlineExceeded)) return kErrTimedOut;
  return ended.error();
}

// The outcome of looking at one datagram: nothing when it is not the answer
// and reading goes on.
using Verdict = std::optional<Result<net::UDPAddr>>;

// Returns nullopt for anything that is not the answer, so the receive loop keeps reading. Once a
// datagram is the answer, any flaw in it ends the exchange with an error.
Verdict Examine(std::span<const std::uint8_t> datagram, const TransactionID& id, bool relayProbe) {
  const Result<Message> answer = DecodeMessage(datagram);
  // Undecodable data, other message types and answers to other transactions are passed over rather
  // than treated as failures.
  if (!answer || answer->type != kBindingSuccessResponse || answer->transaction_id != id)
    return std::nullopt;
  // FINGERPRINT is optional and is checked only when present. A bad one ends the exchange, even if
  // a good answer follows.
  if (answer->Find(kAttrFingerprint) != nullptr && !CheckFingerprint(*answer))
    return Error::New("invalid STUN fingerprint");
  if (relayProbe && !HasRelayTag(*answer)) return Error::New("STUN server is not a TVN relay");
  const Result<net::UDPAddr> mapped = XORMappedAddress(*answer);
  if (!mapped) return Error::New("missing STUN mapped address");
  // Only 32-bit or 128-bit addresses are accepted, and port 0 is always refused.
  const int bits = mapped->ip.BitLen();
  if ((bits != 32 && bits != 128) || mapped->port == 0)
    return Error::New("invalid STUN mapped address");
  const net::UDPAddr address{.ip = mapped->ip.Unmap(), .port = mapped->port};
  // Probes skip this check, so a relay on a private or loopback address still passes.
  if (!relayProbe && !usablePublicAddress(address.ip))
    return Error::New("STUN returned a non-public address");
  return address;
}

}  // namespace

bool usablePublicAddress(const IPAddr& address) {
  return address.IsValid() && address.IsGlobalUnicast() && !address.IsPrivate() &&
         !address.IsLoopback() && !address.IsLinkLocalUnicast() && !address.IsUnspecified();
}

Result<net::UDPAddr> discover(const Context& ctx, std::string_view uri, std::uint16_t sourcePort,
                              bool relayProbe) {
  const Result<STUNURI> parsed = ParseSTUNURI(uri);
  // The scheme must be exactly "stun", so "stuns" and "turn" URIs are refused here.
  if (!parsed || parsed->scheme != "stun") return kErrInvalidSTUNURI;
  if (parsed->transport != "udp") return Error::New("STUN server must use UDP");

  // The same ID is used for every resend, so an answer to any earlier copy still matches.
  const Result<TransactionID> id = NewTransactionID();
  if (!id) return id.error();
  const std::vector<std::uint8_t> request = EncodeBindingRequest(*id);

  Result<net::UDPAddr> resolved = net::ResolveUDPAddr(parsed->host, parsed->port);
  if (!resolved) return Errorf("resolve STUN server: %w", resolved.error());
  // IPv4-mapped IPv6 counts as IPv4, so the socket is bound as IPv4 and the server is addressed by
  // its plain IPv4 form.
  const bool ipv4 = resolved->ip.Is4() || resolved->ip.Is4In6();
  // Answers on an IPv4 socket come from plain IPv4 addresses.
  const net::UDPAddr server =
      ipv4 ? net::UDPAddr{.ip = resolved->ip.Unmap(), .port = resolved->port} : *resolved;

  Result<std::unique_ptr<net::UDPSocket>> bound =
      net::BindUDP(ipv4 ? net::IPFamily::kIPv4 : net::IPFamily::kIPv6, sourcePort);
  if (!bound) return Errorf("bind STUN source port: %w", bound.error());
  const std::unique_ptr<net::UDPSocket> socket = std::move(*bound);
  // Wakes a waiting receive when the caller gives up; declared after the
  // socket so that it is stopped before the socket goes.
  const EndCallback closer = ctx.AfterEnd([raw = socket.get()] { raw->Close(); });

  SteadyTime deadline = std::chrono::steady_clock::now() + kExchangeTimeout;
  if (const std::optional<SteadyTime> caller = ctx.Deadline())
    deadline = std::min(deadline, *caller);

  std::array<std::uint8_t, kDiscoveryReceiveBufferSize> buffer;
  // With waits of 300, 600 and 1200 ms, a silent server costs about 2100 ms, which is under the 3
  // s exchange limit.
  for (std::size_t attempt = 0; attempt < kAttemptWaits.size(); ++attempt) {
    if (Result<void> live = ctx.Err(); !live) return live.error();
    const SteadyTime wait_until =
        std::min(std::chrono::steady_clock::now() + kAttemptWaits[attempt], deadline);
    // The read deadline is absolute, so datagrams that are passed over do not extend the attempt's
    // wait.
    if (Result<void> set = socket->SetReadDeadline(wait_until); !set)
      return SocketFailure(ctx, Errorf("set STUN deadline: %w", set.error()));
    if (Result<void> sent = socket->SendTo(request, server); !sent)
      return SocketFailure(ctx, Errorf("send STUN request %d: %w", attempt + 1, sent.error()));

    for (;;) {
      Result<net::Datagram> datagram = socket->ReceiveFrom(buffer);
      if (!datagram) {
        // A timeout ends this attempt only. Any other receive error, including the one caused when
        // the context closes the socket, ends the exchange.
        if (!datagram.error().Is(net::kErrTimeout))
          return SocketFailure(ctx, Errorf("receive STUN response: %w", datagram.error()));
        break;
      }
      // Only datagrams from the resolved server address are examined, even if they carry the right
      // transaction.
      if (datagram->source != server) continue;
      Verdict verdict = Examine(std::span(buffer.data(), datagram->size), *id, relayProbe);
      if (verdict) return std::move(*verdict);
    }
    // No further resend is made once the overall deadline has passed.
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  return kErrTimedOut;
}

Result<DiscoveredEndpoint> DiscoverFirst(const Context& ctx, std::span<const std::string> uris,
                                         std::uint16_t sourcePort) {
  std::vector<Error> failures;
  // URIs beyond the cap are never tried. Their failures are not reported either.
  for (const std::string& uri : uris.first(std::min(uris.size(), kMaxDiscoveryServers))) {
    Result<net::UDPAddr> address = discover(ctx, uri, sourcePort, false);
    if (address) return DiscoveredEndpoint{.address = *address, .uri = uri};
    failures.push_back(std::move(address.error()));
  }
  // An empty list yields the bare kErrNoSTUNServer.
  if (failures.empty()) return kErrNoSTUNServer;
  // The header error comes first, then the failures of the servers tried, in list order, one per
  // line.
  return Join({kErrNoSTUNServer, Join(std::move(failures)).error()}).error();
}

Result<void> ProbeRelay(const Context& ctx, std::string_view uri) {
  // Source port 0 lets the socket take any free port.
  Result<net::UDPAddr> address = discover(ctx, uri, 0, true);
  if (!address) return address.error();
  return {};
}

}  // namespace tvn::rendezvous
