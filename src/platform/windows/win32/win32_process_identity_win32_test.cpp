// Win32ProcessIdentity on the machine: this process and a real child.
#include <gtest/gtest.h>

#include <string>

#include "platform/windows/win32/win32_handles.h"
#include "platform/windows/win32/win32_process_identity.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

// A child of this executable, created suspended so that it stays alive (and
// runs no test) while it is queried; ended when the test lets go of it.
class SuspendedChild {
 public:
  SuspendedChild() {
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    std::wstring command = L"\"" + path + L"\" --gtest_list_tests";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                       nullptr, nullptr, &startup, &info)) {
      process_.reset(info.hProcess);
      CloseHandle(info.hThread);
      pid_ = info.dwProcessId;
    }
  }
  SuspendedChild(const SuspendedChild&) = delete;
  SuspendedChild& operator=(const SuspendedChild&) = delete;
  ~SuspendedChild() {
    if (process_ != nullptr) {
      TerminateProcess(process_.get(), 1);
      WaitForSingleObject(process_.get(), INFINITE);
    }
  }

  bool Started() const { return process_ != nullptr; }
  ProcessId Pid() const { return pid_; }
  HANDLE Handle() const { return process_.get(); }

 private:
  UniqueHandle process_;
  ProcessId pid_ = 0;
};

TEST(Win32ProcessIdentityTest, OwnProcessAnswersAgreeWithEachOther) {
  Win32ProcessIdentity identity;
  const Result<bool> elevated = identity.IsElevated();
  ASSERT_TRUE(elevated.has_value()) << elevated.error().Text();
  // Asked by id, this process's token says the same.
  EXPECT_EQ(identity.IsProcessElevated(GetCurrentProcessId()), *elevated);

  const Result<SessionId> session = identity.SessionOfProcess(GetCurrentProcessId());
  ASSERT_TRUE(session.has_value()) << session.error().Text();
  // A test run from a desktop runs in the console's session (under Wine,
  // both are session 1).
  EXPECT_EQ(identity.ActiveConsoleSessionId(), *session);
  EXPECT_NE(*session, 0u) << "tests do not run in the services' session";
  RecordProperty("elevated", *elevated ? "yes" : "no");
  RecordProperty("session", std::to_string(*session));
}

TEST(Win32ProcessIdentityTest, ChildProcessInheritsSessionAndElevation) {
  Win32ProcessIdentity identity;
  const SuspendedChild child;
  ASSERT_TRUE(child.Started()) << GetLastError();
  ASSERT_NE(child.Pid(), GetCurrentProcessId());
  const Result<SessionId> own_session = identity.SessionOfProcess(GetCurrentProcessId());
  const Result<bool> own_elevated = identity.IsElevated();
  ASSERT_TRUE(own_session.has_value() && own_elevated.has_value());
  EXPECT_EQ(identity.SessionOfProcess(child.Pid()), *own_session);
  EXPECT_EQ(identity.IsProcessElevated(child.Pid()), *own_elevated);
}

TEST(Win32ProcessIdentityTest, UnknownProcessIsAnInvalidParameter) {
  Win32ProcessIdentity identity;
  // Far above any id either system hands out. (Wine keeps an ended child's
  // id openable for a while, so a child that has ended does not serve.)
  constexpr ProcessId pid = 0x7FFFFFF0;
  const Result<bool> elevated = identity.IsProcessElevated(pid);
  ASSERT_FALSE(elevated.has_value());
  EXPECT_TRUE(HasWindowsCode(elevated.error(), kErrorInvalidParameter)) << elevated.error().Text();

  const Result<SessionId> session = identity.SessionOfProcess(pid);
  ASSERT_FALSE(session.has_value());
  EXPECT_TRUE(HasWindowsCode(session.error(), kErrorInvalidParameter)) << session.error().Text();
}

}  // namespace
}  // namespace tvn::windows
