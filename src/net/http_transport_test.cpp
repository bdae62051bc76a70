#include "net/http_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "tests/support/http_server.h"

namespace tvn::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::HTTPServer;
using testing::RecordedRequest;
using testing::ScriptedResponse;

const Error kRefused = Error::New("HTTP redirects are not allowed for the talvane API");

std::unique_ptr<HTTPServer> StartServer(HTTPServer::Options options = {}) {
  Result<std::unique_ptr<HTTPServer>> server = HTTPServer::Start(std::move(options));
  EXPECT_TRUE(server.has_value()) << server.error().Text();
  return server ? std::move(*server) : nullptr;
}

HTTPRequest Request(std::string method, std::string url, std::string body = {}) {
  return HTTPRequest{.method = std::move(method), .url = std::move(url), .body = std::move(body)};
}

std::string ErrorText(const Result<HTTPResponse>& result) {
  return result ? "success" : result.error().Text();
}

// A body whose bytes depend on their position, so that a shifted or repeated
// piece shows up.
std::string PatternBody(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return body;
}

Result<std::string> ReadAll(HTTPResponse& response, std::size_t piece) {
  std::string all;
  while (true) {
    Result<std::string> read = response.Read(Context::Background(), piece);
    if (!read) return read.error();
    if (read->empty()) return all;
    all += *read;
  }
}

TEST(HTTPTransportTest, PostCarriesHeadersAndBodyExactly) {
  auto server = StartServer();
  ASSERT_NE(server, nullptr);
  server->Enqueue({.status_code = 200,
                   .headers = {{"Content-Type", "application/json"}, {"X-Reply", "yes"}},
                   .body = "{\"ok\":true}"});

  const auto client = NewHTTPClient({.timeout = 10s});
  HTTPRequest request =
      Request("POST", server->URL() + "/register?mesh=a%20b", "{\"uuid\":\"x\",\"peer\":\"\\n\"}");
  request.headers = {
      {"Content-Type", "application/json"}, {"Authorization", "Bearer token-123"}, {"X-Empty", ""}};
  Result<HTTPResponse> response = client->Send(Context::Background(), request, nullptr);
  ASSERT_TRUE(response.has_value()) << ErrorText(response);
  EXPECT_EQ(response->status_code, 200);
  EXPECT_EQ(response->status, "200 OK");
  EXPECT_EQ(HeaderValue(response->headers, "x-reply"), "yes");
  EXPECT_EQ(response->content_length, 11u);
  Result<std::string> body = response->Read(Context::Background(), 1000);
  ASSERT_TRUE(body.has_value()) << body.error().Text();
  EXPECT_EQ(*body, "{\"ok\":true}");

  const std::vector<RecordedRequest> received = server->Requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].target, "/register?mesh=a%20b");
  EXPECT_EQ(received[0].body, request.body);
  EXPECT_EQ(received[0].Header("content-type"), "application/json");
  EXPECT_EQ(received[0].Header("AUTHORIZATION"), "Bearer token-123");
  EXPECT_EQ(received[0].Header("X-Empty"), "");
  EXPECT_EQ(received[0].Header("Content-Length"), Format("%d", request.body.size()));
  EXPECT_EQ(received[0].Header("Host"), Format("127.0.0.1:%d", server->Port()));
  EXPECT_EQ(received[0].Header("User-Agent"), "talvane");
}

TEST(HTTPTransportTest, GetSendsNoBody) {
  auto server = StartServer();
  ASSERT_NE(server, nullptr);
  server->Enqueue({.body = "meta"});
  const auto client = NewHTTPClient({});
  Result<HTTPResponse> response =
      client->Send(Context::Background(), Request("GET", server->URL() + "/api/meta"), nullptr);
  ASSERT_TRUE(response.has_value()) << ErrorText(response);
  const std::vector<RecordedRequest> received = server->Requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].target, "/api/meta");
  EXPECT_EQ(received[0].body, "");
  EXPECT_EQ(received[0].Header("Content-Type"), std::nullopt);
  const std::optional<std::string> length = received[0].Header("Content-Length");
  EXPECT_TRUE(!length || *length == "0") << *length;

  // A POST always declares its length, even when it is empty.
  server->Enqueue({.body = "ok"});
  response = client->Send(Context::Background(), Request("POST", server->URL() + "/p"), nullptr);
  ASSERT_TRUE(response.has_value()) << ErrorText(response);
  ASSERT_EQ(server->Requests().size(), 2u);
  EXPECT_EQ(server->Requests()[1].method, "POST");
  EXPECT_EQ(server->Requests()[1].Header("Content-Length"), "0");
  EXPECT_EQ(server->Requests()[1].Header("Content-Type"), std::nullopt);
}

