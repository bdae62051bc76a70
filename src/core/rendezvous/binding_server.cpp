#include "core/rendezvous/binding_server.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/format.h"
#include "core/rendezvous/stun.h"

namespace tvn::rendezvous {
namespace {

// Addresses that can never be the source of a real request. Answering one
// would fail the send (a broadcast needs permission), and a failed send ends
// serving, so a single forged datagram must not get that far.
bool AnswerableSource(const net::UDPAddr& source) {
  if (!source.ip.IsValid() || source.port == 0) return false;
  const IPAddr ip = source.ip.Unmap();
  if (ip.IsUnspecified() || ip.IsMulticast()) return false;
  return !(ip.Is4() && ip == IPAddr::From4({255, 255, 255, 255}));
}

}  // namespace

BindingServer::BindingServer(std::unique_ptr<net::UDPSocket> conn, bool relayCapable,
                             SteadyClock now)
    : conn(std::move(conn)), now(std::move(now)), relayCapable(relayCapable) {}

Result<std::unique_ptr<BindingServer>> NewBindingServerWithOptions(std::string_view address,
                                                                   bool relayCapable) {
  return NewBindingServerWithClock(address, relayCapable,
                                   [] { return std::chrono::steady_clock::now(); });
}

Result<std::unique_ptr<BindingServer>> NewBindingServerWithClock(std::string_view address,
                                                                 bool relayCapable,
                                                                 SteadyClock now) {
  Result<std::unique_ptr<net::UDPSocket>> conn = net::ListenUDP(address);
  if (!conn) return Errorf("listen for mesh STUN: %w", conn.error());
  return std::make_unique<BindingServer>(std::move(*conn), relayCapable, std::move(now));
}

Result<void> BindingServer::Serve(const Context& ctx) {
  if (!conn) return Error::New("mesh STUN server is uninitialized");
  net::UDPSocket* const socket = conn.get();
  const EndCallback closer = ctx.AfterEnd([socket] { socket->Close(); });

  std::array<std::uint8_t, kBindingReceiveBufferSize> buffer;
  for (;;) {
    Result<net::Datagram> datagram = socket->ReceiveFrom(buffer);
    if (!datagram) {
      if (ctx.Done() || datagram.error().Is(net::kErrClosed)) return {};
      return Errorf("read mesh STUN packet: %w", datagram.error());
    }
    if (datagram->truncated || datagram->size >= kBindingReceiveBufferSize) continue;
    if (!allow(datagram->source)) continue;
    const std::span<const std::uint8_t> packet(buffer.data(), datagram->size);
    const std::optional<std::vector<std::uint8_t>> answer =
        bindingResponseWithOptions(packet, datagram->source, relayCapable);
    if (!answer || answer->size() > packet.size() + kMaxAnswerGrowth) continue;
    if (Result<void> sent = socket->SendTo(*answer, datagram->source); !sent) {
      if (ctx.Done() || sent.error().Is(net::kErrClosed)) return {};
      // The source of a datagram is whatever its sender wrote: an address
      // the system cannot send to must cost only that answer, not the
      // responder.
      continue;
    }
  }
}

void BindingServer::Close() {
  if (conn) conn->Close();
}

net::UDPAddr BindingServer::LocalAddr() const {
  return conn->LocalAddr();
}

bool BindingServer::allow(const net::UDPAddr& source) {
  // All ports of one host share a window. The typed address always has a
  // host part, so the "cannot split" refusal of a text form never arises.
  std::string host = source.ip.String();
  const std::chrono::steady_clock::time_point current = now();
  const auto expired = [current](const sourceWindow& window) {
    return current - window.start >= kSourceWindowLength;
  };

  const std::lock_guard lock(mu);
  auto found = sources.find(host);
  if (found == sources.end()) {
    if (sources.size() >= kMaxTrackedSources) {
      if (current - oldestStart < kSourceWindowLength) return false;
      oldestStart = std::chrono::steady_clock::time_point::max();
      std::erase_if(sources, [&](const auto& entry) {
        if (expired(entry.second)) return true;
        oldestStart = std::min(oldestStart, entry.second.start);
        return false;
      });
      if (sources.size() >= kMaxTrackedSources) return false;
    }
    found = sources.emplace(std::move(host), sourceWindow{.start = current, .count = 0}).first;
    oldestStart = std::min(oldestStart, current);
  } else if (expired(found->second)) {
    found->second = sourceWindow{.start = current, .count = 0};
  }
  if (found->second.count >= kSourceWindowLimit) return false;
  ++found->second.count;
  return true;
}

std::optional<std::vector<std::uint8_t>> bindingResponseWithOptions(
    std::span<const std::uint8_t> packet, const net::UDPAddr& source, bool relayCapable) {
  if (!HasMagicCookie(packet)) return std::nullopt;
  const Result<Message> request = DecodeMessage(packet);
  if (!request || request->type != kBindingRequest) return std::nullopt;
  if (!AnswerableSource(source)) return std::nullopt;
  return EncodeBindingSuccessResponse(request->transaction_id, source, relayCapable);
}

}  // namespace tvn::rendezvous
