/*
 * Writes to the POSIX standard output or error descriptor, looping until every byte is written or
 * a write fails.
 */
#include <unistd.h>

#include <cerrno>

#include "base/output_stream.h"

namespace tvn {

void WriteStandardStream(StandardStream stream, std::string_view text) {
  const int fd = stream == StandardStream::kOutput ? STDOUT_FILENO : STDERR_FILENO;
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) {
      // An interrupted write has written nothing yet, so it is retried.
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tvn
