/*
 * Wraps a Winsock UDP socket so that a blocking send or receive can be interrupted by Close() or
 * by a new read deadline. OpenUDPSocket opens and binds the socket through OpenBound, falling back
 * from dual-stack to IPv4 when the host refuses IPv6. It then records the bound address and ties
 * the event `readable_` to incoming data with WSAEventSelect, which also makes the socket
 * non-blocking. ReceiveFrom tries recvfrom and, on would-block, waits on `readable_` and `wake_`
 * until the deadline. SendTo retries with select in 50 ms slices. Every public call holds a
 * SocketUse on `lifetime_`, whose callback Release() closes the socket and both events.
 */
#include "net/udp_winsock_win32.h"

// clang-format off
#include <windows.h>
#include <mswsock.h>
// clang-format on

#include <climits>
#include <mutex>

#include "base/format.h"
#include "net/udp_socket_lifetime.h"
#include "net/udp_socket_system.h"

namespace tvn::net::internal {
namespace {

using Clock = std::chrono::steady_clock;

// Without these, an ICMP "port unreachable" for an earlier send makes the
// next receive fail with WSAECONNRESET, which would end a server's loop
// because one client went away. Not in every SDK's headers.
constexpr DWORD kUDPConnReset = _WSAIOW(IOC_VENDOR, 12);
constexpr DWORD kUDPNetReset = _WSAIOW(IOC_VENDOR, 15);

// How long a send blocked by a full buffer waits before it looks again
// whether the socket was closed.
constexpr long kSendWaitSliceMicros = 50'000;

Error LastError(std::string_view call) {
  return Errorf("%s: %s", call, WinsockErrorText(WSAGetLastError()));
}

class Win32UDPSocket final : public UDPSocket {
 public:
  Win32UDPSocket(SOCKET socket, int family, WSAEVENT readable, HANDLE wake, UDPAddr local)
      : socket_(socket),
        family_(family),
        readable_(readable),
        wake_(wake),
        local_(std::move(local)) {}
  Win32UDPSocket(const Win32UDPSocket&) = delete;
  Win32UDPSocket& operator=(const Win32UDPSocket&) = delete;
  ~Win32UDPSocket() override { Close(); }

  UDPAddr LocalAddr() const override { return local_; }

  Result<void> SendTo(std::span<const std::uint8_t> data, const UDPAddr& destination) override {
    const SocketUse use(lifetime_);
    if (!use) return WriteError(destination, kErrClosed);
    Result<SockAddr> address = ToSockAddr(destination, family_);
    if (!address) return WriteError(destination, address.error());
    // sendto takes the length as an int, so a larger span cannot be passed without truncating it.
    if (data.size() > INT_MAX) return WriteError(destination, Error::New("datagram too large"));
    for (;;) {
      if (lifetime_.Closed()) return WriteError(destination, kErrClosed);
      const int sent = ::sendto(socket_, reinterpret_cast<const char*>(data.data()),
                                static_cast<int>(data.size()), 0, address->get(), address->length);
      if (sent != SOCKET_ERROR) return {};
      const int error = WSAGetLastError();
      if (error != WSAEWOULDBLOCK)
        return WriteError(destination, Error::New(WinsockErrorText(error)));
      // The socket is non-blocking (WSAEventSelect made it so): wait for room.
      fd_set writable;
      FD_ZERO(&writable);
      FD_SET(socket_, &writable);
      timeval slice{.tv_sec = 0, .tv_usec = kSendWaitSliceMicros};
      // select ignores its first argument on Windows and returns 0 when the slice ends without
      // room; the loop then rechecks Closed() and retries, so a close is noticed within about 50
      // ms.
      if (::select(0, nullptr, &writable, nullptr, &slice) == SOCKET_ERROR)
        return WriteError(destination, LastError("select"));
    }
  }

