/*
 * Drives the in-memory named pipes through the generic listener and connection interfaces and
 * checks that they behave like the platform's pipes: message boundaries, buffer limits, deadlines,
 * busy instances, access checks and peer identity. The fixture listens on kName in SetUp, and
 * Connect dials with a chosen process identity and then accepts, so each fixture test starts from
 * one client/server pair. Timing checks use absolute steady_clock deadlines built by In. The
 * instance tests build a fresh SimNamedPipes for each case, so no name outlives its row.
 */
#include "platform/windows/sim/sim_named_pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kName = R"(\\.\pipe\Talvane)";
// Interactive users get read and write; the default SimClientIdentity is interactive, so plain
// Dial passes the access check.
constexpr std::string_view kSddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)";
// Reads accept a message of up to this many bytes; the oversize test writes exactly this many and
// one more.
constexpr std::size_t kReadLimit = 65537;

// The deadline is fixed when the argument is evaluated, so each call that takes In(1s) gets its
// own full second.
PipeDeadline In(std::chrono::milliseconds d) {
  return std::chrono::steady_clock::now() + d;
}

// A machine serving kName, with a client connection accepted on demand.
class SimNamedPipeTest : public testing::Test {
 protected:
  // An ASSERT failure here ends the test before its body runs, and listener_ stays null.
  void SetUp() override {
    auto listener = pipes_.Listen(kName, kSddl, NamedPipeOptions{});
    ASSERT_TRUE(listener) << listener.error().Text();
    listener_ = std::move(*listener);
  }

  struct Pair {
    std::unique_ptr<NamedPipeConnection> client;
    std::unique_ptr<NamedPipeConnection> server;
  };
  // Dial succeeds as soon as an instance is free, without waiting for Accept; Accept then returns
  // the server end of that same client. EXPECT is used because ASSERT cannot return a value, so on
  // failure an empty Pair comes back and callers ASSERT on one of its members.
  Pair Connect(const SimClientIdentity& who = {}) {
    auto client = pipes_.DialAs(Context::Background(), kName, who);
    EXPECT_TRUE(client) << client.error().Text();
    auto server = listener_->Accept(Context::Background());
    EXPECT_TRUE(server) << server.error().Text();
    if (!client || !server) return {};
    return {std::move(*client), std::move(*server)};
  }

  // Members are destroyed in reverse order, so listener_ goes before pipes_.
  SimNamedPipes pipes_;
  std::unique_ptr<NamedPipeListener> listener_;
};

TEST_F(SimNamedPipeTest, MessagesKeepTheirBoundariesBothWays) {
  Pair pair = Connect();
  ASSERT_TRUE(pair.client);
  // The empty message and the short "a" then "bc" show that zero-length writes still count as
  // messages and that adjacent messages are never merged.
  const std::vector<std::string> messages = {"{\"operation\":\"status\"}\n", "", "a", "bc"};
  for (const std::string& m : messages)
    ASSERT_TRUE(pair.client->Write(m, In(1s)));
  for (const std::string& m : messages) {
    auto got = pair.server->Read(kReadLimit, In(1s));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, m);
  }
  ASSERT_TRUE(pair.server->Write("{\"ok\":true}\n", In(1s)));
  auto reply = pair.client->Read(kReadLimit, In(1s));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "{\"ok\":true}\n");
}

TEST_F(SimNamedPipeTest, AMessageLongerThanTheLimitIsRefusedWhole) {
  Pair pair = Connect();
  ASSERT_TRUE(pair.client);
  const std::string atLimit(kReadLimit, 'x');
  // 65538 bytes: one more than the read limit.
  const std::string overLimit(kReadLimit + 1, 'y');
  // The writer is a thread: each message exceeds the buffer and waits for
  // the reader.
  std::thread writer([&] {
    EXPECT_TRUE(pair.client->Write(overLimit, In(5s)));
    EXPECT_TRUE(pair.client->Write(atLimit, In(5s)));
    EXPECT_TRUE(pair.client->Write("next", In(5s)));
  });
  // The first read refuses the oversize message with more-data and drops it entirely; the next
  // read gets the 65537-byte message, which fits exactly.
  auto over = pair.server->Read(kReadLimit, In(5s));
  ASSERT_FALSE(over);
  EXPECT_TRUE(HasWindowsCode(over.error(), kErrorMoreData)) << over.error().Text();
  auto at = pair.server->Read(kReadLimit, In(5s));
  ASSERT_TRUE(at) << at.error().Text();
  EXPECT_EQ(*at, atLimit);
  auto next = pair.server->Read(kReadLimit, In(5s));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "next");
  writer.join();
}

