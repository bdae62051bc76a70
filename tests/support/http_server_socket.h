// The few socket calls the test HTTP server needs, over POSIX sockets or
// Winsock. Sockets are non-blocking; waits are short so that the server can
// look at its stop flag between them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace tvn::testing::http_server_internal {

class Socket {
 public:
  using Native = std::intptr_t;
  static constexpr Native kInvalid = -1;

  Socket() = default;
  explicit Socket(Native handle) : handle_(handle) {}
  Socket(Socket&& other) noexcept : handle_(other.Release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { Close(); }

  bool Valid() const { return handle_ != kInvalid; }
  Native Get() const { return handle_; }
  Native Release() {
    const Native handle = handle_;
    handle_ = kInvalid;
    return handle;
  }
  void Close();

 private:
  Native handle_ = kInvalid;
};

// A non-blocking TCP socket listening on 127.0.0.1 at an ephemeral port.
Result<Socket> ListenLoopback(std::uint16_t& port);

// Accepts one connection (made non-blocking); an invalid socket when none is
// waiting.
Result<Socket> AcceptConnection(const Socket& listener);

enum class Readiness { kReadable, kWritable };

// Waits up to `limit` for the socket to become ready; false when it did not.
Result<bool> WaitReady(const Socket& socket, Readiness readiness, std::chrono::milliseconds limit);

// Non-blocking transfers: nullopt-like `kWouldBlock` when nothing could be
// moved now; 0 from ReceiveSome means the peer closed its side.
inline constexpr std::size_t kWouldBlock = static_cast<std::size_t>(-1);
Result<std::size_t> ReceiveSome(const Socket& socket, char* data, std::size_t size);
Result<std::size_t> SendSome(const Socket& socket, const char* data, std::size_t size);

// Ends the sending side (the peer reads the end of the stream).
void ShutdownSend(const Socket& socket);

// Waits until the socket is ready, looking at `stopping` every few
// milliseconds; fails once it is set.
Result<void> WaitUntilReady(const Socket& socket, Readiness readiness,
                            const std::atomic<bool>& stopping);

}  // namespace tvn::testing::http_server_internal