TEST(HTTPTransportTest, StatusLineText) {
  struct Case {
    ScriptedResponse answer;
    int want_code;
    std::string want_status;
  };
  const Case cases[] = {
      {{.status_code = 302, .headers = {{"Location", "/x"}}}, 302, "302 Found"},
      {{.status_code = 404}, 404, "404 Not Found"},
      {{.status_code = 200, .reason = "All Good Here"}, 200, "200 All Good Here"},
      {{.status_code = 503, .reason = "Come Back Later"}, 503, "503 Come Back Later"},
      // No reason phrase: the standard one is filled in.
      {{.status_code = 200, .reason = ""}, 200, "200 OK"},
      {{.status_code = 500, .reason = ""}, 500, "500 Internal Server Error"},
#ifndef _WIN32
      // Without even the blank after the code; WinHTTP refuses such a line.
      {{.status_line = "HTTP/1.1 403"}, 403, "403 Forbidden"},
#endif
  };
  auto server = StartServer();
  ASSERT_NE(server, nullptr);
  const auto client = NewHTTPClient({.timeout = 10s});
  for (const Case& c : cases) {
    server->Enqueue(c.answer);
    Result<HTTPResponse> response =
        client->Send(Context::Background(), Request("GET", server->URL() + "/status"), nullptr);
    ASSERT_TRUE(response.has_value()) << c.want_status << ": " << ErrorText(response);
    EXPECT_EQ(response->status_code, c.want_code);
    EXPECT_EQ(response->status, c.want_status);
  }
}

TEST(HTTPTransportTest, StatusLineOfCodesWithoutStandardPhrase) {
  EXPECT_EQ(StatusLine(200, ""), "200 OK");
  EXPECT_EQ(StatusLine(418, ""), "418 I'm a teapot");
  EXPECT_EQ(StatusLine(299, ""), "299");
  EXPECT_EQ(StatusLine(299, "Custom"), "299 Custom");
  EXPECT_EQ(StatusLine(404, "Nope"), "404 Nope");
}

TEST(HTTPTransportTest, RefusedRedirectFailsAndLocationIsNeverRequested) {
  for (const int code : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(code);
    auto server = StartServer();
    ASSERT_NE(server, nullptr);
    server->Enqueue({.status_code = code,
                     .headers = {{"Location", server->URL() + "/elsewhere"}},
                     .body = "moved"});
    server->Enqueue({.body = "the redirect target"});

    const auto client = NewHTTPClient({.timeout = 10s});
    const std::string url = server->URL() + "/register";
    std::vector<std::string> locations;
    const RedirectPolicy policy = [&](const HTTPRequest& request, const std::string& location) {
      EXPECT_EQ(request.url, url);
      locations.push_back(location);
      return RefuseRedirects(kRefused)(request, location);
    };
    Result<HTTPResponse> response =
        client->Send(Context::Background(), Request("POST", url, "{}"), policy);
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(response.error().Is(kRefused));
    EXPECT_EQ(response.error().Text(),
              Format("Post %q: HTTP redirects are not allowed for the talvane API", url));
    EXPECT_EQ(locations, std::vector<std::string>{server->URL() + "/elsewhere"});

    EXPECT_FALSE(server->WaitForRequests(2, 300ms));
    const std::vector<RecordedRequest> received = server->Requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].target, "/register");
  }
}