TEST_F(SimNamedPipeTest, AFullBufferHoldsTheWriterUntilItsDeadline) {
  Pair pair = Connect();
  ASSERT_TRUE(pair.client);
  // Leaves exactly 10 bytes of buffer free, so 11 bytes cannot fit and waits out the 50ms
  // deadline.
  ASSERT_TRUE(pair.client->Write(std::string(kPipeBufferSize - 10, 'a'), In(1s)));
  auto blocked = pair.client->Write(std::string(11, 'b'), In(50ms));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(HasWindowsCode(blocked.error(), kErrorSemTimeout));
  // Exactly the remaining 10 bytes are accepted, showing the timed-out write added nothing to the
  // buffer.
  EXPECT_TRUE(pair.client->Write(std::string(10, 'c'), In(1s)));
}

TEST_F(SimNamedPipeTest, ReadOfASilentClientEndsAtTheDeadline) {
  Pair pair = Connect();
  ASSERT_TRUE(pair.client);
  const auto start = std::chrono::steady_clock::now();
  auto got = pair.server->Read(kReadLimit, In(100ms));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_TRUE(HasWindowsCode(got.error(), kErrorSemTimeout)) << got.error().Text();
  // The read must not return before its deadline, and the 2s bound catches one that ignores it.
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 2s);
}

TEST_F(SimNamedPipeTest, ClosingOneEndEndsTheOther) {
  Pair pair = Connect();
  ASSERT_TRUE(pair.client);
  // Written before the close, so the client has a buffered message to read first.
  ASSERT_TRUE(pair.server->Write("last", In(1s)));
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    pair.server->Close();
  });
  // What was written before the close is still read, then the pipe is ended.
  auto last = pair.client->Read(kReadLimit, In(5s));
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, "last");
  // Blocks until the closer thread closes the server end, then reports a broken pipe.
  auto ended = pair.client->Read(kReadLimit, In(5s));
  closer.join();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(HasWindowsCode(ended.error(), kErrorBrokenPipe)) << ended.error().Text();
  // Each failure has its own code: writing toward a closed peer gives no-data, while any call on
  // the end that was itself closed gives invalid-handle.
  auto write = pair.client->Write("x", In(1s));
  ASSERT_FALSE(write);
  EXPECT_TRUE(HasWindowsCode(write.error(), kErrorNoData));
  auto afterClose = pair.server->Read(kReadLimit, In(1s));
  ASSERT_FALSE(afterClose);
  EXPECT_TRUE(HasWindowsCode(afterClose.error(), kErrorInvalidHandle));
}

TEST_F(SimNamedPipeTest, CloseEndsAReadWaitingOnAnotherThread) {
  Pair pair = Connect();
  ASSERT_TRUE(pair.client);
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    pair.server->Close();
  });
  // Close on the same end from another thread aborts this read with operation-aborted long before
  // the 10s deadline.
  auto got = pair.server->Read(kReadLimit, In(10s));
  closer.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(HasWindowsCode(got.error(), kErrorOperationAborted)) << got.error().Text();
}

TEST_F(SimNamedPipeTest, CloseEndsAWaitingAcceptAndTheName) {
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    listener_->Close();
  });
  // Blocks with no client until Close aborts it; afterwards the name no longer exists, so Dial
  // reports file-not-found and ServedSddl is empty.
  auto accepted = listener_->Accept(Context::Background());
  closer.join();
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(HasWindowsCode(accepted.error(), kErrorOperationAborted));
  auto dial = pipes_.Dial(Context::Background(), kName);
  ASSERT_FALSE(dial);
  EXPECT_TRUE(HasWindowsCode(dial.error(), kErrorFileNotFound)) << dial.error().Text();
  EXPECT_EQ(pipes_.ServedSddl(kName), std::nullopt);
  // The name is free again.
  EXPECT_TRUE(pipes_.Listen(kName, kSddl, NamedPipeOptions{}));
}

