// The adapter host's serving loop: one thread, polling the listening socket
// and every connection, so that requests (and the adapters they change) are
// handled one at a time. A request is read whole within a bound time once
// its first byte arrives; an idle connection may wait as long as its DLL
// stays loaded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <list>

#include "base/flags.h"
#include "base/format.h"
#include "base/output.h"
#include "base/secret.h"
#include "base/stop_signals.h"
#include "cmd/talvane-lab/adapter_host.h"
#include "cmd/talvane-lab/adapter_host_protocol.h"
#include "cmd/talvane-lab/machine_command.h"

namespace tvn::lab {
namespace {

// Connections beyond this many are accepted and then closed at once, so the poll set never holds
// more than this plus the listener.
constexpr std::size_t kMaxConnections = 64;
// Set as SO_RCVTIMEO and SO_SNDTIMEO on each accepted socket. Each single recv or send blocks at
// most this long, then fails, and the connection ends.
constexpr int kRequestTimeoutSeconds = 5;

// Owns one descriptor and closes it when destroyed. A move leaves the source at -1 so only one
// owner closes it, and a negative descriptor from a failed socket or accept4 is never closed.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&&) = delete;
  Socket(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// One client: its socket, plus the session that answers its requests against the shared host. It
// is kept in a std::list so that erasing one element while walking the poll results leaves the
// other iterators valid.
struct Connection {
  Connection(Socket socket, AdapterHost& host) : socket(std::move(socket)), session(host) {}
  Socket socket;
  AdapterHostSession session;
};

// Loops until the span is full. A short recv advances the span and EINTR retries. An orderly close
// (0) or any other error, including a receive timeout, returns false. An empty span returns true
// at once, so a zero-length body needs no read.
bool readAll(int fd, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ssize_t got = recv(fd, out.data(), out.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out = out.subspan(static_cast<std::size_t>(got));
  }
  return true;
}

// MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE, which
// would end the host.
bool writeAll(int fd, std::span<const std::uint8_t> in) {
  while (!in.empty()) {
    const ssize_t sent = send(fd, in.data(), in.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    in = in.subspan(static_cast<std::size_t>(sent));
  }
  return true;
}

// Serves one request of a connection; false when the connection is to end
// (closed, timed out, or a frame over the bound).
bool serveOne(Connection& connection) {
  const int fd = connection.socket.Fd();
  std::array<std::uint8_t, 4> header{};
  if (!readAll(fd, header)) return false;
  const std::optional<std::uint32_t> length = FrameBodyLength(header);
  if (!length) return false;
  // The length has already been bounded by FrameBodyLength, so this allocates at most
  // kMaxFrameBody bytes.
  std::vector<std::uint8_t> body(*length);
  if (!readAll(fd, body)) return false;
  std::vector<std::uint8_t> reply = connection.session.Handle(body);
  // Request and reply may carry keys in configurations, so each buffer is zeroed as soon as it is
  // used. The body is zeroed after Handle, the reply inside the writer once Frame has copied it,
  // and the frame once it is sent.
  SecureZero(body);
  MessageWriter framed;
  framed.Body() = std::move(reply);
  std::vector<std::uint8_t> frame = framed.Frame();
  SecureZero(framed.Body());
  const bool sent = writeAll(fd, frame);
  SecureZero(frame);
  return sent;
}

Result<Socket> listenLoopback() {
  // SOCK_CLOEXEC keeps the listener out of any program this process starts.
  Socket listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.Fd() < 0) return Errorf("socket: %s", std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port is left at 0, so bind picks a free port, which portOf reads back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener.Fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return Errorf("bind 127.0.0.1: %s", std::strerror(errno));
  if (listen(listener.Fd(), 16) != 0) return Errorf("listen: %s", std::strerror(errno));
  return listener;
}

// Reads back the port that bind chose, converted from network to host byte order.
Result<std::uint16_t> portOf(const Socket& listener) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (getsockname(listener.Fd(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return Errorf("getsockname: %s", std::strerror(errno));
  return ntohs(address.sin_port);
}

}  // namespace

Result<void> RunAdapterHostCommand(std::span<const std::string> args) {
  FlagSet flags("adapter-host", StandardError());
  // A help request is passed up unchanged; any other parse failure becomes kErrLabFlagsReported.
  if (Result<void> parsed = flags.Parse(args); !parsed)
    return parsed.error().Is(kErrHelp) ? parsed.error() : kErrLabFlagsReported;
  if (flags.Args().empty()) return Error::New("adapter-host needs at least one address file");
  if (Result<void> usable = RealDataPlaneUsable(); !usable) return usable.error();

  // Stop signals are taken here; the driver's children inherit the mask
  // only until they exec.
  const StopSignals stop;
  Result<Socket> listener = listenLoopback();
  if (!listener) return listener.error();
  Result<std::uint16_t> port = portOf(*listener);
  if (!port) return port.error();
  const std::string address = Format("127.0.0.1:%d", *port);
  for (const std::string& path : flags.Args()) {
    // trunc replaces what an earlier run wrote. Checking the stream after close catches a failed
    // open, write or flush.
    std::ofstream file(path, std::ios::trunc);
    file << address << '\n';
    file.close();
    if (!file) return Errorf("writing the host's address to %s failed", path);
  }

  AdapterHost host;
  // Destroyed before the host: their adapters end with them.
  std::list<Connection> connections;
  StandardOutput().Write("talvane-lab adapter-host: serving " + address + "\n");
  // The zero wait only checks for a stop. Poll's 100 ms timeout limits how long a stop goes
  // unnoticed while no client is active.
  while (!stop.Wait(std::chrono::milliseconds(0))) {
    std::vector<pollfd> fds;
    // Slot 0 is the listener. Slot i, counting from 1, is the (i-1)th connection in list order,
    // and the loop below relies on that pairing.
    fds.push_back({listener->Fd(), POLLIN, 0});
    for (const Connection& connection : connections)
      fds.push_back({connection.socket.Fd(), POLLIN, 0});
    const int ready = poll(fds.data(), fds.size(), 100);
    if (ready < 0 && errno != EINTR) return Errorf("poll: %s", std::strerror(errno));
    // On EINTR (such as a stop signal) or a timeout, go back to the stop check.
    if (ready <= 0) continue;
    auto it = connections.begin();
    for (std::size_t i = 1; i < fds.size(); ++i) {
      // Advance before a possible erase, since erase invalidates only the erased element.
      const auto current = it++;
      // POLLHUP and POLLERR are served too. The read then fails and the connection is dropped.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (!serveOne(*current)) connections.erase(current);
    }
    // Accepting after serving keeps the new connection out of this round's slots, which were built
    // without it.
    if ((fds[0].revents & POLLIN) != 0) {
      Socket accepted(accept4(listener->Fd(), nullptr, nullptr, SOCK_CLOEXEC));
      // Over the limit, the accepted socket goes out of scope and is closed.
      if (accepted.Fd() < 0 || connections.size() >= kMaxConnections) continue;
      const timeval timeout{kRequestTimeoutSeconds, 0};
      setsockopt(accepted.Fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      setsockopt(accepted.Fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      connections.emplace_back(std::move(accepted), host);
    }
  }
  // Ends every session, and with them their adapters, while the host still exists.
  connections.clear();
  return {};
}

}  // namespace tvn::lab
