/*
 * Tests the control socket over real Unix sockets in the temporary directory. ControlSocketTest
 * gives each test its own socket path and a ControlServer that echoes the request or returns a
 * fixed answer. Against that server, the tests check ControlExchange for whole answers, for the
 * server's refusal of an oversized request, and for the error when nothing listens. lineServer is
 * a one-shot server that reads up to a blank line, answers and closes. It is used to check
 * UnixSocketExchange's terminator mode and its limit.
 */
#include "cmd/talvane-lab/control_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace tvn::lab {
namespace {

// A control server at a fresh path that answers every request with `answer`,
// or with what it was asked when `answer` is empty.
class ControlSocketTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE inside a helper only returns from the helper, so a failed Listen leaves server_
  // null and the calling test then fails at its own exchange.
  void serve(std::string answer) {
    Result<std::unique_ptr<ControlServer>> server =
        ControlServer::Listen(path_, [answer](std::string_view request) {
          // An empty answer means echo: for example, a request of "ping\n" comes back as "ping\n".
          return answer.empty() ? std::string(request) : answer;
        });
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
  }

  // The process id and test name keep concurrent test processes and successive tests in one
  // process from sharing a socket file.
  const std::string path_ =
      (std::filesystem::temp_directory_path() /
       ("tvn-control-" + std::to_string(getpid()) + "-" +
        ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".sock"))
          .string();
  std::unique_ptr<ControlServer> server_;
};

TEST_F(ControlSocketTest, RequestAndAnswerWholeUpToTheServersClose) {
  serve("");
  // At 20,006 bytes, the request and its echo are larger than the 4096-byte read buffer, so both
  // sides must gather several recv calls.
  const std::string request = "call\n" + std::string(20000, 'x') + "\n";
  Result<std::string> answer = ControlExchange(path_, request);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(*answer, request);
}

TEST_F(ControlSocketTest, AnOversizedRequestIsRefusedByTheServer) {
  serve("");
  // One byte over the limit: the server's readAll returns false, yet the exchange still succeeds
  // because the server answers with its error line and closes.
  Result<std::string> answer = ControlExchange(path_, std::string(kControlRequestLimit + 1, 'x'));
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(*answer, "error: unreadable or oversized request\n");
}

// A server in the way of wireguard-go's: it reads one request up to its
// empty line, writes `answer` and closes.
class lineServer {
 public:
  lineServer(const std::string& path, std::string answer) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    unlink(path.c_str());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A failure here is only recorded, and construction goes on, so the test fails later at the
    // exchange rather than here.
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd_, 1) != 0)
      ADD_FAILURE() << "listening at " << path << ": " << std::strerror(errno);
    // Accepts exactly one connection; when none comes, the destructor's shutdown makes accept
    // return an error and the thread ends.
    thread_ = std::thread([this, answer = std::move(answer)] {
      const int connection = accept(fd_, nullptr, nullptr);
      if (connection < 0) return;
      std::string request;
      char buffer[256];
      // Reads until a blank line, as a terminator-mode client sends.
      while (!request.ends_with("\n\n")) {
        const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      if (send(connection, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) request.clear();
      close(connection);
    });
  }
  lineServer(const lineServer&) = delete;
  lineServer& operator=(const lineServer&) = delete;
  // shutdown before join wakes an accept that is still waiting, so the join cannot hang.
  ~lineServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }

 private:
  int fd_ = -1;
  std::thread thread_;
};

TEST_F(ControlSocketTest, AnswersThatEndWithATerminator) {
  struct Case {
    std::string label;
    std::string answer;
    std::size_t limit;
    bool ok;
    std::string error;
  };
  // The third answer is 14 bytes against a limit of 8, so readAll fails; the second ends without
  // "\n\n", so the server's close reaches the ends_with check.
  const Case cases[] = {
      {"ends with it", "errno=0\n\n", 64, true, ""},
      {"closed before it", "errno=0\n", 64, false, path_ + " closed before its answer ended"},
      {"longer than the limit", "errno=0\nmore\n\n", 8, false, "reading from " + path_ + " failed"},
  };
  for (const Case& c : cases) {
    // Each case binds its own one-shot server at the same path (its constructor unlinks the old
    // file), and the server is torn down when the iteration ends.
    const lineServer server(path_, c.answer);
    Result<std::string> answer = UnixSocketExchange(
        path_, "get=1\n\n", UnixAnswerEnd{.terminator = "\n\n", .limit = c.limit});
    ASSERT_EQ(answer.has_value(), c.ok) << c.label;
    if (c.ok) {
      EXPECT_EQ(*answer, c.answer) << c.label;
    } else {
      EXPECT_EQ(answer.error().Text(), c.error) << c.label;
    }
  }
  // lineServer leaves its socket file behind, so the test removes it.
  unlink(path_.c_str());
}

// No server was started, so connect fails and the error must begin with the "connecting to"
// prefix; rfind at position 0 checks that prefix.
TEST_F(ControlSocketTest, NobodyListening) {
  Result<std::string> answer = ControlExchange(path_, "tunnels\n");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Text().rfind("connecting to " + path_ + ": ", 0), 0u)
      << answer.error().Text();
}

}  // namespace
}  // namespace tvn::lab
