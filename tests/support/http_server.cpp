/*
 * Implements the scriptable test server. An acceptor thread polls the loopback listener and starts
 * one worker thread per accepted connection. Each worker wraps its socket in a stream and parses
 * requests with RequestReader. It records each request under mutex_, notifies changed_, then
 * writes the scripted answer with its pauses. All threads share stopping_: waits poll it every
 * interval or wake on changed_. That lets Stop set it, join the acceptor so no new workers appear,
 * and then join every worker.
 */
#include "tests/support/http_server.h"

#include <algorithm>
#include <cctype>

#include "base/format.h"

namespace tvn::testing {
namespace {

using http_server_internal::Readiness;
using http_server_internal::Socket;

// Limit on buffered bytes while looking for the end of a head. It is checked before each read, so
// the buffer can overshoot it by up to one 16 KiB read.
constexpr std::size_t kMaxHead = 1 << 20;
// The longest any wait blocks before stopping_ is checked again, so it bounds how long Stop waits
// for idle threads.
constexpr auto kPollInterval = std::chrono::milliseconds(20);

const Error kErrStopping = Error::New("test HTTP server stopping");

// Compares byte by byte after tolower, so ASCII case is ignored; strings of different lengths are
// unequal.
bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Strips only spaces and tabs, the optional whitespace around a header value: "  a b\t" becomes "a
// b".
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// An unknown code gets an empty phrase, so the status line is "HTTP/1.1 299 " with the trailing
// blank.
std::string_view Reason(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

// The socket calls report kWouldBlock when no progress is possible. The stream then waits for
// readiness and tries again, and fails with kErrStopping once the server stops.
class PlainStream final : public HTTPServerStream {
 public:
  PlainStream(Socket socket, const std::atomic<bool>& stopping)
      : socket_(std::move(socket)), stopping_(stopping) {}

  // Returns the first real result, which is a byte count, 0 at end of stream, or an error; only
  // the would-block value loops.
  Result<std::size_t> Read(char* data, std::size_t size) override {
    while (true) {
      Result<std::size_t> received = http_server_internal::ReceiveSome(socket_, data, size);
      if (!received || *received != http_server_internal::kWouldBlock) return received;
      if (Result<void> ready = WaitUntilReady(socket_, Readiness::kReadable, stopping_); !ready)
        return ready.error();
    }
  }

  // A send may take part of the data, so the view advances by the count sent until nothing is
  // left.
  Result<void> Write(std::string_view data) override {
    while (!data.empty()) {
      Result<std::size_t> sent = http_server_internal::SendSome(socket_, data.data(), data.size());
      if (!sent) return sent.error();
      if (*sent == http_server_internal::kWouldBlock) {
        if (Result<void> ready = WaitUntilReady(socket_, Readiness::kWritable, stopping_); !ready)
          return ready.error();
        continue;
      }
      data.remove_prefix(*sent);
    }
    return {};
  }

  // A half-close: the client sees end of stream after the body, while the socket itself lives
  // until the stream is destroyed.
  void CloseWrite() override { http_server_internal::ShutdownSend(socket_); }

 private:
  Socket socket_;
  const std::atomic<bool>& stopping_;
};

// Reads requests off one connection, keeping what arrived beyond each one.
class RequestReader {
 public:
  explicit RequestReader(HTTPServerStream& stream) : stream_(stream) {}

  // The next request, nullopt at a clean end of the connection.
  Result<std::optional<RecordedRequest>> Next() {
    // Bytes are read until a blank line appears. A close counts as a clean end only when nothing
    // is buffered; otherwise it is an error.
    std::size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (pending_.size() > kMaxHead) return Error::New("request head too large");
      Result<bool> more = Fill();
      if (!more) return more.error();
      if (!*more) {
        if (pending_.empty()) return std::optional<RecordedRequest>();
        return Error::New("connection closed inside a request head");
      }
    }
    RecordedRequest request;
    const std::string head = pending_.substr(0, head_end);
    // Drops the head and its CRLFCRLF, so any body bytes now sit at the front of pending_.
    pending_.erase(0, head_end + 4);

    std::size_t line_end = head.find("\r\n");
    const std::string_view request_line = std::string_view(head).substr(0, line_end);
    // The method ends at the first space and the version starts after the last, so "GET /a b
    // HTTP/1.1" keeps the target "/a b". A line with fewer than two spaces is refused.
    const std::size_t first = request_line.find(' ');
    const std::size_t last = request_line.rfind(' ');
    if (first == std::string_view::npos || first == last)
      return Errorf("bad request line %q", request_line);
    request.method = request_line.substr(0, first);
    request.target = request_line.substr(first + 1, last - first - 1);
    request.version = request_line.substr(last + 1);

    // Each pass starts after the previous CRLF. The last field runs to the end of the head,
    // because the final CRLF left with the terminator. A head with only the request line skips
    // this loop.
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string_view line = std::string_view(head).substr(
          start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return Errorf("bad header line %q", line);
      request.headers.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(Trim(line.substr(colon + 1))));
    }

    // Any Transfer-Encoding value is read as chunked and wins over Content-Length. With neither
    // header, the body stays empty.
    if (const auto encoding = request.Header("Transfer-Encoding")) {
      Result<void> read = ReadChunked(request.body);
      if (!read) return read.error();
    } else if (const auto length = request.Header("Content-Length")) {
      // Decimal digits only, so "12" gives 1*10+2 = 12, and an empty value gives 0.
      std::size_t size = 0;
      for (const char c : *length) {
        if (c < '0' || c > '9') return Errorf("bad Content-Length %q", *length);
        size = size * 10 + static_cast<std::size_t>(c - '0');
      }
      Result<void> read = ReadExactly(size, request.body);
      if (!read) return read.error();
    }
    return std::optional<RecordedRequest>(std::move(request));
  }

