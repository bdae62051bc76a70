// A tiny executable for the tests of scripts/check-exe: it calls one
// function of version.dll, which is no KnownDLL. Linked against the plain
// import library, its import table names version.dll and the check must
// refuse it; linked against the delay-import library, it must pass.
#include <windows.h>

int wmain() {
  DWORD handle = 0;
  return static_cast<int>(GetFileVersionInfoSizeW(L"kernel32.dll", &handle) == 0);
}
