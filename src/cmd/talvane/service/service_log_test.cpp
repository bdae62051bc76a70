/*
 * Tests the service log setup: windowsServiceLogPath joins a root directory with controller.log,
 * and configureWindowsServiceLog opens that file and makes it the process logger, whose lines
 * carry UTC stamps. The file is created when absent (mode 0600 outside Windows) and appended to
 * when present. Each test gets a randomly named directory under the system temp path, and the
 * fixture resets the process logger before removing it. A failed open must return an error naming
 * the path and leave the earlier logger in place.
 */
#include "cmd/talvane/service/service_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>

#include "base/log.h"
#include "base/output.h"

#ifndef _WIN32
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#endif

namespace tvn::program {
namespace {

// Binary mode keeps line endings as written, so the newline checks below see exactly what the
// logger wrote.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh directory for the state root, and the process logger put back
// afterwards.
class ServiceLogTest : public ::testing::Test {
 protected:
  // Two random_device draws in the directory name make a clash with another run's directory
  // unlikely.
  ServiceLogTest() {
    std::random_device random;
    root = std::filesystem::temp_directory_path() /
           ("tvn-service-log-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(root);
  }
  ~ServiceLogTest() override {
    // Closes the log file before its directory goes.
    SetProcessLogger(Logger());
    // The error_code overload of remove_all never throws, so a cleanup failure cannot escape the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  std::filesystem::path root;
};

TEST_F(ServiceLogTest, ThePathIsTheLogNameUnderTheRoot) {
#ifdef _WIN32
  EXPECT_EQ(windowsServiceLogPath(R"(C:\ProgramData\Quenlor\Talvane)"),
            R"(C:\ProgramData\Quenlor\Talvane\controller.log)");
  // A root that already ends in a separator gets no second one.
  EXPECT_EQ(windowsServiceLogPath(R"(C:\)"), R"(C:\controller.log)");
#else
  EXPECT_EQ(windowsServiceLogPath("/var/lib/talvane"), "/var/lib/talvane/controller.log");
  EXPECT_EQ(windowsServiceLogPath("/"), "/controller.log");
#endif
}

TEST_F(ServiceLogTest, TheProcessLogWritesUtcLinesToAPrivateFileItCreates) {
#ifndef _WIN32
  // A zone far from UTC, so that a local stamp would show.
  const char* const zone = std::getenv("TZ");
  const std::string savedZone = zone != nullptr ? zone : "";
  ASSERT_EQ(setenv("TZ", "XST-9", 1), 0);
  tzset();
#endif
  const std::filesystem::path path = root / "controller.log";
  // The file must be absent beforehand, so its existence and mode checked below show that
  // configureWindowsServiceLog created it.
  ASSERT_FALSE(std::filesystem::exists(path));
  ASSERT_TRUE(configureWindowsServiceLog(root.string()).has_value());
  ASSERT_TRUE(std::filesystem::exists(path));
#ifndef _WIN32
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // Masking with 0777 and expecting 0600 rules out any group or other access.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif

  // The write may cross a second boundary, so the expected line is built from stamps taken just
  // before and just after Log, and either may match.
  const auto before = std::chrono::system_clock::now();
  ProcessLogger().Log("mesh relay leader refresh: context deadline exceeded");
  const auto after = std::chrono::system_clock::now();
  const std::string text = ReadAll(path);
  const std::string message = "mesh relay leader refresh: context deadline exceeded";
  EXPECT_TRUE(text == FormatLogLine(before, LogTime::kUtc, message) ||
              text == FormatLogLine(after, LogTime::kUtc, message))
      << text;
#ifndef _WIN32
  // The UTC and local forms of the same instant must differ under this zone, or the UTC check
  // above would prove nothing.
  EXPECT_NE(FormatLogLine(before, LogTime::kUtc, message),
            FormatLogLine(before, LogTime::kLocal, message));
  // Puts TZ back as it was, or unsets it when it had been unset, so later tests see the original
  // zone.
  if (zone != nullptr) {
    setenv("TZ", savedZone.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
#endif
}

TEST_F(ServiceLogTest, AnExistingLogIsAppendedTo) {
  const std::filesystem::path path = root / "controller.log";
  {
    std::ofstream out(path, std::ios::binary);
    out << "2024/01/01 00:00:00 an earlier run\n";
  }
  ASSERT_TRUE(configureWindowsServiceLog(root.string()).has_value());
  ProcessLogger().Log("initial mesh synchronization: mesh a: down");
  const std::string text = ReadAll(path);
  EXPECT_TRUE(text.starts_with("2024/01/01 00:00:00 an earlier run\n")) << text;
  EXPECT_TRUE(text.ends_with(" initial mesh synchronization: mesh a: down\n")) << text;
  // Opening again (a restarted service) appends as well.
  ASSERT_TRUE(configureWindowsServiceLog(root.string()).has_value());
  ProcessLogger().Log("second run");
  // The second configure must keep everything written so far, so the file still begins with the
  // earlier text.
  EXPECT_TRUE(ReadAll(path).starts_with(text));
  EXPECT_TRUE(ReadAll(path).ends_with(" second run\n"));
}

TEST_F(ServiceLogTest, AFailureNamesTheLogAndLeavesTheProcessLoggerAlone) {
  StringOutput previous;
  SetProcessLogger(Logger(previous));
  // The root does not exist, so opening controller.log beneath it fails, and configuring must not
  // create the directory either.
  const std::filesystem::path missing = root / "missing";
  Result<void> configured = configureWindowsServiceLog(missing.string());
  ASSERT_FALSE(configured.has_value());
  const std::string path = windowsServiceLogPath(missing.string());
  EXPECT_TRUE(
      configured.error().Text().starts_with("opening Windows controller log: open " + path + ": "))
      << configured.error().Text();
  EXPECT_FALSE(std::filesystem::exists(missing));
  ProcessLogger().Log("still here");
  EXPECT_TRUE(previous.Text().ends_with(" still here\n")) << previous.Text();
}

}  // namespace
}  // namespace tvn::program
