// The responder and discovery against another STUN implementation (coturn):
// its client asks our responder, and our discovery asks its server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "core/rendezvous/binding_server.h"
#include "core/rendezvous/discovery.h"
#include "core/rendezvous/stun.h"
#include "net/udp_socket.h"
#include "tests/support/process.h"

namespace tvn::rendezvous {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStunClient = "/usr/bin/turnutils_stunclient";
constexpr const char* kTurnServer = "/usr/bin/turnserver";
// The client resends forever to a silent server; this bounds it.
constexpr const char* kTimeout = "/usr/bin/timeout";

bool Executable(const char* path) {
  return access(path, X_OK) == 0;
}

// A responder serving on its own thread until the test ends.
class Served {
 public:
  explicit Served(bool relay) {
    Result<std::unique_ptr<BindingServer>> server =
        NewBindingServerWithOptions("127.0.0.1:0", relay);
    EXPECT_TRUE(server.has_value()) << server.error().Text();
    if (!server) return;
    server_ = std::move(*server);
    thread_ = std::thread([this] { result_ = server_->Serve(ctx_.context); });
  }
  ~Served() {
    ctx_.cancel();
    if (thread_.joinable()) thread_.join();
    EXPECT_TRUE(result_.has_value()) << result_.error().Text();
  }
  bool ok() const { return server_ != nullptr; }
  std::uint16_t Port() const { return server_->LocalAddr().port; }

 private:
  CancelContext ctx_ = WithCancel(Context::Background());
  std::unique_ptr<BindingServer> server_;
  std::thread thread_;
  Result<void> result_;
};

// Runs turnutils_stunclient against 127.0.0.1:port and returns the
// reflexive addresses it printed ("127.0.0.1:40000").
std::vector<std::string> StunClientReflexive(std::uint16_t port) {
  const Result<testing::ProcessOutput> run = testing::RunProcess(
      kTimeout, {"10", kStunClient, "-p", std::to_string(port), "-L", "127.0.0.1", "127.0.0.1"});
  EXPECT_TRUE(run.has_value()) << run.error().Text();
  if (!run) return {};
  EXPECT_EQ(run->exit_code, 0) << run->standard_output << run->standard_error;
  // It prints the line "...: IPv4. UDP reflexive addr: 127.0.0.1:40000" to
  // standard output and to its log on standard error.
  std::vector<std::string> found;
  const std::regex line(R"(UDP reflexive addr: ([0-9.]+:[0-9]+))");
  const std::string& out = run->standard_output;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it)
    found.push_back((*it)[1].str());
  EXPECT_FALSE(found.empty()) << out << run->standard_error;
  return found;
}

TEST(CoturnClient, LearnsItsAddressFromOurResponder) {
  if (!Executable(kStunClient) || !Executable(kTimeout))
    GTEST_SKIP() << kStunClient << " is not installed (Debian package coturn)";
  for (const bool relay : {false, true}) {
    SCOPED_TRACE(relay ? "relay-capable" : "plain");
    Served served(relay);
    ASSERT_TRUE(served.ok());
    for (const std::string& reflexive : StunClientReflexive(served.Port()))
      EXPECT_TRUE(reflexive.starts_with("127.0.0.1:")) << reflexive;
  }
}

// The client's port is its own choice, so to check the port in the answer
// exactly the client talks to a forwarder whose address the test knows: the
// responder sees, and must report, the forwarder's address.
TEST(CoturnClient, ReportsTheExactSourceAddressAndPort) {
  if (!Executable(kStunClient) || !Executable(kTimeout))
    GTEST_SKIP() << kStunClient << " is not installed (Debian package coturn)";
  Served served(false);
  ASSERT_TRUE(served.ok());
  Result<std::unique_ptr<net::UDPSocket>> opened = net::ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(opened.has_value());
  net::UDPSocket& forwarder = **opened;
  const net::UDPAddr responder = {.ip = IPAddr::From4({127, 0, 0, 1}), .port = served.Port()};

  std::thread relay([&] {
    std::uint8_t buffer[1500];
    std::optional<net::UDPAddr> client;
    for (;;) {
      const Result<net::Datagram> got = forwarder.ReceiveFrom(buffer);
      if (!got) return;
      const std::span<const std::uint8_t> data(buffer, got->size);
      // A datagram the forwarder cannot pass on is lost, as on any path.
      if (got->source == responder) {
        if (client) forwarder.SendTo(data, *client).IgnoreError();
      } else {
        client = got->source;
        forwarder.SendTo(data, responder).IgnoreError();
      }
    }
  });
  const std::vector<std::string> reflexive = StunClientReflexive(forwarder.LocalAddr().port);
  forwarder.Close();
  relay.join();
  ASSERT_FALSE(reflexive.empty());
  for (const std::string& address : reflexive)
    EXPECT_EQ(address, forwarder.LocalAddr().String());
}

