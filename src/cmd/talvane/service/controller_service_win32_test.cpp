// The controller service with real processes: the machine's Service Control
// Manager runs the built talvane.exe as the service "Talvane"; it creates its
// state directory and log, serves the real named pipe and keeps running when
// the mesh STUN port is taken. The commands reach it, or find it gone, as a
// user's console would.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/utf16.h"
#include "cmd/talvane/pipe/windows_pipe.h"
#include "cmd/talvane/testing/controller_status.h"
#include "platform/windows/command_line.h"
#include "platform/windows/path.h"
#include "platform/windows/win32/win32_files.h"
#include "platform/windows/win32/win32_named_pipe.h"
#include "platform/windows/win32/win32_process_identity.h"
#include "platform/windows/win32/win32_service_manager.h"
#include "platform/windows/windows_error.h"
#include "platform/windowsstate/store.h"
#include "tests/support/process.h"

namespace tvn::program {
namespace {

using namespace std::chrono_literals;
using windows::ServiceState;
using windows::ServiceStatus;

constexpr auto kOperationTimeout = 60s;
constexpr auto kPoll = 50ms;
constexpr std::string_view kServiceName = "Talvane";

std::string talvaneExe() {
  return testing::HostPath(TVN_TALVANE_EXE);
}

// Waits until the service is in `state`; its last status either way.
Result<ServiceStatus> waitFor(windows::Service& service, ServiceState state) {
  const auto deadline = std::chrono::steady_clock::now() + kOperationTimeout;
  for (;;) {
    Result<ServiceStatus> status = service.QueryStatus();
    if (!status || status->state == state || std::chrono::steady_clock::now() > deadline)
      return status;
    std::this_thread::sleep_for(kPoll);
  }
}

// The service "Talvane" running talvane.exe windows-service, removed when the
// test ends however it ends.
class ControllerService {
 public:
  ControllerService() {
    Result<std::unique_ptr<windows::ServiceManager>> manager = scm_.Connect();
    if (!manager) {
      status_ = manager.error();
      return;
    }
    manager_ = std::move(*manager);
    removeLeftover();
    windows::ServiceConfig config;
    config.binaryPathName =
        windows::ComposeCommandLine(talvaneExe(), std::vector<std::string>{"windows-service"});
    config.displayName = "Talvane";
    Result<std::unique_ptr<windows::Service>> created = manager_->Create(kServiceName, config);
    if (!created) {
      status_ = created.error();
      return;
    }
    service_ = std::move(*created);
  }
  ControllerService(const ControllerService&) = delete;
  ControllerService& operator=(const ControllerService&) = delete;
  ~ControllerService() {
    if (!service_) return;
    if (Result<ServiceStatus> status = service_->QueryStatus();
        status && status->state != ServiceState::kStopped) {
      service_->Stop().IgnoreError();  // the wait below tells whether it stopped
      waitFor(*service_, ServiceState::kStopped).IgnoreError();
    }
    service_->Delete().IgnoreError();
    service_.reset();
    const auto deadline = std::chrono::steady_clock::now() + kOperationTimeout;
    while (std::chrono::steady_clock::now() < deadline && manager_->Open(kServiceName))
      std::this_thread::sleep_for(kPoll);
  }

  const Result<void>& Status() const { return status_; }
  windows::Service& Service() { return *service_; }

 private:
  // A run that died half-way may have left its service behind.
  void removeLeftover() {
    Result<std::unique_ptr<windows::Service>> old = manager_->Open(kServiceName);
    if (!old) return;
    (*old)->Stop().IgnoreError();  // it may not be running
    waitFor(**old, ServiceState::kStopped).IgnoreError();
    (*old)->Delete().IgnoreError();  // the wait below tells whether it went
    old->reset();
    const auto deadline = std::chrono::steady_clock::now() + kOperationTimeout;
    while (std::chrono::steady_clock::now() < deadline && manager_->Open(kServiceName))
      std::this_thread::sleep_for(kPoll);
  }