 private:
  // False at the end of the stream.
  Result<bool> Fill() {
    char chunk[16 * 1024];
    Result<std::size_t> received = stream_.Read(chunk, sizeof chunk);
    if (!received) return received.error();
    if (*received == 0) return false;
    pending_.append(chunk, *received);
    return true;
  }

  Result<void> ReadExactly(std::size_t size, std::string& out) {
    while (pending_.size() < size) {
      Result<bool> more = Fill();
      if (!more) return more.error();
      if (!*more) return Error::New("connection closed inside a request body");
    }
    // Takes exactly `size` bytes and leaves the rest buffered for the next request on the
    // connection.
    out.append(pending_, 0, size);
    pending_.erase(0, size);
    return {};
  }

  Result<std::string> ReadLine() {
    std::size_t end;
    while ((end = pending_.find("\r\n")) == std::string::npos) {
      Result<bool> more = Fill();
      if (!more) return more.error();
      if (!*more) return Error::New("connection closed inside a chunked body");
    }
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 2);
    return line;
  }

  // The hex size is read until the first non-hex character, so "1a;ext=1" gives 26 and the
  // extension is ignored. An empty size line gives 0 and ends the body.
  Result<void> ReadChunked(std::string& out) {
    while (true) {
      Result<std::string> line = ReadLine();
      if (!line) return line.error();
      std::size_t size = 0;
      for (const char c : *line) {
        const int digit = std::isdigit(static_cast<unsigned char>(c))
                              ? c - '0'
                              : (std::isxdigit(static_cast<unsigned char>(c))
                                     ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                                     : -1);
        if (digit < 0) break;  // chunk extensions
        size = size * 16 + static_cast<std::size_t>(digit);
      }
      if (size == 0) {
        // Trailer fields up to the empty line.
        while (true) {
          Result<std::string> trailer = ReadLine();
          if (!trailer) return trailer.error();
          if (trailer->empty()) return {};
        }
      }
      if (Result<void> read = ReadExactly(size, out); !read) return read;
      std::string crlf;
      // The two bytes after each chunk's data are consumed without being checked.
      if (Result<void> read = ReadExactly(2, crlf); !read) return read;
    }
  }

  HTTPServerStream& stream_;
  std::string pending_;
};

}  // namespace

namespace http_server_internal {

// Waits in slices of kPollInterval and returns kErrStopping if the flag is set, even before the
// first wait.
Result<void> WaitUntilReady(const Socket& socket, Readiness readiness,
                            const std::atomic<bool>& stopping) {
  while (true) {
    if (stopping.load()) return kErrStopping;
    Result<bool> ready = WaitReady(socket, readiness, kPollInterval);
    if (!ready) return ready.error();
    if (*ready) return {};
  }
}

}  // namespace http_server_internal

// The first field whose name matches, ignoring case; later duplicates are never seen.
std::optional<std::string> FindHeader(const HeaderFields& headers, std::string_view name) {
  for (const auto& [field, value] : headers)
    if (EqualFold(field, name)) return value;
  return std::nullopt;
}

// port_ is handed to ListenLoopback before the acceptor starts, and URL() and Port() read it
// later. The thread holds a raw pointer, which stays valid because the destructor calls Stop, and
// Stop joins the thread.
Result<std::unique_ptr<HTTPServer>> HTTPServer::Start(Options options) {
  std::unique_ptr<HTTPServer> server(new HTTPServer(std::move(options)));
  Result<Socket> listener = http_server_internal::ListenLoopback(server->port_);
  if (!listener) return Errorf("test HTTP server: %w", listener.error());
  server->listener_ = std::move(*listener);
  server->acceptor_ = std::thread([raw = server.get()] { raw->AcceptLoop(); });
  return server;
}

std::string HTTPServer::URL() const {
  return Format("%s://127.0.0.1:%d", options_.scheme, port_);
}

void HTTPServer::Enqueue(ScriptedResponse response) {
  const std::lock_guard lock(mutex_);
  queue_.push_back(std::move(response));
}

std::vector<RecordedRequest> HTTPServer::Requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

bool HTTPServer::WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

std::size_t HTTPServer::Connections() const {
  const std::lock_guard lock(mutex_);
  return connections_;
}

