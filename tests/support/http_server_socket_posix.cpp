/*
 * Implements the socket calls over POSIX. Every socket is opened close-on-exec and non-blocking,
 * so accept, recv and send return EAGAIN or EWOULDBLOCK instead of waiting. Those codes and EINTR
 * become an empty Socket or kWouldBlock, so the server loop can wait with poll and try again.
 * Other failures become errors that carry errno's text.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "tests/support/http_server_socket.h"

namespace tvn::testing::http_server_internal {
namespace {

// Reads errno, so it must run straight after the failing call, before another call can overwrite
// it.
Error SystemError(const char* what) {
  return Errorf("%s: %s", what, std::strerror(errno));
}

// Adds O_NONBLOCK to the descriptor's current status flags rather than replacing them. Returns
// false if either fcntl fails.
bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int Fd(const Socket& socket) {
  return static_cast<int>(socket.Get());
}

}  // namespace

// The self check stops a move into itself from closing the handle it is about to take back.
Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.Release();
  }
  return *this;
}

void Socket::Close() {
  // Resetting to kInvalid makes a second Close, or the destructor after an explicit Close, do
  // nothing.
  if (handle_ != kInvalid) close(static_cast<int>(handle_));
  handle_ = kInvalid;
}

// Binding to port 0 lets the kernel choose a free port, and getsockname reads back which one it
// chose. `port` is written only on success. Any early return destroys `listener`, which closes the
// descriptor.
Result<Socket> ListenLoopback(std::uint16_t& port) {
  Socket listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.Valid()) return SystemError("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (bind(Fd(listener), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return SystemError("bind");
  if (listen(Fd(listener), 64) != 0) return SystemError("listen");
  socklen_t length = sizeof address;
  if (getsockname(Fd(listener), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return SystemError("getsockname");
  if (!SetNonBlocking(Fd(listener))) return SystemError("fcntl");
  port = ntohs(address.sin_port);
  return listener;
}

Result<Socket> AcceptConnection(const Socket& listener) {
  // accept4 sets close-on-exec and non-blocking as part of the accept itself, so no second call is
  // needed to configure the new socket.
  Socket connection(accept4(Fd(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (connection.Valid()) return connection;
  // A peer that gave up before it was accepted (ECONNABORTED) counts as "none waiting", not as a
  // failure of the listener.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
    return Socket();
  return SystemError("accept");
}

Result<bool> WaitReady(const Socket& socket, Readiness readiness, std::chrono::milliseconds limit) {
  pollfd entry{};
  entry.fd = Fd(socket);
  entry.events = readiness == Readiness::kReadable ? POLLIN : POLLOUT;
  // An interrupted poll reports "not ready" rather than an error, so the caller goes back to check
  // its stop flag and then waits again.
  const int ready = poll(&entry, 1, static_cast<int>(limit.count()));
  if (ready < 0) {
    if (errno == EINTR) return false;
    return SystemError("poll");
  }
  return ready > 0;
}

Result<std::size_t> ReceiveSome(const Socket& socket, char* data, std::size_t size) {
  const ssize_t received = recv(Fd(socket), data, size, 0);
  if (received >= 0) return static_cast<std::size_t>(received);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return kWouldBlock;
  return SystemError("recv");
}

Result<std::size_t> SendSome(const Socket& socket, const char* data, std::size_t size) {
  // MSG_NOSIGNAL makes writing to a closed peer fail with EPIPE instead of raising SIGPIPE, which
  // would end the test process.
  const ssize_t sent = send(Fd(socket), data, size, MSG_NOSIGNAL);
  if (sent >= 0) return static_cast<std::size_t>(sent);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return kWouldBlock;
  return SystemError("send");
}

void ShutdownSend(const Socket& socket) {
  // The result is ignored; the caller has nothing to do if the shutdown fails.
  shutdown(Fd(socket), SHUT_WR);
}

}  // namespace tvn::testing::http_server_internal