  Result<Datagram> ReceiveFrom(std::span<std::uint8_t> buffer) override {
    // Only one receiver runs at a time; `wake_` is auto-reset, so a single set reaches exactly one
    // waiter, and that waiter is the one holding this lock.
    const std::lock_guard receive_lock(receive_mu_);
    const SocketUse use(lifetime_);
    if (!use) return ReadError(kErrClosed);
    // recvfrom also takes an int length; a buffer over INT_MAX bytes is used only up to INT_MAX.
    const int length = buffer.size() > INT_MAX ? INT_MAX : static_cast<int>(buffer.size());
    for (;;) {
      if (lifetime_.Closed()) return ReadError(kErrClosed);
      DWORD timeout_ms = WSA_INFINITE;
      if (const std::optional<Clock::time_point> deadline = Deadline()) {
        const Clock::time_point now = Clock::now();
        if (now >= *deadline) return ReadError(kErrTimeout);
        // Rounded up, so that the wait never ends just before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
        // A finite deadline must not turn into WSA_INFINITE, which would wait forever, so very
        // long waits are capped one millisecond below it. A deadline 1.2 ms away becomes 2 ms
        // through the ceil above.
        timeout_ms = left >= static_cast<long long>(WSA_INFINITE) ? WSA_INFINITE - 1
                                                                  : static_cast<DWORD>(left);
      }

      // Reset before trying: a datagram that arrives after the failed
      // receive below signals the event again.
      WSAResetEvent(readable_);
      sockaddr_storage source{};
      int source_length = sizeof source;
      const int received = ::recvfrom(socket_, reinterpret_cast<char*>(buffer.data()), length, 0,
                                      reinterpret_cast<sockaddr*>(&source), &source_length);
      if (received != SOCKET_ERROR) {
        return Datagram{.size = static_cast<std::size_t>(received), .source = FromSockAddr(source)};
      }
      const int error = WSAGetLastError();
      // Winsock fills the whole buffer with the start of the datagram and discards the rest, so
      // the reported size is `length`.
      if (error == WSAEMSGSIZE) {
        // The buffer holds the head of a longer datagram.
        return Datagram{.size = static_cast<std::size_t>(length),
                        .source = FromSockAddr(source),
                        .truncated = true};
      }
      // If a reset from an ICMP report still comes through despite the ioctls, it belongs to an
      // earlier send, so the receive is retried at once instead of failing.
      if (error == WSAECONNRESET || error == WSAENETRESET) continue;
      if (error != WSAEWOULDBLOCK) return ReadError(Error::New(WinsockErrorText(error)));

      // A WSA_WAIT_TIMEOUT result falls through to the loop, where the deadline check returns
      // kErrTimeout. A set `wake_` makes the loop reread Closed() and the deadline.
      const WSAEVENT events[2] = {readable_, wake_};
      if (WSAWaitForMultipleEvents(2, events, FALSE, timeout_ms, FALSE) == WSA_WAIT_FAILED)
        return ReadError(LastError("wait"));
    }
  }

  Result<void> SetReadDeadline(std::optional<Clock::time_point> deadline) override {
    const SocketUse use(lifetime_);
    // SocketUse converts to false once the socket is closed, so a closed socket reports kErrClosed
    // as SendTo and ReceiveFrom do.
    if (!use) return Errorf("set deadline udp %s: %w", local_.String(), kErrClosed);
    {
      const std::lock_guard lock(deadline_mu_);
      deadline_ = deadline;
    }
    // Wakes a receiver already waiting, so that it recomputes its timeout from the new deadline
    // instead of the old one.
    SetEvent(wake_);
    return {};
  }

  void Close() override {
    // Held while waking the receiver, so that the event is still open even
    // if the receiver leaves at once.
    const SocketUse use(lifetime_);
    if (!use) return;
    lifetime_.Close();
    SetEvent(wake_);
  }

 private:
  // Runs as the callback given to `lifetime_`; it is the one place the socket and both event
  // handles are closed.
  void Release() {
    closesocket(socket_);
    WSACloseEvent(readable_);
    CloseHandle(wake_);
  }

  std::optional<Clock::time_point> Deadline() {
    const std::lock_guard lock(deadline_mu_);
    return deadline_;
  }

  Error ReadError(const Error& reason) const {
    return Errorf("read udp %s: %w", local_.String(), reason);
  }
  Error WriteError(const UDPAddr& destination, const Error& reason) const {
    return Errorf("write udp %s->%s: %w", local_.String(), destination.String(), reason);
  }

  const SOCKET socket_;
  const int family_;
  // Manual-reset event that WSAEventSelect signals on FD_READ; ReceiveFrom resets it before each
  // recvfrom.
  const WSAEVENT readable_;
  // Auto-reset: set by Close() and SetReadDeadline() to make a waiting
  // receive look again.
  const HANDLE wake_;
  const UDPAddr local_;
  // Declared after the handles it releases, so they are still valid when its callback runs.
  SocketLifetime lifetime_{[this] { Release(); }};
  std::mutex receive_mu_;
  std::mutex deadline_mu_;
  std::optional<Clock::time_point> deadline_;
};

// Owns a SOCKET and closes it on destruction unless Release() has handed it on, so every early
// return in OpenBound and OpenUDPSocket closes a half-set-up socket.
class UniqueSocket {
 public:
  explicit UniqueSocket(SOCKET socket) : socket_(socket) {}
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  ~UniqueSocket() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
  }
  SOCKET get() const { return socket_; }
  SOCKET Release() {
    const SOCKET socket = socket_;
    socket_ = INVALID_SOCKET;
    return socket;
  }