TEST_F(SimNamedPipeTest, AClosedListenersNameLivesWhileAServerEndDoes) {
  Pair pair = Connect();
  ASSERT_TRUE(pair.server);
  // Dialed but never accepted: closing the listener ends it.
  auto unaccepted = pipes_.Dial(Context::Background(), kName);
  ASSERT_TRUE(unaccepted);
  listener_->Close();
  auto ended = (*unaccepted)->Read(kReadLimit, In(1s));
  ASSERT_FALSE(ended);
  EXPECT_TRUE(HasWindowsCode(ended.error(), kErrorBrokenPipe)) << ended.error().Text();
  // The accepted connection keeps the name, with no free instance.
  CancelContext ctx = WithTimeout(Context::Background(), 50ms);
  // The surviving accepted connection keeps the name with every instance busy, so Dial retries
  // until this 50ms context ends.
  auto busy = pipes_.Dial(ctx.context, kName);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(HasWindowsCode(busy.error(), kErrorPipeBusy)) << busy.error().Text();
  // The name still exists, so a new first instance is refused.
  auto again = pipes_.Listen(kName, kSddl, NamedPipeOptions{});
  ASSERT_FALSE(again);
  EXPECT_TRUE(HasWindowsCode(again.error(), kErrorAccessDenied));
  // It still carries messages.
  ASSERT_TRUE(pair.client->Write("still", In(1s)));
  auto still = pair.server->Read(kReadLimit, In(1s));
  ASSERT_TRUE(still);
  EXPECT_EQ(*still, "still");
  // Closing the last server end removes the name, so it can be dialed as missing and listened on
  // again.
  pair.server->Close();
  auto gone = pipes_.Dial(Context::Background(), kName);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(HasWindowsCode(gone.error(), kErrorFileNotFound)) << gone.error().Text();
  EXPECT_TRUE(pipes_.Listen(kName, kSddl, NamedPipeOptions{}));
}

TEST_F(SimNamedPipeTest, AcceptEndsWithItsContext) {
  // The context's deadline, not a pipe deadline, ends Accept, so the error is the context's
  // kErrDeadlineExceeded rather than a Windows code.
  CancelContext ctx = WithTimeout(Context::Background(), 50ms);
  auto accepted = listener_->Accept(ctx.context);
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(accepted.error().Is(kErrDeadlineExceeded));
}

TEST_F(SimNamedPipeTest, TheFirstInstanceIsExclusive) {
  for (std::string_view name : {kName, std::string_view(R"(\\.\PIPE\talvane)")}) {
    auto second = pipes_.Listen(name, kSddl, NamedPipeOptions{});
    ASSERT_FALSE(second) << name;
    EXPECT_TRUE(HasWindowsCode(second.error(), kErrorAccessDenied)) << second.error().Text();
  }
  // The failed attempts leave the first listener's descriptor in place.
  EXPECT_EQ(pipes_.ServedSddl(kName), std::string(kSddl));
}