TEST(HTTPTransportTest, RedirectNotRefusedIsHandedBackUnfollowed) {
  auto server = StartServer();
  ASSERT_NE(server, nullptr);
  const auto client = NewHTTPClient({.timeout = 10s});
  const RedirectPolicy allow = [](const HTTPRequest&, const std::string&) -> Result<void> {
    return {};
  };
  for (const RedirectPolicy& policy : {RedirectPolicy(), allow}) {
    server->Enqueue({.status_code = 307, .headers = {{"Location", "/elsewhere"}}, .body = "see"});
    Result<HTTPResponse> response =
        client->Send(Context::Background(), Request("GET", server->URL() + "/a"), policy);
    ASSERT_TRUE(response.has_value()) << ErrorText(response);
    EXPECT_EQ(response->status, "307 Temporary Redirect");
    EXPECT_EQ(HeaderValue(response->headers, "Location"), "/elsewhere");
    Result<std::string> body = response->Read(Context::Background(), 100);
    ASSERT_TRUE(body.has_value()) << body.error().Text();
    EXPECT_EQ(*body, "see");
  }
  // A 3xx without a Location is not a redirect: the policy is not asked.
  server->Enqueue({.status_code = 304});
  Result<HTTPResponse> response = client->Send(
      Context::Background(), Request("GET", server->URL() + "/b"), RefuseRedirects(kRefused));
  ASSERT_TRUE(response.has_value()) << ErrorText(response);
  EXPECT_EQ(response->status_code, 304);

  for (const RecordedRequest& request : server->Requests())
    EXPECT_NE(request.target, "/elsewhere");
  EXPECT_EQ(server->Requests().size(), 3u);
}

TEST(HTTPTransportTest, ContentLengthIsKnownBeforeReading) {
  struct Case {
    std::string name;
    ScriptedResponse answer;
    std::optional<std::uint64_t> want_length;
  };
  const Case cases[] = {
      {"declared", {.body = PatternBody(12345)}, 12345u},
      {"empty", {.status_code = 200}, 0u},
      // The declared length alone is shown; the body is never read here.
      {"oversized declaration", {.body = "{}", .content_length = 4194305}, 4194305u},
      {"none", {.body = "until the end", .no_content_length = true}, std::nullopt},
  };
  auto server = StartServer();
  ASSERT_NE(server, nullptr);
  const auto client = NewHTTPClient({.timeout = 10s});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->Enqueue(c.answer);
    Result<HTTPResponse> response =
        client->Send(Context::Background(), Request("GET", server->URL() + "/len"), nullptr);
    ASSERT_TRUE(response.has_value()) << ErrorText(response);
    EXPECT_EQ(response->content_length, c.want_length);
  }
}

TEST(HTTPTransportTest, BodyWithoutLengthEndsWithTheConnection) {
  auto server = StartServer();
  ASSERT_NE(server, nullptr);
  const std::string body = PatternBody(300000);
  server->Enqueue({.body = body, .no_content_length = true});
  const auto client = NewHTTPClient({.timeout = 10s});
  Result<HTTPResponse> response =
      client->Send(Context::Background(), Request("GET", server->URL() + "/"), nullptr);
  ASSERT_TRUE(response.has_value()) << ErrorText(response);
  Result<std::string> read = ReadAll(*response, 70000);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(*read, body);
}

TEST(HTTPTransportTest, BodyShorterThanDeclaredFailsTheRead) {
  auto server = StartServer();
  ASSERT_NE(server, nullptr);
  server->Enqueue({.body = "only this", .content_length = 1000});
  const auto client = NewHTTPClient({.timeout = 10s});
  Result<HTTPResponse> response =
      client->Send(Context::Background(), Request("GET", server->URL() + "/"), nullptr);
  ASSERT_TRUE(response.has_value()) << ErrorText(response);
  EXPECT_EQ(response->content_length, 1000u);
  Result<std::string> read = response->Read(Context::Background(), 4096);
  ASSERT_FALSE(read.has_value()) << "read " << read->size() << " bytes";
  EXPECT_TRUE(read.error().Is(kErrUnexpectedEOF)) << read.error().Text();
  // The failure stays.
  EXPECT_FALSE(response->Read(Context::Background(), 4096).has_value());
}

TEST(HTTPTransportTest, ReadStopsAtTheCap) {
  constexpr std::size_t kLimit = 4194304;
  struct Case {
    std::size_t body_size;
    std::size_t cap;
    std::size_t want;
  };
  const Case cases[] = {
      {kLimit, kLimit + 1, kLimit},
      {kLimit + 1, kLimit + 1, kLimit + 1},
      {kLimit + 2, kLimit + 1, kLimit + 1},
      {100, 0, 0},
  };
  auto server = StartServer();
  ASSERT_NE(server, nullptr);
  const auto client = NewHTTPClient({.timeout = 20s});
  for (const Case& c : cases) {
    SCOPED_TRACE(Format("body %d cap %d", c.body_size, c.cap));
    const std::string body = PatternBody(c.body_size);
    server->Enqueue({.body = body});
    Result<HTTPResponse> response =
        client->Send(Context::Background(), Request("POST", server->URL() + "/big", "{}"), nullptr);
    ASSERT_TRUE(response.has_value()) << ErrorText(response);
    Result<std::string> read = response->Read(Context::Background(), c.cap);
    ASSERT_TRUE(read.has_value()) << read.error().Text();
    ASSERT_EQ(read->size(), c.want);
    EXPECT_TRUE(*read == body.substr(0, c.want));
  }
}

