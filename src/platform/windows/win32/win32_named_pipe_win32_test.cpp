#include <gtest/gtest.h>
#include <windows.h>
// sddl.h needs windows.h first.
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/utf16.h"
#include "platform/windows/win32/win32_handles.h"
#include "platform/windows/win32/win32_named_pipe.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;IU)";
constexpr std::size_t kReadLimit = 65537;

// The user of this process's token, as a string SID.
std::string OwnAccount() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return "";
  const UniqueHandle token(raw);
  std::vector<unsigned char> buffer(512);
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()),
                           &size))
    return "";
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
    return "";
  const UniqueLocal<wchar_t> owned(text);
  return Utf8FromWide(owned.get());
}

bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

PipeDeadline In(std::chrono::milliseconds d) {
  return std::chrono::steady_clock::now() + d;
}

// A listener on a pipe name of its own, so runs never meet.
class Win32NamedPipeTest : public testing::Test {
 protected:
  void SetUp() override {
    name_ = Format(R"(\\.\pipe\talvane-test-%d-%d)", GetCurrentProcessId(), GetTickCount());
    auto listener = pipes_.Listen(name_, kSddl, NamedPipeOptions{});
    ASSERT_TRUE(listener) << listener.error().Text();
    listener_ = std::move(*listener);
  }

  struct Pair {
    std::unique_ptr<NamedPipeConnection> client;
    std::unique_ptr<NamedPipeConnection> server;
  };
  Pair Connect() {
    auto client = pipes_.Dial(Context::Background(), name_);
    EXPECT_TRUE(client) << client.error().Text();
    auto server = listener_->Accept(Context::Background());
    EXPECT_TRUE(server) << server.error().Text();
    if (!client || !server) return {};
    return {std::move(*client), std::move(*server)};
  }

  Win32NamedPipes pipes_;
  std::string name_;
  std::unique_ptr<NamedPipeListener> listener_;
};

TEST_F(Win32NamedPipeTest, MessagesKeepTheirBoundariesBothWays) {
  Pair pair = Connect();
  ASSERT_TRUE(pair.client);
  const std::vector<std::string> messages = {"{\"operation\":\"status\"}\n", "a", "bc",
                                             std::string(kReadLimit, 'z')};
  std::thread writer([&] {
    for (const std::string& m : messages)
      EXPECT_TRUE(pair.client->Write(m, In(10s)));
  });
  for (const std::string& m : messages) {
    auto got = pair.server->Read(kReadLimit, In(10s));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, m);
  }
  writer.join();
  ASSERT_TRUE(pair.server->Write("{\"ok\":true}\n", In(5s)));
  auto reply = pair.client->Read(kReadLimit, In(5s));
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(*reply, "{\"ok\":true}\n");
}

TEST_F(Win32NamedPipeTest, AMessageLongerThanTheLimitIsRefusedWhole) {
  Pair pair = Connect();
  ASSERT_TRUE(pair.client);
  std::thread writer([&] {
    EXPECT_TRUE(pair.client->Write(std::string(kReadLimit + 1, 'y'), In(10s)));
    EXPECT_TRUE(pair.client->Write("next", In(10s)));
  });
  auto over = pair.server->Read(kReadLimit, In(10s));
  ASSERT_FALSE(over);
  EXPECT_TRUE(HasWindowsCode(over.error(), kErrorMoreData)) << over.error().Text();
  auto next = pair.server->Read(kReadLimit, In(10s));
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(*next, "next");
  writer.join();
}

TEST_F(Win32NamedPipeTest, ReadOfASilentClientEndsAtTheDeadline) {
  Pair pair = Connect();
  ASSERT_TRUE(pair.client);
  const auto start = std::chrono::steady_clock::now();
  auto got = pair.server->Read(kReadLimit, In(200ms));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_TRUE(HasWindowsCode(got.error(), kErrorSemTimeout)) << got.error().Text();
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 5s);
  // The connection still works after a read timed out.
  ASSERT_TRUE(pair.client->Write("late", In(5s)));
  auto late = pair.server->Read(kReadLimit, In(5s));
  ASSERT_TRUE(late) << late.error().Text();
  EXPECT_EQ(*late, "late");
}

