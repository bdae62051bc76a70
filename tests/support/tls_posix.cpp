/*
 * Makes a throwaway CA and a server certificate by running the `openssl` command three times in a
 * temporary directory, which the TestCertificates object removes when it is destroyed.
 * TLSStreamFactory loads the certificate chain and key into one shared context. For each accepted
 * socket it builds an SSL object on a custom BIO that sends with MSG_NOSIGNAL, then completes the
 * handshake before handing out the stream. TLSStream's reads and writes go through Retry, which
 * waits on the socket whenever OpenSSL needs it readable or writable, with the server's stopping
 * flag passed into the wait.
 */
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "tests/support/process.h"
#include "tests/support/tls.h"

namespace tvn::testing {
namespace {

using http_server_internal::Readiness;
using http_server_internal::Socket;

// Tries each PATH entry in turn; for example, PATH "/a:/b" tries "/a/openssl" and then
// "/b/openssl". If PATH is unset, "/usr/bin:/bin" is used.
Result<std::string> FindProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    const std::string candidate = std::string(dirs.substr(0, colon)) + "/" + std::string(name);
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Errorf("%s not found in PATH", name);
}

Result<void> RunOpenSSL(const std::string& program, const std::vector<std::string>& args) {
  Result<ProcessOutput> output = RunProcess(program, args);
  if (!output) return output.error();
  // `args.front()` is the openssl subcommand, such as "req", which names the failing step in the
  // message.
  if (output->exit_code != 0)
    return Errorf("openssl %s: exit %d: %s", args.front(), output->exit_code,
                  output->standard_error);
  return {};
}

// Drains this thread's OpenSSL error queue, joining the messages with "; ".
std::string OpenSSLErrors() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "unknown OpenSSL error" : text;
}

// The socket descriptor is stored as a pointer-sized integer in the BIO's data (see
// TLSStreamFactory).
int BioFd(BIO* bio) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE when
// the client has gone; this one sends with MSG_NOSIGNAL.
const BIO_METHOD* SocketMethod() {
  // The static is built once, on the first call.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* created =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "test server socket");
    BIO_meth_set_write(created, [](BIO* bio, const char* data, int size) -> int {
      BIO_clear_retry_flags(bio);
      const ssize_t sent = send(BioFd(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
      // Setting the retry flag makes SSL_get_error report WANT_WRITE, so Retry waits for the
      // socket instead of failing.
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_write(bio);
      return static_cast<int>(sent);
    });
    BIO_meth_set_read(created, [](BIO* bio, char* data, int size) -> int {
      BIO_clear_retry_flags(bio);
      const ssize_t received = recv(BioFd(bio), data, static_cast<std::size_t>(size), 0);
      if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_read(bio);
      return static_cast<int>(received);
    });
    BIO_meth_set_ctrl(created, [](BIO*, int command, long, void*) -> long {
      // Flush is answered with success; every other control query gets 0.
      return command == BIO_CTRL_FLUSH ? 1 : 0;
    });
    BIO_meth_set_create(created, [](BIO* bio) -> int {
      BIO_set_init(bio, 1);
      return 1;
    });
    return created;
  }();
  return method;
}

struct SSLDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct ContextDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

class TLSStream final : public HTTPServerStream {
 public:
  TLSStream(Socket socket, std::unique_ptr<SSL, SSLDeleter> ssl, const std::atomic<bool>& stopping)
      : socket_(std::move(socket)), ssl_(std::move(ssl)), stopping_(stopping) {}
  // CloseWrite clears `handshake_done_`, so a stream already shut down is not shut down twice. The
  // body runs before the members are destroyed, and `ssl_` is destroyed before `socket_` because
  // it is declared after it.
  ~TLSStream() override {
    if (handshake_done_) SSL_shutdown(ssl_.get());
  }

  Result<void> Handshake() {
    Result<int> accepted = Retry([&] { return SSL_accept(ssl_.get()); });
    if (!accepted) return accepted.error();
    handshake_done_ = true;
    return {};
  }

  Result<std::size_t> Read(char* data, std::size_t size) override {
    std::size_t got = 0;
    // A clean close_notify or a syscall-level end counts as end of stream, so Read returns 0 bytes
    // rather than an error.
    Result<int> read = Retry([&] { return SSL_read_ex(ssl_.get(), data, size, &got); },
                             /*eof_is_zero=*/true);
    if (!read) return read.error();
    return *read > 0 ? got : 0;
  }

  Result<void> Write(std::string_view data) override {
    while (!data.empty()) {
      std::size_t sent = 0;
      Result<int> written =
          Retry([&] { return SSL_write_ex(ssl_.get(), data.data(), data.size(), &sent); });
      if (!written) return written.error();
      // Only the bytes OpenSSL reports as sent are dropped; the loop repeats until `data` is
      // empty.
      data.remove_prefix(sent);
    }
    return {};
  }

  void CloseWrite() override {
    SSL_shutdown(ssl_.get());
    handshake_done_ = false;
    http_server_internal::ShutdownSend(socket_);
  }

 private:
  // Calls `operation` until it succeeds, waiting on the socket in between.
  template <class Operation>
  Result<int> Retry(Operation operation, bool eof_is_zero = false) {
    while (true) {
      // Clearing the queue first means SSL_get_error and OpenSSLErrors see only this call's
      // errors.
      ERR_clear_error();
      const int result = operation();
      if (result > 0) return result;
      const int reason = SSL_get_error(ssl_.get(), result);
      if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
        const Readiness readiness =
            reason == SSL_ERROR_WANT_READ ? Readiness::kReadable : Readiness::kWritable;
        // If the wait fails, its error ends the retry.
        if (Result<void> ready = WaitUntilReady(socket_, readiness, stopping_); !ready)
          return ready.error();
        continue;
      }
      if (eof_is_zero && (reason == SSL_ERROR_ZERO_RETURN || reason == SSL_ERROR_SYSCALL)) return 0;
      return Errorf("TLS: %s", OpenSSLErrors());
    }
  }

  Socket socket_;
  std::unique_ptr<SSL, SSLDeleter> ssl_;
  const std::atomic<bool>& stopping_;
  bool handshake_done_ = false;
};

}  // namespace