TEST(HTTPTransportTest, ReadsContinueWhereTheLastOneStopped) {
  auto server = StartServer();
  ASSERT_NE(server, nullptr);
  const std::string body = PatternBody(1 << 20);
  server->Enqueue({.body = body, .chunk_size = 10000});
  const auto client = NewHTTPClient({.timeout = 10s});
  Result<HTTPResponse> response =
      client->Send(Context::Background(), Request("GET", server->URL() + "/"), nullptr);
  ASSERT_TRUE(response.has_value()) << ErrorText(response);
  std::string all;
  for (const std::size_t piece : {1, 7, 4096, 100000, 1 << 20}) {
    Result<std::string> read = response->Read(Context::Background(), piece);
    ASSERT_TRUE(read.has_value()) << read.error().Text();
    EXPECT_EQ(read->size(), std::min(piece, body.size() - all.size()));
    all += *read;
  }
  EXPECT_TRUE(all == body);
  Result<std::string> end = response->Read(Context::Background(), 10);
  ASSERT_TRUE(end.has_value()) << end.error().Text();
  EXPECT_EQ(*end, "");
}

TEST(HTTPTransportTest, BodyBeyondTheCapIsNotTaken) {
  // Far more than socket buffers hold: if the client buffered the whole body,
  // the server would finish writing it.
  auto server = StartServer();
  ASSERT_NE(server, nullptr);
  server->Enqueue({.body = std::string(64 << 20, 'x')});
  const auto client = NewHTTPClient({.timeout = 20s});
  Result<HTTPResponse> response =
      client->Send(Context::Background(), Request("GET", server->URL() + "/huge"), nullptr);
  ASSERT_TRUE(response.has_value()) << ErrorText(response);
  Result<std::string> read = response->Read(Context::Background(), 1 << 20);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(read->size(), 1u << 20);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server->AnswersCompleted(), 0u);
  // Dropping the body releases the connection, and the server is not held
  // up by it.
  response->body.reset();
  const auto stop_start = Clock::now();
  server->Stop();
  EXPECT_LT(Clock::now() - stop_start, 2s);
}

struct TimeLimitCase {
  std::string name;
  std::chrono::nanoseconds client_timeout;
  std::chrono::nanoseconds context_timeout;
  bool want_client_limit;        // kErrClientTimeout rather than the context's deadline
  ScriptedResponse header_late;  // the status line does not come in time
  ScriptedResponse body_late;    // the header comes at once, the body not in time
};

// A body that keeps trickling in: each piece arrives well within any
// per-receive limit, the whole of it not within the overall one.
const ScriptedResponse kTrickle = {
    .body = std::string(100, 't'), .chunk_size = 1, .delay_between_chunks = 50ms};

const TimeLimitCase kTimeLimitCases[] = {
    {"client limit", 1s, 0s, true, {.silent = true}, {.body = "late", .delay_body = 30s}},
    {"context deadline", 0s, 1s, false, {.silent = true}, kTrickle},
    {"context deadline before client limit",
     30s,
     1s,
     false,
     {.delay_before = 30s},
     {.body = "late", .delay_body = 30s}},
    {"client limit before context deadline", 1s, 30s, true, {.delay_before = 30s}, kTrickle},
};

void ExpectTimeLimit(const Error& err, const TimeLimitCase& c) {
  EXPECT_TRUE(err.Is(kErrDeadlineExceeded)) << err.Text();
  EXPECT_EQ(err.Is(kErrClientTimeout), c.want_client_limit) << err.Text();
  EXPECT_FALSE(err.Is(kErrCanceled)) << err.Text();
}

