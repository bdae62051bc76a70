// The threads of the pipe server's connection tasks, in a process of their
// own: every connection's task runs and ends. Alone in its program, so that
// the tasks are among the first threads the process makes, where the Windows
// build's thread library lost threads that were let go before they ran
// (seen under Wine: a client left without an answer, a task never ended).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/talvane/pipe/windows_pipe.h"
#include "cmd/talvane/testing/fake_controller_pipe.h"
#include "platform/windows/sim/sim_named_pipe.h"

namespace tvn::program {
namespace {

using namespace std::chrono_literals;
using windows::SimClientIdentity;

constexpr windows::SessionId kConsole = 1;

windows::PipeDeadline in(std::chrono::milliseconds d) {
  return std::chrono::steady_clock::now() + d;
}

// Connections from a few clients at once, so that tasks start while others
// are ending, by clients of both kinds of task: all are answered, and every
// task ends.
TEST(WindowsPipeTasksTest, EveryConnectionIsAnsweredAndItsTaskEnds) {
  fakeControllerPipe pipe;
  pipe.server.deadline = 20s;
  SimClientIdentity kinds[2];
  for (int elevated = 0; elevated < 2; ++elevated) {
    const std::uint32_t pid = 10 + static_cast<std::uint32_t>(elevated);
    pipe.identity->SetProcess(pid, windows::SimProcess{kConsole, elevated == 1});
    kinds[elevated] = SimClientIdentity{pid, kConsole, elevated == 1};
  }
  Result<void> started = pipe.Start();
  ASSERT_TRUE(started) << started.error().Text();

  windowsPipeRequest status;
  status.Operation = "status";
  const std::string request = encodeWindowsPipeRequest(status);
  constexpr int kClients = 4;
  constexpr int kConnectionsEach = 100;
  std::atomic<int> answered = 0;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, who = kinds[c % 2]] {
      for (int i = 0; i < kConnectionsEach; ++i) {
        Result<std::unique_ptr<windows::NamedPipeConnection>> conn =
            pipe.pipes.DialAs(Context::Background(), kWindowsPipeName, who);
        if (!conn || !(*conn)->Write(request, in(10s))) return;
        if (!(*conn)->Read(kWindowsPipeReadLimit, in(10s))) return;
        ++answered;
      }
    });
  }
  for (std::thread& t : clients)
    t.join();
  EXPECT_EQ(answered, kClients * kConnectionsEach);
  pipe.Stop();
  EXPECT_TRUE(pipe.ConnectionsEnded(60s));
}

}  // namespace
}  // namespace tvn::program
