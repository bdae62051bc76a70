// How the lab talks to a machine that runs in a process of its own (in its
// network namespace): a Unix socket in the machine's directory, one request
// per connection. The client writes its request and closes its side; the
// machine answers and closes. Unix sockets live in the file system, so the
// lab reaches machines in any network namespace.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace tvn::lab {

// The largest request a machine reads: a pipe record's limit and a word.
inline constexpr std::size_t kControlRequestLimit = 65537 + 64;

class ControlServer {
 public:
  using Handler = std::function<std::string(std::string_view request)>;

  // Listens at `path` (created with mode 0600; an old socket file there is
  // replaced) and answers each connection with `handler`, one at a time.
  static Result<std::unique_ptr<ControlServer>> Listen(std::string path, Handler handler);
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;
  // Stops listening and removes the socket file.
  ~ControlServer();

 private:
  ControlServer(std::string path, int fd, Handler handler);
  void serve();

  const std::string path_;
  const int fd_;
  const Handler handler_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Sends `request` to the machine at `path` and returns its whole answer.
Result<std::string> ControlExchange(const std::string& path, std::string_view request);

// How the answer of a Unix socket ends.
struct UnixAnswerEnd {
  // Empty: the client closes its writing side after the request and the
  // answer ends when the server closes. Otherwise the answer ends with this
  // text, and a close before it is an error.
  std::string_view terminator;
  // More than this many bytes is an error.
  std::size_t limit = 0;
};

// One request and its answer over a new connection to the Unix socket at
// `path`. The answer is zeroed when reading it fails.
Result<std::string> UnixSocketExchange(const std::string& path, std::string_view request,
                                       const UnixAnswerEnd& end);

}  // namespace tvn::lab