TEST(HTTPTransportTest, SilentServerEndsAtTheTimeLimit) {
  for (const TimeLimitCase& c : kTimeLimitCases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer();
    ASSERT_NE(server, nullptr);
    server->Enqueue(c.header_late);
    const auto client = NewHTTPClient({.timeout = c.client_timeout});
    CancelContext ctx{Context::Background(), {}};
    if (c.context_timeout > 0s) ctx = WithTimeout(Context::Background(), c.context_timeout);

    const auto start = Clock::now();
    Result<HTTPResponse> response =
        client->Send(ctx.context, Request("POST", server->URL() + "/slow", "{}"), nullptr);
    const auto elapsed = Clock::now() - start;
    ASSERT_FALSE(response.has_value());
    ExpectTimeLimit(response.error(), c);
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 5s);
    EXPECT_EQ(server->Requests().size(), 1u);
  }
}

TEST(HTTPTransportTest, SlowBodyEndsAtTheTimeLimit) {
  for (const TimeLimitCase& c : kTimeLimitCases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer();
    ASSERT_NE(server, nullptr);
    server->Enqueue(c.body_late);
    const auto client = NewHTTPClient({.timeout = c.client_timeout});
    CancelContext ctx{Context::Background(), {}};
    if (c.context_timeout > 0s) ctx = WithTimeout(Context::Background(), c.context_timeout);

    const auto start = Clock::now();
    Result<HTTPResponse> response =
        client->Send(ctx.context, Request("GET", server->URL() + "/slow"), nullptr);
    ASSERT_TRUE(response.has_value()) << ErrorText(response);
    EXPECT_EQ(response->content_length, c.body_late.body.size());
    Result<std::string> read = response->Read(ctx.context, 1000);
    const auto elapsed = Clock::now() - start;
    ASSERT_FALSE(read.has_value());
    ExpectTimeLimit(read.error(), c);
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 5s);
  }
}

TEST(HTTPTransportTest, CancelEndsARequestInProgress) {
  auto server = StartServer();
  ASSERT_NE(server, nullptr);
  server->Enqueue({.silent = true});
  const auto client = NewHTTPClient({.timeout = 60s});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> canceled{false};
  Clock::time_point canceled_at;
  std::thread canceler([&, cancel = cancel] {
    if (server->WaitForRequests(1, 10s)) std::this_thread::sleep_for(100ms);
    canceled_at = Clock::now();
    canceled = true;
    cancel();
  });
  Result<HTTPResponse> response =
      client->Send(ctx, Request("POST", server->URL() + "/hang", "{}"), nullptr);
  const auto ended_at = Clock::now();
  canceler.join();
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(response.error().Is(kErrCanceled)) << response.error().Text();
  EXPECT_FALSE(response.error().Is(kErrDeadlineExceeded)) << response.error().Text();
  EXPECT_TRUE(canceled.load());
  EXPECT_LT(ended_at - canceled_at, 1s);
  EXPECT_EQ(server->Requests().size(), 1u);
}

