/*
 * Implements UDPSocket on POSIX. Each socket owns its descriptor and a nonblocking pipe whose
 * write end wakes a receiver waiting in poll. SocketLifetime decides when all three descriptors
 * are closed, so Close() only marks the socket and writes to the pipe. ReceiveFrom tries a
 * nonblocking recvmsg, then polls the socket and the pipe until data, a deadline change or a
 * close, checking the closed flag and the deadline again each round. OpenUDPSocket binds as the
 * BindTarget says, falling back from dual-stack IPv6 to IPv4 where IPv6 is missing, and records
 * the bound address.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <system_error>

#include "base/format.h"
#include "net/udp_sockaddr_posix.h"
#include "net/udp_socket_lifetime.h"
#include "net/udp_socket_system.h"

namespace tvn::net::internal {
namespace {

using Clock = std::chrono::steady_clock;

std::string ErrnoText(int code) {
  return std::generic_category().message(code);
}

// Owns one descriptor and closes it on Reset() or destruction; -1 means none, and a move hands the
// descriptor over.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class PosixUDPSocket final : public UDPSocket {
 public:
  PosixUDPSocket(UniqueFd socket, int family, UniqueFd wake_read, UniqueFd wake_write,
                 UDPAddr local)
      : socket_(std::move(socket)),
        family_(family),
        wake_read_(std::move(wake_read)),
        wake_write_(std::move(wake_write)),
        local_(std::move(local)) {}
  PosixUDPSocket(const PosixUDPSocket&) = delete;
  PosixUDPSocket& operator=(const PosixUDPSocket&) = delete;
  ~PosixUDPSocket() override { Close(); }

  UDPAddr LocalAddr() const override { return local_; }

  Result<void> SendTo(std::span<const std::uint8_t> data, const UDPAddr& destination) override {
    // The registration keeps the descriptor open while sendto uses it.
    const SocketUse use(lifetime_);
    if (!use) return WriteError(destination, kErrClosed);
    Result<SockAddr> address = ToSockAddr(destination, family_);
    if (!address) return WriteError(destination, address.error());
    for (;;) {
      // MSG_NOSIGNAL keeps a failing send from raising SIGPIPE; an interrupted send is retried.
      const ssize_t sent = ::sendto(socket_.get(), data.data(), data.size(), MSG_NOSIGNAL,
                                    address->get(), address->length);
      if (sent >= 0) return {};
      if (errno != EINTR) return WriteError(destination, Error::New(ErrnoText(errno)));
    }
  }

  Result<Datagram> ReceiveFrom(std::span<std::uint8_t> buffer) override {
    // The receive lock is taken before registering, so a second receiver waits here without
    // holding a use and cannot delay the release after Close().
    const std::lock_guard receive_lock(receive_mu_);
    const SocketUse use(lifetime_);
    if (!use) return ReadError(kErrClosed);
    for (;;) {
      // Checked every round, because Close() only wakes the poll and the loop must notice the flag
      // itself.
      if (lifetime_.Closed()) return ReadError(kErrClosed);
      int timeout_ms = -1;
      if (const std::optional<Clock::time_point> deadline = Deadline()) {
        const Clock::time_point now = Clock::now();
        if (now >= *deadline) return ReadError(kErrTimeout);
        // Rounded up, so that the wait never ends just before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
        // A far deadline is clamped: 30 days is 2,592,000,000 ms, more than INT_MAX, so poll waits
        // INT_MAX ms and the loop computes again.
        timeout_ms = left > INT_MAX ? INT_MAX : static_cast<int>(left);
      }

      sockaddr_storage source{};
      iovec part{.iov_base = buffer.data(), .iov_len = buffer.size()};
      msghdr message{};
      message.msg_name = &source;
      message.msg_namelen = sizeof source;
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      // MSG_DONTWAIT returns at once; waiting happens only in poll, where the pipe can interrupt
      // it. MSG_TRUNC in msg_flags tells that the datagram was longer than the buffer.
      const ssize_t received = ::recvmsg(socket_.get(), &message, MSG_DONTWAIT);
      if (received >= 0) {
        return Datagram{
            .size = static_cast<std::size_t>(received),
            .source = FromSockAddr(source),
            .truncated = (message.msg_flags & MSG_TRUNC) != 0,
        };
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return ReadError(Error::New(ErrnoText(errno)));

      // Either readable descriptor ends the wait; a timeout just loops, and the deadline check at
      // the top turns it into kErrTimeout.
      pollfd waits[2] = {{.fd = socket_.get(), .events = POLLIN, .revents = 0},
                         {.fd = wake_read_.get(), .events = POLLIN, .revents = 0}};
      if (::poll(waits, 2, timeout_ms) < 0 && errno != EINTR)
        return ReadError(Error::New(ErrnoText(errno)));
      // Emptying the pipe keeps the next poll from returning at once for a wake-up already
      // handled.
      if (waits[1].revents != 0) DrainWakes();
    }
  }

  Result<void> SetReadDeadline(std::optional<Clock::time_point> deadline) override {
    const SocketUse use(lifetime_);
    if (!use) return Errorf("set deadline udp %s: %w", local_.String(), kErrClosed);
    {
      const std::lock_guard lock(deadline_mu_);
      deadline_ = deadline;
    }
    // The woken receiver computes its poll timeout again from the new deadline.
    Wake();
    return {};
  }

  void Close() override {
    // Held while waking the receiver, so that the wake-up pipe is still open
    // even if the receiver leaves at once.
    const SocketUse use(lifetime_);
    if (!use) return;
    // Marked closed before the wake-up, so the woken receiver finds Closed() true on its next
    // round.
    lifetime_.Close();
    Wake();
  }

 private:
  // Closes the socket and both pipe ends together; called by SocketLifetime only.
  void Release() {
    socket_.Reset();
    wake_read_.Reset();
    wake_write_.Reset();
  }

  std::optional<Clock::time_point> Deadline() {
    const std::lock_guard lock(deadline_mu_);
    return deadline_;
  }

  void Wake() {
    const std::uint8_t byte = 1;
    // A full pipe already holds a pending wake-up.
    [[maybe_unused]] const ssize_t written = ::write(wake_write_.get(), &byte, 1);
  }

  void DrainWakes() {
    std::uint8_t bytes[64];
    // The pipe is nonblocking, so the loop stops once it is empty instead of waiting.
    while (::read(wake_read_.get(), bytes, sizeof bytes) > 0) {
    }
  }

  Error ReadError(const Error& reason) const {
    return Errorf("read udp %s: %w", local_.String(), reason);
  }
  Error WriteError(const UDPAddr& destination, const Error& reason) const {
    return Errorf("write udp %s->%s: %w", local_.String(), destination.String(), reason);
  }

  UniqueFd socket_;
  // Decides which sockaddr form ToSockAddr builds for sends.
  const int family_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  // Kept after Close(), so LocalAddr() still answers on a closed socket.
  const UDPAddr local_;
  SocketLifetime lifetime_{[this] { Release(); }};
  // Held for a whole ReceiveFrom, so receives run one at a time.
  std::mutex receive_mu_;
  std::mutex deadline_mu_;
  // No value means no limit; read under deadline_mu_ on each round of the receive loop.
  std::optional<Clock::time_point> deadline_;
};

// Keeps errno beside the message so that OpenUDPSocket can decide whether to fall back to IPv4.
struct SystemError {
  int code;
  Error error;
};

// A socket of `family` bound to `ip` and `port`.
std::expected<UniqueFd, SystemError> OpenBound(int family, bool v6_only, const IPAddr& ip,
                                               std::uint16_t port) {
  // SOCK_CLOEXEC keeps the descriptor out of programs started by exec.
  UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (fd.get() < 0)
    return std::unexpected(SystemError{errno, Errorf("socket: %s", ErrnoText(errno))});
  if (family == AF_INET6) {
    // Set both ways because the system default can differ: off for the dual-stack socket, on for
    // an IPv6-only bind.
    const int on = v6_only ? 1 : 0;
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
      return std::unexpected(SystemError{errno, Errorf("setsockopt: %s", ErrnoText(errno))});
  }
  Result<SockAddr> address = ToSockAddr(UDPAddr{.ip = ip, .port = port}, family);
  // An address ToSockAddr refuses, such as an unknown zone, is reported as EINVAL, which never
  // triggers the IPv4 fallback.
  if (!address) return std::unexpected(SystemError{EINVAL, address.error()});
  if (::bind(fd.get(), address->get(), address->length) != 0)
    return std::unexpected(SystemError{errno, Errorf("bind: %s", ErrnoText(errno))});
  return fd;
}

}  // namespace

Result<std::unique_ptr<UDPSocket>> OpenUDPSocket(const BindTarget& target) {
  int family = AF_INET6;
  std::expected<UniqueFd, SystemError> fd = std::unexpected(SystemError{0, Error::New("")});
  switch (target.kind) {
    case BindTarget::Kind::kDualStack:
      fd = OpenBound(AF_INET6, false, IPAddr::From16({}), target.port);
      if (!fd && (fd.error().code == EAFNOSUPPORT || fd.error().code == EPROTONOSUPPORT ||
                  fd.error().code == EADDRNOTAVAIL || fd.error().code == ENOPROTOOPT)) {
        family = AF_INET;
        fd = OpenBound(AF_INET, false, IPAddr::From4({}), target.port);
      }
      break;
    case BindTarget::Kind::kIPv4:
      family = AF_INET;
      fd = OpenBound(AF_INET, false, target.ip, target.port);
      break;
    case BindTarget::Kind::kIPv6:
      fd = OpenBound(AF_INET6, true, target.ip, target.port);
      break;
  }
  if (!fd) return fd.error().error;

  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  // Gives the port the system chose when the target port was 0.
  if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0)
    return Errorf("getsockname: %s", ErrnoText(errno));
  UDPAddr local = FromSockAddr(bound);
  // FromSockAddr reports peers the way they are meant; the socket's own
  // address keeps its family ("[::]:3478" for a dual-stack socket).
  if (family == AF_INET6 && local.ip.Is4()) {
    local.ip = IPAddr::From16(local.ip.AsArray16());
  }

  int wake[2];
  // Nonblocking ends keep Wake() from blocking on a full pipe and let DrainWakes() stop when it is
  // empty; if this fails, the bound descriptor is closed with fd.
  if (::pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) return Errorf("pipe: %s", ErrnoText(errno));
  return std::make_unique<PosixUDPSocket>(std::move(*fd), family, UniqueFd(wake[0]),
                                          UniqueFd(wake[1]), std::move(local));
}

}  // namespace tvn::net::internal
