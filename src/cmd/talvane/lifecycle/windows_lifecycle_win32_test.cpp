// install and uninstall for real: the built talvane.exe run as a process
// installs itself and the wireguard.dll test double under this machine's
// Program Files, registers the controller service with the machine's
// Service Control Manager, and uninstall takes it all away again. Whatever a
// failed run leaves is removed when the test ends.
#include <gtest/gtest.h>
#include <windows.h>
// Files has an operation of this name; the A/W macro would rename it.
#undef DeleteFile

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/hex.h"
#include "base/pe_image.h"
#include "base/sha256.h"
#include "base/utf16.h"
#include "cmd/talvane/lifecycle/windows_lifecycle.h"
#include "cmd/talvane/pipe/windows_pipe.h"
#include "cmd/talvane/testing/controller_status.h"
#include "platform/windows/path.h"
#include "platform/windows/win32/win32_files.h"
#include "platform/windows/win32/win32_named_pipe.h"
#include "platform/windows/win32/win32_registry.h"
#include "platform/windows/win32/win32_service_manager.h"
#include "platform/windows/win32/win32_signature.h"
#include "platform/windows/windows_error.h"
#include "platform/windowsstate/store.h"
#include "tests/support/process.h"

namespace tvn::program {
namespace {

using namespace std::chrono_literals;
using windows::ServiceState;

std::string talvaneExe() {
  return testing::HostPath(TVN_TALVANE_EXE);
}
// The wireguard.dll test double, built beside talvane.exe.
std::string wireGuardDouble() {
  return windows::path::Join(windows::path::Dir(talvaneExe()), "wireguard.dll");
}

// The double is not signed: install takes it by its SHA-256.
std::string doubleSHA256() {
  windows::Win32Files files;
  Result<std::vector<std::uint8_t>> bytes = files.ReadFile(wireGuardDouble());
  return bytes ? HexEncode(Sha256(*bytes)) : std::string();
}

// What WinVerifyTrust (loaded from System32) says of the unsigned double, and
// install of it without its SHA-256: refused before anything is installed.
TEST(WindowsLifecycleWin32Test, TheUnsignedDoubleNeedsItsSHA256) {
  windows::Win32SignatureVerifier verifier;
  const Result<void> verified = verifier.VerifyAuthenticode(wireGuardDouble());
  ASSERT_FALSE(verified) << "WinVerifyTrust accepted an unsigned DLL";
  std::printf("WinVerifyTrust on the unsigned double: %s\n", verified.error().Text().c_str());

  Result<testing::ProcessOutput> install = testing::RunProcess(
      talvaneExe(), {"install", "-binary", talvaneExe(), "-wireguard-dll", wireGuardDouble()});
  ASSERT_TRUE(install) << install.error().Text();
  EXPECT_EQ(install->exit_code, 1);
  EXPECT_NE(install->standard_error.find("verifying wireguard.dll: wireguard.dll has no valid "
                                         "Authenticode signature"),
            std::string::npos)
      << install->standard_error;
}

// Where MoveFileEx records the deletions and renames due at the next
// reboot: pairs of source and target, an empty target meaning deletion.
constexpr const wchar_t* kSessionManager = LR"(System\CurrentControlSet\Control\Session Manager)";
constexpr const wchar_t* kPendingRenames = L"PendingFileRenameOperations";

std::vector<std::wstring> pendingRenames() {
  std::vector<wchar_t> data(65536, L'\0');
  DWORD size = static_cast<DWORD>((data.size() - 1) * sizeof(wchar_t));
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kSessionManager, kPendingRenames, RRF_RT_REG_MULTI_SZ,
                   nullptr, data.data(), &size) != ERROR_SUCCESS) {
    return {};
  }
  std::vector<std::wstring> strings;
  for (std::size_t at = 0; at < size / sizeof(wchar_t);) {
    std::wstring one(data.data() + at);
    at += one.size() + 1;
    strings.push_back(std::move(one));
  }
  // The list ends with an empty string of its own.
  if (strings.size() % 2 == 1 && strings.back().empty()) strings.pop_back();
  return strings;
}

bool isDeletionOf(const std::wstring& source, const std::wstring& target, const std::string& path) {
  const std::wstring ours = L"\\??\\" + WideFromUtf8(path);
  return target.empty() &&
         CompareStringOrdinal(source.c_str(), -1, ours.c_str(), -1, TRUE) == CSTR_EQUAL;
}

