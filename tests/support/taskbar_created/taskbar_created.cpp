// Announces a new taskbar to every top-level window, as Explorer does when
// it starts again on Windows. Wine's Explorer never sends this message, so
// the tray's screenshot test sends it itself after restarting Wine's
// desktop, to show the real tray adding its icon to the new taskbar.
#include <windows.h>

#include <cstdio>

int wmain() {
  const UINT taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  if (taskbarCreated == 0) {
    std::fprintf(stderr, "taskbar-created: RegisterWindowMessageW failed: %lu\n", GetLastError());
    return 1;
  }
  DWORD_PTR answer = 0;
  if (SendMessageTimeoutW(HWND_BROADCAST, taskbarCreated, 0, 0, SMTO_ABORTIFHUNG, 5000, &answer) ==
      0) {
    std::fprintf(stderr, "taskbar-created: the broadcast failed: %lu\n", GetLastError());
    return 1;
  }
  std::printf("taskbar-created: sent\n");
  return 0;
}