TEST_F(Win32NamedPipeTest, ClosingOneEndEndsTheOther) {
  Pair pair = Connect();
  ASSERT_TRUE(pair.client);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    pair.server->Close();
  });
  auto ended = pair.client->Read(kReadLimit, In(10s));
  closer.join();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(HasWindowsCode(ended.error(), kErrorBrokenPipe)) << ended.error().Text();
  auto afterClose = pair.server->Read(kReadLimit, In(1s));
  ASSERT_FALSE(afterClose);
  EXPECT_TRUE(HasWindowsCode(afterClose.error(), kErrorInvalidHandle));
}

TEST_F(Win32NamedPipeTest, CloseEndsAReadWaitingOnAnotherThread) {
  Pair pair = Connect();
  ASSERT_TRUE(pair.client);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    pair.server->Close();
  });
  auto got = pair.server->Read(kReadLimit, In(30s));
  closer.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(HasWindowsCode(got.error(), kErrorOperationAborted)) << got.error().Text();
}

TEST_F(Win32NamedPipeTest, CloseOrTheContextEndsAWaitingAccept) {
  {
    CancelContext ctx = WithTimeout(Context::Background(), 100ms);
    auto accepted = listener_->Accept(ctx.context);
    ASSERT_FALSE(accepted);
    EXPECT_TRUE(accepted.error().Is(kErrDeadlineExceeded)) << accepted.error().Text();
  }
  // The listener still serves after a cancelled Accept.
  Pair pair = Connect();
  ASSERT_TRUE(pair.server);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    listener_->Close();
  });
  auto accepted = listener_->Accept(Context::Background());
  closer.join();
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(HasWindowsCode(accepted.error(), kErrorOperationAborted));
  // The name lives while an accepted connection does, with no free instance.
  {
    CancelContext ctx = WithTimeout(Context::Background(), 100ms);
    auto busy = pipes_.Dial(ctx.context, name_);
    ASSERT_FALSE(busy);
    EXPECT_TRUE(HasWindowsCode(busy.error(), kErrorPipeBusy)) << busy.error().Text();
  }
  pair.server->Close();
  auto dial = pipes_.Dial(Context::Background(), name_);
  ASSERT_FALSE(dial);
  EXPECT_TRUE(HasWindowsCode(dial.error(), kErrorFileNotFound)) << dial.error().Text();
}

TEST_F(Win32NamedPipeTest, ASecondListenerOnTheNameIsRefusedOnWindows) {
  auto second = pipes_.Listen(name_, kSddl, NamedPipeOptions{});
  if (UnderWine()) {
    // Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE.
    EXPECT_TRUE(second);
  } else {
    ASSERT_FALSE(second);
    EXPECT_TRUE(HasWindowsCode(second.error(), kErrorAccessDenied)) << second.error().Text();
  }
}

TEST_F(Win32NamedPipeTest, ABadSecurityDescriptorIsRefused) {
  auto listener = pipes_.Listen(name_ + "-other", "D:(nonsense", NamedPipeOptions{});
  ASSERT_FALSE(listener);
  EXPECT_NE(listener.error().Code(), 0u) << listener.error().Text();
}

