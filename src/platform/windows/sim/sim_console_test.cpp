/*
 * Drives SimConsole through ordered reads of queued lines and checks that echo was off during each
 * read and back on after. It covers end of input and injected failures with their codes, and
 * redirected input, which never touches echo.
 */
#include "platform/windows/sim/sim_console.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

// Turns a failure into "error: …" text, so a mismatch prints the error in the comparison.
std::string Read(SimConsole& console) {
  Result<SecretBytes> line = console.ReadLineNoEcho();
  if (!line) return "error: " + line.error().Text();
  return std::string(line->View());
}

TEST(SimConsoleTest, ReadsQueuedLinesInOrderWithEchoOffAndRestored) {
  SimConsole console;
  EXPECT_TRUE(console.IsConsole());
  console.QueueLine("first token");
  // An empty line reads as an empty result, not as end of input.
  console.QueueLine("");
  console.QueueLine("n\xc3\xa4yt\xc3\xb6");
  EXPECT_EQ(Read(console), "first token");
  EXPECT_EQ(Read(console), "");
  EXPECT_EQ(Read(console), "n\xc3\xa4yt\xc3\xb6");
  EXPECT_EQ(console.EchoOffDuringReads(), (std::vector<bool>{true, true, true}));
  EXPECT_TRUE(console.EchoOn());
}

TEST(SimConsoleTest, EndOfInputAndFailuresKeepTheirCodesAndRestoreEcho) {
  SimConsole console;
  const struct {
    std::uint32_t injected;  // 0: none, the input has ended
    std::uint32_t expected;
  } cases[] = {{0, kErrorHandleEof},
               {kErrorInvalidHandle, kErrorInvalidHandle},
               {kErrorCancelled, kErrorCancelled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    if (c.injected != 0) console.FailNextRead(c.injected);
    const Result<SecretBytes> line = console.ReadLineNoEcho();
    ASSERT_FALSE(line.has_value());
    // Looks for the expected Windows code in the returned error, because the console wraps it with
    // its own text.
    EXPECT_TRUE(HasWindowsCode(line.error(), c.expected)) << line.error().Text();
    EXPECT_TRUE(console.EchoOn());
  }
  // A failure hits one read only.
  console.QueueLine("after");
  // A queued line after the failures reads normally, so each failure hit only one read.
  EXPECT_EQ(Read(console), "after");
}

TEST(SimConsoleTest, RedirectedInputIsNotAConsoleAndHasNoEchoToTurnOff) {
  SimConsole console;
  console.SetIsConsole(false);
  console.QueueLine("from a file");
  EXPECT_FALSE(console.IsConsole());
  EXPECT_EQ(Read(console), "from a file");
  // false: a redirected read runs without the echo guard, so echo stays on while it waits.
  EXPECT_EQ(console.EchoOffDuringReads(), std::vector<bool>{false});
}

}  // namespace
}  // namespace tvn::windows