TEST_F(SimNamedPipeTest, DialFailsAtOnceForAMissingOrMalformedName) {
  struct Case {
    std::string_view name;
    std::uint32_t code;
  };
  // A name that is not served is file-not-found; a name without the pipe prefix, or with nothing
  // after it, is invalid-name. Neither waits for an instance.
  for (const Case& c :
       {Case{R"(\\.\pipe\Other)", kErrorFileNotFound}, Case{"Talvane", kErrorInvalidName},
        Case{R"(\\.\pipe\)", kErrorInvalidName}}) {
    const auto start = std::chrono::steady_clock::now();
    auto dial = pipes_.Dial(Context::Background(), c.name);
    ASSERT_FALSE(dial) << c.name;
    EXPECT_TRUE(HasWindowsCode(dial.error(), c.code)) << dial.error().Text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  // Refused access fails at once even while every instance is busy.
  auto taken = pipes_.Dial(Context::Background(), kName);
  ASSERT_TRUE(taken);
  const auto start = std::chrono::steady_clock::now();
  auto refused =
      pipes_.DialAs(Context::Background(), kName, {.processId = 3, .accessDenied = true});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(HasWindowsCode(refused.error(), kErrorAccessDenied)) << refused.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(SimNamedPipeTest, ABusyPipeIsRetriedUntilAnInstanceFreesOrTheContextEnds) {
  auto first = pipes_.Dial(Context::Background(), kName);
  ASSERT_TRUE(first);
  {
    // With the only instance taken, this dial can only end when its 60ms context does.
    CancelContext ctx = WithTimeout(Context::Background(), 60ms);
    auto busy = pipes_.Dial(ctx.context, kName);
    ASSERT_FALSE(busy);
    EXPECT_TRUE(HasWindowsCode(busy.error(), kErrorPipeBusy)) << busy.error().Text();
  }
  // Accepting the first client after 30ms frees an instance, which the retrying dial below then
  // takes.
  std::thread acceptor([&] {
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(listener_->Accept(Context::Background()));
  });
  CancelContext ctx = WithTimeout(Context::Background(), 5s);
  auto second = pipes_.Dial(ctx.context, kName);
  acceptor.join();
  EXPECT_TRUE(second) << second.error().Text();
}

TEST_F(SimNamedPipeTest, EachEndSeesWhoIsOnTheOther) {
  // Two distinct sessions and elevations show the token comes from each dialing identity rather
  // than from a fixed default.
  const std::vector<SimClientIdentity> clients = {
      {.processId = 4242, .sessionId = 1, .elevated = true},
      {.processId = 77, .sessionId = 2, .elevated = false},
  };
  for (const SimClientIdentity& who : clients) {
    Pair pair = Connect(who);
    ASSERT_TRUE(pair.server);
    Result<PipeClientToken> token = pair.server->ClientToken();
    ASSERT_TRUE(token) << token.error().Text();
    EXPECT_EQ(token->session, who.sessionId);
    EXPECT_EQ(token->elevated, who.elevated);
    // The cast relies on the accepted end being a SimNamedPipeConnection; equality compares every
    // identity field.
    EXPECT_EQ(static_cast<SimNamedPipeConnection&>(*pair.server).ClientIdentity(), who);
    // The machine records each dialing process by its process ID.
    EXPECT_EQ(pipes_.FindClientProcess(who.processId), who);
    // The listener was created as LocalSystem.
    EXPECT_EQ(pair.client->ServerAccount(), std::string(kLocalSystemSid));
    // Each question belongs to one end.
    EXPECT_FALSE(pair.client->ClientToken());
    EXPECT_FALSE(pair.server->ServerAccount());
  }
  // Process 5 never dialed, so it is unknown.
  EXPECT_EQ(pipes_.FindClientProcess(5), std::nullopt);
  // Plain Dial now connects as this process, and the accepted end reports its session.
  pipes_.SetDefaultClient({.processId = 9, .sessionId = 3, .elevated = true});
  auto client = pipes_.Dial(Context::Background(), kName);
  auto server = listener_->Accept(Context::Background());
  ASSERT_TRUE(client && server);
  EXPECT_EQ((*server)->ClientToken()->session, 3u);
  (*server)->Close();
  // After Close the end answers every question with invalid-handle.
  EXPECT_TRUE(HasWindowsCode((*server)->ClientToken().error(), kErrorInvalidHandle));
}

TEST_F(SimNamedPipeTest, ATokenThatCannotBeReadFailsInItsOwnPart) {
  // An unreadable token fails the whole ClientToken call with access-denied.
  Pair none = Connect({.processId = 1, .tokenUnreadable = true});
  ASSERT_TRUE(none.server);
  Result<PipeClientToken> impersonation = none.server->ClientToken();
  ASSERT_FALSE(impersonation);
  EXPECT_TRUE(HasWindowsCode(impersonation.error(), kErrorAccessDenied));

  // Unreadable parts leave the call successful, with session and elevation empty instead of
  // failing it.
  Pair parts = Connect({.processId = 2, .sessionUnreadable = true, .elevationUnreadable = true});
  ASSERT_TRUE(parts.server);
  Result<PipeClientToken> token = parts.server->ClientToken();
  ASSERT_TRUE(token);
  EXPECT_FALSE(token->session);
  EXPECT_FALSE(token->elevated);
}

// A standard user at the console, as every hostile row below.
SimClientIdentity StandardUser() {
  // Every other field keeps its default: not elevated, interactive, kSimUserAccount, no restore
  // privilege.
  return SimClientIdentity{.processId = 666, .sessionId = 1};
}

// Who may create another instance of a served name: only a process the
// pipe's own descriptor gives FILE_CREATE_PIPE_INSTANCE, and never with the
// first-instance flag. The instance created serves clients beside the
// first, so a hostile one would receive what they send.
TEST(SimNamedPipeInstanceTest, AnotherInstanceNeedsTheRightToCreateOne) {
  constexpr std::string_view kGenericWrite = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)";
  constexpr std::string_view kExplicit = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;IU)";
  // The same user, differing only by elevation.
  SimClientIdentity admin = StandardUser();
  admin.elevated = true;
  struct Case {
    std::string label;
    std::string_view pipeSddl;
    SimClientIdentity creator;
    bool firstInstance;
    bool created;
  };
  const Case cases[] = {
      // GENERIC_WRITE holds FILE_APPEND_DATA: the right to create instances.
      {"standard user, generic write granted", kGenericWrite, StandardUser(), false, true},
      {"standard user, explicit read and write", kExplicit, StandardUser(), false, false},
      {"standard user, first-instance flag", kGenericWrite, StandardUser(), true, false},
      {"elevated administrator", kExplicit, admin, false, true},
      {"LocalSystem", kExplicit, SimLocalSystemProcess(), false, true},
      {"LocalSystem, first-instance flag", kExplicit, SimLocalSystemProcess(), true, false},
      {"a service account, not interactive",
       "D:P(A;;GA;;;SY)(A;;GRGW;;;IU)",
       {.processId = 5, .sessionId = 0, .account = "S-1-5-20", .interactive = false},
       false,
       false},
      {"denied before allowed", "D:P(D;;0x4;;;IU)(A;;GRGW;;;IU)", StandardUser(), false, false},
  };
  for (const Case& c : cases) {
    // A fresh machine for each row, so the first Listen always succeeds and only the second is
    // judged.
    SimNamedPipes pipes;
    auto first = pipes.Listen(kName, c.pipeSddl, NamedPipeOptions{});
    ASSERT_TRUE(first) << c.label;
    NamedPipeOptions options;
    options.firstInstance = c.firstInstance;
    // The descriptor passed for the new instance does not matter: the
    // pipe's is checked.
    auto second = pipes.ListenAs(kName, "D:P(A;;GA;;;WD)", options, c.creator);
    EXPECT_EQ(static_cast<bool>(second), c.created) << c.label;
    if (!second) {
      EXPECT_TRUE(HasWindowsCode(second.error(), kErrorAccessDenied)) << c.label;
      continue;
    }
    // The newest instance takes the next client, and the client sees who
    // serves it.
    auto client = pipes.Dial(Context::Background(), kName);
    ASSERT_TRUE(client) << c.label;
    EXPECT_EQ((*client)->ServerAccount(), c.creator.account) << c.label;
    // ServedSddl keeps reporting the first listener's descriptor, not the second's.
    EXPECT_EQ(pipes.ServedSddl(kName), std::string(c.pipeSddl)) << c.label;
  }
}

