// Owning types for the Windows handles and buffers the facilities receive:
// each is released exactly once, on every path.
#pragma once

#include <windows.h>
// windows.h first: objbase.h needs its types.
#include <objbase.h>

#include <memory>

// Files has operations named DeleteFile and ReplaceFile; windows.h's macros
// for the A/W variants would rename them in every file that sees both.
#undef DeleteFile
#undef ReplaceFile

namespace tvn::windows {

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};
// A kernel object handle (files): CloseHandle.
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

struct FindCloser {
  void operator()(HANDLE handle) const { FindClose(handle); }
};
// A directory search: FindClose.
using UniqueFindHandle = std::unique_ptr<void, FindCloser>;

struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};
// Memory the system allocated with LocalAlloc for the caller.
template <class T>
using UniqueLocal = std::unique_ptr<T, LocalFreer>;

struct CoTaskMemFreer {
  void operator()(void* memory) const { CoTaskMemFree(memory); }
};
// Memory the shell allocated with CoTaskMemAlloc for the caller.
template <class T>
using UniqueCoTaskMem = std::unique_ptr<T, CoTaskMemFreer>;

}  // namespace tvn::windows
