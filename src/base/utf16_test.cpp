/*
 * Checks both conversions across one-, two-, three- and four-byte UTF-8 sequences, with sizes that
 * depend on whether wchar_t holds UTF-16 units or whole code points, and checks that bad input
 * yields U+FFFD.
 */
#include "base/utf16.h"

#include <gtest/gtest.h>

namespace tvn {
namespace {

TEST(Utf16Test, RoundTripsEveryPlane) {
  const std::string text = "a\xc2\xb7\xe2\x82\xac\xf0\x9f\x98\x80z";  // a · € 😀 z
  const std::wstring wide = WideFromUtf8(text);
  if constexpr (sizeof(wchar_t) == 2) {
    ASSERT_EQ(wide.size(), 6u);  // the emoji is a surrogate pair
    // These are the two units WideFromUtf8 builds from the top and low ten bits of the code point
    // minus 0x10000.
    EXPECT_EQ(wide[3], static_cast<wchar_t>(0xD83D));
    EXPECT_EQ(wide[4], static_cast<wchar_t>(0xDE00));
  } else {
    ASSERT_EQ(wide.size(), 5u);
  }
  EXPECT_EQ(wide[1], static_cast<wchar_t>(0xB7));
  EXPECT_EQ(Utf8FromWide(wide), text);
}

TEST(Utf16Test, InvalidInputBecomesReplacementCharacter) {
  EXPECT_EQ(WideFromUtf8("\xff"), std::wstring(1, static_cast<wchar_t>(0xFFFD)));
  if constexpr (sizeof(wchar_t) == 2) {
    const std::wstring lone{static_cast<wchar_t>(0xD800), L'x'};
    EXPECT_EQ(Utf8FromWide(lone), "\xef\xbf\xbdx");
  }
}

}  // namespace
}  // namespace tvn