bool rebootDeletionScheduled(const std::string& path) {
  const std::vector<std::wstring> strings = pendingRenames();
  for (std::size_t i = 0; i + 1 < strings.size(); i += 2) {
    if (isDeletionOf(strings[i], strings[i + 1], path)) return true;
  }
  return false;
}

// Removes every trace of an installation: the service (stopped first), the
// installed files and directory, the Run value, and the state root when the
// test made it. Runs at the start, for what an earlier run left, and at the
// end however the test ends.
class InstallationCleanup {
 public:
  InstallationCleanup() {
    stateRootExisted_ = paths() && files_.Lstat(paths()->stateRoot).has_value();
    Remove();
  }
  InstallationCleanup(const InstallationCleanup&) = delete;
  InstallationCleanup& operator=(const InstallationCleanup&) = delete;
  ~InstallationCleanup() { Remove(); }

  void Remove() {
    const lifecycleClock clock = realLifecycleClock();
    const lifecycleDeadline deadline{clock, clock.now() + 60s};
    if (auto manager = scm_.Connect()) {
      // Each step is repeatable; what fails here shows in the checks of the
      // next run.
      deleteWindowsServiceByName(**manager, kControllerServiceName, deadline).IgnoreError();
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (std::chrono::steady_clock::now() < until && (*manager)->Open(kControllerServiceName))
        std::this_thread::sleep_for(100ms);
    }
    removeWindowsTrayAutostart(registry_).IgnoreError();  // missing is fine
    if (auto found = paths()) {
      forgetRebootDeletion(found->executable);
      files_.DeleteFile(found->library).IgnoreError();     // may be missing
      files_.DeleteFile(found->executable).IgnoreError();  // may be missing
      files_.RemoveEmptyDirectory(windows::path::Dir(found->executable)).IgnoreError();
      if (!stateRootExisted_) files_.RemoveTree(found->stateRoot).IgnoreError();
    }
  }

  Result<windowsLifecyclePaths> paths() { return defaultWindowsLifecyclePaths(files_); }

 private:
  // Takes the deletions of `path` that an uninstall scheduled for the next
  // reboot out of the machine's list, leaving every other entry as it was.
  static void forgetRebootDeletion(const std::string& path) {
    std::vector<std::wstring> strings = pendingRenames();
    std::wstring kept;
    for (std::size_t i = 0; i + 1 < strings.size(); i += 2) {
      if (!isDeletionOf(strings[i], strings[i + 1], path)) {
        kept += strings[i] + L'\0' + strings[i + 1] + L'\0';
      }
    }
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_SET_VALUE, &key) !=
        ERROR_SUCCESS) {
      return;
    }
    if (kept.empty()) {
      RegDeleteValueW(key, kPendingRenames);
    } else {
      kept += L'\0';
      RegSetValueExW(key, kPendingRenames, 0, REG_MULTI_SZ,
                     reinterpret_cast<const BYTE*>(kept.data()),
                     static_cast<DWORD>(kept.size() * sizeof(wchar_t)));
    }
    RegCloseKey(key);
  }

  windows::Win32Files files_;
  windows::Win32ServiceManagerConnector scm_;
  windows::Win32Registry registry_;
  bool stateRootExisted_ = false;
};

std::vector<std::uint8_t> readAll(windows::Files& files, const std::string& path) {
  Result<std::vector<std::uint8_t>> data = files.ReadFile(path);
  return data ? *data : std::vector<std::uint8_t>{};
}