Result<TestCertificates> TestCertificates::Make() {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) return Errorf("temporary directory: %s", error.message());
  std::string pattern = (base / "tvn-tls-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    return Errorf("mkdtemp: %s", std::string(std::strerror(errno)));
  // From here on, any early return destroys `result`, which removes the directory. The successful
  // return moves it out, and the move constructor clears the source so only one object removes the
  // directory.
  TestCertificates result(pattern);

  Result<std::string> openssl = FindProgram("openssl");
  if (!openssl) return openssl.error();
  const std::string dir = result.dir_;
  const std::string extensions = dir + "/server.ext";
  {
    std::ofstream out(extensions);
    out << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
           "basicConstraints=critical,CA:FALSE\n"
           "keyUsage=critical,digitalSignature\n"
           "extendedKeyUsage=serverAuth\n";
    if (!out) return Errorf("writing %s", extensions);
  }
  // The order matters: the third step signs the CSR from the second step with the CA key from the
  // first. Both keys are P-256 EC keys, and both certificates are valid for two days.
  const std::vector<std::vector<std::string>> steps = {
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", dir + "/ca.key", "-out", result.ca_file_, "-days", "2", "-subj",
       "/CN=Talvane Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       result.key_file_, "-out", dir + "/server.csr", "-subj", "/CN=127.0.0.1"},
      {"x509", "-req", "-in", dir + "/server.csr", "-CA", result.ca_file_, "-CAkey",
       dir + "/ca.key", "-CAcreateserial", "-out", result.cert_file_, "-days", "2", "-extfile",
       extensions},
  };
  for (const auto& step : steps) {
    if (Result<void> ran = RunOpenSSL(*openssl, step); !ran) return ran.error();
  }
  return result;
}

TestCertificates::TestCertificates(std::string dir)
    : dir_(std::move(dir)),
      ca_file_(dir_ + "/ca.pem"),
      cert_file_(dir_ + "/server.pem"),
      key_file_(dir_ + "/server.key") {}

TestCertificates::TestCertificates(TestCertificates&& other) noexcept
    : dir_(std::move(other.dir_)),
      ca_file_(std::move(other.ca_file_)),
      cert_file_(std::move(other.cert_file_)),
      key_file_(std::move(other.key_file_)) {
  // An empty `dir_` tells the destructor to leave the directory alone.
  other.dir_.clear();
}

TestCertificates::~TestCertificates() {
  if (dir_.empty()) return;
  std::error_code ignored;
  // Removal errors are ignored.
  std::filesystem::remove_all(dir_, ignored);
}

Result<HTTPStreamFactory> TLSStreamFactory(const std::string& cert_file,
                                           const std::string& key_file) {
  // The context is shared with every copy of the returned factory and freed when the last copy
  // goes away.
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), ContextDeleter());
  if (!context) return Errorf("SSL_CTX_new: %s", OpenSSLErrors());
  if (SSL_CTX_use_certificate_chain_file(context.get(), cert_file.c_str()) != 1)
    return Errorf("loading %s: %s", cert_file, OpenSSLErrors());
  if (SSL_CTX_use_PrivateKey_file(context.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    return Errorf("loading %s: %s", key_file, OpenSSLErrors());
  return HTTPStreamFactory(
      [context](Socket connection,
                const std::atomic<bool>& stopping) -> Result<std::unique_ptr<HTTPServerStream>> {
        std::unique_ptr<SSL, SSLDeleter> ssl(SSL_new(context.get()));
        if (!ssl) return Errorf("SSL_new: %s", OpenSSLErrors());
        BIO* bio = BIO_new(SocketMethod());
        if (bio == nullptr) return Errorf("BIO_new: %s", OpenSSLErrors());
        BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(connection.Get())));
        // The same BIO serves both reading and writing; SSL_set_bio hands it to the SSL object,
        // which frees it.
        SSL_set_bio(ssl.get(), bio, bio);
        auto stream = std::make_unique<TLSStream>(std::move(connection), std::move(ssl), stopping);
        // If the handshake fails, the stream is destroyed with `handshake_done_` still false, so
        // no shutdown is attempted.
        if (Result<void> handshake = stream->Handshake(); !handshake) return handshake.error();
        return std::unique_ptr<HTTPServerStream>(std::move(stream));
      });
}

}  // namespace tvn::testing