TEST(SimNamedPipeInstanceTest, ANameNobodyServesIsAnyonesAndTheFirstInstanceThenFails) {
  SimNamedPipes pipes;
  NamedPipeOptions squat;
  squat.firstInstance = false;
  // With no existing listener, no descriptor stands in the way, so a standard user creates the
  // name by not asking for the first instance.
  auto squatter = pipes.ListenAs(kName, "D:P(A;;GA;;;WD)", squat, StandardUser());
  ASSERT_TRUE(squatter);
  // The service's first-instance request then fails, and clients reach the squatter's instance.
  auto service = pipes.Listen(kName, kSddl, NamedPipeOptions{});
  ASSERT_FALSE(service);
  EXPECT_TRUE(HasWindowsCode(service.error(), kErrorAccessDenied));
  auto client = pipes.Dial(Context::Background(), kName);
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->ServerAccount(), std::string(kSimUserAccount));
}

TEST(SimNamedPipeInstanceTest, OpeningNeedsReadAndWriteWithoutCreatingInstances) {
  struct Case {
    std::string label;
    std::string_view sddl;
    SimClientIdentity client;
    bool opened;
  };
  const Case cases[] = {
      {"interactive user, explicit mask", "D:P(A;;0x12019b;;;IU)", StandardUser(), true},
      {"interactive user, read only", "D:P(A;;GR;;;IU)", StandardUser(), false},
      {"not interactive",
       "D:P(A;;0x12019b;;;IU)",
       {.processId = 5, .sessionId = 0, .account = "S-1-5-20", .interactive = false},
       false},
      {"administrators only, standard user", "D:P(A;;GA;;;BA)", StandardUser(), false},
      {"by account", "D:P(A;;GA;;;S-1-5-21-1000)", StandardUser(), true},
      {"malformed descriptor", "D:P(A;;QQ;;;WD)", StandardUser(), false},
  };
  for (const Case& c : cases) {
    SimNamedPipes pipes;
    auto listener = pipes.Listen(kName, c.sddl, NamedPipeOptions{});
    ASSERT_TRUE(listener) << c.label;
    // Only opening is checked here; every refusal must be access-denied, including for the
    // malformed descriptor, which grants nothing.
    auto client = pipes.DialAs(Context::Background(), kName, c.client);
    EXPECT_EQ(static_cast<bool>(client), c.opened) << c.label;
    if (!client) {
      EXPECT_TRUE(HasWindowsCode(client.error(), kErrorAccessDenied)) << c.label;
    }
  }
}

