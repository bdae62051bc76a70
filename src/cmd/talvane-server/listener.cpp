#include "cmd/talvane-server/listener.h"

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "base/format.h"
#include "base/hostport.h"

namespace tvn::server {

Result<std::unique_ptr<Listener>> Listener::Start(
    const ListenAddress& address, const TLSFiles* tls,
    const std::function<void(httplib::Server&)>& install) {
  auto listener = std::unique_ptr<Listener>(new Listener());
  listener->host_ = address.host;
  if (tls != nullptr) {
    auto secure = std::make_unique<httplib::SSLServer>(tls->certFile.c_str(), tls->keyFile.c_str());
    if (!secure->is_valid()) {
      return Error::New("loading the TLS certificate and key failed");
    }
    listener->server_ = std::move(secure);
    listener->scheme_ = "https";
  } else {
    listener->server_ = std::make_unique<httplib::Server>();
    listener->scheme_ = "http";
  }
  install(*listener->server_);
  // The status line and the body go out in separate writes: without this,
  // Nagle's algorithm holds the body's tail until the client's delayed
  // acknowledgement, some 40 ms per answer.
  listener->server_->set_tcp_nodelay(true);
  // cpp-httplib's default options add SO_REUSEPORT, with which a second
  // server on the same port would silently take half the connections.
  listener->server_->set_socket_options([](socket_t sock) {
    const int on = 1;
    static_cast<void>(setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on));
  });

  const std::string where = JoinHostPort(address.host, std::to_string(address.port));
  if (address.port == 0) {
    const int port = listener->server_->bind_to_any_port(address.host);
    if (port <= 0) return Errorf("listening on %s failed", where);
    listener->port_ = static_cast<std::uint16_t>(port);
  } else {
    if (!listener->server_->bind_to_port(address.host, address.port)) {
      return Errorf("listening on %s failed", where);
    }
    listener->port_ = address.port;
  }
  httplib::Server* server = listener->server_.get();
  listener->thread_ = std::thread([server] {
    // Ends when stop() is called; a failing accept loop ends it too, which
    // the process notices only through refused connections.
    static_cast<void>(server->listen_after_bind());
  });
  // cpp-httplib's stop() does nothing until the accept loop has started, so
  // a listener destroyed before that would never end: wait for it.
  for (int i = 0; i < 1000 && !server->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!server->is_running()) {
    // The accept loop ended at once or never began; the destructor still
    // has to join the thread, so only a finished one is handed back to it.
    return Errorf("serving on %s did not start", where);
  }
  return listener;
}

Listener::~Listener() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string Listener::URL() const {
  return scheme_ + "://" + JoinHostPort(host_, std::to_string(port_));
}

}  // namespace tvn::server
