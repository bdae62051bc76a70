#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "base/log_system.h"

namespace tvn {
namespace {

class AppendFileOutput final : public Output {
 public:
  explicit AppendFileOutput(int fd) : fd_(fd) {}
  AppendFileOutput(const AppendFileOutput&) = delete;
  AppendFileOutput& operator=(const AppendFileOutput&) = delete;
  ~AppendFileOutput() override { close(fd_); }

  void Write(std::string_view text) override {
    const std::lock_guard lock(mutex_);
    while (!text.empty()) {
      const ssize_t n = write(fd_, text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report a failing log
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  const int fd_;
  std::mutex mutex_;
};

// The system's message for `code`, starting in lower case like the others in
// this program ("no such file or directory").
std::string ErrnoText(int code) {
  char buffer[256] = {};
  // The GNU strerror_r may return a static text instead of filling `buffer`.
  std::string text = strerror_r(code, buffer, sizeof buffer);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace

std::optional<std::tm> LocalCalendarTime(std::time_t time) {
  std::tm fields{};
  if (localtime_r(&time, &fields) == nullptr) return std::nullopt;
  return fields;
}

Result<std::unique_ptr<Output>> OpenAppendOutput(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Errorf("open %s: %s", path, ErrnoText(errno));
  return std::make_unique<AppendFileOutput>(fd);
}

}  // namespace tvn
