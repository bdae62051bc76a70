// WinHTTP implementation of the HTTP transport.
//
// The session is asynchronous: every network step (send, receive the header,
// read the body) is started and then awaited on a condition variable that the
// status callback signals. Waiting this way lets a context that ends, or a
// deadline that passes, stop the wait at once; the request handle is then
// closed by the waiting thread itself, never from another thread while a call
// is using it. What an abandoned operation may still touch (the status flags,
// the read buffer, the request body) lives in a shared state that the handle
// keeps alive until WinHTTP reports it closed.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/secret.h"
#include "base/utf16.h"
#include "net/http_transport.h"
#include "net/winhttp_failure_win32.h"

namespace tvn::net {
namespace {

using Clock = std::chrono::steady_clock;
using http_internal::AppendHeaderLine;
using http_internal::EarliestDeadline;
using http_internal::RequestError;
using http_internal::TimeLimitError;
using http_internal::TrimBlanks;
using http_internal::WinHTTPError;
using http_internal::WinHTTPFailure;

constexpr DWORD kReadChunk = 64 * 1024;

// Owns one HINTERNET.
class InternetHandle {
 public:
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET handle) : handle_(handle) {}
  InternetHandle(InternetHandle&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)) {}
  InternetHandle& operator=(InternetHandle&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() { Close(); }

  HINTERNET Get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void Close() {
    if (handle_ != nullptr) WinHttpCloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HINTERNET handle_ = nullptr;
};

// What the status callback reports about the one operation in flight.
struct AsyncState {
  AsyncState() = default;
  AsyncState(const AsyncState&) = delete;
  AsyncState& operator=(const AsyncState&) = delete;
  // The last reference goes once WinHTTP has let go of the request, so
  // nothing reads the body any more.
  ~AsyncState() { SecureZero(request_body); }

  std::mutex mutex;
  std::condition_variable changed;
  bool completed = false;
  DWORD error = 0;
  DWORD bytes = 0;
  DWORD secure_flags = 0;
  // Buffers an abandoned operation may still use. The body is the caller's
  // and may be secret: it is zeroed once the answer has begun, and when the
  // state goes.
  std::string request_body;
  std::vector<char> read_buffer;
};

// The request handle's context value: it keeps the state alive until
// WinHTTP reports the handle closed.
using StateHolder = std::shared_ptr<AsyncState>;

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* holder = reinterpret_cast<StateHolder*>(context);
  if (holder == nullptr) return;
  AsyncState& state = **holder;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete holder;
    return;
  }
  {
    const std::lock_guard lock(state.mutex);
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        if (info != nullptr && length >= sizeof(DWORD))
          state.secure_flags = *static_cast<const DWORD*>(info);
        return;
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        state.bytes = info != nullptr ? *static_cast<const DWORD*>(info) : 0;
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        state.bytes = length;
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        state.error = info != nullptr ? static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError
                                      : ERROR_WINHTTP_INTERNAL_ERROR;
        break;
      default:
        return;
    }
    state.completed = true;
  }
  state.changed.notify_all();
}

// Zeroes the characters of `text`, then empties it.
void SecureZeroWide(std::wstring& text) {
  SecureZero(
      std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size() * sizeof(wchar_t)));
  text.clear();
}

// The request's header fields as WinHTTP takes them: "Name: value\r\n" each,
// in UTF-16. They may carry a bearer token, so the text is built without
// leaving partial copies behind (its buffer is reserved at full size at
// once, and each converted piece is zeroed) and is zeroed when it goes.
class HeaderText {
 public:
  explicit HeaderText(const HTTPHeaders& headers) {
    // UTF-16 never needs more units than UTF-8 has bytes.
    std::size_t size = 0;
    for (const auto& [name, value] : headers)
      size += name.size() + value.size() + 4;
    text_.reserve(size);
    for (const auto& [name, value] : headers) {
      Append(name);
      text_ += L": ";
      Append(value);
      text_ += L"\r\n";
    }
  }
  HeaderText(const HeaderText&) = delete;
  HeaderText& operator=(const HeaderText&) = delete;
  ~HeaderText() { SecureZeroWide(text_); }

  const wchar_t* Get() const {
    return text_.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : text_.c_str();
  }
  DWORD Size() const { return static_cast<DWORD>(text_.size()); }

 private:
  void Append(std::string_view utf8) {
    std::wstring piece = WideFromUtf8(utf8);
    text_ += piece;
    SecureZeroWide(piece);
  }

  std::wstring text_;
};

std::optional<std::wstring> QueryHeaderText(HINTERNET request, DWORD query) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                           WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  text.resize(size / sizeof(wchar_t));
  return text;
}