  windows::Win32ServiceManagerConnector scm_;
  std::unique_ptr<windows::ServiceManager> manager_;
  std::unique_ptr<windows::Service> service_;
  Result<void> status_;
};

// A UDP socket holding port 3478 on every IPv4 address while it lives.
class TakenStunPort {
 public:
  TakenStunPort() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    socket_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(3478);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    bound_ = socket_ != INVALID_SOCKET &&
             ::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  TakenStunPort(const TakenStunPort&) = delete;
  TakenStunPort& operator=(const TakenStunPort&) = delete;
  ~TakenStunPort() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    WSACleanup();
  }
  bool Bound() const { return bound_; }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  bool bound_ = false;
};

// The service's log, read while the service still writes it.
std::string readLog(const std::string& root) {
  const std::wstring path = WideFromUtf8(windows::path::Join(root, "controller.log"));
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return "(no log: Windows error " + std::to_string(GetLastError()) + ")";
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
    text.append(buffer, got);
  CloseHandle(file);
  return text;
}

// One request over the real pipe, written and read as raw messages.
Result<std::string> rawExchange(const std::string& message) {
  windows::Win32NamedPipes pipes;
  const CancelContext ctx = WithTimeout(Context::Background(), 30s);
  Result<std::unique_ptr<windows::NamedPipeConnection>> conn =
      pipes.Dial(ctx.context, kWindowsPipeName);
  if (!conn) return conn.error();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  if (Result<void> written = (*conn)->Write(message, deadline); !written) return written.error();
  return (*conn)->Read(kWindowsPipeReadLimit, deadline);
}

TEST(ControllerServiceWin32Test, WindowsServiceFromAConsoleFailsWithTheDispatchersError) {
  Result<testing::ProcessOutput> run = testing::RunProcess(talvaneExe(), {"windows-service"});
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->exit_code, 1);
  EXPECT_NE(run->standard_error.find("Windows error 1063"), std::string::npos)
      << run->standard_error;

  Result<testing::ProcessOutput> extra =
      testing::RunProcess(talvaneExe(), {"windows-service", "extra"});
  ASSERT_TRUE(extra) << extra.error().Text();
  EXPECT_EQ(extra->exit_code, 1);
  EXPECT_NE(extra->standard_error.find("windows-service does not accept positional arguments"),
            std::string::npos)
      << extra->standard_error;
}

