/*
 * Tests the logger: line format and time zones, Logf formatting, one whole Write per line across
 * threads, appending to files, and redirecting the process logger. RecordingOutput keeps each
 * Write as a separate string, so any split or mixed line shows. FixedClock makes timestamps exact.
 * TempDir and the UTF-8 path helpers give each file test its own directory, removed afterwards.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tvn {
namespace {

using namespace std::chrono;

// Builds a UTC time point from calendar fields, so Utc(2024, 2, 29, 23, 59, 59) is the last second
// of that leap day.
sys_seconds Utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s);
}

// The clock returns the same instant on every call.
Logger::Clock FixedClock(system_clock::time_point time) {
  return [time] { return time; };
}

// Records every Write separately and takes no lock of its own, so that a
// logger that splits a line or writes from two threads at once shows up.
class RecordingOutput final : public Output {
 public:
  void Write(std::string_view text) override { writes.emplace_back(text); }
  std::vector<std::string> writes;
};

// The cases show the rules. Milliseconds are dropped, and before 1970 the seconds round down
// (23:59:59.5 gives 23:59:59). A line feed is added only when the message does not already end
// with one, and an empty message still gets one.
TEST(LogTest, LineFormatInUtc) {
  struct Case {
    system_clock::time_point time;
    std::string message;
    std::string want;
  };
  const Case cases[] = {
      {Utc(2024, 2, 29, 23, 59, 59) + 999ms, "joined mesh", "2024/02/29 23:59:59 joined mesh\n"},
      {Utc(1970, 1, 1, 0, 0, 0), "already ends\n", "1970/01/01 00:00:00 already ends\n"},
      {Utc(2031, 7, 4, 5, 6, 7), "", "2031/07/04 05:06:07 \n"},
      {Utc(2031, 7, 4, 5, 6, 7), "two\n\n", "2031/07/04 05:06:07 two\n\n"},
      {Utc(2031, 7, 4, 5, 6, 7), "a\nb", "2031/07/04 05:06:07 a\nb\n"},
      // Seconds are floored, also before 1970.
      {Utc(1969, 12, 31, 23, 59, 59) + 500ms, "x", "1969/12/31 23:59:59 x\n"},
  };
  // Each case is checked through FormatLogLine and through a Logger, which must produce exactly
  // one Write holding the whole line.
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLogLine(c.time, LogTime::kUtc, c.message), c.want);
    RecordingOutput output;
    Logger logger(output, LogTime::kUtc, FixedClock(c.time));
    logger.Log(c.message);
    EXPECT_EQ(output.writes, std::vector<std::string>{c.want});
  }
}

// Per the expected line, %q quotes its string and %v prints an Error as its text.
TEST(LogTest, LogfFormatsTheMessage) {
  RecordingOutput output;
  Logger logger(output, LogTime::kUtc, FixedClock(Utc(2025, 1, 2, 3, 4, 5)));
  logger.Logf("mesh %q: %d peers, %v", "home", 3, Error::New("stale"));
  EXPECT_EQ(output.writes,
            std::vector<std::string>{"2025/01/02 03:04:05 mesh \"home\": 3 peers, stale\n"});
}

TEST(LogTest, LocalTimeMatchesTheCLibrary) {
  // Computed here through std::localtime and strftime, apart from the logger.
  const auto now = floor<seconds>(system_clock::now());
  const std::time_t t = system_clock::to_time_t(now);
  char want[64];
  // strftime returns 0 when it fails, which would leave want undefined.
  ASSERT_GT(std::strftime(want, sizeof want, "%Y/%m/%d %H:%M:%S", std::localtime(&t)), 0u);
  EXPECT_EQ(FormatLogLine(now, LogTime::kLocal, "m"), std::string(want) + " m\n");
}

// A null value removes TZ; on Windows it is set to empty instead. The call to tzset makes later
// local-time conversions read the new value.
void SetTimeZone(const char* value) {
#ifdef _WIN32
  _putenv_s("TZ", value == nullptr ? "" : value);
  _tzset();
#else
  if (value == nullptr) {
    unsetenv("TZ");
  } else {
    setenv("TZ", value, 1);
  }
  tzset();
#endif
}

// In a POSIX TZ string, a minus offset means east of UTC. 20:45:07 UTC plus 5:30 is 02:15:07 on
// the next day.
TEST(LogTest, LocalTimeUsesTheZoneOffset) {
  const char* previous = std::getenv("TZ");
  const std::optional<std::string> saved =
      previous ? std::optional<std::string>(previous) : std::nullopt;
  // Five and a half hours east of UTC, without daylight saving time.
  SetTimeZone("XYZ-05:30");
  const std::string line = FormatLogLine(Utc(2024, 3, 10, 20, 45, 7), LogTime::kLocal, "m");
  // The old TZ is restored before the check, so a failing expectation cannot leave later tests in
  // this zone.
  SetTimeZone(saved ? saved->c_str() : nullptr);
  EXPECT_EQ(line, "2024/03/11 02:15:07 m\n");
}

// Eight threads each write 300 lines, so 2400 writes must arrive, each a whole line.
TEST(LogTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  RecordingOutput output;
  Logger logger(output, LogTime::kUtc, FixedClock(Utc(2025, 5, 6, 7, 8, 9)));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        logger.Logf("thread %d line %d", t, i);
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  ASSERT_EQ(output.writes.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  // The sscanf pass and the exact Format comparison together reject any write holding a partial
  // line or two lines.
  for (const std::string& write : output.writes) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(write.c_str(), "2025/05/06 07:08:09 thread %d line %d\n", &t, &i), 2)
        << write;
    ASSERT_EQ(write, Format("2025/05/06 07:08:09 thread %d line %d\n", t, i));
    // Each thread's lines arrive in its own order.
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // next[t] is the index the thread's next line must carry.
    EXPECT_EQ(i, next[t]++);
  }
}

class TempDir {
 public:
  // Two random numbers in the name keep concurrent runs from sharing a directory.
  TempDir() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("tvn-log-test-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // Passing an error_code keeps remove_all from throwing inside the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string Utf8Path(const std::filesystem::path& path) {
  // Copies the u8string bytes unchanged into a std::string, so the path stays UTF-8 on every
  // platform.
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path PathFromUtf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// second and third hold the same file open at once. Each Write lands at the end, so the lines
// follow the order of the Log calls. "fourth" carries second's fixed clock (00:00:02).
TEST(LogFileTest, AppendsAcrossLoggers) {
  const TempDir dir;
  // A non-ASCII name checks that the path is taken as UTF-8.
  const std::string path = Utf8Path(dir.path()) + "/journ\xc3\xa9" + "e.log";
  {
    Result<Logger> first =
        Logger::OpenFile(path, LogTime::kUtc, FixedClock(Utc(2025, 1, 1, 0, 0, 1)));
    ASSERT_TRUE(first.has_value()) << first.error().Text();
    first->Log("first");
  }
  Result<Logger> second =
      Logger::OpenFile(path, LogTime::kUtc, FixedClock(Utc(2025, 1, 1, 0, 0, 2)));
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  Result<Logger> third =
      Logger::OpenFile(path, LogTime::kUtc, FixedClock(Utc(2025, 1, 1, 0, 0, 3)));
  ASSERT_TRUE(third.has_value()) << third.error().Text();
  second->Log("second\n");
  third->Log("third");
  second->Log("fourth");
  EXPECT_EQ(ReadFile(PathFromUtf8(path)),
            "2025/01/01 00:00:01 first\n"
            "2025/01/01 00:00:02 second\n"
            "2025/01/01 00:00:03 third\n"
            "2025/01/01 00:00:02 fourth\n");
}

// The parent directory "missing" is never created and OpenFile does not create it, so the open
// fails.
TEST(LogFileTest, OpenFailureNamesThePath) {
  const TempDir dir;
  const std::string path = Utf8Path(dir.path() / "missing" / "x.log");
  const Result<Logger> logger = Logger::OpenFile(path, LogTime::kUtc);
  ASSERT_FALSE(logger.has_value());
  // rfind with position 0 matches only at the start, so this checks that the message begins with
  // "open <path>: ".
  EXPECT_EQ(logger.error().Text().rfind("open " + path + ": ", 0), 0u) << logger.error().Text();
}

TEST(ProcessLoggerTest, CanBePointedElsewhere) {
  // The reference is taken before redirecting; later Log calls through it must follow the new
  // target.
  Logger& process = ProcessLogger();
  EXPECT_EQ(&process, &ProcessLogger());
  RecordingOutput output;
  SetProcessLogger(Logger(output, LogTime::kUtc, FixedClock(Utc(2026, 12, 31, 23, 0, 0))));
  process.Log("to the test");
  ProcessLogger().Logf("%d", 2);
  // The target is reset before output is destroyed, because the process logger keeps a pointer to
  // it.
  SetProcessLogger(Logger());  // back to standard error before `output` goes away
  EXPECT_EQ(output.writes, (std::vector<std::string>{"2026/12/31 23:00:00 to the test\n",
                                                     "2026/12/31 23:00:00 2\n"}));

  const TempDir dir;
  const std::string path = Utf8Path(dir.path() / "process.log");
  Result<Logger> file = Logger::OpenFile(path, LogTime::kUtc, FixedClock(Utc(2026, 1, 1, 1, 1, 1)));
  ASSERT_TRUE(file.has_value());
  SetProcessLogger(*std::move(file));
  process.Log("in the file");
  // The swapped-out file logger is destroyed inside SetProcessLogger, which closes the file before
  // it is read.
  SetProcessLogger(Logger());  // closes the file
  EXPECT_EQ(ReadFile(PathFromUtf8(path)), "2026/01/01 01:01:01 in the file\n");
}

}  // namespace
}  // namespace tvn
