// The pipe's waits against the operations' limits: a client waits for its
// answer, and the server gives a connection time to be answered, beyond the
// longest an operation may take, so that a slow join or sync is still
// answered and read, and a command's own limit is what ends its wait.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/talvane/pipe/windows_pipe.h"
#include "cmd/talvane/testing/fake_controller.h"
#include "platform/windows/sim/sim_process_identity.h"
#include "platform/windows/windows_error.h"

namespace tvn::program {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr windows::SessionId kConsole = 1;

// What a connection was asked to do, and by when.
struct pipeCalls {
  std::vector<windows::PipeDeadline> reads;
  std::vector<windows::PipeDeadline> writes;
};

// A connection that answers every read with `reply` at once and records
// the deadlines it is given.
class recordingConnection : public windows::NamedPipeConnection {
 public:
  recordingConnection(std::string reply, std::shared_ptr<pipeCalls> calls)
      : reply_(std::move(reply)), calls_(std::move(calls)) {}

  Result<std::string> Read(std::size_t, windows::PipeDeadline deadline) override {
    calls_->reads.push_back(deadline);
    return reply_;
  }
  Result<void> Write(std::string_view, windows::PipeDeadline deadline) override {
    calls_->writes.push_back(deadline);
    return {};
  }
  Result<windows::PipeClientToken> ClientToken() override {
    return windows::PipeClientToken{kConsole, true};
  }
  Result<std::string> ServerAccount() override { return std::string(windows::kLocalSystemSid); }
  Result<std::string> Owner() override { return std::string(windows::kLocalSystemSid); }
  void Close() override {}

 private:
  std::string reply_;
  std::shared_ptr<pipeCalls> calls_;
};

windowsPipeRequest requestFor(std::string operation) {
  windowsPipeRequest request;
  request.Operation = std::move(operation);
  return request;
}

const std::string kOK = R"({"ok":true,"state":{"version":0,"meshes":null}})"
                        "\n";

TEST(WindowsPipeDeadlineTest, TheClientWaitsForAnAnswerAsLongAsItsCommandAllows) {
  struct waitCase {
    std::string label;
    std::optional<std::chrono::seconds> commandLimit;  // nullopt: a context without one
  };
  const waitCase cases[] = {
      {"the longest operation's limit", kWindowsPipeOperationLimit},
      {"a second less", kWindowsPipeOperationLimit - 1s},
      {"a status's few seconds", 15s},
      {"no limit of its own", std::nullopt},
  };
  for (const char* operation : {"join", "sync", "network-key-set", "network-key-clear", "status"}) {
    for (const waitCase& c : cases) {
      SCOPED_TRACE(std::string(operation) + ", " + c.label);
      const Clock::time_point before = Clock::now();
      CancelContext ctx = WithCancel(Context::Background());
      if (c.commandLimit) ctx = WithTimeout(Context::Background(), *c.commandLimit);
      const auto calls = std::make_shared<pipeCalls>();
      auto [response, err] = exchangeWithWindowsController(
          ctx.context, std::make_unique<recordingConnection>(kOK, calls), requestFor(operation));
      const Clock::time_point after = Clock::now();
      ASSERT_TRUE(err) << err.error().Text();
      ASSERT_EQ(calls->writes.size(), 1u);
      ASSERT_EQ(calls->reads.size(), 1u);
      for (const windows::PipeDeadline deadline : {calls->writes[0], calls->reads[0]}) {
        if (c.commandLimit) {
          // The command's limit, not the pipe's, ends the wait.
          EXPECT_EQ(deadline, *ctx.context.Deadline());
        } else {
          EXPECT_GE(deadline, before + kWindowsPipeDeadline);
          EXPECT_LE(deadline, after + kWindowsPipeDeadline);
        }
        // Either way, never before the longest operation could have ended.
        EXPECT_GE(deadline - before, c.commandLimit.value_or(kWindowsPipeOperationLimit));
      }
    }
  }
}

TEST(WindowsPipeDeadlineTest, TheServerWritesTheAnswerOfTheLongestOperation) {
  const windowsPipeServer defaults;
  EXPECT_GT(defaults.deadline, kWindowsPipeOperationLimit);
  for (const char* operation : {"join", "sync", "network-key-set", "network-key-clear", "status"}) {
    SCOPED_TRACE(operation);
    windowsPipeServer server;
    server.controller = std::make_shared<fakeController>();
    const auto identity = std::make_shared<windows::SimProcessIdentity>();
    identity->SetActiveConsoleSession(kConsole);
    server.identity = identity;
    const auto calls = std::make_shared<pipeCalls>();
    const Clock::time_point accepted = Clock::now();
    handleConnection(Context::Background(),
                     std::make_unique<recordingConnection>(
                         encodeWindowsPipeRequest(requestFor(operation)), calls),
                     server, windows::PipeClientToken{kConsole, true});
    ASSERT_EQ(calls->writes.size(), 1u);
    // The answer may still be written once an operation has taken all it
    // may, counted from the accept.
    EXPECT_GT(calls->writes[0] - accepted, kWindowsPipeOperationLimit);
  }
}

}  // namespace
}  // namespace tvn::program
