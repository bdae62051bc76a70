/*
 * Implements the same socket calls over Winsock. Winsock is started once per process, on the first
 * ListenLoopback. Sockets are made non-blocking with ioctlsocket, and each accepted socket is
 * switched separately after accept. WSAEWOULDBLOCK and WSAEINTR mean "nothing now"; other codes
 * become errors that carry the Winsock error number.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "base/format.h"
#include "tests/support/http_server_socket.h"

namespace tvn::testing::http_server_internal {
namespace {

// WSAGetLastError keeps only the thread's latest error, so this must run straight after the
// failing call.
Error SocketError(const char* what) {
  return Errorf("%s: Winsock error %d", what, WSAGetLastError());
}

bool WouldBlock() {
  const int code = WSAGetLastError();
  return code == WSAEWOULDBLOCK || code == WSAEINTR;
}

Result<void> StartWinsock() {
  // The function-local static runs WSAStartup once, and thread-safely, then keeps its result. A
  // failed startup is reported again by every later call and is never retried.
  static const int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) return Errorf("WSAStartup: error %d", started);
  return {};
}

SOCKET Handle(const Socket& socket) {
  return static_cast<SOCKET>(socket.Get());
}

bool SetNonBlocking(SOCKET handle) {
  u_long enabled = 1;
  return ioctlsocket(handle, FIONBIO, &enabled) == 0;
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.Release();
  }
  return *this;
}

void Socket::Close() {
  if (handle_ != kInvalid) closesocket(static_cast<SOCKET>(handle_));
  handle_ = kInvalid;
}

Result<Socket> ListenLoopback(std::uint16_t& port) {
  // Winsock must be started before socket(), because Winsock calls fail until WSAStartup has
  // succeeded.
  if (Result<void> started = StartWinsock(); !started) return started.error();
  const SOCKET handle = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (handle == INVALID_SOCKET) return SocketError("socket");
  // The handle is wrapped at once so that every later early return closes it. INVALID_SOCKET, all
  // bits set, would read as kInvalid (-1).
  Socket listener(static_cast<Socket::Native>(handle));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return SocketError("bind");
  if (listen(handle, 64) != 0) return SocketError("listen");
  int length = sizeof address;
  if (getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return SocketError("getsockname");
  if (!SetNonBlocking(handle)) return SocketError("ioctlsocket");
  port = ntohs(address.sin_port);
  return listener;
}

Result<Socket> AcceptConnection(const Socket& listener) {
  const SOCKET handle = accept(Handle(listener), nullptr, nullptr);
  if (handle == INVALID_SOCKET) {
    // A connection that the peer reset before it was accepted counts as "none waiting" rather than
    // as a listener failure.
    if (WouldBlock() || WSAGetLastError() == WSAECONNRESET) return Socket();
    return SocketError("accept");
  }
  // The socket is wrapped before it is made non-blocking, so a failed ioctlsocket still closes it.
  Socket connection(static_cast<Socket::Native>(handle));
  if (!SetNonBlocking(handle)) return SocketError("ioctlsocket");
  return connection;
}

Result<bool> WaitReady(const Socket& socket, Readiness readiness, std::chrono::milliseconds limit) {
  WSAPOLLFD entry{};
  entry.fd = Handle(socket);
  // POLLRDNORM and POLLWRNORM ask for readiness to read or write normal data.
  entry.events = readiness == Readiness::kReadable ? POLLRDNORM : POLLWRNORM;
  const int ready = WSAPoll(&entry, 1, static_cast<INT>(limit.count()));
  if (ready == SOCKET_ERROR) return SocketError("WSAPoll");
  return ready > 0;
}

Result<std::size_t> ReceiveSome(const Socket& socket, char* data, std::size_t size) {
  // recv takes an int length, so `size` must fit in an int.
  const int received = recv(Handle(socket), data, static_cast<int>(size), 0);
  if (received >= 0) return static_cast<std::size_t>(received);
  if (WouldBlock()) return kWouldBlock;
  return SocketError("recv");
}

Result<std::size_t> SendSome(const Socket& socket, const char* data, std::size_t size) {
  // Winsock raises no signal on a broken connection, so send needs no flag to match MSG_NOSIGNAL.
  const int sent = send(Handle(socket), data, static_cast<int>(size), 0);
  if (sent >= 0) return static_cast<std::size_t>(sent);
  if (WouldBlock()) return kWouldBlock;
  return SocketError("send");
}

void ShutdownSend(const Socket& socket) {
  shutdown(Handle(socket), SD_SEND);
}

}  // namespace tvn::testing::http_server_internal
