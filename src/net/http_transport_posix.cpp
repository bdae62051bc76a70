// libcurl implementation of the HTTP transport.
//
// Each exchange runs on its own multi handle, driven on the caller's thread:
// Send drives it until the header fields of the final answer are in, Read
// until enough of the body has arrived. The write callback pauses the transfer
// as soon as the caller's request is satisfied, so the body waits in the
// socket rather than in memory. A context that ends wakes the waiting thread
// through curl_multi_wakeup.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/secret.h"
#include "net/http_transport.h"

namespace tvn::net {
namespace {

using Clock = std::chrono::steady_clock;
using http_internal::AppendHeaderLine;
using http_internal::EarliestDeadline;
using http_internal::RequestError;
using http_internal::TimeLimitError;

Result<void> InitCurl() {
  // curl_global_init is not safe to race with itself; a local static is.
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) return Errorf("initialising libcurl: %s", curl_easy_strerror(code));
  return {};
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};

// Header field lines for libcurl, which may carry a bearer token. Each line is
// built in a buffer of exactly its size and zeroed once curl_slist_append has
// copied it; the copies in the list are zeroed before the list is freed.
// (libcurl also writes the whole request into a buffer of its own, which is
// freed without zeroing and cannot be reached from here.)
class HeaderLines {
 public:
  HeaderLines() = default;
  HeaderLines(const HeaderLines&) = delete;
  HeaderLines& operator=(const HeaderLines&) = delete;
  ~HeaderLines() {
    for (curl_slist* node = list_; node != nullptr; node = node->next) {
      if (node->data != nullptr)
        SecureZero(std::span(reinterpret_cast<std::uint8_t*>(node->data), std::strlen(node->data)));
    }
    curl_slist_free_all(list_);
  }

  // Adds the line `name` `separator` `value`; false when out of memory.
  bool Append(std::string_view name, std::string_view separator = {}, std::string_view value = {}) {
    std::string line;
    line.reserve(name.size() + separator.size() + value.size());
    line.append(name).append(separator).append(value);
    curl_slist* const list = curl_slist_append(list_, line.c_str());
    SecureZero(line);
    if (list == nullptr) return false;
    list_ = list;
    return true;
  }

  curl_slist* Get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// The transfer's copy of the request body, zeroed when the transfer ends.
struct RequestBody {
  std::string text;
  RequestBody() = default;
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;
  ~RequestBody() { SecureZero(text); }
};

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// One request and its response, from the first byte sent to the last one read.
class Transfer {
 public:
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (attached_) curl_multi_remove_handle(multi_.get(), easy_.get());
  }

  // `client_deadline` is the end of the client's own time limit. The
  // deadline of a context is enforced by Drive, since Send and Read may be
  // given different contexts.
  Result<void> Setup(const HTTPRequest& request, const HTTPClientOptions& options,
                     std::optional<Clock::time_point> client_deadline) {
    easy_.reset(curl_easy_init());
    multi_.reset(curl_multi_init());
    if (!easy_ || !multi_) return Error::New("libcurl: out of memory");
    error_buffer_[0] = '\0';
    body_.text = request.body;
    CURL* easy = easy_.get();

    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
      has_content_type = has_content_type || EqualsFold(name, "Content-Type");
      // "Name:" would remove a header curl adds; "Name;" sends it empty.
      const bool appended =
          value.empty() ? header_lines_.Append(name, ";") : header_lines_.Append(name, ": ", value);
      if (!appended) return Error::New("libcurl: out of memory");
    }
    // A server that ignores "Expect: 100-continue" would cost a second's wait.
    if (!header_lines_.Append("Expect:")) return Error::New("libcurl: out of memory");