TEST(WindowsLifecycleWin32Test, PEHeadersOfTheBuiltImages) {
  windows::Win32Files files;
  const struct {
    std::string name;
    std::string path;
    bool dll;
  } images[] = {{"wireguard.dll double", wireGuardDouble(), true},
                {"talvane.exe", talvaneExe(), false}};
  for (const auto& image : images) {
    const std::vector<std::uint8_t> bytes = readAll(files, image.path);
    ASSERT_FALSE(bytes.empty()) << image.name;
    Result<PEHeader> header = ReadPEHeader(bytes);
    ASSERT_TRUE(header) << image.name << ": " << header.error().Text();
    EXPECT_EQ(header->machine, kPEMachineAMD64) << image.name;
    EXPECT_EQ((header->characteristics & kPECharacteristicDLL) != 0, image.dll) << image.name;
  }
  EXPECT_TRUE(validateWireGuardDLL(files, wireGuardDouble()));

  // talvane.exe is larger than a library may be: its leading bytes, in a
  // file of their own, are a real x86-64 program given as the library.
  const std::vector<std::uint8_t> program = readAll(files, talvaneExe());
  ASSERT_GT(program.size(), kPEHeaderReadLimit);
  const std::string head =
      windows::path::Join(files.KnownFolderPath(windows::KnownFolder::kProgramData).value(),
                          "tvn-pe-head-" + std::to_string(GetCurrentProcessId()) + ".exe");
  {
    auto file = files.CreateExclusive(head);
    ASSERT_TRUE(file) << file.error().Text();
    ASSERT_TRUE((*file)->Write(std::span(program).first(kPEHeaderReadLimit)));
    ASSERT_TRUE((*file)->Close());
  }
  Result<void> notDLL = validateWireGuardDLL(files, head);
  files.DeleteFile(head).IgnoreError();  // a leftover only costs disk space
  ASSERT_FALSE(notDLL);
  EXPECT_EQ(notDLL.error().Text(), "wireguard.dll is not marked as a Windows DLL");
}

// A value of the program's Apps entry, in the 64-bit view; a DWORD as its
// decimal text.
std::wstring appsEntryValue(const wchar_t* name) {
  std::vector<wchar_t> data(4096);
  DWORD size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
  DWORD type = REG_NONE;
  if (RegGetValueW(HKEY_LOCAL_MACHINE,
                   LR"(Software\Microsoft\Windows\CurrentVersion\Uninstall\Talvane)", name,
                   RRF_RT_REG_SZ | RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY, &type, data.data(),
                   &size) != ERROR_SUCCESS) {
    return L"(missing)";
  }
  if (type == REG_DWORD) {
    DWORD number = 0;
    std::memcpy(&number, data.data(), sizeof number);
    return std::to_wstring(number);
  }
  std::wstring value(data.data(), size / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0')
    value.pop_back();
  return value;
}

// A value of the service's key, where the manager keeps what
// QueryServiceConfig does not report on this machine.
std::wstring serviceKeyValue(const wchar_t* name) {
  std::vector<wchar_t> data(4096);
  DWORD size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_LOCAL_MACHINE, LR"(System\CurrentControlSet\Services\Talvane)", name,
                   RRF_RT_REG_SZ | RRF_RT_REG_MULTI_SZ, nullptr, data.data(),
                   &size) != ERROR_SUCCESS) {
    return L"(missing)";
  }
  std::wstring value(data.data(), size / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0')
    value.pop_back();
  return value;
}

