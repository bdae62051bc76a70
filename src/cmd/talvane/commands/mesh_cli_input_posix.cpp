/*
 * The standard input reader on POSIX systems. It reads one byte at a time up to the limit and
 * stops after a line feed or at end of input, so it never takes bytes belonging to the next line.
 * Interrupted reads are retried. Any other error zeroes the partial line and returns errno as the
 * error code.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/format.h"
#include "cmd/talvane/commands/mesh_cli_windows.h"

namespace tvn::program {

Result<SecretBytes> standardCommandInput::ReadLine(std::size_t limit) {
  std::vector<std::uint8_t> bytes;
  // Reserved whole, so that growing leaves no copy of the line behind.
  bytes.reserve(limit);
  while (bytes.size() < limit) {
    std::uint8_t byte = 0;
    const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      SecureZero(bytes);
      return Error::WithCode(Format("read standard input: errno %d", code),
                             static_cast<std::uint32_t>(code));
    }
    // End of input returns what was read so far. Immediately at the end, that is an empty line.
    if (got == 0) break;
    bytes.push_back(byte);
    if (byte == '\n') break;
  }
  return SecretBytes(std::move(bytes));
}

}  // namespace tvn::program
