/*
 * Implements both ends of a Unix socket protocol with one request per connection.
 * ControlServer::Listen binds a stream socket at a path and passes its descriptor to a
 * ControlServer. The server's background thread polls the socket and accepts one connection at a
 * time. It reads the request until the client shuts its writing side, passes the request to the
 * handler, and writes the answer back before the connection's Descriptor closes it.
 * UnixSocketExchange is the client side: it either half-closes and reads until the server closes,
 * or reads until a terminator. ControlExchange is its close-ended form.
 */
#include "cmd/talvane-lab/control_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/format.h"
#include "base/secret.h"

namespace tvn::lab {
namespace {

// A socket descriptor, closed with it.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int value) : fd(value) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
  // Hands the descriptor to a new owner; after this call the destructor closes nothing, which is
  // how Listen passes the bound socket into ControlServer.
  int release() {
    const int value = fd;
    fd = -1;
    return value;
  }
};

Result<sockaddr_un> addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Uses >= rather than > so that the zero-initialised address keeps one trailing zero byte in
  // sun_path after the copy.
  if (path.size() >= sizeof address.sun_path) return Errorf("socket path too long: %s", path);
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a peer that has gone into an error return instead of a SIGPIPE
    // that would end the process.
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte send also counts as failure, so the loop cannot spin without making progress.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the other side closes, or until what came ends with
// `terminator` when that is not empty; false when more than `limit` bytes
// come or reading fails.
bool readAll(int fd, std::string& out, std::size_t limit, std::string_view terminator = {}) {
  char buffer[4096];
  bool read = true;
  // With an empty terminator, the loop only ends on the peer's close, a failed recv or the limit.
  while (terminator.empty() || !out.ends_with(terminator)) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // The limit is checked before appending, so out never grows past it: with limit 8 and 6 bytes
    // held, a 9-byte chunk stops the loop and leaves out at 6 bytes.
    if (n <= 0 || out.size() + static_cast<std::size_t>(n) > limit) {
      // Only an orderly close (n == 0) counts as success; a recv error or an over-limit chunk both
      // give false.
      read = n == 0;
      break;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  // The stack buffer still holds the last chunk received, which may carry secrets, so it is wiped
  // before returning.
  SecureZero(std::span(reinterpret_cast<std::uint8_t*>(buffer), sizeof buffer));
  return read;
}

}  // namespace

Result<std::unique_ptr<ControlServer>> ControlServer::Listen(std::string path, Handler handler) {
  Result<sockaddr_un> address = addressOf(path);
  if (!address) return address.error();
  Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd < 0) return Errorf("control socket: %s", std::strerror(errno));
  // Removes a socket file left at the path, since bind refuses a path that already exists.
  unlink(path.c_str());
  // Only root (the lab) may talk to a machine: requests carry Mesh Tokens.
  const mode_t previous = umask(0177);
  const int bound = bind(socket.fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  // The umask is process-wide, so it is put back as soon as bind has created the file with mode
  // 0600.
  umask(previous);
  if (bound != 0) return Errorf("binding %s: %s", path, std::strerror(errno));
  if (listen(socket.fd, 16) != 0) return Errorf("listening on %s: %s", path, std::strerror(errno));
  // From here the ControlServer owns the descriptor and closes it in its destructor.
  return std::unique_ptr<ControlServer>(
      new ControlServer(std::move(path), socket.release(), std::move(handler)));
}

ControlServer::ControlServer(std::string path, int fd, Handler handler)
    : path_(std::move(path)), fd_(fd), handler_(std::move(handler)) {
  // The thread starts only after every member is set, because serve reads fd_, handler_ and
  // stopping_.
  thread_ = std::thread([this] { serve(); });
}

ControlServer::~ControlServer() {
  // Order matters: setting the flag and shutting the socket down ends the serve loop, and the
  // descriptor is closed only after join, so the thread never uses a closed descriptor.
  stopping_ = true;
  shutdown(fd_, SHUT_RDWR);
  thread_.join();
  close(fd_);
  unlink(path_.c_str());
}

void ControlServer::serve() {
  while (!stopping_) {
    pollfd waiting{fd_, POLLIN, 0};
    // Woken by a connection, or every 100 ms to see whether to stop.
    if (poll(&waiting, 1, 100) <= 0) continue;
    Descriptor connection(accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    // A failed accept is ignored, and the loop checks stopping_ again.
    if (connection.fd < 0) continue;
    std::string request;
    // The request ends when the client half-closes; anything over kControlRequestLimit is refused
    // with the line below.
    if (!readAll(connection.fd, request, kControlRequestLimit)) {
      SecureZero(request);
      writeAll(connection.fd, "error: unreadable or oversized request\n");
      continue;
    }
    // The handler runs on the server thread, so a slow handler delays every later connection.
    std::string answer = handler_(request);
    SecureZero(request);
    writeAll(connection.fd, answer);
    SecureZero(answer);
  }
}

Result<std::string> UnixSocketExchange(const std::string& path, std::string_view request,
                                       const UnixAnswerEnd& end) {
  Result<sockaddr_un> address = addressOf(path);
  if (!address) return address.error();
  Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd < 0) return Errorf("control socket: %s", std::strerror(errno));
  if (connect(socket.fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
    return Errorf("connecting to %s: %s", path, std::strerror(errno));
  if (!writeAll(socket.fd, request)) return Errorf("writing to %s: %s", path, std::strerror(errno));
  // Only in close-ended mode does the client shut its writing side; with a terminator, the server
  // answers on a connection that stays open both ways.
  if (end.terminator.empty()) shutdown(socket.fd, SHUT_WR);
  std::string answer;
  if (!readAll(socket.fd, answer, end.limit, end.terminator)) {
    SecureZero(answer);
    return Errorf("reading from %s failed", path);
  }
  // With an empty terminator this always holds; with one, a server that closes before sending it
  // lands here, because readAll treats the close as success.
  if (!answer.ends_with(end.terminator)) {
    SecureZero(answer);
    return Errorf("%s closed before its answer ended", path);
  }
  return answer;
}

// The close-ended exchange allows answers of up to 64 << 20 = 67,108,864 bytes.
Result<std::string> ControlExchange(const std::string& path, std::string_view request) {
  // Tunnel reports of large meshes run long; a pipe answer stays small.
  return UnixSocketExchange(path, request, UnixAnswerEnd{.terminator = {}, .limit = 64u << 20});
}

}  // namespace tvn::lab
