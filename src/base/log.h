// Log lines: "YYYY/MM/DD HH:MM:SS message\n", one Write per line so that
// lines from several threads never mix.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "base/output.h"

namespace tvn {

enum class LogTime { kLocal, kUtc };

class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Writes to `output`, which must outlive the logger. A null `clock` means
  // the system clock.
  explicit Logger(Output& output = StandardError(), LogTime time = LogTime::kLocal,
                  Clock clock = nullptr);

  // Appends to the file at `path` (UTF-8), creating it if it is missing.
  static Result<Logger> OpenFile(const std::string& path, LogTime time, Clock clock = nullptr);

  Logger(Logger&& other) noexcept;
  Logger& operator=(Logger&& other) noexcept;
  ~Logger();

  // Writes one line; a message that already ends with a line feed gets no
  // second one.
  void Log(std::string_view message);

  template <class... Args>
  void Logf(std::string_view format, const Args&... args) {
    Log(Format(format, args...));
  }

 private:
  friend void SetProcessLogger(Logger logger);
  struct State;
  std::unique_ptr<State> state_;  // null only after a move
};

// The line Log writes for `message` at `time`.
std::string FormatLogLine(std::chrono::system_clock::time_point time, LogTime zone,
                          std::string_view message);

// The process's logger: standard error, local time, until SetProcessLogger
// points it elsewhere. References to it stay valid across that change.
Logger& ProcessLogger();

// Makes the process logger write where `logger` writes, with its time zone
// and clock. Lines being written meanwhile go wholly to one or the other.
void SetProcessLogger(Logger logger);

}  // namespace tvn