TEST(WindowsLifecycleWin32Test, InstallAndUninstallTheRealExecutable) {
  InstallationCleanup cleanup;
  windows::Win32Files files;
  Result<windowsLifecyclePaths> paths = cleanup.paths();
  ASSERT_TRUE(paths) << paths.error().Text();
  ASSERT_EQ(paths->executable, R"(C:\Program Files\Quenlor\Talvane\talvane.exe)");
  ASSERT_EQ(paths->stateRoot, R"(C:\ProgramData\Quenlor\Talvane)");

  // Positional words are refused before anything happens.
  Result<testing::ProcessOutput> refused = testing::RunProcess(talvaneExe(), {"install", "now"});
  ASSERT_TRUE(refused) << refused.error().Text();
  EXPECT_EQ(refused->exit_code, 1);
  EXPECT_NE(refused->standard_error.find(" install does not accept positional arguments\n"),
            std::string::npos)
      << refused->standard_error;
  EXPECT_FALSE(files.Lstat(paths->executable));

  Result<testing::ProcessOutput> install = testing::RunProcess(
      talvaneExe(), {"install", "-binary", talvaneExe(), "-wireguard-dll", wireGuardDouble(),
                     "-wireguard-dll-sha256", doubleSHA256()});
  ASSERT_TRUE(install) << install.error().Text();
  // Wine's manager refuses the delayed automatic start (ChangeServiceConfig2
  // fails with ERROR_INVALID_LEVEL, 124, as it does for the service SID
  // type), so install ends at the service's configuration, with every step
  // before it done.
  EXPECT_EQ(install->exit_code, 1) << install->standard_output << install->standard_error;
  EXPECT_EQ(install->standard_output, "");
  EXPECT_TRUE(install->standard_error.ends_with(
      " configuring Windows controller service: change configuration of service \"Talvane\": "
      "Windows error 124\n"))
      << install->standard_error;

  EXPECT_EQ(readAll(files, paths->executable), readAll(files, talvaneExe()));
  EXPECT_EQ(readAll(files, paths->library), readAll(files, wireGuardDouble()));
  Result<std::vector<std::string>> installed =
      files.ListDirectory(windows::path::Dir(paths->executable));
  ASSERT_TRUE(installed) << installed.error().Text();
  EXPECT_EQ(installed->size(), 2u);  // no temporary copy left
  Result<windows::FileInfo> root = files.Lstat(paths->stateRoot);
  ASSERT_TRUE(root) << root.error().Text();
  EXPECT_EQ(root->kind, windows::FileKind::kDirectory);

  windows::Win32ServiceManagerConnector scm;
  Result<std::unique_ptr<windows::ServiceManager>> manager = scm.Connect();
  ASSERT_TRUE(manager) << manager.error().Text();
  Result<std::unique_ptr<windows::Service>> service = (*manager)->Open("Talvane");
  ASSERT_TRUE(service) << service.error().Text();
  Result<windows::ServiceConfig> config = (*service)->QueryConfig();
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->binaryPathName,
            R"("C:\Program Files\Quenlor\Talvane\talvane.exe" windows-service)");
  EXPECT_EQ(config->startType, windows::kServiceAutoStart);
  EXPECT_EQ(config->serviceType, windows::kServiceWin32OwnProcess);
  EXPECT_EQ(config->displayName, "Talvane");
  // Wine reports no dependencies through QueryServiceConfig; its manager
  // keeps them, and the description written before the refused setting, in
  // the service's key.
  EXPECT_EQ(serviceKeyValue(L"DependOnService"), std::wstring(L"Nsi\0TcpIp", 9));
  EXPECT_EQ(serviceKeyValue(L"Description"),
            L"Maintains Talvane tunnels and protected mesh enrollments.");

  // The Apps entry, in the prefix's registry (written before the refused
  // step); Wine has no firewall, so install warned that it changed none.
  const struct {
    const wchar_t* name;
    std::wstring want;
  } apps[] = {
      {L"DisplayName", L"Talvane"},
      {L"DisplayVersion", WideFromUtf8(windowsProgramVersion())},
      {L"Publisher", L"Quenlor"},
      {L"InstallLocation", LR"(C:\Program Files\Quenlor\Talvane)"},
      {L"UninstallString", LR"("C:\Program Files\Quenlor\Talvane\talvane.exe" uninstall)"},
      {L"EstimatedSize", std::to_wstring((readAll(files, paths->executable).size() +
                                          readAll(files, paths->library).size() + 1023) /
                                         1024)},
      {L"NoModify", L"1"},
      {L"NoRepair", L"1"},
  };
  for (const auto& value : apps)
    EXPECT_EQ(appsEntryValue(value.name), value.want) << Utf8FromWide(value.name);
  EXPECT_NE(install->standard_error.find("Warning: adding Windows Firewall rule: "),
            std::string::npos)
      << install->standard_error;

  // The steps after the refused one, with the same code on this machine's
  // facilities: the tray value and the start of the installed copy.
  windows::Win32Registry registry;
  ASSERT_TRUE(setWindowsTrayAutostart(registry, paths->executable));
  Result<std::string> runValue = registry.OpenRunKey().value()->ReadString("Talvane");
  ASSERT_TRUE(runValue) << runValue.error().Text();
  EXPECT_EQ(*runValue, R"("C:\Program Files\Quenlor\Talvane\talvane.exe" menu-bar)");
  const lifecycleClock clock = realLifecycleClock();
  const lifecycleDeadline deadline{clock, clock.now() + kInstallTimeLimit};
  Result<void> started = startWindowsService(**service, deadline);
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_EQ((*service)->QueryStatus().value().state, ServiceState::kRunning);

  // The installed controller serves "status" over the real pipe. The
  // commands' client talks only to a pipe SYSTEM owns or a LocalSystem
  // server: no Wine process is LocalSystem, but the service makes SYSTEM
  // its pipe's owner, so the commands reach it.
  windows::Win32NamedPipes pipes;
  const CancelContext ctx = WithTimeout(Context::Background(), 30s);
  Result<std::string> account = controllerPipeServerAccount(ctx.context, pipes);
  ASSERT_TRUE(account) << account.error().Text();
  Result<menuState> asCommands = askControllerStatus(ctx.context, pipes);
  EXPECT_TRUE(asCommands) << asCommands.error().Text();
  Result<menuState> state = askControllerStatusWithoutServerCheck(ctx.context, pipes);
  ASSERT_TRUE(state) << state.error().Text();
  EXPECT_EQ(state->Version, kMenuStateVersion);
  service->reset();

  // uninstall, run from the build tree, takes the running installation away.
  Result<testing::ProcessOutput> uninstall =
      testing::RunProcess(talvaneExe(), {"uninstall", "-remove-config"});
  ASSERT_TRUE(uninstall) << uninstall.error().Text();
  EXPECT_EQ(uninstall->exit_code, 0) << uninstall->standard_error;
  EXPECT_EQ(uninstall->standard_output, "Uninstallation completed.\n");
  // Wine's firewall implements no rule listing (E_NOTIMPL): the one line is
  // the warning about it.
  EXPECT_EQ(uninstall->standard_error,
            "Warning: removing Windows Firewall rules: listing firewall rules of group "
            "\"Talvane\": Windows error 2147500033\n");
  EXPECT_EQ(appsEntryValue(L"DisplayName"), L"(missing)");
  Result<std::unique_ptr<windows::Service>> gone = (*manager)->Open("Talvane");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(windows::HasWindowsCode(gone.error(), windows::kErrorServiceDoesNotExist))
      << gone.error().Text();
  EXPECT_FALSE(files.Lstat(paths->executable));
  EXPECT_FALSE(files.Lstat(paths->library));
  EXPECT_FALSE(files.Lstat(windows::path::Dir(paths->executable)));
  EXPECT_TRUE(files.Lstat(R"(C:\Program Files\Quenlor)"));
  EXPECT_FALSE(files.Lstat(paths->stateRoot));
  Result<std::string> removed = registry.OpenRunKey().value()->ReadString("Talvane");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(windows::HasWindowsCode(removed.error(), windows::kErrorFileNotFound));

  // Again: everything is already gone, which is no failure.
  Result<testing::ProcessOutput> again = testing::RunProcess(talvaneExe(), {"uninstall"});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->exit_code, 0) << again->standard_error;
  EXPECT_EQ(again->standard_output,
            "Keeping C:\\ProgramData\\Quenlor\\Talvane and protected WireGuard configs. Use "
            "-remove-config to delete them.\nUninstallation completed.\n");
}