TEST_F(Win32NamedPipeTest, DialOfAMissingPipeFailsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  auto dial = pipes_.Dial(Context::Background(), name_ + "-missing");
  ASSERT_FALSE(dial);
  EXPECT_TRUE(HasWindowsCode(dial.error(), kErrorFileNotFound)) << dial.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(Win32NamedPipeTest, ABusyPipeIsRetriedUntilAnInstanceFreesOrTheContextEnds) {
  // The first client takes the one waiting instance.
  auto first = pipes_.Dial(Context::Background(), name_);
  ASSERT_TRUE(first) << first.error().Text();
  {
    CancelContext ctx = WithTimeout(Context::Background(), 100ms);
    auto busy = pipes_.Dial(ctx.context, name_);
    ASSERT_FALSE(busy);
    EXPECT_TRUE(HasWindowsCode(busy.error(), kErrorPipeBusy)) << busy.error().Text();
  }
  // Accepting the first makes the next instance.
  std::thread acceptor([&] {
    std::this_thread::sleep_for(50ms);
    auto accepted = listener_->Accept(Context::Background());
    EXPECT_TRUE(accepted);
  });
  CancelContext ctx = WithTimeout(Context::Background(), 10s);
  auto second = pipes_.Dial(ctx.context, name_);
  acceptor.join();
  EXPECT_TRUE(second) << second.error().Text();
}

// Each end asks the system who is on the other: the server impersonates the
// client to read its token, the client reads the token of the process
// GetNamedPipeServerProcessId names. Here both ends are this process.
TEST_F(Win32NamedPipeTest, EachEndSeesWhoIsOnTheOther) {
  Pair pair = Connect();
  ASSERT_TRUE(pair.server);
  // Before anything is read: the token is the one the client opened with.
  Result<PipeClientToken> token = pair.server->ClientToken();
  ASSERT_TRUE(token) << token.error().Text();
  DWORD session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  ASSERT_TRUE(token->session) << token->session.error().Text();
  EXPECT_EQ(*token->session, session);
  HANDLE raw = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw));
  const UniqueHandle own(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(own.get(), TokenElevation, &elevation, sizeof elevation, &size));
  ASSERT_TRUE(token->elevated) << token->elevated.error().Text();
  EXPECT_EQ(*token->elevated, elevation.TokenIsElevated != 0);
  // The thread went back to its own identity.
  HANDLE threadToken = nullptr;
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &threadToken));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));

  const std::string account = OwnAccount();
  ASSERT_FALSE(account.empty());
  EXPECT_EQ(pair.client->ServerAccount(), account);
  // Under Wine every process runs as one user, never LocalSystem.
  if (UnderWine()) {
    EXPECT_NE(account, "S-1-5-18");
  }

  // Each question belongs to one end.
  EXPECT_TRUE(HasWindowsCode(pair.client->ClientToken().error(), kErrorInvalidParameter));
  EXPECT_TRUE(HasWindowsCode(pair.server->ServerAccount().error(), kErrorInvalidParameter));
  pair.server->Close();
  EXPECT_TRUE(HasWindowsCode(pair.server->ClientToken().error(), kErrorInvalidHandle));
}

// The owner the client end reads through its handle: the token's default
// owner when the descriptor names none (the user, Administrators for an
// elevated token; Wine gives S-1-5-21-0-0-0-513), never SYSTEM; SYSTEM when
// it names SY. Wine lets its one account name SYSTEM; Windows lets only
// LocalSystem or a holder of the restore privilege, and refuses anyone else
// with 1307 (what sim/ models).
TEST_F(Win32NamedPipeTest, TheClientEndReadsThePipesOwner) {
  Pair pair = Connect();
  ASSERT_TRUE(pair.client);
  const Result<std::string> owner = pair.client->Owner();
  ASSERT_TRUE(owner) << owner.error().Text();
  EXPECT_NE(*owner, "S-1-5-18");
  EXPECT_TRUE(HasWindowsCode(pair.server->Owner().error(), kErrorInvalidParameter));

  const std::string systemOwned = name_ + "-system";
  auto listener = pipes_.Listen(systemOwned, "O:SY" + std::string(kSddl), NamedPipeOptions{});
  if (!UnderWine() && !listener) {
    EXPECT_TRUE(HasWindowsCode(listener.error(), 1307)) << listener.error().Text();
    return;
  }
  ASSERT_TRUE(listener) << listener.error().Text();
  auto client = pipes_.Dial(Context::Background(), systemOwned);
  ASSERT_TRUE(client) << client.error().Text();
  const Result<std::string> systemOwner = (*client)->Owner();
  EXPECT_EQ(systemOwner, std::string("S-1-5-18"))
      << (systemOwner ? *systemOwner : systemOwner.error().Text());
  // The token still names this process's account: only the owner tells.
  EXPECT_EQ((*client)->ServerAccount(), OwnAccount());
  (*client)->Close();
  EXPECT_TRUE(HasWindowsCode((*client)->Owner().error(), kErrorInvalidHandle));
}