// coturn's server in STUN-only mode on a free loopback port, stopped when the
// test ends. Everything it writes goes to a private temporary folder.
class Coturn {
 public:
  Coturn() {
    char pattern[] = "/tmp/tvn-coturn-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    port_ = FreePort();
    if (port_ == 0) return;
    const std::string port = std::to_string(port_);
    const std::string log = dir_ + "/turnserver.log";
    std::vector<std::string> words = {kTurnServer,
                                      "-n",
                                      "--stun-only",
                                      "--no-cli",
                                      "--no-tls",
                                      "--no-dtls",
                                      "--no-tcp",
                                      "--listening-ip",
                                      "127.0.0.1",
                                      "--listening-port",
                                      port,
                                      "--no-rfc5780",
                                      "--simple-log",
                                      "--log-file",
                                      log,
                                      "--pidfile",
                                      dir_ + "/turnserver.pid",
                                      "--userdb",
                                      dir_ + "/turndb"};
    std::vector<char*> argv;
    for (std::string& word : words)
      argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // Its own process group, so that stopping it reaches any helper it forks.
      setpgid(0, 0);
      const int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      execv(kTurnServer, argv.data());
      _exit(127);
    }
  }
  ~Coturn() {
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(20ms);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }

  bool started() const { return pid_ > 0; }
  std::uint16_t port() const { return port_; }
  std::string Log() const {
    std::string text;
    if (FILE* file = std::fopen((dir_ + "/turnserver.log").c_str(), "r")) {
      char buffer[4096];
      std::size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
      std::fclose(file);
    }
    return text;
  }

  // Waits until a Binding request gets an answer (or the time is up).
  bool WaitReady(std::chrono::seconds limit) const {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    Result<std::unique_ptr<net::UDPSocket>> socket = net::ListenUDP("127.0.0.1:0");
    if (!socket) return false;
    const Result<TransactionID> id = NewTransactionID();
    if (!id) return false;
    const net::UDPAddr server = {.ip = IPAddr::From4({127, 0, 0, 1}), .port = port_};
    while (std::chrono::steady_clock::now() < give_up) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) != 0) return false;  // it died
      // A lost request is sent again next round; without a deadline the
      // read below could wait forever.
      (*socket)->SendTo(EncodeBindingRequest(*id), server).IgnoreError();
      if (!(*socket)->SetReadDeadline(std::chrono::steady_clock::now() + 100ms)) return false;
      std::uint8_t buffer[1500];
      const Result<net::Datagram> got = (*socket)->ReceiveFrom(buffer);
      if (got && got->source == server) return true;
    }
    return false;
  }

 private:
  static std::uint16_t FreePort() {
    Result<std::unique_ptr<net::UDPSocket>> probe = net::ListenUDP("127.0.0.1:0");
    return probe ? (*probe)->LocalAddr().port : 0;
  }

  std::string dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

TEST(CoturnServer, AnswersOurDiscoveryUpToTheMappedAddress) {
  if (!Executable(kTurnServer))
    GTEST_SKIP() << kTurnServer << " is not installed (Debian package coturn)";
  Coturn coturn;
  ASSERT_TRUE(coturn.started());
  ASSERT_TRUE(coturn.WaitReady(10s)) << coturn.Log();
  const std::string uri = "stun:127.0.0.1:" + std::to_string(coturn.port());

  // coturn answers with our loopback address, which discovery refuses only
  // at the last step, after the fingerprint and the mapped address decoded.
  const Result<net::UDPAddr> discovered = discover(Context::Background(), uri, 0, false);
  ASSERT_FALSE(discovered.has_value());
  EXPECT_EQ(discovered.error().Text(), "STUN returned a non-public address");
  // coturn is no mesh relay.
  const Result<void> probed = ProbeRelay(Context::Background(), uri);
  ASSERT_FALSE(probed.has_value());
  EXPECT_EQ(probed.error().Text(), "STUN server is not a TVN relay");
}

}  // namespace
}  // namespace tvn::rendezvous