TEST(WindowsLifecycleWin32Test, UninstallRunFromTheInstalledCopySchedulesItForReboot) {
  InstallationCleanup cleanup;
  windows::Win32Files files;
  Result<windowsLifecyclePaths> paths = cleanup.paths();
  ASSERT_TRUE(paths) << paths.error().Text();
  Result<testing::ProcessOutput> install =
      testing::RunProcess(talvaneExe(), {"install", "-binary", talvaneExe(), "-wireguard-dll",
                                         wireGuardDouble(), "-wireguard-dll-sha256", doubleSHA256(),
                                         "-start=false", "-no-tray-autostart"});
  ASSERT_TRUE(install) << install.error().Text();
  ASSERT_TRUE(files.Lstat(paths->executable)) << install->standard_error;

  // The uninstaller is the installed executable: it cannot delete itself
  // while it runs.
  Result<testing::ProcessOutput> uninstall = testing::RunProcess(paths->executable, {"uninstall"});
  ASSERT_TRUE(uninstall) << uninstall.error().Text();
  EXPECT_EQ(uninstall->exit_code, 0) << uninstall->standard_error;
  EXPECT_EQ(uninstall->standard_output,
            "Keeping C:\\ProgramData\\Quenlor\\Talvane and protected WireGuard configs. Use "
            "-remove-config to delete them.\nUninstallation completed; Windows will remove locked "
            "program files at the next reboot.\n");
  EXPECT_TRUE(files.Lstat(paths->executable));
  EXPECT_TRUE(rebootDeletionScheduled(paths->executable));
  EXPECT_FALSE(files.Lstat(paths->library));
  windows::Win32ServiceManagerConnector scm;
  Result<std::unique_ptr<windows::ServiceManager>> manager = scm.Connect();
  ASSERT_TRUE(manager) << manager.error().Text();
  EXPECT_FALSE((*manager)->Open("Talvane"));

  // Installed again before the reboot: the installed executable comes off
  // the list, or the reboot would delete it. (Wine's manager refuses a later
  // step, the delayed automatic start; the list is handled before it.)
  Result<testing::ProcessOutput> again =
      testing::RunProcess(talvaneExe(), {"install", "-binary", talvaneExe(), "-wireguard-dll",
                                         wireGuardDouble(), "-wireguard-dll-sha256", doubleSHA256(),
                                         "-start=false", "-no-tray-autostart"});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->standard_error.ends_with(
      " configuring Windows controller service: change configuration of service \"Talvane\": "
      "Windows error 124\n"))
      << again->standard_error;
  EXPECT_EQ(readAll(files, paths->executable), readAll(files, talvaneExe()));
  EXPECT_FALSE(rebootDeletionScheduled(paths->executable));
}