std::size_t HTTPServer::AnswersCompleted() const {
  const std::lock_guard lock(mutex_);
  return answers_completed_;
}

// The flag is set under mutex_, so a waiter in Pause or WaitForRequests cannot check its predicate
// and then sleep through this notify.
void HTTPServer::Stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_.store(true);
  }
  changed_.notify_all();
  // The acceptor is joined first so workers_ stops growing. The list is then swapped out under the
  // lock and joined outside it, because the workers take mutex_ themselves. A second call finds
  // nothing to join.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    const std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (std::thread& worker : workers)
    worker.join();
  listener_.Close();
}

void HTTPServer::AcceptLoop() {
  // Wait errors and empty waits just loop back to check stopping_, and failed accepts are dropped.
  while (!stopping_.load()) {
    Result<bool> ready =
        http_server_internal::WaitReady(listener_, Readiness::kReadable, kPollInterval);
    if (!ready || !*ready) continue;
    Result<Socket> connection = http_server_internal::AcceptConnection(listener_);
    if (!connection || !connection->Valid()) continue;
    const std::lock_guard lock(mutex_);
    ++connections_;
    workers_.emplace_back(
        [this, socket = std::move(*connection)]() mutable { Serve(std::move(socket)); });
  }
}

// True when the whole duration passes without a stop. A zero or negative duration does not wait
// and only reports whether the server is still running.
bool HTTPServer::Pause(std::chrono::milliseconds duration) {
  if (duration <= std::chrono::milliseconds::zero()) return !stopping_.load();
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, duration, [&] { return stopping_.load(); });
}

// The handler runs without the lock and sees every request. Otherwise queued answers go out in
// order, and an empty queue gives a 500.
ScriptedResponse HTTPServer::Answer(const RecordedRequest& request) {
  if (options_.handler) return options_.handler(request);
  const std::lock_guard lock(mutex_);
  if (queue_.empty()) return {.status_code = 500, .body = "no scripted answer\n"};
  ScriptedResponse response = std::move(queue_.front());
  queue_.pop_front();
  return response;
}

void HTTPServer::Serve(Socket connection) {
  std::unique_ptr<HTTPServerStream> stream;
  if (options_.stream_factory) {
    Result<std::unique_ptr<HTTPServerStream>> wrapped =
        options_.stream_factory(std::move(connection), stopping_);
    // A failed wrap ends the connection without an answer.
    if (!wrapped) return;  // a client that refused the handshake, or a stop
    stream = std::move(*wrapped);
  } else {
    stream = std::make_unique<PlainStream>(std::move(connection), stopping_);
  }
  RequestReader reader(*stream);
  // Each request is recorded and notified before its answer is chosen, so WaitForRequests returns
  // even for silent answers.
  while (!stopping_.load()) {
    Result<std::optional<RecordedRequest>> next = reader.Next();
    if (!next || !next->has_value()) return;
    const RecordedRequest& request = **next;
    {
      const std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    changed_.notify_all();

    const ScriptedResponse response = Answer(request);
    // Holds the connection open until the server stops, since a stop cuts the 24-hour pause short.
    if (response.silent) {
      Pause(std::chrono::hours(24));
      return;
    }
    if (!Pause(response.delay_before)) return;

    // A scripted status_line replaces both the code and the reason.
    std::string head = response.status_line.value_or(
        Format("HTTP/1.1 %d %s", response.status_code,
               response.reason.value_or(std::string(Reason(response.status_code)))));
    head += "\r\n";
    for (const auto& [name, value] : response.headers)
      head += name + ": " + value + "\r\n";
    // Any explicit content_length, even one equal to the body size, forces a close after the
    // answer.
    const bool declared_other = response.content_length.has_value();
    if (!response.no_content_length) {
      head +=
          Format("Content-Length: %d\r\n", response.content_length.value_or(response.body.size()));
    }
    // The connection closes when asked to, when there is no length or a declared one, or when the
    // client sent Connection: close.
    const bool close = response.close || response.no_content_length || declared_other ||
                       EqualFold(request.Header("Connection").value_or(""), "close");
    if (close) head += "Connection: close\r\n";
    head += "\r\n";
    if (!stream->Write(head)) return;
    if (!Pause(response.delay_body)) return;

    // A chunk size of 0 is treated as 1 so the loop advances. A 10-byte body with chunk 4 goes out
    // as 4, 4 and 2 bytes, with two pauses between them.
    const std::size_t chunk = std::max<std::size_t>(response.chunk_size, 1);
    for (std::size_t offset = 0; offset < response.body.size(); offset += chunk) {
      if (offset > 0 && !Pause(response.delay_between_chunks)) return;
      if (!stream->Write(std::string_view(response.body).substr(offset, chunk))) return;
    }
    {
      // Counted only after the whole body is written; a failed write returns before this point.
      const std::lock_guard lock(mutex_);
      ++answers_completed_;
    }
    // After the half-close, returning destroys the stream and ends the connection.
    if (close) {
      stream->CloseWrite();
      return;
    }
  }
}

}  // namespace tvn::testing
