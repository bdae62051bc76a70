// UDP sockets: the seam between the STUN code and the operating system's
// datagram sockets (BSD sockets natively, Winsock on Windows).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "net/udp_addr.h"

namespace tvn::net {

// A receive that did not get a datagram before the read deadline. The error
// returned wraps this one.
inline const Error kErrTimeout = Error::New("i/o timeout");
// An operation on a socket that has been closed, including a receive that was
// waiting when another thread closed the socket.
inline const Error kErrClosed = Error::New("use of closed network connection");

enum class IPFamily { kIPv4, kIPv6 };

// One received datagram.
struct Datagram {
  // Bytes stored in the buffer; never more than the buffer's size.
  std::size_t size = 0;
  // Where the datagram came from. Datagrams from IPv4 peers report an IPv4
  // address even on a dual-stack socket.
  UDPAddr source;
  // The datagram was longer than the buffer and its tail was dropped; `size`
  // is then the buffer's size.
  bool truncated = false;
};

// An open UDP socket. Closed when destroyed.
//
// One thread may receive while others send, set the read deadline or close.
// Receives are served one at a time. Close() from any thread ends a waiting
// receive promptly with kErrClosed; the system handle is released once no
// call is using it any more, so a number reused by the system never reaches
// a late caller. The socket must not be destroyed while another thread is
// inside one of its calls: close it and join that thread first.
class UDPSocket {
 public:
  virtual ~UDPSocket() = default;

  // The address the socket is bound to ("[::]:3478" for a dual-stack socket,
  // "0.0.0.0:3478" for an IPv4 one), with the port the system chose for 0.
  virtual UDPAddr LocalAddr() const = 0;

  // Sends one datagram. An IPv4 destination works on a dual-stack socket;
  // an IPv4-mapped IPv6 destination works on an IPv4 socket.
  virtual Result<void> SendTo(std::span<const std::uint8_t> data, const UDPAddr& destination) = 0;

  // Waits for one datagram and copies it into `buffer`. Fails wrapping
  // kErrTimeout once the read deadline has passed (at once when it passed
  // before the call), or kErrClosed.
  virtual Result<Datagram> ReceiveFrom(std::span<std::uint8_t> buffer) = 0;

  // The time after which ReceiveFrom fails with kErrTimeout; no value means
  // no limit. Applies to a receive already waiting too. Fails wrapping
  // kErrClosed on a closed socket.
  virtual Result<void> SetReadDeadline(
      std::optional<std::chrono::steady_clock::time_point> deadline) = 0;

  // Closes the socket. Calling it again does nothing.
  virtual void Close() = 0;
};

// Opens a UDP socket bound to `address`, "host:port" with a decimal port (0:
// any free port):
// - an empty host (":3478", ":0") means every local address of both
//   families: one dual-stack IPv6 socket, or an IPv4 socket where the system
//   has no IPv6;
// - "0.0.0.0:p" every IPv4 address only, "[::]:p" every IPv6 address only;
// - an IP address (an IPv4-mapped one counts as IPv4) or a host name, which
//   is resolved (IPv4 preferred), binds that address only.
// Errors read "listen udp ADDRESS: reason".
Result<std::unique_ptr<UDPSocket>> ListenUDP(std::string_view address);

// Opens a UDP socket on every address of one family: 0.0.0.0 for IPv4, ::
// (IPv6 only) for IPv6, on `port` (0: any free port).
Result<std::unique_ptr<UDPSocket>> BindUDP(IPFamily family, std::uint16_t port);

}  // namespace tvn::net
