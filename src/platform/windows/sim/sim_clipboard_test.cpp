#include "platform/windows/sim/sim_clipboard.h"

#include <gtest/gtest.h>

#include "platform/windows/clipboard_behaviour_test.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

using testing_clipboard::ClipboardBehaviourTest;

INSTANTIATE_TEST_SUITE_P(Sim, ClipboardBehaviourTest,
                         ::testing::Values(+[]() -> std::unique_ptr<Clipboard> {
                           return std::make_unique<SimClipboard>();
                         }));

TEST(SimClipboardTest, StartsEmpty) {
  SimClipboard clipboard;
  const Result<std::string> read = clipboard.ReadText();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Code(), kErrorNotFound);
}

TEST(SimClipboardTest, AFailingStepGivesItsTextAndLeavesTheContentAsWindowsWould) {
  const struct {
    ClipboardStep step;
    std::uint32_t code;
    std::string_view text;
    bool emptied;  // the clipboard was emptied before the step failed
  } cases[] = {
      {ClipboardStep::kAllocate, kErrorNotEnoughMemory,
       "allocating clipboard memory: Not enough memory resources are available to process this "
       "command.",
       false},
      {ClipboardStep::kLock, 0, "locking clipboard memory failed", false},
      {ClipboardStep::kCopy, kErrorAccessDenied, "copying clipboard text: Access is denied.",
       false},
      {ClipboardStep::kOpen, kErrorAccessDenied, "opening the Windows clipboard: Access is denied.",
       false},
      {ClipboardStep::kEmpty, 0, "emptying the Windows clipboard failed", false},
      {ClipboardStep::kStore, kErrorInvalidHandle, "storing clipboard text: The handle is invalid.",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SimClipboard clipboard;
    ASSERT_TRUE(clipboard.SetText("old").has_value());
    clipboard.FailNext(c.step, c.code);
    const Result<void> set = clipboard.SetText("new");
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().Text(), c.text);
    // A call that left no code gives an error without one.
    EXPECT_EQ(set.error().Code(),
              c.code == 0 ? std::nullopt : std::optional<std::uint32_t>(c.code));
    const Result<std::string> read = clipboard.ReadText();
    if (c.emptied) {
      EXPECT_EQ(read.error().Code(), kErrorNotFound);
    } else {
      EXPECT_EQ(read, "old");
    }
    EXPECT_EQ(clipboard.StoredCount(), 1);
    // One call only.
    ASSERT_TRUE(clipboard.SetText("new").has_value());
    EXPECT_EQ(clipboard.ReadText(), "new");
  }
}

TEST(SimClipboardTest, AClipboardHeldByAnotherWindowCannotBeOpened) {
  SimClipboard clipboard;
  ASSERT_TRUE(clipboard.SetText("old").has_value());
  clipboard.HoldOpen();
  const Result<void> set = clipboard.SetText("new");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().Text(), "opening the Windows clipboard: Access is denied.");
  EXPECT_EQ(clipboard.ReadText().error().Code(), kErrorAccessDenied);
  clipboard.Release();
  EXPECT_EQ(clipboard.ReadText(), "old");
}

}  // namespace
}  // namespace tvn::windows