// A program started from the file holds it as a running one does; a
// suspended process runs none of its code.
class HeldProgram {
 public:
  explicit HeldProgram(const std::string& path) {
    std::wstring command = L"\"" + WideFromUtf8(path) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    started_ = CreateProcessW(WideFromUtf8(path).c_str(), command.data(), nullptr, nullptr, FALSE,
                              CREATE_SUSPENDED, nullptr, nullptr, &startup, &info_) != 0;
  }
  HeldProgram(const HeldProgram&) = delete;
  HeldProgram& operator=(const HeldProgram&) = delete;
  ~HeldProgram() {
    if (!started_) return;
    TerminateProcess(info_.hProcess, 0);
    WaitForSingleObject(info_.hProcess, 10000);
    CloseHandle(info_.hThread);
    CloseHandle(info_.hProcess);
  }
  bool started() const { return started_; }

 private:
  PROCESS_INFORMATION info_{};
  bool started_ = false;
};

TEST(WindowsLifecycleWin32Test, AnExecutableInUseIsMovedAsideAndReplaced) {
  windows::Win32Files files;
  wchar_t base[MAX_PATH];
  ASSERT_NE(GetTempPathW(MAX_PATH, base), 0u);
  const std::string directory = windows::path::Join(
      Utf8FromWide(base), "tvn-in-use-" + std::to_string(GetCurrentProcessId()));
  ASSERT_TRUE(files.RemoveTree(directory));
  ASSERT_TRUE(files.CreateDirectories(directory));
  const std::string held = windows::path::Join(directory, "talvane.exe");
  ASSERT_TRUE(CopyFileW(WideFromUtf8(talvaneExe()).c_str(), WideFromUtf8(held).c_str(), TRUE));
  std::vector<std::string> aside;
  {
    HeldProgram program(held);
    ASSERT_TRUE(program.started()) << GetLastError();
    // What Windows does to a running image, and Wine too: it may not be
    // deleted (5); the move into its place below is refused as well, which
    // is why a copy is left aside.
    const Result<void> deleted = files.DeleteFile(held);
    ASSERT_FALSE(deleted);
    EXPECT_TRUE(windows::HasWindowsCode(deleted.error(), windows::kErrorAccessDenied))
        << deleted.error().Text();

    Result<void> copied =
        copyWindowsFileAtomic(files, wireGuardDouble(), held, kMaxWireGuardDLLBytes);
    ASSERT_TRUE(copied) << copied.error().Text();
    EXPECT_EQ(readAll(files, held), readAll(files, wireGuardDouble()));
    Result<std::vector<std::string>> names = files.ListDirectory(directory);
    ASSERT_TRUE(names) << names.error().Text();
    for (const std::string& name : *names) {
      if (name != "talvane.exe") aside.push_back(windows::path::Join(directory, name));
    }
    // The old copy, still running, waits for the reboot.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(windows::path::Base(aside[0]).starts_with(".tvn-previous-")) << aside[0];
    EXPECT_EQ(readAll(files, aside[0]), readAll(files, talvaneExe()));
    EXPECT_TRUE(rebootDeletionScheduled(aside[0]));
  }
  for (const std::string& path : aside) {
    EXPECT_TRUE(files.CancelAtReboot(path));
  }
  EXPECT_TRUE(files.RemoveTree(directory));
}

}  // namespace
}  // namespace tvn::program
