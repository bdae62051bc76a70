/*
 * Checks the simulated identity against what the test sets: own elevation, console session and a
 * process table. It also covers the errors for unknown processes and for processes that may not be
 * opened. Unknown and removed ids fail the same way. A denied process still reports its session
 * but not its elevation.
 */
#include "platform/windows/sim/sim_process_identity.h"

#include <gtest/gtest.h>

#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

TEST(SimProcessIdentityTest, OwnIdentityAndConsoleSessionAreWhatTheTestSets) {
  SimProcessIdentity identity;
  EXPECT_EQ(identity.IsElevated(), false);
  // The defaults are not elevated and console session 1.
  EXPECT_EQ(identity.ActiveConsoleSessionId(), 1u);

  identity.SetOwnElevated(true);
  // The console may also report that no session is attached.
  identity.SetActiveConsoleSession(kNoConsoleSession);
  EXPECT_EQ(identity.IsElevated(), true);
  EXPECT_EQ(identity.ActiveConsoleSessionId(), kNoConsoleSession);
}

TEST(SimProcessIdentityTest, AnswersFromTheProcessTable) {
  SimProcessIdentity identity;
  identity.SetProcess(100, {.session = 0, .elevated = true});
  identity.SetProcess(200, {.session = 2, .elevated = false});
  identity.SetProcess(300, {.session = 2, .elevated = true});

  // Mixed sessions and elevation make each pid's answers distinct, so a lookup returning the wrong
  // entry would be caught.
  const struct {
    ProcessId pid;
    SessionId session;
    bool elevated;
  } cases[] = {{100, 0, true}, {200, 2, false}, {300, 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    EXPECT_EQ(identity.SessionOfProcess(c.pid), c.session);
    EXPECT_EQ(identity.IsProcessElevated(c.pid), c.elevated);
  }

  // Replacing an entry changes the answers.
  identity.SetProcess(200, {.session = 3, .elevated = true});
  EXPECT_EQ(identity.SessionOfProcess(200), 3u);
  EXPECT_EQ(identity.IsProcessElevated(200), true);
}

TEST(SimProcessIdentityTest, UnknownOrEndedProcessIsAnInvalidParameter) {
  SimProcessIdentity identity;
  identity.SetProcess(100, {.session = 1, .elevated = false});
  // A removed pid behaves like 4242, which was never set; both are checked below.
  identity.RemoveProcess(100);
  for (const ProcessId pid : {ProcessId{100}, ProcessId{4242}}) {
    SCOPED_TRACE(pid);
    const Result<SessionId> session = identity.SessionOfProcess(pid);
    ASSERT_FALSE(session.has_value());
    // The session query's error is compared by code, while the elevation query's error is checked
    // with HasWindowsCode.
    EXPECT_EQ(session.error().Code(), kErrorInvalidParameter);
    const Result<bool> elevated = identity.IsProcessElevated(pid);
    ASSERT_FALSE(elevated.has_value());
    EXPECT_TRUE(HasWindowsCode(elevated.error(), kErrorInvalidParameter));
  }
}

TEST(SimProcessIdentityTest, DeniedProcessStillTellsItsSessionButNotItsToken) {
  SimProcessIdentity identity;
  identity.SetProcess(700, {.session = 0, .elevated = true});
  // Called after SetProcess, since SetProcess resets the denied flag.
  identity.DenyAccess(700);
  // The session is still answered for a denied process.
  EXPECT_EQ(identity.SessionOfProcess(700), 0u);
  const Result<bool> elevated = identity.IsProcessElevated(700);
  ASSERT_FALSE(elevated.has_value());
  EXPECT_TRUE(HasWindowsCode(elevated.error(), kErrorAccessDenied));
}

}  // namespace
}  // namespace tvn::windows