    CURLcode code = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
      if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    // A proxy from the environment must never see loopback traffic.
    set(CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty()) set(CURLOPT_CAINFO, options.ca_file.c_str());
    set(CURLOPT_ERRORBUFFER, error_buffer_);
    set(CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
    set(CURLOPT_WRITEDATA, this);
    if (!options.user_agent.empty()) set(CURLOPT_USERAGENT, options.user_agent.c_str());
    if (client_deadline) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*client_deadline - Clock::now());
      set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(left.count(), 1)));
    }

    if (request.method == "GET" && request.body.empty()) {
      set(CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD" && request.body.empty()) {
      set(CURLOPT_NOBODY, 1L);
    } else if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
               request.method == "PATCH") {
      set(CURLOPT_POSTFIELDS, body_.text.data());
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.text.size()));
      if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
      // Otherwise curl would claim a form encoding the caller never chose.
      if (!has_content_type && !header_lines_.Append("Content-Type:"))
        return Error::New("libcurl: out of memory");
    } else {
      set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    set(CURLOPT_HTTPHEADER, header_lines_.Get());
    if (code != CURLE_OK) return Errorf("libcurl: %s", curl_easy_strerror(code));

    if (const CURLMcode added = curl_multi_add_handle(multi_.get(), easy); added != CURLM_OK)
      return Errorf("libcurl: %s", curl_multi_strerror(added));
    attached_ = true;
    deadline_ = client_deadline;
    return {};
  }

  // Runs the transfer until `satisfied` holds or the transfer has ended.
  Result<void> Drive(const Context& ctx, const std::function<bool()>& satisfied) {
    CURLM* multi = multi_.get();
    const EndCallback wake = ctx.AfterEnd([multi] { curl_multi_wakeup(multi); });
    while (true) {
      if (Result<void> ended = ctx.Err(); !ended) return ended.error();
      const auto deadline = EarliestDeadline(ctx, deadline_);
      if (deadline && Clock::now() >= *deadline) return TimeLimitError(ctx, deadline_);

      int running = 0;
      if (const CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK)
        return Errorf("libcurl: %s", curl_multi_strerror(code));
      int queued = 0;
      while (const CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy_.get()) {
          done_ = true;
          result_ = message->data.result;
        }
      }
      if (satisfied() || done_) return {};

      int wait_ms = 1000;
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, wait_ms));
      }
      if (const CURLMcode code = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
          code != CURLM_OK)
        return Errorf("libcurl: %s", curl_multi_strerror(code));
    }
  }

  // Why the transfer ended badly, in the caller's terms.
  Error Failure(const Context& ctx) const {
    switch (result_) {
      case CURLE_OPERATION_TIMEDOUT:
        return TimeLimitError(ctx, deadline_);
      case CURLE_PARTIAL_FILE:
        return kErrUnexpectedEOF;
      default:
        if (error_buffer_[0] != '\0') return Error::New(error_buffer_);
        return Error::New(curl_easy_strerror(result_));
    }
  }

  bool HeadersDone() const { return headers_done_; }
  bool Done() const { return done_; }
  bool Failed() const { return done_ && result_ != CURLE_OK; }
  int StatusCode() const { return status_code_; }
  const std::string& Reason() const { return reason_; }
  HTTPHeaders TakeHeaders() { return std::move(headers_); }

  std::size_t Buffered() const { return buffer_.size(); }

  // Lets the body flow again until `want` bytes are held.
  void Want(std::size_t want) {
    want_ = want;
    if (paused_) {
      paused_ = false;
      // May call OnWrite at once with the data held back when it paused.
      curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
    }
  }

  std::string Take(std::size_t max_bytes) {
    std::string out;
    if (buffer_.size() <= max_bytes) {
      out.swap(buffer_);
    } else {
      out.assign(buffer_, 0, max_bytes);
      buffer_.erase(0, max_bytes);
    }
    return out;
  }

 private:
  static bool EqualsFold(std::string_view a, std::string_view b) {
    return std::ranges::equal(
        a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
  }

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
    static_cast<Transfer*>(self)->HeaderLine(std::string_view(data, size * count));
    return size * count;
  }

  static std::size_t OnWrite(char* data, std::size_t size, std::size_t count, void* self) {
    Transfer& transfer = *static_cast<Transfer*>(self);
    if (transfer.buffer_.size() >= transfer.want_) {
      transfer.paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    transfer.buffer_.append(data, size * count);
    return size * count;
  }

  void HeaderLine(std::string_view line) {
    if (headers_done_) return;  // trailer fields after a chunked body
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
      line.remove_suffix(1);
    if (StartsWith(line, "HTTP/")) {
      // "HTTP/1.1 302 Found": a new answer (an interim 1xx may come first).
      headers_.clear();
      reason_.clear();
      status_code_ = 0;
      const std::size_t blank = line.find(' ');
      std::string_view rest = blank == std::string_view::npos ? "" : line.substr(blank + 1);
      while (!rest.empty() && rest.front() == ' ')
        rest.remove_prefix(1);
      const std::size_t end = rest.find(' ');
      const std::string_view code = rest.substr(0, end);
      for (const char c : code.substr(0, 3)) {
        if (c < '0' || c > '9') break;
        status_code_ = status_code_ * 10 + (c - '0');
      }
      if (end != std::string_view::npos) reason_ = std::string(rest.substr(end + 1));
      return;
    }
    if (line.empty()) {
      // Interim answers (100 Continue, 103 Early Hints) precede the real one.
      if (status_code_ >= 100 && status_code_ < 200 && status_code_ != 101) return;
      headers_done_ = true;
      return;
    }
    AppendHeaderLine(headers_, line);
  }

  // What the easy handle points to outlives it: members are destroyed in
  // reverse order.
  RequestBody body_;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  HeaderLines header_lines_;
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
  bool attached_ = false;
  std::optional<Clock::time_point> deadline_;

  int status_code_ = 0;
  std::string reason_;
  HTTPHeaders headers_;
  bool headers_done_ = false;

  std::string buffer_;
  std::size_t want_ = 0;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

class CurlBody final : public HTTPBody {
 public:
  explicit CurlBody(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}

  Result<std::string> Read(const Context& ctx, std::size_t max_bytes) override {
    if (error_) return *error_;
    if (max_bytes == 0) return std::string();
    if (transfer_->Buffered() < max_bytes && !transfer_->Done()) {
      transfer_->Want(max_bytes);
      Result<void> driven =
          transfer_->Drive(ctx, [&] { return transfer_->Buffered() >= max_bytes; });
      transfer_->Want(0);
      if (!driven) {
        error_ = driven.error();
        return *error_;
      }
    }
    // A body cut short fails the read unless it already holds what was asked.
    if (transfer_->Failed() && transfer_->Buffered() < max_bytes) {
      error_ = transfer_->Failure(ctx);
      return *error_;
    }
    return transfer_->Take(max_bytes);
  }

 private:
  std::unique_ptr<Transfer> transfer_;
  std::optional<Error> error_;
};

class CurlClient final : public HTTPClient {
 public:
  explicit CurlClient(HTTPClientOptions options) : options_(std::move(options)) {}

  Result<HTTPResponse> Send(const Context& ctx, const HTTPRequest& request,
                            const RedirectPolicy& redirect_policy) override {
    if (Result<void> valid = http_internal::ValidateForSend(request); !valid)
      return RequestError(request, valid.error());
    if (Result<void> ended = ctx.Err(); !ended) return RequestError(request, ended.error());
    if (Result<void> init = InitCurl(); !init) return RequestError(request, init.error());

    std::optional<Clock::time_point> client_deadline;
    if (options_.timeout > std::chrono::nanoseconds::zero())
      client_deadline = Clock::now() + options_.timeout;
    auto transfer = std::make_unique<Transfer>();
    if (Result<void> setup = transfer->Setup(request, options_, client_deadline); !setup)
      return RequestError(request, setup.error());
    if (Result<void> driven = transfer->Drive(ctx, [&] { return transfer->HeadersDone(); });
        !driven)
      return RequestError(request, driven.error());
    if (!transfer->HeadersDone()) {
      if (transfer->Failed()) return RequestError(request, transfer->Failure(ctx));
      return RequestError(request, Error::New("malformed HTTP response"));
    }

    HTTPResponse response;
    response.status_code = transfer->StatusCode();
    response.status = StatusLine(response.status_code, transfer->Reason());
    response.headers = transfer->TakeHeaders();
    if (!HeaderValue(response.headers, "Transfer-Encoding")) {
      if (const auto length = HeaderValue(response.headers, "Content-Length"))
        response.content_length = http_internal::ParseContentLength(*length);
    }
    if (response.status_code >= 300 && response.status_code < 400 && redirect_policy) {
      if (const auto location = HeaderValue(response.headers, "Location")) {
        if (Result<void> allowed = redirect_policy(request, *location); !allowed)
          return RequestError(request, allowed.error());
      }
    }
    response.body = std::make_unique<CurlBody>(std::move(transfer));
    return response;
  }

 private:
  const HTTPClientOptions options_;
};

}  // namespace

std::unique_ptr<HTTPClient> NewHTTPClient(HTTPClientOptions options) {
  return std::make_unique<CurlClient>(std::move(options));
}

}  // namespace tvn::net
