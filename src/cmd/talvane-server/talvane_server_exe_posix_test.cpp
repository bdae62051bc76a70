// The real executable: its command line, and a whole run from start to a
// clean stop on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "cmd/talvane-server/test_machines.h"
#include "net/http_transport.h"
#include "protocol/v1/client.h"
#include "tests/support/process.h"

namespace tvn::server {
namespace {

using namespace std::chrono_literals;

// The executable's path comes from the build through TVN_TALVANE_SERVER_EXE.
const std::string kServer = TVN_TALVANE_SERVER_EXE;

// Only -h exits 0. Flag errors and a TLS load failure at start, after the flags are accepted, exit
// 1. Expected texts are substrings, and the leading space matches a message written after a
// prefix.
TEST(TalvaneServerExeTest, CommandLineFailuresEndWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;  // in standard error
  };
  const std::vector<Case> cases = {
      {{"-h"}, 0, "Usage of talvane-server:\n"},
      {{"-nope"}, 1, "flag provided but not defined: -nope\nUsage of talvane-server:\n"},
      {{"-listen=nowhere"}, 1, " -listen: invalid listen address \"nowhere\""},
      {{"-listen-tls=127.0.0.1:0", "-tls-cert=/nonexistent", "-tls-key=/nonexistent"},
       1,
       " loading the TLS certificate and key failed\n"},
  };
  for (const Case& c : cases) {
    // A failed RunProcess means the process could not be run at all, which differs from a nonzero
    // exit code.
    Result<tvn::testing::ProcessOutput> ran = tvn::testing::RunProcess(kServer, c.args);
    ASSERT_TRUE(ran.has_value()) << ran.error().Text();
    EXPECT_EQ(ran->exit_code, c.status) << c.args[0];
    EXPECT_NE(ran->standard_error.find(c.error), std::string::npos)
        << c.args[0] << ": " << ran->standard_error;
  }
}

// A running server process whose standard output the test reads.
class ServerProcess {
 public:
  // If pipe fails, pid_ stays -1, and if fork fails it becomes -1; either way Started reports
  // false. Only standard output is redirected, and standard error still reaches the test's own.
  explicit ServerProcess(const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    // In the child the pipe's write end becomes standard output and both originals are closed.
    // _exit ends the child if execv fails, without running the test process's exit handlers.
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv{const_cast<char*>(kServer.c_str())};
      for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(kServer.c_str(), argv.data());
      _exit(127);
    }
    // The parent drops its write end so that read sees end of file once the server closes its
    // standard output.
    close(out[1]);
    out_ = out[0];
  }
  // A process that Stop has not already reaped is killed and reaped here, so none outlives the
  // test.
  ~ServerProcess() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // The next line of standard output, waiting up to `limit`.
  std::string Line(std::chrono::milliseconds limit) {
    // One deadline covers all the reads, and each poll waits only for the time left. A timeout, a
    // poll or read error, or end of file returns "" and leaves any partial line in buffer_. With
    // "a\nb" buffered, the call returns "a" and keeps "b".
    const auto end = std::chrono::steady_clock::now() + limit;
    while (buffer_.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{.fd = out_, .events = POLLIN, .revents = 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[256];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    const std::size_t end_of_line = buffer_.find('\n');
    std::string line = buffer_.substr(0, end_of_line);
    buffer_.erase(0, end_of_line + 1);
    return line;
  }

  // Sends `signal` and waits for the exit status.
  int Stop(int signal) {
    // Returns the exit code of a normal exit, or -1 when a signal ended the process. Setting
    // waited_ stops the destructor from killing an already reaped pid.
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool Started() const { return pid_ > 0 && out_ >= 0; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool waited_ = false;
  std::string buffer_;
};

// Port 0 lets the server choose, and the test learns the port from the first line the server
// prints.
TEST(TalvaneServerExeTest, ServesUntilTerminated) {
  ServerProcess server({"-listen=127.0.0.1:0", "-stun=stun:stun.example.test:3478"});
  ASSERT_TRUE(server.Started());
  const std::string line = server.Line(20s);
  const std::string prefix = "talvane-server: serving http://127.0.0.1:";
  ASSERT_TRUE(line.starts_with(prefix)) << line;
  const std::string origin = line.substr(std::string("talvane-server: serving ").size());

  // Both machines come from one invite and so share one mesh, with seeds 1 and 2 giving distinct
  // keys.
  const enrollment::Invite invite = enrollment::GenerateInvite().value();
  const testing::TestMachine a = testing::At(testing::MakeTestMachine(invite, 1).value(), origin);
  const testing::TestMachine b = testing::At(testing::MakeTestMachine(invite, 2).value(), origin);
  v1::Client client;
  net::HTTPClientOptions options;
  options.timeout = 20s;
  client.HTTPClient = std::shared_ptr<net::HTTPClient>(net::NewHTTPClient(options));
  // Metadata must return exactly the STUN list given on the server's command line.
  EXPECT_EQ(client.Metadata(Context::Background(), a.profile).value(),
            std::vector<std::string>{"stun:stun.example.test:3478"});
  // Every registration uses machine a's Mesh Token. Both machines come from the same invite, so
  // that token also authorises b.
  client.TokenSource = [&](const Context&, const profile::Profile&) -> Result<std::string> {
    return a.token;
  };
  ASSERT_TRUE(client
                  .Register(Context::Background(), a.profile,
                            {.Peer = a.peer, .Revision = "", .LastUpdated = Time()})
                  .has_value());
  Result<talvane::Response> answer = client.Register(
      Context::Background(), b.profile, {.Peer = b.peer, .Revision = "", .LastUpdated = Time()});
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  // b's answer lists a, registered just before, as its only peer.
  EXPECT_EQ(answer->Peers, std::vector<peer::Peer>{a.peer});

  // SIGTERM must end the server with exit status 0.
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace tvn::server