// The fields of "HTTP/1.1 200 OK\r\nName: value\r\n...\r\n\r\n".
HTTPHeaders ParseRawHeaders(std::string_view raw) {
  HTTPHeaders headers;
  bool first = true;
  while (!raw.empty()) {
    const std::size_t end = raw.find("\r\n");
    const std::string_view line = raw.substr(0, end);
    raw.remove_prefix(end == std::string_view::npos ? raw.size() : end + 2);
    if (first) {
      first = false;
      continue;
    }
    AppendHeaderLine(headers, line);
  }
  return headers;
}

// The pieces of a URL that WinHTTP takes apart.
struct URLParts {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query, without the fragment
  bool secure = false;
};

Result<URLParts> CrackURL(const std::string& url) {
  const std::wstring wide = WideFromUtf8(url);
  URL_COMPONENTS components{};
  components.dwStructSize = sizeof components;
  components.dwSchemeLength = static_cast<DWORD>(-1);
  components.dwHostNameLength = static_cast<DWORD>(-1);
  components.dwUrlPathLength = static_cast<DWORD>(-1);
  components.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &components))
    return WinHTTPError("reading the URL", GetLastError());
  URLParts parts;
  parts.host.assign(components.lpszHostName, components.dwHostNameLength);
  parts.port = components.nPort;
  parts.secure = components.nScheme == INTERNET_SCHEME_HTTPS;
  parts.path.assign(components.lpszUrlPath, components.dwUrlPathLength);
  std::wstring extra(components.lpszExtraInfo, components.dwExtraInfoLength);
  if (const std::size_t hash = extra.find(L'#'); hash != std::wstring::npos) extra.resize(hash);
  parts.path += extra;
  if (parts.path.empty() || parts.path.front() != L'/') parts.path.insert(0, L"/");
  return parts;
}

// A WinHTTP time limit in milliseconds: what is left until `deadline`, or
// none (-1) without one.
int TimeoutMilliseconds(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, INT32_MAX));
}

class Session {
 public:
  explicit Session(const std::wstring& agent) {
    // Automatic proxy discovery needs Windows 8.1; older systems (and Wine)
    // take the default proxy settings instead.
    handle_ = InternetHandle(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                         WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                         WINHTTP_FLAG_ASYNC));
    if (!handle_) {
      handle_ = InternetHandle(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                           WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                           WINHTTP_FLAG_ASYNC));
    }
    if (!handle_) open_error_ = GetLastError();
  }

  Result<HINTERNET> Get() const {
    if (!handle_) return WinHTTPError("opening a WinHTTP session", open_error_);
    return handle_.Get();
  }

 private:
  InternetHandle handle_;
  DWORD open_error_ = 0;
};

