/*
 * Table test of accumulateRouteCount at and around the 8192 limit.
 */
#include "platform/windowsbackend/route_count.h"

#include <gtest/gtest.h>

namespace tvn::windowsbackend {
namespace {

TEST(AccumulateRouteCountTest, StaysWithinTheRouteLimit) {
  struct Case {
    std::int64_t total;
    std::int64_t count;
    std::int64_t want;  // -1: refused
  };
  // {1, INT64_MAX} passes because the check compares count with kMaxRoutes - total, so no signed
  // addition overflows before the check.
  const Case cases[] = {
      {0, 0, 0},        {0, 8192, 8192},    {8000, 192, 8192}, {8000, 193, -1}, {8192, 0, 8192},
      {8192, 1, -1},    {0, 8193, -1},      {-1, 0, -1},       {8193, 0, -1},   {4096, 4096, 8192},
      {4096, 4097, -1}, {1, INT64_MAX, -1}, {100, 7, 107},
  };
  for (const Case& c : cases) {
    Result<std::int64_t> sum = accumulateRouteCount(c.total, c.count);
    if (c.want < 0) {
      ASSERT_FALSE(sum.has_value()) << c.total << " + " << c.count;
      EXPECT_EQ(sum.error().Text(), "allowed IPs exceed 8192 entries");
    } else {
      ASSERT_TRUE(sum.has_value()) << c.total << " + " << c.count;
      EXPECT_EQ(*sum, c.want);
    }
  }
}

}  // namespace
}  // namespace tvn::windowsbackend