// The descriptor the pipe really has, read back from the live pipe: the
// interactive users may read and write but not create instances.
TEST_F(Win32NamedPipeTest, TheLivePipesDescriptorWithholdsInstancesFromInteractiveUsers) {
  // The client opens it, asking for no more than the descriptor gives.
  Pair pair = Connect();
  ASSERT_TRUE(pair.server);
  // Reading the descriptor by name opens the instance now waiting.
  PSECURITY_DESCRIPTOR raw = nullptr;
  PACL dacl = nullptr;
  ASSERT_EQ(
      GetNamedSecurityInfoW(WideFromUtf8(name_).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &dacl, nullptr, &raw),
      static_cast<DWORD>(ERROR_SUCCESS));
  const UniqueLocal<void> descriptor(raw);
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor.get(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
  const UniqueLocal<wchar_t> owned(text);
  const std::string sddl = Utf8FromWide(owned.get());
  const std::size_t ace = sddl.find(";;;IU)");
  ASSERT_NE(ace, std::string::npos) << sddl;
  const std::size_t start = sddl.rfind(";;", ace - 1);
  ASSERT_NE(start, std::string::npos) << sddl;
  const std::string mask = sddl.substr(start + 2, ace - start - 2);
  ASSERT_TRUE(mask.starts_with("0x")) << sddl;
  const unsigned long granted = std::stoul(mask, nullptr, 16);
  EXPECT_EQ(granted & FILE_CREATE_PIPE_INSTANCE, 0u) << sddl;
  EXPECT_EQ(granted & (FILE_READ_DATA | FILE_WRITE_DATA),
            static_cast<unsigned long>(FILE_READ_DATA | FILE_WRITE_DATA))
      << sddl;
}

// Another process writes to the pipe: the command interpreter's redirection
// opens it as a file and writes one line.
TEST_F(Win32NamedPipeTest, AClientInAnotherProcessIsServed) {
  std::wstring command = L"cmd.exe /c echo hello>" + WideFromUtf8(name_);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                             nullptr, nullptr, &startup, &process))
      << GetLastError();
  const UniqueHandle processHandle(process.hProcess);
  const UniqueHandle threadHandle(process.hThread);
  CancelContext ctx = WithTimeout(Context::Background(), 30s);
  auto conn = listener_->Accept(ctx.context);
  ASSERT_TRUE(conn) << conn.error().Text();
  // The other process's token, from the connection.
  Result<PipeClientToken> token = (*conn)->ClientToken();
  ASSERT_TRUE(token) << token.error().Text();
  DWORD session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(process.dwProcessId, &session));
  EXPECT_EQ(token->session, static_cast<std::uint32_t>(session));
  // The interpreter writes the text and the line end as messages of their
  // own, then closes its end.
  std::string text;
  while (true) {
    auto message = (*conn)->Read(kReadLimit, In(30s));
    if (!message) {
      EXPECT_TRUE(HasWindowsCode(message.error(), kErrorBrokenPipe)) << message.error().Text();
      break;
    }
    text += *message;
  }
  EXPECT_EQ(text, "hello\r\n");
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0);
}

TEST_F(Win32NamedPipeTest, ManyConcurrentClientsEachGetTheirOwnAnswer) {
  constexpr int kClients = 50;
  std::vector<std::thread> handlers;
  std::thread server([&] {
    for (int i = 0; i < kClients; ++i) {
      auto conn = listener_->Accept(Context::Background());
      if (!conn) {
        ADD_FAILURE() << conn.error().Text();
        return;
      }
      handlers.emplace_back([c = std::shared_ptr<NamedPipeConnection>(std::move(*conn))] {
        auto request = c->Read(kReadLimit, In(60s));
        if (!request) {
          ADD_FAILURE() << request.error().Text();
          return;
        }
        EXPECT_TRUE(c->Write(*request + " answered", In(60s)));
      });
    }
  });
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      CancelContext ctx = WithTimeout(Context::Background(), 60s);
      auto conn = pipes_.Dial(ctx.context, name_);
      if (!conn) {
        ADD_FAILURE() << conn.error().Text();
        return;
      }
      const std::string request = "request " + std::to_string(i);
      ASSERT_TRUE((*conn)->Write(request, In(60s)));
      auto reply = (*conn)->Read(kReadLimit, In(60s));
      ASSERT_TRUE(reply) << reply.error().Text();
      EXPECT_EQ(*reply, request + " answered");
    });
  }
  for (std::thread& t : clients)
    t.join();
  server.join();
  for (std::thread& t : handlers)
    t.join();
}

}  // namespace
}  // namespace tvn::windows
