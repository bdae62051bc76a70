#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "cmd/talvane/service/service_log_file.h"

namespace tvn::program {
namespace {

// The system's message in lower case, as the logger's own errors read.
std::string errnoText(int code) {
  char buffer[256] = {};
  // The GNU strerror_r may return a static text instead of filling `buffer`.
  std::string text = strerror_r(code, buffer, sizeof buffer);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace

Result<void> createPrivateLogFile(const std::string& path) {
  // The mode applies only when the file is created: the log is born private
  // rather than made private after others might have opened it.
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int code = errno;
    return Error::WithCode(Format("open %s: %s", path, errnoText(code)),
                           static_cast<std::uint32_t>(code));
  }
  close(fd);
  return {};
}

}  // namespace tvn::program
