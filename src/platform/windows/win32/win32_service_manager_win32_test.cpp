// Installs this test executable as a service of the machine, runs it through
// Win32ServiceHost, stops and deletes it. The executable is its own service
// program: started with kServiceArgument, it runs as the service instead of
// the tests, so this file has its own main.
// clang-format off
#include "platform/windows/win32/win32_handles.h"
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/utf16.h"
#include "platform/windows/win32/win32_service_host.h"
#include "platform/windows/win32/win32_service_manager.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

using namespace std::chrono_literals;

constexpr const char* kServiceArgument = "--run-as-test-service";
// The start arguments the test passes, one with a space in it.
const std::vector<std::string> kStartArguments = {"alpha", "beta gamma"};
// The service's exit when it saw kStartArguments, and when it saw others.
constexpr std::uint32_t kServiceExit = 3;
constexpr std::uint32_t kServiceExitWrongArguments = 4;

// The service program: running until told to stop, then exits with
// kServiceExit when its start arguments were kStartArguments.
int RunAsService(const char* name) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
  };
  auto shared = std::make_shared<Shared>();
  Win32ServiceHost host;
  auto ran = host.Run(name, [shared] {
    return ServiceMain{
        .onControl =
            [shared](ServiceControl control) {
              if (control == ServiceControl::kStop || control == ServiceControl::kShutdown) {
                std::lock_guard lock(shared->mu);
                shared->stop = true;
                shared->cv.notify_all();
              }
            },
        .run = [shared](const std::vector<std::string>& arguments,
                        ServiceStatusReporter& reporter) -> std::uint32_t {
          if (!reporter.Report(ServiceState::kRunning, kAcceptStop | kAcceptShutdown)) return 1;
          std::unique_lock lock(shared->mu);
          shared->cv.wait(lock, [&] { return shared->stop; });
          return arguments == kStartArguments ? kServiceExit : kServiceExitWrongArguments;
        }};
  });
  return ran ? 0 : 1;
}

std::string ThisExecutable() {
  std::wstring path(32768, L'\0');
  const DWORD size = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(size);
  return Utf8FromWide(path);
}

bool WaitFor(Service& service, ServiceState state, ServiceStatus* last) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = service.QueryStatus();
    if (!status) return false;
    *last = *status;
    if (status->state == state) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Whether the service marked for deletion is gone within the deadline. It
// goes once every handle is closed and its process has ended, which may be
// a moment after it reported stopped.
bool WaitGone(ServiceManager& manager, const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto service = manager.Open(name);
    if (!service) return service.error().Code() == kErrorServiceDoesNotExist;
    service->reset();
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Stops and deletes the named service when a test leaves early, so that a
// failed run leaves nothing behind in the prefix.
class ServiceCleanup {
 public:
  ServiceCleanup(ServiceManager& manager, std::string name)
      : manager_(manager), name_(std::move(name)) {}
  ~ServiceCleanup() {
    auto service = manager_.Open(name_);
    if (!service) return;
    // Best effort: it may be stopped or already marked for deletion.
    (*service)->Stop().IgnoreError();
    (*service)->Delete().IgnoreError();
  }

 private:
  ServiceManager& manager_;
  std::string name_;
};

TEST(Win32ServiceManagerTest, CreateStartStopDeleteAnOwnProcessService) {
  Win32ServiceManagerConnector connector;
  auto manager = connector.Connect();
  ASSERT_TRUE(manager) << manager.error().Text();
  const std::string name = Format("TalvaneTest%d", static_cast<int>(GetCurrentProcessId()));
  ServiceCleanup cleanup(**manager, name);
  ServiceConfig config;
  config.binaryPathName = "\"" + ThisExecutable() + "\" " + kServiceArgument + " " + name;
  // Display names are unique among services too.
  config.displayName = "Talvane test service " + name;
  auto service = (*manager)->Create(name, config);
  ASSERT_TRUE(service) << service.error().Text();

  auto duplicate = (*manager)->Create(name, config);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().Code(), kErrorServiceExists);
  auto listed = (*manager)->List();
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_NE(std::find(listed->begin(), listed->end(), name), listed->end());
  auto read = (*service)->QueryConfig();
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->binaryPathName, config.binaryPathName);
  EXPECT_EQ(read->displayName, config.displayName);
  EXPECT_EQ(read->serviceType, kServiceWin32OwnProcess);
  EXPECT_EQ(read->startType, kServiceDemandStart);
  auto notActive = (*service)->Stop();
  ASSERT_FALSE(notActive);
  EXPECT_EQ(notActive.error().Code(), kErrorServiceNotActive);

  auto started = (*service)->Start(kStartArguments);
  ASSERT_TRUE(started) << started.error().Text();
  ServiceStatus status;
  EXPECT_TRUE(WaitFor(**service, ServiceState::kRunning, &status))
      << static_cast<int>(status.state);
  EXPECT_EQ(status.controlsAccepted, kAcceptStop | kAcceptShutdown);
  EXPECT_NE(status.processId, 0u);
  EXPECT_NE(status.processId, GetCurrentProcessId());
  auto again = (*service)->Start({});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Code(), kErrorServiceAlreadyRunning);

  auto stopping = (*service)->Stop();
  ASSERT_TRUE(stopping) << stopping.error().Text();
  EXPECT_TRUE(WaitFor(**service, ServiceState::kStopped, &status))
      << static_cast<int>(status.state);
  EXPECT_EQ(status.win32ExitCode, kErrorServiceSpecificError);
  EXPECT_EQ(status.serviceExitCode, kServiceExit);

  auto deleted = (*service)->Delete();
  ASSERT_TRUE(deleted) << deleted.error().Text();
  auto twice = (*service)->Delete();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Code(), kErrorServiceMarkedForDelete);
  service->reset();
  EXPECT_TRUE(WaitGone(**manager, name));
}

}  // namespace
}  // namespace tvn::windows

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], tvn::windows::kServiceArgument) == 0) {
    return tvn::windows::RunAsService(argv[2]);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
