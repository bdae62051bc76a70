// The console a command is run from: whether standard input is one, and
// reading a line that is not shown as it is typed (a Mesh Token or a Network
// Key).
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/secret.h"

namespace tvn::windows {

// ERROR_HANDLE_EOF: standard input ended before any character of a line.
inline constexpr std::uint32_t kErrorHandleEof = 38;

class Console {
 public:
  virtual ~Console() = default;
  // Whether standard input is a console (rather than a file or a pipe).
  virtual bool IsConsole() = 0;
  // Reads one line from standard input, as UTF-8 without its line end ("\r\n"
  // or "\n"). On a console the typed characters are not echoed, and the
  // console's mode is restored whichever way the read ends. Input that ends
  // before any character gives WindowsError(kErrorHandleEof); a last line
  // without a line end is a line.
  virtual Result<SecretBytes> ReadLineNoEcho() = 0;
};

}  // namespace tvn::windows
