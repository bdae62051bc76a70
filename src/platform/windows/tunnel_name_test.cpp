/*
 * Runs each case through both IsValidTunnelName and ServiceNameOfTunnel, so the two must agree: a
 * valid name yields the prefixed service name, and an invalid one yields the invalid-name error.
 * The cases cover the 32-character limit, every allowed punctuation mark, dots at either end,
 * separators, non-ASCII bytes, and reserved device names beside near misses that stay valid.
 */
#include "platform/windows/tunnel_name.h"

#include <gtest/gtest.h>

#include <string>

namespace tvn::windows {
namespace {

TEST(TunnelNameTest, Validity) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"tvn-0123456789", true},
      {"a", true},
      {std::string(32, 'x'), true},
      {std::string(33, 'x'), false},
      {"", false},
      {"Az09_=+.-", true},
      {"a.b", true},
      {".a", false},
      {"a.", false},
      {".", false},
      {"a b", false},
      {"a/b", false},
      {"a\\b", false},
      {"a:b", false},
      {"tunnel\xc3\xa9", false},  // letters are ASCII letters only
      {"a\nb", false},
      // Reserved device names, in any case, alone or before the first dot.
      {"CON", false},
      {"con", false},
      {"Con.conf", false},
      {"prn", false},
      {"AUX", false},
      {"nul.x.y", false},
      {"COM1", false},
      {"com9", false},
      {"Lpt5", false},
      {"LPT9.a", false},
      // Near misses stay valid.
      {"COM0", true},
      {"COM10", true},
      {"LPT", true},
      {"CONS", true},
      {"a.CON", true},
      {"x.nul", true},
      {"NUL_", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidTunnelName(c.name), c.valid) << c.name;
    Result<std::string> service = ServiceNameOfTunnel(c.name);
    if (c.valid) {
      ASSERT_TRUE(service.has_value()) << c.name;
      EXPECT_EQ(*service, "WireGuardTunnel$" + c.name);
    } else {
      ASSERT_FALSE(service.has_value()) << c.name;
      // Checks both the message and, through Is, that the error is kErrInvalidTunnelName itself.
      EXPECT_EQ(service.error().Text(), "Tunnel name is not valid");
      EXPECT_TRUE(service.error().Is(kErrInvalidTunnelName));
    }
  }
}

}  // namespace
}  // namespace tvn::windows
