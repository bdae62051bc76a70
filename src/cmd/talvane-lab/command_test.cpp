#include "cmd/talvane-lab/command.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace tvn::lab {
namespace {

using namespace std::chrono_literals;

// A program's standard input: the whole text given, then its end; closed
// when none is given; refused when it would not fit the pipe at once.
TEST(RunCommandWithInputTest, TheProgramReadsExactlyWhatItIsGiven) {
  struct InputCase {
    std::string label;
    std::optional<std::string> input;
    std::string want;
  };
  const InputCase cases[] = {
      {"a secret and its line end", std::string("0b7e2c4d-9a13\n"), "0b7e2c4d-9a13\n"},
      {"empty", std::string(), ""},
      {"none", std::nullopt, ""},
      {"as large as allowed", std::string(kLargestCommandInput, 'k'),
       std::string(kLargestCommandInput, 'k')},
  };
  for (const InputCase& c : cases) {
    Result<std::string> read = RunCommandWithInput({"cat"}, c.input);
    ASSERT_TRUE(read) << c.label << ": " << read.error().Text();
    EXPECT_EQ(*read, c.want) << c.label;
  }
  Result<std::string> tooLong =
      RunCommandWithInput({"cat"}, std::string(kLargestCommandInput + 1, 'k'));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Text(), "command input too long");
}

class StartUntilReadyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tvn-lab-command-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    log_ = (dir_ / "program.log").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string log_;
};

TEST_F(StartUntilReadyTest, ReturnsTheRestOfTheReadyLineOnceItIsWhole) {
  // The line comes in two writes; only the whole line counts.
  Result<ReadyProcess> ready =
      StartUntilReady({"sh", "-c",
                       "echo starting; printf 'prog: serving https://192.0.2.1'; sleep 0.3; "
                       "echo ':8443'; exec sleep 30"},
                      log_, "prog: serving ", 10s);
  ASSERT_TRUE(ready) << ready.error().Text();
  EXPECT_EQ(ready->line, "https://192.0.2.1:8443");
  EXPECT_TRUE(ready->process.Running());
}

TEST_F(StartUntilReadyTest, WhatAnEarlierRunLoggedDoesNotCount) {
  {
    std::ofstream earlier(log_);
    earlier << "prog: serving https://old\n";
  }
  const auto start = std::chrono::steady_clock::now();
  Result<ReadyProcess> ready =
      StartUntilReady({"sh", "-c", "echo other; exec sleep 30"}, log_, "prog: serving ", 1s);
  ASSERT_FALSE(ready);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  // The error quotes what this run wrote, not the earlier run.
  EXPECT_EQ(ready.error().Text(), "did not start: other\n");
}

TEST_F(StartUntilReadyTest, AProgramThatEndsFirstFailsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  Result<ReadyProcess> ready =
      StartUntilReady({"sh", "-c", "echo 'bad flag' >&2; exit 2"}, log_, "prog: serving ", 30s);
  ASSERT_FALSE(ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(ready.error().Text(), "did not start: bad flag\n");
}

// Kill ends a program at once, even one that ignores SIGTERM (which Stop
// waits a second for), and leaves nothing to reap.
TEST(ChildProcessTest, KillEndsAProgramAtOnce) {
  Result<ChildProcess> child = ChildProcess::Start({"sh", "-c", "trap '' TERM; sleep 30 & wait"});
  ASSERT_TRUE(child) << child.error().Text();
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(child->Running());
  const pid_t pid = child->Pid();
  const auto start = std::chrono::steady_clock::now();
  child->Kill();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_FALSE(child->Running());
  EXPECT_EQ(child->Pid(), -1);
  // Reaped: the pid is no child of this process any more.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace tvn::lab