// One request and its response.
class Exchange {
 public:
  Exchange(std::shared_ptr<const Session> session, std::optional<Clock::time_point> deadline)
      : session_(std::move(session)), state_(std::make_shared<AsyncState>()), deadline_(deadline) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  Result<void> Open(const HTTPRequest& request) {
    Result<HINTERNET> session = session_->Get();
    if (!session) return session.error();
    Result<URLParts> url = CrackURL(request.url);
    if (!url) return url.error();
    connect_ = InternetHandle(WinHttpConnect(*session, url->host.c_str(), url->port, 0));
    if (!connect_) return WinHTTPError("connecting", GetLastError());
    const std::wstring method = WideFromUtf8(request.method);
    request_ = InternetHandle(WinHttpOpenRequest(
        connect_.Get(), method.c_str(), url->path.c_str(), nullptr, WINHTTP_NO_REFERER,
        WINHTTP_DEFAULT_ACCEPT_TYPES, url->secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request_) return WinHTTPError("opening the request", GetLastError());

    // The callback ignores a handle without a context value, so the value
    // is set last: from then on the handle owns a reference to the state.
    const DWORD notifications = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                                WINHTTP_CALLBACK_FLAG_HANDLES |
                                WINHTTP_CALLBACK_FLAG_SECURE_FAILURE;
    if (WinHttpSetStatusCallback(request_.Get(), &OnStatus, notifications, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK)
      return WinHTTPError("setting the status callback", GetLastError());
    auto* holder = new StateHolder(state_);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(holder);
    if (!WinHttpSetOption(request_.Get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
      const DWORD code = GetLastError();
      delete holder;
      return WinHTTPError("setting the request context", code);
    }
    context_ = context;

    // Redirects are the caller's to decide, and are never followed here.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    const bool policy_set =
        WinHttpSetOption(request_.Get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    DWORD disabled = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    const bool features_set = WinHttpSetOption(request_.Get(), WINHTTP_OPTION_DISABLE_FEATURE,
                                               &disabled, sizeof disabled);
    if (!policy_set && !features_set) return WinHTTPError("turning off redirects", GetLastError());

    const int limit = TimeoutMilliseconds(deadline_);
    if (!WinHttpSetTimeouts(request_.Get(), limit, limit, limit, limit))
      return WinHTTPError("setting time limits", GetLastError());
    return {};
  }

  // Sends the request and waits for the header of the final answer.
  Result<void> Send(const Context& ctx, const HTTPRequest& request) {
    state_->request_body = request.body;
    const DWORD body_size = static_cast<DWORD>(state_->request_body.size());
    void* body = body_size == 0 ? WINHTTP_NO_REQUEST_DATA : state_->request_body.data();
    Start();
    {
      // WinHTTP takes its own copy of the header fields during the call.
      const HeaderText headers(request.headers);
      if (!WinHttpSendRequest(request_.Get(), headers.Get(), headers.Size(), body, body_size,
                              body_size, context_))
        return WinHTTPFailure(ctx, deadline_, "sending the request", GetLastError());
    }
    if (Result<void> sent = Await(ctx, "sending the request"); !sent) return sent;

    Start();
    if (!WinHttpReceiveResponse(request_.Get(), nullptr))
      return WinHTTPFailure(ctx, deadline_, "receiving the answer", GetLastError());
    if (Result<void> received = Await(ctx, "receiving the answer"); !received) return received;
    // The body must stay until the answer has begun; after that WinHTTP no
    // longer reads it.
    SecureZero(state_->request_body);
    return {};
  }

  Result<HTTPResponse> Head(const HTTPRequest& request) {
    HTTPResponse response;
    DWORD code = 0;
    DWORD size = sizeof code;
    if (!WinHttpQueryHeaders(request_.Get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX))
      return WinHTTPError("reading the status code", GetLastError());
    response.status_code = static_cast<int>(code);
    const std::optional<std::wstring> reason =
        QueryHeaderText(request_.Get(), WINHTTP_QUERY_STATUS_TEXT);
    response.status =
        StatusLine(response.status_code, TrimBlanks(Utf8FromWide(reason.value_or(L""))));
    if (const auto raw = QueryHeaderText(request_.Get(), WINHTTP_QUERY_RAW_HEADERS_CRLF))
      response.headers = ParseRawHeaders(Utf8FromWide(*raw));
    if (!HeaderValue(response.headers, "Transfer-Encoding")) {
      if (const auto length = HeaderValue(response.headers, "Content-Length"))
        response.content_length = http_internal::ParseContentLength(*length);
    }
    // Bodies that cannot exist are not waited for.
    expect_body_ = request.method != "HEAD" && response.status_code != 204 &&
                   response.status_code != 304 && response.status_code >= 200;
    declared_length_ = response.content_length;
    return response;
  }

  // Reads up to `max_bytes` of the body into `out`.
  Result<void> ReadInto(const Context& ctx, std::size_t max_bytes, std::string& out) {
    while (out.size() < max_bytes && !eof_) {
      // A read may complete at once without ever waiting in Await; a body
      // that keeps trickling in must still end at the time limit.
      if (Result<void> ended = ctx.Err(); !ended) return ended.error();
      if (const auto deadline = EarliestDeadline(ctx, deadline_);
          deadline && Clock::now() >= *deadline)
        return TimeLimitError(ctx, deadline_);
      // Ask what has arrived first and read no more than that: a read of
      // more than is there may block inside WinHttpReadData (Wine does),
      // where no time limit can reach it.
      Start();
      if (!WinHttpQueryDataAvailable(request_.Get(), nullptr))
        return BodyError(ctx, GetLastError());
      if (Result<void> ready = Await(ctx, "reading the body"); !ready) {
        if (state_error_ != 0) return BodyError(ctx, state_error_);
        return ready;
      }
      const DWORD available = state_->bytes;
      if (available == 0) {
        eof_ = true;
        if (expect_body_ && declared_length_ && received_ < *declared_length_)
          return kErrUnexpectedEOF;
        break;
      }
      const DWORD chunk = static_cast<DWORD>(
          std::min<std::size_t>({max_bytes - out.size(), kReadChunk, available}));
      state_->read_buffer.resize(chunk);
      Start();
      if (!WinHttpReadData(request_.Get(), state_->read_buffer.data(), chunk, nullptr))
        return BodyError(ctx, GetLastError());
      if (Result<void> read = Await(ctx, "reading the body"); !read) {
        if (state_error_ != 0) return BodyError(ctx, state_error_);
        return read;
      }
      const DWORD got = std::min(state_->bytes, chunk);
      if (got == 0) {
        eof_ = true;
        if (expect_body_ && declared_length_ && received_ < *declared_length_)
          return kErrUnexpectedEOF;
        break;
      }
      out.append(state_->read_buffer.data(), got);
      received_ += got;
    }
    return {};
  }

 private:
  // Readies the state for the next operation.
  void Start() {
    const std::lock_guard lock(state_->mutex);
    state_->completed = false;
    state_->error = 0;
    state_->bytes = 0;
    state_error_ = 0;
  }

  Error BodyError(const Context& ctx, DWORD code) {
    if (code == ERROR_WINHTTP_CONNECTION_ERROR && expect_body_ && declared_length_ &&
        received_ < *declared_length_)
      return kErrUnexpectedEOF;
    return WinHTTPFailure(ctx, deadline_, "reading the body", code);
  }

  // Waits for the operation started last. The context's end and the time
  // limits stop the wait; the caller then drops the exchange, which closes
  // the request handle.
  Result<void> Await(const Context& ctx, std::string_view what) {
    AsyncState& state = *state_;
    const EndCallback wake = ctx.AfterEnd([state = state_] {
      const std::lock_guard lock(state->mutex);
      state->changed.notify_all();
    });
    std::unique_lock lock(state.mutex);
    while (!state.completed) {
      if (Result<void> ended = ctx.Err(); !ended) return ended.error();
      const auto deadline = EarliestDeadline(ctx, deadline_);
      const auto now = Clock::now();
      if (deadline && now >= *deadline) return TimeLimitError(ctx, deadline_);
      const auto until = deadline ? std::min(*deadline, now + std::chrono::seconds(1))
                                  : now + std::chrono::seconds(1);
      state.changed.wait_until(lock, until);
    }
    if (state.error == 0) return {};
    state_error_ = state.error;
    return WinHTTPFailure(ctx, deadline_, what, state.error, state.secure_flags);
  }

  std::shared_ptr<const Session> session_;
  std::shared_ptr<AsyncState> state_;
  std::optional<Clock::time_point> deadline_;
  // Declared after the session so that they close first, request first.
  InternetHandle connect_;
  InternetHandle request_;

  DWORD_PTR context_ = 0;
  DWORD state_error_ = 0;
  bool expect_body_ = true;
  std::optional<std::uint64_t> declared_length_;
  std::uint64_t received_ = 0;
  bool eof_ = false;
};

class WinHTTPBody final : public HTTPBody {
 public:
  explicit WinHTTPBody(std::unique_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}

  Result<std::string> Read(const Context& ctx, std::size_t max_bytes) override {
    if (error_) return *error_;
    std::string out;
    if (Result<void> read = exchange_->ReadInto(ctx, max_bytes, out); !read) {
      error_ = read.error();
      // An abandoned read may still complete into the state's buffer; the
      // connection is of no further use.
      exchange_.reset();
      return *error_;
    }
    return out;
  }

 private:
  std::unique_ptr<Exchange> exchange_;
  std::optional<Error> error_;
};

class WinHTTPClient final : public HTTPClient {
 public:
  explicit WinHTTPClient(HTTPClientOptions options)
      : options_(std::move(options)),
        session_(std::make_shared<const Session>(WideFromUtf8(options_.user_agent))) {}

  Result<HTTPResponse> Send(const Context& ctx, const HTTPRequest& request,
                            const RedirectPolicy& redirect_policy) override {
    if (Result<void> valid = http_internal::ValidateForSend(request); !valid)
      return RequestError(request, valid.error());
    if (!options_.ca_file.empty())
      return RequestError(request, Error::New("an extra CA file is not supported with WinHTTP"));
    if (Result<void> ended = ctx.Err(); !ended) return RequestError(request, ended.error());

    std::optional<Clock::time_point> client_deadline;
    if (options_.timeout > std::chrono::nanoseconds::zero())
      client_deadline = Clock::now() + options_.timeout;
    auto exchange = std::make_unique<Exchange>(session_, client_deadline);
    if (Result<void> opened = exchange->Open(request); !opened)
      return RequestError(request, opened.error());
    if (Result<void> sent = exchange->Send(ctx, request); !sent)
      return RequestError(request, sent.error());
    Result<HTTPResponse> response = exchange->Head(request);
    if (!response) return RequestError(request, response.error());

    if (response->status_code >= 300 && response->status_code < 400 && redirect_policy) {
      if (const auto location = HeaderValue(response->headers, "Location")) {
        if (Result<void> allowed = redirect_policy(request, *location); !allowed)
          return RequestError(request, allowed.error());
      }
    }
    response->body = std::make_unique<WinHTTPBody>(std::move(exchange));
    return response;
  }

 private:
  const HTTPClientOptions options_;
  const std::shared_ptr<const Session> session_;
};

}  // namespace

std::unique_ptr<HTTPClient> NewHTTPClient(HTTPClientOptions options) {
  return std::make_unique<WinHTTPClient>(std::move(options));
}

}  // namespace tvn::net
