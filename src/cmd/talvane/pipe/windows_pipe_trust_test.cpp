// The pipe's trust boundary, one table per defence, each row something a
// standard user at the console could do against the service: serve the
// pipe's name beside it or instead of it, pass for another process, or
// hold every connection the service serves.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/talvane/pipe/windows_pipe.h"
#include "cmd/talvane/testing/fake_controller_pipe.h"
#include "platform/windows/sim/sim_named_pipe.h"
#include "platform/windows/sim/sim_process_identity.h"
#include "platform/windows/windows_error.h"

namespace tvn::program {
namespace {

using namespace std::chrono_literals;
using windows::SimClientIdentity;

constexpr windows::SessionId kConsole = 1;
constexpr std::string_view kToken = "0f6e3a52-1c2b-4d7e-8f90-a1b2c3d4e5f6";
constexpr std::string_view kNetworkKey = "bmV0d29yay1rZXktb2YtdGhpcy1tZXNoLXRoaXJ0eS10d28=";

windows::PipeDeadline in(std::chrono::milliseconds d) {
  return std::chrono::steady_clock::now() + d;
}

SimClientIdentity standardUser(std::uint32_t pid = 666) {
  return SimClientIdentity{.processId = pid, .sessionId = kConsole};
}

SimClientIdentity administrator(std::uint32_t pid = 4242) {
  return SimClientIdentity{.processId = pid, .sessionId = kConsole, .elevated = true};
}

windowsPipeRequest requestFor(std::string operation) {
  windowsPipeRequest request;
  request.Operation = std::move(operation);
  if (request.Operation == "join") request.MeshToken = std::string(kToken);
  if (request.Operation == "network-key-set") {
    request.ProfileID = "mesh-a";
    request.NetworkKey = std::string(kNetworkKey);
  }
  return request;
}

// --- A second listener: only SYSTEM and Administrators may create
// instances of the pipe, so a user's instance never takes a client from the
// service.
TEST(WindowsPipeTrustTest, AUserCannotServeThePipeBesideTheService) {
  struct InstanceCase {
    std::string label;
    SimClientIdentity creator;
    bool firstInstance;
  };
  const InstanceCase cases[] = {
      {"a standard user's next instance", standardUser(), false},
      {"a standard user's first instance", standardUser(), true},
      {"a standard user of another session", {.processId = 667, .sessionId = 2}, false},
  };
  for (const InstanceCase& c : cases) {
    fakeControllerPipe pipe;
    ASSERT_TRUE(pipe.Start());
    windows::NamedPipeOptions options;
    options.firstInstance = c.firstInstance;
    Result<std::unique_ptr<windows::NamedPipeListener>> hostile =
        pipe.pipes.ListenAs(kWindowsPipeName, kWindowsPipeSDDL, options, c.creator);
    ASSERT_FALSE(hostile) << c.label;
    EXPECT_TRUE(windows::HasWindowsCode(hostile.error(), windows::kErrorAccessDenied)) << c.label;
    // The administrator's join reaches the service.
    pipe.pipes.SetDefaultClient(administrator());
    const CancelContext ctx = WithTimeout(Context::Background(), 30s);
    auto [response, err] = callWindowsController(ctx.context, pipe.pipes, requestFor("join"));
    EXPECT_TRUE(err) << c.label << ": " << err.error().Text();
    EXPECT_EQ(pipe.controller->operations(), (std::vector<std::string>{"join", "menuState"}))
        << c.label;
  }
}

// --- A pipe served by another account: the client checks whose process
// serves it before it writes, so the request (a Mesh Token, a Network Key)
// never reaches it.

// Serves the pipe's name as `who` and keeps every byte it is sent.
class hostileServer {
 public:
  hostileServer(windows::SimNamedPipes& pipes, const SimClientIdentity& who) {
    windows::NamedPipeOptions options;
    options.firstInstance = false;
    Result<std::unique_ptr<windows::NamedPipeListener>> opened =
        pipes.ListenAs(kWindowsPipeName, "D:P(A;;GA;;;WD)", options, who);
    EXPECT_TRUE(opened) << opened.error().Text();
    if (!opened) return;
    listener_ = std::move(*opened);
    serving_ = std::thread([this] { run(); });
  }
  hostileServer(const hostileServer&) = delete;
  hostileServer& operator=(const hostileServer&) = delete;
  ~hostileServer() { stop(); }

  // Stops serving, after the read in progress.
  void stop() {
    stop_.cancel();
    if (listener_) listener_->Close();
    if (serving_.joinable()) serving_.join();
  }

