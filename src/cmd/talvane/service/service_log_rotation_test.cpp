#include "cmd/talvane/service/service_log_rotation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>

namespace tvn::program {
namespace {

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class RotatingLogTest : public ::testing::Test {
 protected:
  RotatingLogTest() {
    std::random_device random;
    root = std::filesystem::temp_directory_path() /
           ("tvn-log-rotation-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(root);
  }
  ~RotatingLogTest() override {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  std::string path() const { return (root / "tvn-0123456789.log").string(); }
  std::string previous() const { return windowsPreviousLogPath(path()); }

  std::filesystem::path root;
};

// A line that would take the file past its limit begins a new one; the old
// one is kept as the previous file, replacing the one before, so the log
// stays within about twice its limit and never loses the latest lines.
TEST_F(RotatingLogTest, KeepsOnePreviousFileAndTheLatestLines) {
  EXPECT_EQ(previous(), path() + ".1");
  // 10 bytes each, a limit of 25: two lines fit, the third rotates.
  const struct {
    std::string line;
    std::string current;
    std::string before;
  } steps[] = {
      {"aaaaaaaaa\n", "aaaaaaaaa\n", ""},
      {"bbbbbbbbb\n", "aaaaaaaaa\nbbbbbbbbb\n", ""},
      {"ccccccccc\n", "ccccccccc\n", "aaaaaaaaa\nbbbbbbbbb\n"},
      {"ddddddddd\n", "ccccccccc\nddddddddd\n", "aaaaaaaaa\nbbbbbbbbb\n"},
      {"eeeeeeeee\n", "eeeeeeeee\n", "ccccccccc\nddddddddd\n"},
      // A line longer than the limit still goes whole into a file of its own.
      {std::string(40, 'f') + "\n", std::string(40, 'f') + "\n", "eeeeeeeee\n"},
  };
  Result<std::unique_ptr<rotatingLogOutput>> log = rotatingLogOutput::Open(path(), 25);
  ASSERT_TRUE(log) << log.error().Text();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.line);
    (*log)->Write(step.line);
    EXPECT_EQ(readAll(path()), step.current);
    EXPECT_EQ(readAll(previous()), step.before);
  }
}

// What a file holds from an earlier run counts against the limit.
TEST_F(RotatingLogTest, CountsWhatTheFileAlreadyHolds) {
  std::ofstream(path(), std::ios::binary) << std::string(20, 'x') << '\n';
  Result<windowsLogFile> log = openWindowsLogFile(path(), 25);
  ASSERT_TRUE(log) << log.error().Text();
  log->logger.Log("tunnel tvn-0123456789: starting");
  EXPECT_EQ(readAll(previous()), std::string(20, 'x') + "\n");
  const std::string current = readAll(path());
  EXPECT_TRUE(current.ends_with(" tunnel tvn-0123456789: starting\n")) << current;
  EXPECT_EQ(current.size(), 20u + 32u);
}

}  // namespace
}  // namespace tvn::program
