#include "base/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/format.h"

namespace tvn {
namespace {

using namespace std::string_view_literals;

TEST(QuoteTest, MatchesGoQuoting) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"join", R"("join")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"caf\xc3\xa9 \xc2\xb7", "\"caf\xc3\xa9 \xc2\xb7\""},  // printable kept
      {"\xc2\x85", R"("\u0085")"},                           // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                           // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},                       // zero-width space
      {"\xef\xbb\xbf", R"("\ufeff")"},                       // byte order mark
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},               // private use plane
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},          // emoji
      {"\xff", R"("\xff")"},                                 // invalid byte
      {"\xc3", R"("\xc3")"},                                 // truncated
      {"\xc0\xaf", R"("\xc0\xaf")"},                         // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                 // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},         // above U+10FFFF
      {"\xe2\x82", R"("\xe2\x82")"},                         // cut sequence
      // Unassigned code points are not printable.
      {"\xcd\xb8", R"("\u0378")"},              // U+0378, in Greek
      {"\xd4\xb0", R"("\u0530")"},              // U+0530, before Armenian
      {"\xe2\x81\xa5", R"("\u2065")"},          // U+2065, among invisible operators
      {"\xf0\xaa\x9b\xa0", R"("\U0002a6e0")"},  // U+2A6E0, after CJK extension B
      // Variation selectors are marks, printed as they are.
      {"\xf3\xa0\x84\x80", "\"\xf3\xa0\x84\x80\""},  // U+E0100
      {"\xf3\xa0\x87\xaf", "\"\xf3\xa0\x87\xaf\""},  // U+E01EF
      {"\xf3\xa0\x87\xb0", R"("\U000e01f0")"},       // U+E01F0, unassigned
  };
  for (const Case& c : cases)
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

struct Boundary {
  std::uint32_t code_point;
  std::string_view utf8;
  std::string_view quoted;
  std::string_view category;
};

// Where printability changes, by Python's unicodedata (see the script that
// writes the rows); it shares nothing with the table the code searches.
constexpr Boundary kBoundaries[] = {
#include "base/quote_boundaries.inc"
};

TEST(QuoteTest, EscapesExactlyWhatIsNotPrintableAtEveryBoundary) {
  for (const Boundary& b : kBoundaries) {
    const std::string context = Format("U+%04X (%s)", b.code_point, b.category);
    EXPECT_EQ(Quote(b.utf8), b.quoted) << context;
    if (b.code_point < 0xD800 || b.code_point > 0xDFFF) {
      const bool raw =
          b.quoted.size() == b.utf8.size() + 2 && b.quoted.substr(1, b.utf8.size()) == b.utf8;
      EXPECT_EQ(IsPrintableRune(b.code_point), raw) << context;
    }
  }
}

TEST(DurationTest, MatchesGoDurationText) {
  using namespace std::chrono;
  struct Case {
    nanoseconds in;
    std::string want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xc2\xb5s"},
      {300ms, "300ms"},
      {1500ms, "1.5s"},
      {1s, "1s"},
      {2min, "2m0s"},
      {10min, "10m0s"},
      {1h, "1h0m0s"},
      {3723s + 5ms, "1h2m3.005s"},
      {-2s, "-2s"},
      {nanoseconds(-1), "-1ns"},
      {nanoseconds::max(), "2562047h47m16.854775807s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FormatDuration(c.in), c.want);
}

}  // namespace
}  // namespace tvn
