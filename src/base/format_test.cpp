/*
 * Checks Format's output verb by verb against fixed expected texts, including the marker texts
 * written for a missing argument, an extra argument and a verb that does not suit the argument's
 * kind.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace tvn {
namespace {

struct Named {
  std::string String() const { return "10.0.0.0/8"; }
};

// Has both String and Redacted; MakeArg tests HasRedacted before HasString, so every verb and
// width below writes "[hidden]" and the String text never appears.
struct Secretive {
  std::string String() const { return "not used"; }
  std::string Redacted() const { return "[hidden]"; }
};

TEST(FormatTest, Verbs) {
  using namespace std::chrono_literals;
  const std::array<std::uint8_t, 3> bytes{0x00, 0xAB, 0x7F};
  struct Case {
    std::string got;
    std::string want;
  };
  // A char is made text by MakeArg, so %c meets a string and gets the bad-verb marker; a negative
  // number keeps its sign ahead of the zero padding, giving "-0042" for width 5.
  const Case cases[] = {
      {Format("entry %d is invalid", 3), "entry 3 is invalid"},
      {Format("%d %d", -7, std::numeric_limits<std::int64_t>::min()), "-7 -9223372036854775808"},
      {Format("%d", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Format("%02x%02x", 5, 255), "05ff"},
      {Format("%x %X %o %b", 255, 255, 8, 5), "ff FF 10 101"},
      {Format("%x", bytes), "00ab7f"},
      {Format("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Format("unknown command %q", "a\"b\n"), "unknown command \"a\\\"b\\n\""},
      {Format("%s and %s overlap", Named{}, std::string("x")), "10.0.0.0/8 and x overlap"},
      {Format("%v|%q|%x|%d|%12s|%-9v|%w", Secretive{}, Secretive{}, Secretive{}, Secretive{},
              Secretive{}, Secretive{}, Secretive{}),
       "[hidden]|[hidden]|[hidden]|[hidden]|[hidden]|[hidden]|[hidden]"},
      {Format("%t/%v", true, false), "true/false"},
      {Format("%v %v", 90s, 1500ms), "1m30s 1.5s"},
      {Format("100%%"), "100%"},
      {Format("%d"), "%!d(MISSING)"},
      {Format("%d", "x"), "%!d(string=x)"},
      {Format("x", 1), "x%!(EXTRA int=1)"},
      {Format("%v", Error::New("boom")), "boom"},
      {Format("%q", Error::New("a\tb")), "\"a\\tb\""},
      {Format("%c", 'z'), "%!c(string=z)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace tvn
