/*
 * Runs the shared clipboard behaviour suite against SimClipboard. It then checks what the
 * simulation adds: which steps leave the old text and which leave an emptied clipboard, the error
 * text and code of each failed step, the private marks stored with secrets, the wiping of every
 * text block that is freed instead of handed over, and a clipboard held open by another window.
 */
#include "platform/windows/sim/sim_clipboard.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows/clipboard_behaviour_test.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

using testing_clipboard::ClipboardBehaviourTest;

// The unary + turns the captureless factory lambda into a function pointer for the parameter
// values.
INSTANTIATE_TEST_SUITE_P(Sim, ClipboardBehaviourTest,
                         ::testing::Values(+[]() -> std::unique_ptr<Clipboard> {
                           return std::make_unique<SimClipboard>();
                         }));

TEST(SimClipboardTest, StartsEmpty) {
  SimClipboard clipboard;
  const Result<std::string> read = clipboard.ReadText();
  ASSERT_FALSE(read.has_value());
  // With no text on it, the clipboard reports kErrorNotFound.
  EXPECT_EQ(read.error().Code(), kErrorNotFound);
}

// Steps up to emptying leave "old" in place; only a store failure, which comes after emptying,
// leaves the clipboard empty. A code of 0 gives the step's "… failed" text and no code.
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
    // This successful call makes StoredCount 1, and the failed call must not raise it.
    ASSERT_TRUE(clipboard.SetText("old", ClipboardText::kPlain).has_value());
    clipboard.FailNext(c.step, c.code);
    const Result<void> set = clipboard.SetText("new", ClipboardText::kPlain);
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
    ASSERT_TRUE(clipboard.SetText("new", ClipboardText::kPlain).has_value());
    EXPECT_EQ(clipboard.ReadText(), "new");
  }
}

// A Mesh Token on the clipboard: stored with the marks that keep it out of
// clipboard history and cloud clipboard, and on every failure the text
// block that held it is zeroed before it is freed.
TEST(SimClipboardTest, ASecretIsMarkedPrivateAndItsBlockIsWipedOnEveryWayOut) {
  // Every case below stores this same text, so a freed block that keeps any of its bytes is
  // caught.
  constexpr std::string_view kToken = "tvn1-mesh-token-0123456789abcdef";
  const std::map<std::string, std::uint32_t> marks{
      {"ExcludeClipboardContentFromMonitorProcessing", 0},
      {"CanIncludeInClipboardHistory", 0},
      {"CanUploadToCloudClipboard", 0}};
  const std::map<std::string, std::uint32_t> none;
  const struct {
    std::string_view name;
    ClipboardText kind;
    std::optional<ClipboardStep> failing;  // none: held open by another window
    bool held;
    bool stored;
    // Allocating fails before any block exists, so nothing is freed. Held-open and every later
    // failure free a block the size of the token, or an empty one for a lock failure.
    bool blockFreed;  // the text block was freed, not handed over
  } cases[] = {
      {"secret stored", ClipboardText::kSecret, {}, false, true, false},
      {"plain text carries no marks", ClipboardText::kPlain, {}, false, true, false},
      {"secret, clipboard held open", ClipboardText::kSecret, {}, true, false, true},
      {"secret, opening fails", ClipboardText::kSecret, ClipboardStep::kOpen, false, false, true},
      {"secret, emptying fails", ClipboardText::kSecret, ClipboardStep::kEmpty, false, false, true},
      {"secret, marking fails", ClipboardText::kSecret, ClipboardStep::kExclude, false, false,
       true},
      {"secret, storing fails", ClipboardText::kSecret, ClipboardStep::kStore, false, false, true},
      {"secret, copying fails", ClipboardText::kSecret, ClipboardStep::kCopy, false, false, true},
      {"secret, locking fails", ClipboardText::kSecret, ClipboardStep::kLock, false, false, true},
      {"secret, allocating fails", ClipboardText::kSecret, ClipboardStep::kAllocate, false, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimClipboard clipboard;
    if (c.failing) clipboard.FailNext(*c.failing, kErrorAccessDenied);
    if (c.held) clipboard.HoldOpen();
    const Result<void> set = clipboard.SetText(kToken, c.kind);
    // Released before reading, so the checks below see the content and not the held-open error.
    clipboard.Release();
    EXPECT_EQ(set.has_value(), c.stored);
    if (c.stored) {
      EXPECT_EQ(clipboard.ReadText(), kToken);
      EXPECT_EQ(clipboard.Formats(), c.kind == ClipboardText::kSecret ? marks : none);
    } else {
      EXPECT_EQ(clipboard.ReadText().error().Code(), kErrorNotFound);
      // Marks stored before the text failed stay, as on Windows: harmless
      // without the text.
      EXPECT_EQ(clipboard.Formats(), c.failing == ClipboardStep::kStore ? marks : none);
    }
    const std::vector<std::string> freed = clipboard.FreedBlocks();
    EXPECT_EQ(freed.size(), c.blockFreed ? 1u : 0u);
    for (const std::string& block : freed) {
      // Every freed block must hold only zero bytes.
      EXPECT_EQ(block.find_first_not_of('\0'), std::string::npos) << "block not wiped";
      // Locking fails before the text is copied in.
      if (c.failing != ClipboardStep::kLock) {
        EXPECT_EQ(block.size(), kToken.size());
      }
    }
  }
}

// The private marking comes after emptying, so its failure loses the old text as well as the new.
TEST(SimClipboardTest, AFailedMarkingLeavesTheClipboardEmptiedAndTheErrorNamed) {
  SimClipboard clipboard;
  ASSERT_TRUE(clipboard.SetText("old", ClipboardText::kPlain).has_value());
  clipboard.FailNext(ClipboardStep::kExclude, kErrorNotEnoughMemory);
  const Result<void> set = clipboard.SetText("secret", ClipboardText::kSecret);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().Text(),
            "marking clipboard text as private: Not enough memory resources are available to "
            "process this command.");
  EXPECT_EQ(clipboard.ReadText().error().Code(), kErrorNotFound);
  // Plain text does not go through that step.
  clipboard.FailNext(ClipboardStep::kExclude, kErrorNotEnoughMemory);
  EXPECT_TRUE(clipboard.SetText("plain", ClipboardText::kPlain).has_value());
}

TEST(SimClipboardTest, AClipboardHeldByAnotherWindowCannotBeOpened) {
  SimClipboard clipboard;
  ASSERT_TRUE(clipboard.SetText("old", ClipboardText::kPlain).has_value());
  clipboard.HoldOpen();
  const Result<void> set = clipboard.SetText("new", ClipboardText::kPlain);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().Text(), "opening the Windows clipboard: Access is denied.");
  // While the clipboard is held, reading is denied too, but the old text survives and reads back
  // after Release.
  EXPECT_EQ(clipboard.ReadText().error().Code(), kErrorAccessDenied);
  clipboard.Release();
  EXPECT_EQ(clipboard.ReadText(), "old");
}

}  // namespace
}  // namespace tvn::windows
