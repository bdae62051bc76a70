/*
 * Checks the simulated shell from outside. It covers the order of recorded and started calls,
 * declined elevations that hit only runas and count down, and injected failures that hit exactly
 * one call with or without a code. It also checks the verb names.
 */
#include "platform/windows/sim/sim_shell.h"

#include <gtest/gtest.h>

#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

constexpr std::string_view kExe = R"(C:\Program Files\Quenlor\Talvane\talvane.exe)";

TEST(SimShellTest, RecordsWhatItRunsInOrder) {
  SimShell shell;
  ASSERT_TRUE(shell.Execute(ShellVerb::kOpen, "https://talvane.example/mesh/1", "").has_value());
  ASSERT_TRUE(shell.Execute(ShellVerb::kRunAs, kExe, "join").has_value());
  const std::vector<ShellCall> want = {
      {ShellVerb::kOpen, "https://talvane.example/mesh/1", ""},
      {ShellVerb::kRunAs, std::string(kExe), "join"},
  };
  EXPECT_EQ(shell.Calls(), want);
  EXPECT_EQ(shell.Started(), want);
}

TEST(SimShellTest, DeclinedElevationsAreCancelledAndOnlyHitRunAs) {
  SimShell shell;
  shell.DeclineElevations(2);
  // The open call comes first to show that it does not use up either of the two declines.
  ASSERT_TRUE(shell.Execute(ShellVerb::kOpen, "https://talvane.example", "").has_value());
  for (int i = 0; i < 2; ++i) {
    const Result<void> declined = shell.Execute(ShellVerb::kRunAs, kExe, "join");
    ASSERT_FALSE(declined.has_value());
    EXPECT_EQ(declined.error().Code(), kErrorCancelled);
    EXPECT_EQ(declined.error().Text(), "ShellExecuteExW: The operation was canceled by the user.");
  }
  ASSERT_TRUE(shell.Execute(ShellVerb::kRunAs, kExe, "join").has_value());
  // One open, two declined runas calls and one accepted runas make four recorded calls. The two
  // declined ones never start, leaving two started.
  EXPECT_EQ(shell.Calls().size(), 4u);
  EXPECT_EQ(shell.Started().size(), 2u);
}

TEST(SimShellTest, AnInjectedFailureHitsOneCallWithItsCodeOrNone) {
  const struct {
    std::uint32_t code;
    std::string_view text;
  } cases[] = {{kErrorFileNotFound, "ShellExecuteExW: The system cannot find the file specified."},
               {0, "ShellExecuteExW failed"}};
  for (const auto& c : cases) {
    // Labels any assertion failure in this iteration with the case's code.
    SCOPED_TRACE(c.code);
    SimShell shell;
    shell.FailNext(c.code);
    const Result<void> failed = shell.Execute(ShellVerb::kOpen, "https://talvane.example", "");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().Text(), c.text);
    EXPECT_TRUE(shell.Started().empty());
    // The next identical call succeeds, which shows that the injected failure was used up by one
    // call.
    EXPECT_TRUE(shell.Execute(ShellVerb::kOpen, "https://talvane.example", "").has_value());
    EXPECT_EQ(shell.Started().size(), 1u);
  }
}

TEST(SimShellTest, VerbNames) {
  EXPECT_EQ(ShellVerbName(ShellVerb::kOpen), "open");
  EXPECT_EQ(ShellVerbName(ShellVerb::kRunAs), "runas");
}

}  // namespace
}  // namespace tvn::windows
