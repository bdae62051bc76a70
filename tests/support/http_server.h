// A scriptable HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients. It
// records every request and answers each one as the test scripts it: any
// status line, header fields and body, a declared length that lies, slow or
// silent answers.
//
//   auto server = HTTPServer::Start();
//   ASSERT_TRUE(server.has_value());
//   (*server)->Enqueue({.status_code = 302, .headers = {{"Location", "/elsewhere"}}});
//   ... send to (*server)->URL() + "/path" ...
//   EXPECT_EQ((*server)->Requests().size(), 1u);
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "tests/support/http_server_socket.h"

namespace tvn::testing {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// The value of the first field named `name` (any case).
std::optional<std::string> FindHeader(const HeaderFields& headers, std::string_view name);

struct RecordedRequest {
  std::string method;
  std::string target;   // path and query as sent ("/api/meta?x=1")
  std::string version;  // "HTTP/1.1"
  HeaderFields headers;
  std::string body;

  std::optional<std::string> Header(std::string_view name) const {
    return FindHeader(headers, name);
  }
};

struct ScriptedResponse {
  int status_code = 200;
  // The reason phrase; by default the usual one for the code. An empty one
  // gives "HTTP/1.1 200 " (with the blank).
  std::optional<std::string> reason{};
  // The whole status line (without CRLF), instead of the two above.
  std::optional<std::string> status_line{};
  HeaderFields headers{};
  std::string body{};
  // The declared Content-Length, when it should not be the body's size. The
  // body is sent as it is and the connection is closed after it.
  std::optional<std::uint64_t> content_length{};
  // No Content-Length at all: the end of the connection ends the body.
  bool no_content_length = false;
  // Close the connection after this answer.
  bool close = false;
  std::chrono::milliseconds delay_before{0};  // before the status line
  std::chrono::milliseconds delay_body{0};    // between the header and the body
  // The body goes out in pieces of this size, with a pause between them.
  std::size_t chunk_size = 64 * 1024;
  std::chrono::milliseconds delay_between_chunks{0};
  // Never answer; the connection stays open until the server stops.
  bool silent = false;
};

// A byte stream over one accepted connection: plain TCP or TLS. Reads and
// writes wait as long as needed but fail promptly once the server stops.
class HTTPServerStream {
 public:
  virtual ~HTTPServerStream() = default;
  // Some bytes, or 0 at the end of the stream.
  virtual Result<std::size_t> Read(char* data, std::size_t size) = 0;
  virtual Result<void> Write(std::string_view data) = 0;
  // Ends the sending side cleanly; the stream is closed when destroyed.
  virtual void CloseWrite() = 0;
};

using HTTPStreamFactory = std::function<Result<std::unique_ptr<HTTPServerStream>>(
    http_server_internal::Socket connection, const std::atomic<bool>& stopping)>;

class HTTPServer {
 public:
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  struct Options {
    // Answers every request when set; otherwise the queue of Enqueue is used,
    // and a request without a queued answer gets 500.
    Handler handler{};
    // Wraps each connection (TLS); plain TCP when empty.
    HTTPStreamFactory stream_factory{};
    std::string scheme = "http";  // of URL()
  };

  static Result<std::unique_ptr<HTTPServer>> Start(Options options);
  static Result<std::unique_ptr<HTTPServer>> Start() { return Start(Options{}); }

  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;
  ~HTTPServer() { Stop(); }

  // "http://127.0.0.1:<port>"
  std::string URL() const;
  std::uint16_t Port() const { return port_; }

  // Adds an answer for a later request, in order.
  void Enqueue(ScriptedResponse response);

  // Every request received so far, in order of arrival.
  std::vector<RecordedRequest> Requests() const;
  // Waits until at least `count` requests have arrived.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const;
  // Connections accepted so far.
  std::size_t Connections() const;
  // Answers written out completely (status line, header and whole body).
  std::size_t AnswersCompleted() const;

  // Closes every connection and joins the server's threads. Idempotent.
  void Stop();

 private:
  explicit HTTPServer(Options options) : options_(std::move(options)) {}

  void AcceptLoop();
  void Serve(http_server_internal::Socket connection);
  ScriptedResponse Answer(const RecordedRequest& request);
  // Sleeps for `duration` unless the server stops first; false if it did.
  bool Pause(std::chrono::milliseconds duration);

  const Options options_;
  http_server_internal::Socket listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedRequest> requests_;
  std::deque<ScriptedResponse> queue_;
  std::size_t connections_ = 0;
  std::size_t answers_completed_ = 0;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace tvn::testing
