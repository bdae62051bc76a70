// The tray as the Run key starts it at sign-in: a console program started
// by a window program, so Windows makes it a console of its own. The tray
// must let that console go (nobody reads it, and closing it would end the
// tray) and keep running.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/utf16.h"
#include "platform/windows/win32/win32_handles.h"

namespace tvn::program {
namespace {

using namespace std::chrono_literals;

// Whether process `id` has a console now, asked by attaching to it.
bool hasConsole(DWORD id) {
  if (!AttachConsole(id)) return false;
  FreeConsole();
  return true;
}

// Starts `exe` with `arguments` and a console of its own.
PROCESS_INFORMATION startWithConsole(const std::wstring& exe, const std::wstring& arguments) {
  std::wstring line = L"\"" + exe + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  EXPECT_TRUE(CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE,
                             nullptr, nullptr, &startup, &info))
      << GetLastError();
  return info;
}

TEST(TrayConsoleTest, TheTrayLetsGoOfAConsoleMadeForItAlone) {
  // This test's own console would be in the way of attaching to another.
  FreeConsole();
  // What the test sees of a process that keeps its console.
  {
    wchar_t system[MAX_PATH] = {};
    ASSERT_NE(GetSystemDirectoryW(system, MAX_PATH), 0u);
    const PROCESS_INFORMATION keeper = startWithConsole(std::wstring(system) + L"\\cmd.exe", L"/k");
    const windows::UniqueHandle process(keeper.hProcess);
    const windows::UniqueHandle thread(keeper.hThread);
    std::this_thread::sleep_for(1s);
    const bool seen = hasConsole(keeper.dwProcessId);
    TerminateProcess(process.get(), 0);
    WaitForSingleObject(process.get(), 10000);
    ASSERT_TRUE(seen) << "a console program's own console is not seen here";
  }

  const PROCESS_INFORMATION info = startWithConsole(WideFromUtf8(TVN_TALVANE_EXE), L"menu-bar");
  ASSERT_NE(info.hProcess, nullptr);
  const windows::UniqueHandle process(info.hProcess);
  const windows::UniqueHandle thread(info.hThread);

  // Once its window is there the tray is past its start, console and all.
  bool up = false;
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (!up && std::chrono::steady_clock::now() < limit) {
    ASSERT_EQ(WaitForSingleObject(process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the tray ended";
    HWND window = nullptr;
    while ((window = FindWindowExW(nullptr, window, L"TalvaneTrayWindow", nullptr)) != nullptr) {
      DWORD owner = 0;
      GetWindowThreadProcessId(window, &owner);
      if (owner == info.dwProcessId) up = true;
    }
    if (!up) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(up) << "the tray made no window within 30 s";
  EXPECT_FALSE(hasConsole(info.dwProcessId)) << "the tray kept the console made for it";
  // Still running without it.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(WaitForSingleObject(process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  TerminateProcess(process.get(), 0);
  WaitForSingleObject(process.get(), 10000);
}

}  // namespace
}  // namespace tvn::program