TEST(ControllerServiceWin32Test, TheServiceRunsServesThePipeAndStops) {
  windows::Win32Files files;
  Result<std::string> root = windowsstate::DefaultRoot(files);
  ASSERT_TRUE(root) << root.error().Text();

  // Another program holds the mesh STUN port.
  const TakenStunPort taken;
  ASSERT_TRUE(taken.Bound());

  ControllerService controller;
  ASSERT_TRUE(controller.Status()) << controller.Status().error().Text();
  ASSERT_TRUE(controller.Service().Start({}));
  Result<ServiceStatus> running = waitFor(controller.Service(), ServiceState::kRunning);
  ASSERT_TRUE(running) << running.error().Text();
  ASSERT_EQ(running->state, ServiceState::kRunning) << readLog(*root);

  // Its state directory and log, with the responder's refusal in it.
  EXPECT_TRUE(files.Attributes(*root).has_value());
  EXPECT_NE(readLog(*root).find("mesh STUN eligibility unavailable: "), std::string::npos)
      << readLog(*root);

  // The commands' client reads who serves the pipe before it writes, and
  // talks only to LocalSystem, or to a pipe that SYSTEM owns. Under Wine
  // every process runs as the one user, the service too, and the service's
  // pipe is owned by SYSTEM as it asks: the commands reach it.
  windows::Win32NamedPipes pipes;
  const CancelContext ctx = WithTimeout(Context::Background(), 30s);
  Result<std::string> account = controllerPipeServerAccount(ctx.context, pipes);
  ASSERT_TRUE(account) << account.error().Text();
  const bool servedBySystem = *account == windows::kLocalSystemSid;
  std::printf("the service runs as %s\n", account->c_str());
  Result<menuState> asCommands = askControllerStatus(ctx.context, pipes);
  EXPECT_TRUE(asCommands) << (servedBySystem ? "served by LocalSystem: " : "owned by SYSTEM: ")
                          << asCommands.error().Text();

  // "status" over the real pipe, past that check, for the service's own.
  Result<menuState> state = askControllerStatusWithoutServerCheck(ctx.context, pipes);
  ASSERT_TRUE(state) << state.error().Text();
  EXPECT_EQ(state->Version, kMenuStateVersion);
  EXPECT_TRUE(state->Meshes.has_value());

  // The framing limits over the real pipe. A client that never writes holds
  // nobody up.
  Result<std::unique_ptr<windows::NamedPipeConnection>> silent =
      pipes.Dial(ctx.context, kWindowsPipeName);
  ASSERT_TRUE(silent) << silent.error().Text();
  const std::string invalid =
      R"({"ok":false,"error":"invalid local client request","state":{"version":0,"meshes":null}})"
      "\n";
  const struct {
    std::string name;
    std::string request;
  } refused[] = {
      {"unknown key", "{\"operation\":\"status\",\"profileid\":\"x\"}\n"},
      {"port out of range", "{\"operation\":\"join\",\"listen_port\":70000}\n"},
      {"unknown key in a leave", "{\"operation\":\"leave\",\"profile\":\"x\"}\n"},
      {"65,537 bytes",
       "{\"operation\":\"status\",\"mesh_token\":\"" + std::string(65600, 'a') + "\"}\n"},
  };
  for (const auto& c : refused) {
    Result<std::string> got = rawExchange(c.request);
    // An oversized message may be refused by the pipe itself before the
    // server answers: either way nothing runs.
    if (got) {
      EXPECT_EQ(*got, invalid) << c.name;
    } else {
      EXPECT_GE(c.request.size(), 65537u) << c.name << ": " << got.error().Text();
    }
  }

  // A changing request from this process: granted or refused as this
  // machine identifies the pipe's client, and never the invalid answer.
  windowsPipeRequest sync;
  sync.Operation = "sync";
  auto [synced, syncError] = callControllerWithoutServerCheck(ctx.context, pipes, sync);
  if (syncError) {
    EXPECT_TRUE(synced.OK);
  } else {
    const std::vector<std::string> refusals = {
        "local client identity could not be verified", "local client session could not be verified",
        "requests are accepted only from the active Windows session",
        "administrator status could not be verified",
        "this operation requires an elevated Administrator"};
    EXPECT_NE(std::find(refusals.begin(), refusals.end(), syncError.error().Text()), refusals.end())
        << syncError.error().Text();
  }
  std::printf("changing request under this machine: %s\n",
              syncError ? "granted" : syncError.error().Text().c_str());

  // "leave" of a mesh this machine never joined: refused as the sync was,
  // or run by the controller, which finds no such mesh.
  const std::string unjoined = "mesh-" + std::string(64, '0');
  windowsPipeRequest leave;
  leave.Operation = "leave";
  leave.ProfileID = unjoined;
  auto [leaveAnswer, leaveError] = callControllerWithoutServerCheck(ctx.context, pipes, leave);
  ASSERT_FALSE(leaveError);
  EXPECT_FALSE(leaveAnswer.OK);
  EXPECT_EQ(leaveError.error().Text(),
            syncError ? std::string("mesh enrollment not found") : syncError.error().Text());

  // mesh-token through the real command.
  Result<testing::ProcessOutput> tokens = testing::RunProcess(talvaneExe(), {"mesh-token"});
  ASSERT_TRUE(tokens) << tokens.error().Text();
  // It trusts the service (see above) and asks it.
  EXPECT_EQ(tokens->standard_error.find(kWindowsPipeServerNotSystem), std::string::npos)
      << tokens->standard_error;
  if (state->Meshes && state->Meshes->empty()) {
    EXPECT_NE(tokens->standard_error.find("this machine has no saved Mesh Tokens"),
              std::string::npos)
        << tokens->standard_error;
  }

  // "health" over the real pipe, past the server check: the record of this
  // machine's meshes, read strictly.
  windowsPipeRequest askHealth;
  askHealth.Operation = "health";
  auto [health, healthCalled] = callControllerWithoutServerCheck(ctx.context, pipes, askHealth);
  ASSERT_TRUE(healthCalled) << healthCalled.error().Text();
  ASSERT_TRUE(health.Health);
  EXPECT_EQ(health.Health->Version, kHealthStateVersion);
  EXPECT_EQ(health.Health->Meshes.size(), state->Meshes ? state->Meshes->size() : 0u);

  // status through the real command, as any user at the console runs it.
  for (const bool json : {false, true}) {
    const std::vector<std::string> words =
        json ? std::vector<std::string>{"status", "-json"} : std::vector<std::string>{"status"};
    Result<testing::ProcessOutput> status = testing::RunProcess(talvaneExe(), words);
    ASSERT_TRUE(status) << status.error().Text();
    ASSERT_EQ(status->exit_code, 0) << status->standard_error;
    std::printf("talvane %s:\n%s", json ? "status -json" : "status",
                status->standard_output.c_str());
    if (json) {
      Result<healthState> read =
          readHealthStateJSON(nlohmann::json::parse(status->standard_output, nullptr, false));
      ASSERT_TRUE(read) << status->standard_output;
      EXPECT_EQ(read->Meshes.size(), health.Health->Meshes.size());
    } else if (health.Health->Meshes.empty()) {
      EXPECT_NE(status->standard_output.find("No joined meshes."), std::string::npos)
          << status->standard_output;
    } else {
      EXPECT_TRUE(status->standard_output.starts_with("Mesh 1: ")) << status->standard_output;
    }
  }

  // leave through the real command: refused before anything is sent when
  // this process is not elevated, otherwise answered by the controller.
  windows::Win32ProcessIdentity self;
  const bool elevated = self.IsElevated().value_or(false);
  Result<testing::ProcessOutput> leaving = testing::RunProcess(talvaneExe(), {"leave", unjoined});
  ASSERT_TRUE(leaving) << leaving.error().Text();
  EXPECT_EQ(leaving->exit_code, 1);
  const std::string leaveRefusal =
      !elevated    ? "leave must be run from an Administrator PowerShell or Terminal"
      : !syncError ? syncError.error().Text()
                   : "mesh enrollment not found";
  EXPECT_NE(leaving->standard_error.find(leaveRefusal), std::string::npos)
      << leaving->standard_error;
  std::printf("talvane leave under this machine: %s", leaving->standard_error.c_str());

  (*silent)->Close();
  ASSERT_TRUE(controller.Service().Stop());
  Result<ServiceStatus> stopped = waitFor(controller.Service(), ServiceState::kStopped);
  ASSERT_TRUE(stopped) << stopped.error().Text();
  EXPECT_EQ(stopped->state, ServiceState::kStopped);
  EXPECT_EQ(stopped->win32ExitCode, 0u);

  // With the service stopped, a command learns it at once.
  const auto asked = std::chrono::steady_clock::now();
  Result<testing::ProcessOutput> gone = testing::RunProcess(talvaneExe(), {"mesh-token"});
  ASSERT_TRUE(gone) << gone.error().Text();
  EXPECT_EQ(gone->exit_code, 1);
  EXPECT_NE(gone->standard_error.find("the Talvane service is not available"), std::string::npos)
      << gone->standard_error;
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
}

}  // namespace
}  // namespace tvn::program
