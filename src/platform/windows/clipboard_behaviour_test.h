// The behaviours every Clipboard implementation shares, written once: each
// test file that includes this instantiates ClipboardBehaviourTest with a
// factory of its implementation.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/windows/clipboard.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows::testing_clipboard {

using ClipboardFactory = std::unique_ptr<Clipboard> (*)();

class ClipboardBehaviourTest : public ::testing::TestWithParam<ClipboardFactory> {
 protected:
  void SetUp() override { clipboard_ = GetParam()(); }

  // Sets `text` and fails the test with the error's text if that fails.
  void Set(std::string_view text) {
    const Result<void> set = clipboard_->SetText(text, ClipboardText::kPlain);
    ASSERT_TRUE(set.has_value()) << set.error().Text();
  }

  std::unique_ptr<Clipboard> clipboard_;
};

TEST_P(ClipboardBehaviourTest, TextRoundTripsAndReplacesWhatWasThere) {
  const std::string cases[] = {
      "Mesh \xc2\xb7 Z\xc3\xbcrich \xe2\x9c\x93",
      "100.64.12.34/32",
      "fd7a:115c:a1e0::1234/128",
      // Outside the Basic Multilingual Plane: two UTF-16 units.
      "key \xf0\x9f\x94\x91",
      "",
      std::string(70000, 'm') + "end",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    Set("something else");
    Set(text);
    EXPECT_EQ(clipboard_->ReadText(), text);
  }
}

TEST_P(ClipboardBehaviourTest, ATextWithAZeroCharacterIsRefusedAndLeavesTheClipboard) {
  Set("kept");
  const Result<void> set = clipboard_->SetText(std::string("abc\0def", 7), ClipboardText::kPlain);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().Code(), kErrorInvalidParameter) << set.error().Text();
  EXPECT_EQ(clipboard_->ReadText(), "kept");
}

}  // namespace tvn::windows::testing_clipboard
