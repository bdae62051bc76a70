// One listening socket of the server, plain HTTP or HTTPS, served by its own
// cpp-httplib server on its own thread until the listener is destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "cmd/talvane-server/server_options.h"

namespace httplib {
class Server;
}

namespace tvn::server {

struct TLSFiles {
  std::string certFile;
  std::string keyFile;
};

class Listener {
 public:
  // Binds `address` (HTTPS when `tls` is given), lets `install` add the
  // routes, and starts serving.
  static Result<std::unique_ptr<Listener>> Start(
      const ListenAddress& address, const TLSFiles* tls,
      const std::function<void(httplib::Server&)>& install);

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Stops accepting, ends the open connections and joins the thread.
  ~Listener();

  std::uint16_t Port() const { return port_; }
  // "http://127.0.0.1:8080", "https://[::1]:8443"
  std::string URL() const;

 private:
  Listener() = default;

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace tvn::server