TEST(HTTPTransportTest, CancelEndsABodyReadInProgress) {
  auto server = StartServer();
  ASSERT_NE(server, nullptr);
  server->Enqueue({.body = "late", .delay_body = 30s});
  const auto client = NewHTTPClient({.timeout = 60s});
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<HTTPResponse> response =
      client->Send(ctx, Request("GET", server->URL() + "/hang"), nullptr);
  ASSERT_TRUE(response.has_value()) << ErrorText(response);
  std::thread canceler([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  const auto start = Clock::now();
  Result<std::string> read = response->Read(ctx, 100);
  const auto elapsed = Clock::now() - start;
  canceler.join();
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().Is(kErrCanceled)) << read.error().Text();
  EXPECT_LT(elapsed, 2s);
}

TEST(HTTPTransportTest, EndedContextSendsNothing) {
  auto server = StartServer();
  ASSERT_NE(server, nullptr);
  const auto client = NewHTTPClient({});
  auto [canceled, cancel] = WithCancel(Context::Background());
  cancel();
  auto [expired, unused] = WithTimeout(Context::Background(), -1s);
  const std::vector<std::pair<Context, Error>> cases = {{canceled, kErrCanceled},
                                                        {expired, kErrDeadlineExceeded}};
  for (const auto& [ctx, want] : cases) {
    Result<HTTPResponse> response =
        client->Send(ctx, Request("POST", server->URL() + "/x", "{}"), nullptr);
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(response.error().Is(want)) << response.error().Text();
  }
  EXPECT_FALSE(server->WaitForRequests(1, 200ms));
}

TEST(HTTPTransportTest, UnreachableServerIsATransportFailure) {
  std::string url;
  {
    auto server = StartServer();
    ASSERT_NE(server, nullptr);
    url = server->URL() + "/register";
  }
  const auto client = NewHTTPClient({.timeout = 10s});
  Result<HTTPResponse> response =
      client->Send(Context::Background(), Request("POST", url, "{}"), nullptr);
  ASSERT_FALSE(response.has_value());
  const std::string text = response.error().Text();
  EXPECT_EQ(text.rfind(Format("Post %q: ", url), 0), 0u) << text;
  EXPECT_FALSE(response.error().Is(kErrDeadlineExceeded)) << text;
  EXPECT_FALSE(response.error().Is(kErrCanceled)) << text;
}

TEST(HTTPTransportTest, RequestsThatCannotBeSent) {
  struct Case {
    HTTPRequest request;
    std::string want;
  };
  const Case cases[] = {
      {Request("GET", "ftp://127.0.0.1/x"),
       "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {Request("GET", "/relative"), "Get \"/relative\": unsupported protocol scheme \"\""},
      {Request("GET", "http:///nohost"), "Get \"http:///nohost\": http: no Host in request URL"},
      {Request("BAD METHOD", "http://127.0.0.1/"),
       "Bad method \"http://127.0.0.1/\": net/http: invalid method \"BAD METHOD\""},
      {{.method = "GET", .url = "http://127.0.0.1/", .headers = {{"X-Bad", "a\r\nInjected: 1"}}},
       "Get \"http://127.0.0.1/\": net/http: invalid header field value for \"X-Bad\""},
      {{.method = "GET", .url = "http://127.0.0.1/", .headers = {{"Bad Name", "x"}}},
       "Get \"http://127.0.0.1/\": net/http: invalid header field name \"Bad Name\""},
      // A password in the URL is not repeated.
      {Request("GET", "ftp://user:secret@127.0.0.1/x"),
       "Get \"ftp://user:xxxxx@127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
  };
  const auto client = NewHTTPClient({});
  for (const Case& c : cases) {
    Result<HTTPResponse> response = client->Send(Context::Background(), c.request, nullptr);
    ASSERT_FALSE(response.has_value()) << c.want;
    EXPECT_EQ(response.error().Text(), c.want);
  }
}

TEST(HTTPTransportTest, NewHTTPRequestChecksMethodAndURL) {
  Result<HTTPRequest> good = NewHTTPRequest("POST", "https://talvane.example/register", "{}");
  ASSERT_TRUE(good.has_value()) << good.error().Text();
  EXPECT_EQ(good->method, "POST");
  EXPECT_EQ(good->url, "https://talvane.example/register");
  EXPECT_EQ(good->body, "{}");
  EXPECT_TRUE(good->headers.empty());

  Result<HTTPRequest> bad_method = NewHTTPRequest("G T", "https://h/");
  ASSERT_FALSE(bad_method.has_value());
  EXPECT_EQ(bad_method.error().Text(), "net/http: invalid method \"G T\"");
  Result<HTTPRequest> bad_url = NewHTTPRequest("GET", "http://h/%zz");
  ASSERT_FALSE(bad_url.has_value());
  EXPECT_EQ(bad_url.error().Text(), "parse \"http://h/%zz\": invalid URL escape \"%zz\"");
}

TEST(HTTPTransportTest, OneClientServesSeveralThreads) {
  constexpr int kThreads = 4;
  constexpr int kRequestsEach = 5;
  auto server = StartServer({.handler = [](const RecordedRequest& request) {
    return ScriptedResponse{.body = "echo:" + request.body};
  }});
  ASSERT_NE(server, nullptr);
  const auto client = NewHTTPClient({.timeout = 10s});
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequestsEach; ++i) {
        const std::string body = Format("%d-%d-", t, i) + PatternBody(1000 * (i + 1));
        Result<HTTPResponse> response =
            client->Send(Context::Background(), Request("POST", server->URL() + "/e", body),
                         RefuseRedirects(kRefused));
        if (!response) continue;
        Result<std::string> read = response->Read(Context::Background(), 1 << 20);
        if (read && *read == "echo:" + body) ++good;
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(good.load(), kThreads * kRequestsEach);
  EXPECT_EQ(server->Requests().size(), static_cast<std::size_t>(kThreads * kRequestsEach));
}

}  // namespace
}  // namespace tvn::net
