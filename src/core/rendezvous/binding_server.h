// The mesh STUN responder: answers Binding requests with the address they
// came from, rate-limited per source host, and, on a relay-capable machine,
// tags its answers so that relay probes accept them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/udp_addr.h"
#include "net/udp_socket.h"

namespace tvn::rendezvous {

// A datagram that fills the receive buffer is dropped unread.
inline constexpr std::size_t kBindingReceiveBufferSize = 1201;
inline constexpr std::chrono::seconds kSourceWindowLength{60};
inline constexpr std::uint16_t kSourceWindowLimit = 600;
inline constexpr std::size_t kMaxTrackedSources = 4096;
// An answer is never more than this much longer than its request, so the
// responder cannot amplify traffic sent with a forged source.
inline constexpr std::size_t kMaxAnswerGrowth = 64;

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

struct sourceWindow {
  std::chrono::steady_clock::time_point start{};
  // Datagrams let through in this window, answered or not.
  std::uint16_t count = 0;
};

class BindingServer {
 public:
  // `conn` may be null: such a server fails to serve and closes nothing.
  BindingServer(std::unique_ptr<net::UDPSocket> conn, bool relayCapable, SteadyClock now);

  BindingServer(const BindingServer&) = delete;
  BindingServer& operator=(const BindingServer&) = delete;

  // Answers requests until the context ends or the socket is closed (both
  // are a clean end, without error) or the socket fails.
  Result<void> Serve(const Context& ctx);

  // Closes the socket; a Serve in progress then returns.
  void Close();

  // The address the socket is bound to; the server must have a socket.
  net::UDPAddr LocalAddr() const;

  // Whether a request from `source` may be answered now; counts it when so.
  bool allow(const net::UDPAddr& source);

 private:
  const std::unique_ptr<net::UDPSocket> conn;
  const SteadyClock now;
  const bool relayCapable;
  std::mutex mu;
  std::unordered_map<std::string, sourceWindow> sources;  // guarded by mu
  // No window in `sources` began before this (guarded by mu). While it is
  // under a minute old no window can have ended, so a new host at a full
  // table is refused without scanning the table: forged sources then cost
  // one lookup each instead of a pass over 4096 windows.
  std::chrono::steady_clock::time_point oldestStart = std::chrono::steady_clock::time_point::max();
};

// Opens the responder on `address` ("host:port"; ":3478" for every local
// address of both families) with the steady clock.
Result<std::unique_ptr<BindingServer>> NewBindingServerWithOptions(std::string_view address,
                                                                   bool relayCapable);
// The same with another clock, for tests.
Result<std::unique_ptr<BindingServer>> NewBindingServerWithClock(std::string_view address,
                                                                 bool relayCapable,
                                                                 SteadyClock now);

// The encoded Binding success response to `packet` from `source`, or nothing
// when the packet is not a Binding request or the source cannot be answered.
std::optional<std::vector<std::uint8_t>> bindingResponseWithOptions(
    std::span<const std::uint8_t> packet, const net::UDPAddr& source, bool relayCapable);

}  // namespace tvn::rendezvous
