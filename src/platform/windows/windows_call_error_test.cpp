/*
 * Checks both forms of WindowsCallError: a real code gives the step, a colon and the system text
 * and keeps that code, while code 0 gives "step failed" and carries no code.
 */
#include "platform/windows/windows_call_error.h"

#include <gtest/gtest.h>

#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

TEST(WindowsCallErrorTest, NamesTheStepAndKeepsARealCode) {
  const Error err = WindowsCallError("opening the Windows clipboard", kErrorAccessDenied);
  EXPECT_EQ(err.Text(), "opening the Windows clipboard: Access is denied.");
  EXPECT_EQ(err.Code(), kErrorAccessDenied);
}

TEST(WindowsCallErrorTest, ACallThatLeftNoCodeIsStillAFailure) {
  const Error err = WindowsCallError("storing clipboard text", 0);
  EXPECT_EQ(err.Text(), "storing clipboard text failed");
  EXPECT_FALSE(err.Code().has_value());
}

}  // namespace
}  // namespace tvn::windows
