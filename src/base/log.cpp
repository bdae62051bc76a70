#include "base/log.h"

#include <mutex>
#include <optional>
#include <utility>

#include "base/log_system.h"

namespace tvn {

struct Logger::State {
  // Everything but the mutex is replaced together by SetProcessLogger.
  struct Target {
    Output* output = nullptr;
    std::unique_ptr<Output> owned;  // set when the logger opened its own file
    LogTime time = LogTime::kLocal;
    Clock clock;
  };
  std::mutex mutex;
  Target target;
};

Logger::Logger(Output& output, LogTime time, Clock clock) : state_(std::make_unique<State>()) {
  state_->target.output = &output;
  state_->target.time = time;
  state_->target.clock = std::move(clock);
}

Result<Logger> Logger::OpenFile(const std::string& path, LogTime time, Clock clock) {
  Result<std::unique_ptr<Output>> file = OpenAppendOutput(path);
  if (!file) return file.error();
  Logger logger(**file, time, std::move(clock));
  logger.state_->target.owned = *std::move(file);
  return logger;
}

Logger::Logger(Logger&& other) noexcept = default;
Logger& Logger::operator=(Logger&& other) noexcept = default;
Logger::~Logger() = default;

void Logger::Log(std::string_view message) {
  if (!state_) return;
  const std::lock_guard lock(state_->mutex);
  const State::Target& target = state_->target;
  const auto now = target.clock ? target.clock() : std::chrono::system_clock::now();
  target.output->Write(FormatLogLine(now, target.time, message));
}

std::string FormatLogLine(std::chrono::system_clock::time_point time, LogTime zone,
                          std::string_view message) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(time);
  std::optional<std::tm> local;
  if (zone == LogTime::kLocal) local = LocalCalendarTime(system_clock::to_time_t(seconds));
  std::string line;
  if (local) {
    line = Format("%04d/%02d/%02d %02d:%02d:%02d ", local->tm_year + 1900, local->tm_mon + 1,
                  local->tm_mday, local->tm_hour, local->tm_min, local->tm_sec);
  } else {
    // UTC, and the fallback when the system cannot give local time.
    const auto day = floor<days>(seconds);
    const year_month_day date(day);
    const hh_mm_ss clock(seconds - day);
    line = Format("%04d/%02d/%02d %02d:%02d:%02d ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  }
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

namespace {

// The one piece of process-wide mutable state in base: where the process's
// log lines go. Its own mutex guards every change. It is never destroyed, so
// that threads and static destructors may still log while the process exits.
Logger& ProcessLoggerInstance() {
  static Logger* const logger = new Logger();
  return *logger;
}

}  // namespace

Logger& ProcessLogger() {
  return ProcessLoggerInstance();
}

void SetProcessLogger(Logger logger) {
  if (!logger.state_) return;
  Logger& process = ProcessLoggerInstance();
  {
    const std::lock_guard lock(process.state_->mutex);
    std::swap(process.state_->target, logger.state_->target);
  }
  // `logger` now holds the previous target and closes it, if it owned it,
  // outside the lock.
}

}  // namespace tvn
