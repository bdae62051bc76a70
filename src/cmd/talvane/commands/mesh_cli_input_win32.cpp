#include <windows.h>

#include <cstdint>
#include <vector>

#include "base/format.h"
#include "cmd/talvane/commands/mesh_cli_windows.h"
#include "platform/windows/windows_error.h"

namespace tvn::program {

Result<SecretBytes> standardCommandInput::ReadLine(std::size_t limit) {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE)
    return Errorf("standard input: %w", windows::WindowsError(ERROR_INVALID_HANDLE));
  std::vector<std::uint8_t> bytes;
  // Reserved whole, so that growing leaves no copy of the line behind.
  bytes.reserve(limit);
  while (bytes.size() < limit) {
    std::uint8_t byte = 0;
    DWORD got = 0;
    if (!ReadFile(input, &byte, 1, &got, nullptr)) {
      const DWORD code = GetLastError();
      // The writer of a pipe closing it is the end of the input.
      if (code == ERROR_BROKEN_PIPE) break;
      SecureZero(bytes);
      return Errorf("ReadFile: %w", windows::WindowsError(code));
    }
    if (got == 0) break;
    bytes.push_back(byte);
    if (byte == '\n') break;
  }
  return SecretBytes(std::move(bytes));
}

}  // namespace tvn::program