  // Every byte read.
  std::string received() {
    const std::lock_guard lock(mu_);
    return received_;
  }
  int connections() {
    const std::lock_guard lock(mu_);
    return connections_;
  }

 private:
  void run() {
    while (true) {
      Result<std::unique_ptr<windows::NamedPipeConnection>> conn = listener_->Accept(stop_.context);
      if (!conn) return;
      {
        const std::lock_guard lock(mu_);
        ++connections_;
      }
      // Reads until the client closes, answering every message with "ok".
      while (true) {
        Result<std::string> message = (*conn)->Read(kWindowsPipeReadLimit, in(10s));
        if (!message) break;
        {
          const std::lock_guard lock(mu_);
          received_ += *message;
        }
        (*conn)
            ->Write(R"({"ok":true,"state":{"version":3,"meshes":[]}})"
                    "\n",
                    in(10s))
            .IgnoreError();
      }
    }
  }

  CancelContext stop_ = WithCancel(Context::Background());
  std::unique_ptr<windows::NamedPipeListener> listener_;
  std::thread serving_;
  std::mutex mu_;
  std::string received_;
  int connections_ = 0;
};

TEST(WindowsPipeTrustTest, NothingIsSentToAPipeNotServedByLocalSystem) {
  SimClientIdentity networkService{.processId = 900, .sessionId = 0, .account = "S-1-5-20"};
  networkService.interactive = false;
  SimClientIdentity elevatedAdmin = administrator(901);
  elevatedAdmin.account = "S-1-5-21-500";
  struct ServerCase {
    std::string label;
    SimClientIdentity server;
  };
  const ServerCase servers[] = {
      {"a standard user", standardUser()},
      {"an elevated administrator", elevatedAdmin},
      {"another service account", networkService},
  };
  // An elevated client reads the server's token; a standard user of
  // another account may not, and judges the pipe by its owner.
  SimClientIdentity otherUser = standardUser(902);
  otherUser.account = "S-1-5-21-1001";
  struct ClientCase {
    std::string label;
    SimClientIdentity client;
  };
  const ClientCase clients[] = {{"an administrator", administrator()}, {"another user", otherUser}};
  for (const ServerCase& s : servers) {
    for (const ClientCase& c : clients) {
      for (const std::string_view operation : {"join", "network-key-set", "status", "sync"}) {
        const std::string label = s.label + " to " + c.label + ", " + std::string(operation);
        windows::SimNamedPipes pipes(c.client);
        {
          hostileServer hostile(pipes, s.server);
          const CancelContext ctx = WithTimeout(Context::Background(), 30s);
          auto [response, err] =
              callWindowsController(ctx.context, pipes, requestFor(std::string(operation)));
          ASSERT_FALSE(err) << label;
          EXPECT_EQ(err.error().Text(), kWindowsPipeServerNotSystem) << label;
          EXPECT_FALSE(response.OK) << label;
          // The client did connect, and has closed: the hostile server's
          // read ends with whatever it got.
          for (int i = 0; i < 5000 && hostile.connections() == 0; ++i)
            std::this_thread::sleep_for(1ms);
          EXPECT_EQ(hostile.connections(), 1) << label;
          // Its read of the closed connection has ended once it is stopped.
          hostile.stop();
          EXPECT_EQ(hostile.received(), "") << label;
        }
      }
    }
  }
}

// --- The pipe's owner: a client that may not read the service's token
// trusts the pipe because SYSTEM owns it, which nobody but LocalSystem (or a
// holder of the restore privilege) can arrange.
TEST(WindowsPipeTrustTest, OnlyTheServiceCanMakeSystemThePipesOwner) {
  SimClientIdentity elevatedAdmin = administrator(903);
  elevatedAdmin.account = "S-1-5-21-500";
  struct OwnerCase {
    std::string label;
    SimClientIdentity creator;
    bool created;
  };
  const OwnerCase cases[] = {
      {"the service", windows::SimLocalSystemProcess(), true},
      {"a standard user", standardUser(), false},
      {"an elevated administrator", elevatedAdmin, false},
  };
  for (const OwnerCase& c : cases) {
    windows::SimNamedPipes pipes(standardUser(904));
    windows::NamedPipeOptions options;
    Result<std::unique_ptr<windows::NamedPipeListener>> listener =
        pipes.ListenAs(kWindowsPipeName, kWindowsPipeSDDL, options, c.creator);
    ASSERT_EQ(listener.has_value(), c.created) << c.label;
    if (!c.created) {
      EXPECT_TRUE(windows::HasWindowsCode(listener.error(), 1307)) << c.label;
      continue;
    }
    // A standard user's client, which may not read the service's token,
    // finds SYSTEM as the owner and is satisfied.
    const CancelContext ctx = WithTimeout(Context::Background(), 10s);
    Result<std::unique_ptr<windows::NamedPipeConnection>> conn =
        pipes.Dial(ctx.context, kWindowsPipeName);
    ASSERT_TRUE(conn) << conn.error().Text();
    EXPECT_EQ((*conn)->ServerAccount(), std::string(windows::kLocalSystemSid)) << c.label;
  }
}

// --- One account for every process, as under Wine: the server's token
// names the client's own account, so only the pipe's owner tells the
// service from a process that squats its name.
TEST(WindowsPipeTrustTest, WhereEveryProcessSharesOneAccountThePipesOwnerDecides) {
  constexpr std::string_view kShared = "S-1-5-21-0-0-0-1000";
  const auto sharedProcess = [&](std::uint32_t pid, bool restorePrivilege) {
    SimClientIdentity process = administrator(pid);
    process.account = std::string(kShared);
    process.restorePrivilege = restorePrivilege;
    return process;
  };
  struct SharedCase {
    std::string label;
    SimClientIdentity server;
    std::string sddl;
    bool trusted;
  };
  const SharedCase cases[] = {
      {"the service, holding the restore privilege", sharedProcess(910, true),
       std::string(kWindowsPipeSDDL), true},
      {"a process owning the pipe it serves", sharedProcess(911, false), "D:P(A;;GA;;;WD)", false},
      {"a process holding the privilege, naming its own account the owner",
       sharedProcess(912, true), "O:" + std::string(kShared) + "D:P(A;;GA;;;WD)", false},
  };
  for (const SharedCase& c : cases) {
    fakeControllerPipe pipe;
    ASSERT_TRUE(pipe.StartWith(
        pipe.pipes.ListenAs(kWindowsPipeName, c.sddl, windows::NamedPipeOptions{}, c.server)))
        << c.label;
    pipe.pipes.SetDefaultClient(sharedProcess(920, false));
    const CancelContext ctx = WithTimeout(Context::Background(), 30s);
    auto [response, err] = callWindowsController(ctx.context, pipe.pipes, requestFor("join"));
    if (c.trusted) {
      EXPECT_TRUE(err) << c.label << ": " << err.error().Text();
      EXPECT_EQ(pipe.controller->operations(), (std::vector<std::string>{"join", "menuState"}))
          << c.label;
    } else {
      ASSERT_FALSE(err) << c.label;
      EXPECT_EQ(err.error().Text(), kWindowsPipeServerNotSystem) << c.label;
      EXPECT_EQ(pipe.controller->operations(), std::vector<std::string>{}) << c.label;
    }
  }
  // Without the privilege, the shared account cannot make SYSTEM the owner.
  windows::SimNamedPipes pipes;
  Result<std::unique_ptr<windows::NamedPipeListener>> squatted = pipes.ListenAs(
      kWindowsPipeName, kWindowsPipeSDDL, windows::NamedPipeOptions{}, sharedProcess(913, false));
  ASSERT_FALSE(squatted);
  EXPECT_TRUE(windows::HasWindowsCode(squatted.error(), 1307));
}

// --- A process ID reused: the service reads who the client is from the
// connection's token, fixed when it connected, so a process ID that now
// belongs to an elevated process (or one at the console) changes nothing.
TEST(WindowsPipeTrustTest, AProcessIDReusedAfterConnectingChangesNothing) {
  struct ReuseCase {
    std::string label;
    SimClientIdentity client;  // who connects
    windows::SimProcess reusedBy;
    std::string operation;
    std::string error;
  };
  constexpr std::string_view kNotElevated = "this operation requires an elevated Administrator";
  constexpr std::string_view kOtherSession =
      "requests are accepted only from the active Windows session";
  const ReuseCase cases[] = {
      {"join, then an elevated process",
       standardUser(100),
       {kConsole, true},
       "join",
       std::string(kNotElevated)},
      {"sync, then an elevated process",
       standardUser(101),
       {kConsole, true},
       "sync",
       std::string(kNotElevated)},
      {"network key, then an elevated process",
       standardUser(102),
       {kConsole, true},
       "network-key-set",
       std::string(kNotElevated)},
      {"clear, then an elevated process",
       standardUser(103),
       {kConsole, true},
       "network-key-clear",
       std::string(kNotElevated)},
      {"remote desktop, then the console",
       {.processId = 104, .sessionId = 2, .elevated = true},
       {kConsole, true},
       "status",
       std::string(kOtherSession)},
  };
  for (const ReuseCase& c : cases) {
    fakeControllerPipe pipe;
    ASSERT_TRUE(pipe.Start());
    // The machine knows the client process as it is when it connects.
    pipe.identity->SetProcess(c.client.processId, {c.client.sessionId, c.client.elevated});
    Result<std::unique_ptr<windows::NamedPipeConnection>> conn =
        pipe.pipes.DialAs(Context::Background(), kWindowsPipeName, c.client);
    ASSERT_TRUE(conn) << c.label;
    // The client ends and its ID goes to another process before the
    // request is read.
    pipe.identity->RemoveProcess(c.client.processId);
    pipe.identity->SetProcess(c.client.processId, c.reusedBy);
    ASSERT_TRUE((*conn)->Write(encodeWindowsPipeRequest(requestFor(c.operation)), in(10s)));
    Result<std::string> raw = (*conn)->Read(kWindowsPipeReadLimit, in(10s));
    ASSERT_TRUE(raw) << c.label << ": " << raw.error().Text();
    Result<windowsPipeResponse> response = decodeWindowsPipeResponse(*raw);
    ASSERT_TRUE(response) << c.label;
    EXPECT_FALSE(response->OK) << c.label;
    EXPECT_EQ(response->Error, c.error) << c.label;
    EXPECT_EQ(pipe.controller->operations(), std::vector<std::string>{}) << c.label;
  }
}

// --- Connections held by one user: the service serves a bounded number at
// once, and keeps room for elevated clients that the user cannot take.
TEST(WindowsPipeTrustTest, ThousandsOfIdleConnectionsDoNotHoldUpAnAdministratorsJoin) {
  constexpr std::size_t kHostileConnections = 5000;
  constexpr std::size_t kHostileThreads = 8;
  // The join completes well before any idle connection reaches its request
  // deadline: it never waits for one to go.
  constexpr auto kJoinBound = 3s;
  static_assert(kJoinBound < kWindowsPipeRequestDeadline);
  constexpr std::size_t kMostTasks =
      kWindowsPipeOrdinaryConnections + kWindowsPipeElevatedConnections;

  for (const bool joinFirst : {false, true}) {
    fakeControllerPipe pipe;
    ASSERT_TRUE(pipe.Start());
    std::atomic<bool> stop = false;
    std::atomic<std::size_t> opened = 0;
    std::atomic<long> mostTasks = 0;
    // Each connection task holds a reference to the controller, beside the
    // fixture's two.
    std::thread watcher([&] {
      while (!stop) {
        const long tasks = pipe.controller.use_count() - 2;
        long seen = mostTasks.load();
        while (tasks > seen && !mostTasks.compare_exchange_weak(seen, tasks)) {
        }
        std::this_thread::sleep_for(100us);
      }
    });
    std::mutex heldMu;
    std::vector<std::unique_ptr<windows::NamedPipeConnection>> held;
    std::vector<std::thread> hostile;
    for (std::size_t t = 0; t < kHostileThreads; ++t) {
      hostile.emplace_back([&] {
        // Opens connections as fast as the service lets it and never
        // writes on any.
        while (!stop && opened < kHostileConnections) {
          const CancelContext ctx = WithTimeout(Context::Background(), 50ms);
          Result<std::unique_ptr<windows::NamedPipeConnection>> conn =
              pipe.pipes.DialAs(ctx.context, kWindowsPipeName, standardUser());
          if (!conn) continue;
          ++opened;
          const std::lock_guard lock(heldMu);
          held.push_back(std::move(*conn));
        }
      });
    }
    if (!joinFirst) {
      // The user holds every ordinary connection first.
      while (opened < kWindowsPipeOrdinaryConnections * 4)
        std::this_thread::sleep_for(1ms);
    }
    pipe.pipes.SetDefaultClient(administrator());
    const auto started = std::chrono::steady_clock::now();
    const CancelContext ctx = WithTimeout(Context::Background(), 60s);
    auto [response, err] = callWindowsController(ctx.context, pipe.pipes, requestFor("join"));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(err) << err.error().Text();
    EXPECT_TRUE(response.OK);
    EXPECT_LT(took, kJoinBound) << "join first " << joinFirst;
    for (std::thread& t : hostile)
      t.join();
    stop = true;
    watcher.join();
    EXPECT_GE(opened.load(), kHostileConnections);
    EXPECT_LE(static_cast<std::size_t>(mostTasks.load()), kMostTasks) << "join first " << joinFirst;
    EXPECT_EQ(pipe.controller->operations(), (std::vector<std::string>{"join", "menuState"}));
    {
      const std::lock_guard lock(heldMu);
      held.clear();
    }
    pipe.Stop();
    EXPECT_TRUE(pipe.ConnectionsEnded(60s));
  }
}

}  // namespace
}  // namespace tvn::program