 private:
  SOCKET socket_;
};

struct SystemError {
  int code;
  Error error;
};

// Returns the Winsock code beside the error so that OpenUDPSocket can decide from it whether to
// fall back to IPv4.
std::expected<SOCKET, SystemError> OpenBound(int family, bool v6_only, const IPAddr& ip,
                                             std::uint16_t port) {
  UniqueSocket socket(::socket(family, SOCK_DGRAM, IPPROTO_UDP));
  if (socket.get() == INVALID_SOCKET) {
    const int code = WSAGetLastError();
    return std::unexpected(SystemError{code, Errorf("socket: %s", WinsockErrorText(code))});
  }
  // Keeps the socket handle from being inherited by child processes.
  SetHandleInformation(reinterpret_cast<HANDLE>(socket.get()), HANDLE_FLAG_INHERIT, 0);
  // With IPV6_V6ONLY off, one IPv6 socket also receives IPv4 traffic as IPv4-mapped addresses;
  // kIPv6 targets pass true to refuse it.
  if (family == AF_INET6) {
    const DWORD on = v6_only ? 1 : 0;
    if (::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on),
                     sizeof on) != 0) {
      const int code = WSAGetLastError();
      return std::unexpected(SystemError{code, Errorf("setsockopt: %s", WinsockErrorText(code))});
    }
  }
  // Keeps other programs from binding the same port with SO_REUSEADDR and
  // taking our datagrams. Best effort: not every Winsock has it.
  const BOOL exclusive = TRUE;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  Result<SockAddr> address = ToSockAddr(UDPAddr{.ip = ip, .port = port}, family);
  // A failed conversion is reported as WSAEINVAL, which the dual-stack case also treats as a
  // reason to fall back.
  if (!address) return std::unexpected(SystemError{WSAEINVAL, address.error()});
  if (::bind(socket.get(), address->get(), address->length) != 0) {
    const int code = WSAGetLastError();
    return std::unexpected(SystemError{code, Errorf("bind: %s", WinsockErrorText(code))});
  }
  // Turns off both ICMP reset reports (`report` is FALSE); failures are ignored, as with
  // SO_EXCLUSIVEADDRUSE.
  for (const DWORD control : {kUDPConnReset, kUDPNetReset}) {
    BOOL report = FALSE;
    DWORD returned = 0;
    WSAIoctl(socket.get(), control, &report, sizeof report, nullptr, 0, &returned, nullptr,
             nullptr);
  }
  return socket.Release();
}

}  // namespace

Result<std::unique_ptr<UDPSocket>> OpenUDPSocket(const BindTarget& target) {
  if (Result<void> started = EnsureWinsock(); !started) return started.error();
  int family = AF_INET6;
  // Placeholder error; it is only returned if `target.kind` matches none of the cases below.
  std::expected<SOCKET, SystemError> opened =
      std::unexpected(SystemError{0, Error::New("no socket")});
  switch (target.kind) {
    case BindTarget::Kind::kDualStack:
      opened = OpenBound(AF_INET6, false, IPAddr::From16({}), target.port);
      // These codes mean the host cannot do IPv6 or dual-stack, so an IPv4 any-address socket on
      // the same port is tried instead.
      if (!opened &&
          (opened.error().code == WSAEAFNOSUPPORT || opened.error().code == WSAEPROTONOSUPPORT ||
           opened.error().code == WSAEADDRNOTAVAIL || opened.error().code == WSAENOPROTOOPT ||
           opened.error().code == WSAEINVAL)) {
        family = AF_INET;
        opened = OpenBound(AF_INET, false, IPAddr::From4({}), target.port);
      }
      break;
    case BindTarget::Kind::kIPv4:
      family = AF_INET;
      opened = OpenBound(AF_INET, false, target.ip, target.port);
      break;
    case BindTarget::Kind::kIPv6:
      opened = OpenBound(AF_INET6, true, target.ip, target.port);
      break;
  }
  if (!opened) return opened.error().error;
  UniqueSocket socket(*opened);

  sockaddr_storage bound{};
  int bound_length = sizeof bound;
  // Asks for the bound address because port 0 in the target lets the system pick one, and
  // LocalAddr() must report the real port.
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0)
    return LastError("getsockname");
  UDPAddr local = FromSockAddr(bound);
  // FromSockAddr reports peers the way they are meant; the socket's own
  // address keeps its family ("[::]:3478" for a dual-stack socket).
  if (family == AF_INET6 && local.ip.Is4()) local.ip = IPAddr::From16(local.ip.AsArray16());

  const WSAEVENT readable = WSACreateEvent();
  if (readable == WSA_INVALID_EVENT) return LastError("WSACreateEvent");
  // Auto-reset and initially unset, as `wake_` requires.
  const HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (wake == nullptr) {
    WSACloseEvent(readable);
    return Errorf("CreateEvent: %s", WinsockErrorText(static_cast<int>(GetLastError())));
  }
  if (WSAEventSelect(socket.get(), readable, FD_READ) != 0) {
    const Error error = LastError("WSAEventSelect");
    WSACloseEvent(readable);
    CloseHandle(wake);
    return error;
  }
  // Ownership of the socket and both events passes to the new object; from here on only its
  // Release() closes them.
  return std::make_unique<Win32UDPSocket>(socket.Release(), family, readable, wake,
                                          std::move(local));
}

}  // namespace tvn::net::internal
