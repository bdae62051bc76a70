// How the WinHTTP transport words what WinHTTP reports: a time limit that
// passed is the transport's time-out error, whichever code WinHTTP gives it
// (Windows' own, or the socket's that Wine passes on); every other code keeps
// its WinHTTP wording.
#include "net/winhttp_failure_win32.h"

#include <gtest/gtest.h>
#include <winhttp.h>

#include <chrono>
#include <optional>
#include <string>

#include "net/http_transport.h"

namespace tvn::net::http_internal {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class Ctx { kBackground, kEarlierDeadline, kCancelled };

struct FailureCase {
  std::string label;
  DWORD code;
  DWORD secure_flags;
  Ctx ctx;
  bool client_deadline;
  std::optional<Error> is;  // the identity the failure has, when it is a time limit
  std::string text;
};

TEST(WinHTTPFailureTest, APassedTimeLimitIsTheTransportsTimeoutWhicheverCodeReportsIt) {
  const FailureCase cases[] = {
      {"WinHTTP's time-out", ERROR_WINHTTP_TIMEOUT, 0, Ctx::kBackground, true, kErrClientTimeout,
       "HTTP client time limit exceeded"},
      {"the socket's time-out (Wine)", kWinsockTimedOut, 0, Ctx::kBackground, true,
       kErrClientTimeout, "HTTP client time limit exceeded"},
      {"the socket's time-out under an earlier context deadline", kWinsockTimedOut, 0,
       Ctx::kEarlierDeadline, true, kErrDeadlineExceeded, "context deadline exceeded"},
      {"WinHTTP's time-out under an earlier context deadline", ERROR_WINHTTP_TIMEOUT, 0,
       Ctx::kEarlierDeadline, true, kErrDeadlineExceeded, "context deadline exceeded"},
      {"the socket's time-out of a cancelled context", kWinsockTimedOut, 0, Ctx::kCancelled, true,
       kErrCanceled, "context canceled"},
      {"the socket's time-out under the context's deadline alone", kWinsockTimedOut, 0,
       Ctx::kEarlierDeadline, false, kErrDeadlineExceeded, "context deadline exceeded"},
      {"a reset connection", ERROR_WINHTTP_CONNECTION_ERROR, 0, Ctx::kBackground, true,
       std::nullopt,
       "reading the body: the connection to the server was reset (WinHTTP error 12030)"},
      {"a refused certificate", ERROR_WINHTTP_SECURE_FAILURE,
       WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, Ctx::kBackground, true, std::nullopt,
       "reading the body: the server's certificate was refused: certificate authority not trusted "
       "(WinHTTP error 12175)"},
      {"a socket error without a text of its own", 10054, 0, Ctx::kBackground, true, std::nullopt,
       "reading the body: failed (WinHTTP error 10054)"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.label);
    CancelContext ctx = WithCancel(Context::Background());
    if (c.ctx == Ctx::kEarlierDeadline) ctx = WithTimeout(Context::Background(), 1h);
    if (c.ctx == Ctx::kCancelled) ctx.cancel();
    std::optional<Clock::time_point> client_deadline;
    if (c.client_deadline) client_deadline = Clock::now() + 2h;

    const Error failure =
        WinHTTPFailure(ctx.context, client_deadline, "reading the body", c.code, c.secure_flags);
    EXPECT_EQ(failure.Text(), c.text);
    if (c.is) {
      EXPECT_TRUE(failure.Is(*c.is));
      // Whatever ended it, a caller looking for a deadline or a cancellation
      // finds one.
      EXPECT_TRUE(failure.Is(kErrDeadlineExceeded) || failure.Is(kErrCanceled));
    } else {
      EXPECT_FALSE(failure.Is(kErrDeadlineExceeded));
      EXPECT_FALSE(failure.Is(kErrCanceled));
    }
  }
}

}  // namespace
}  // namespace tvn::net::http_internal
