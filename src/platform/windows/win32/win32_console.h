// The console through the process's standard input handle: the console API
// when it is a console, plain reads when it is a file or a pipe.
#pragma once

#include "platform/windows/console.h"

namespace tvn::windows {

class Win32Console : public Console {
 public:
  Win32Console() = default;

  bool IsConsole() override;
  // On a console: echo off (line input on) for the read, ReadConsoleW,
  // UTF-16 to UTF-8. Otherwise the bytes up to the line end, taken as UTF-8
  // and read one at a time, so that the next read starts at the next line.
  // Every buffer that held the line is zeroed.
  Result<SecretBytes> ReadLineNoEcho() override;
};

}  // namespace tvn::windows