// Only one instance is free at a time, so most of the 200 clients see a busy pipe and retry until
// the server thread accepts them.
TEST_F(SimNamedPipeTest, ManyConcurrentClientsEachGetTheirOwnAnswer) {
  constexpr int kClients = 200;
  std::vector<std::thread> handlers;
  // Only this thread appends to handlers; the main thread reads the vector only after server.join.
  std::thread server([&] {
    for (int i = 0; i < kClients; ++i) {
      auto conn = listener_->Accept(Context::Background());
      if (!conn) {
        ADD_FAILURE() << conn.error().Text();
        return;
      }
      // Each handler answers with its request plus the session from its client's token.
      handlers.emplace_back([c = std::shared_ptr<NamedPipeConnection>(std::move(*conn))] {
        auto request = c->Read(kReadLimit, In(30s));
        auto token = c->ClientToken();
        if (!request || !token || !token->session) {
          ADD_FAILURE() << "server read failed";
          return;
        }
        EXPECT_TRUE(c->Write(*request + ":" + std::to_string(*token->session), In(30s)));
      });
    }
  });
  std::atomic<int> answered = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      CancelContext ctx = WithTimeout(Context::Background(), 60s);
      // Each client has its own session, which its answer names.
      const auto pid = static_cast<std::uint32_t>(1000 + i);
      // Every client shares process ID 1 but has its own session, so a correct reply proves the
      // answer came through that client's own connection.
      auto conn = pipes_.DialAs(ctx.context, kName, {.processId = 1, .sessionId = pid});
      if (!conn) {
        ADD_FAILURE() << conn.error().Text();
        return;
      }
      const std::string request = "request " + std::to_string(i);
      ASSERT_TRUE((*conn)->Write(request, In(30s)));
      auto reply = (*conn)->Read(kReadLimit, In(30s));
      ASSERT_TRUE(reply) << reply.error().Text();
      EXPECT_EQ(*reply, request + ":" + std::to_string(pid));
      ++answered;
    });
  }
  // Clients finish first, then the server thread, which stops adding handlers, and only then are
  // the handlers joined.
  for (std::thread& t : clients)
    t.join();
  server.join();
  for (std::thread& t : handlers)
    t.join();
  EXPECT_EQ(answered.load(), kClients);
}

}  // namespace
}  // namespace tvn::windows
