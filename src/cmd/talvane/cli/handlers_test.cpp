/*
 * Checks the windows-tunnel-service handler that defaultCommandHandlers builds: its config-path
 * words are judged first on every platform, and outside Windows a well-formed path still ends in a
 * fixed refusal.
 */
#include "cmd/talvane/cli/handlers.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tvn::program {
namespace {

constexpr std::string_view kRequiresOne =
    "windows-tunnel-service requires one protected config path";
constexpr std::string_view kMustBeProtected =
    "the Windows tunnel config path must be absolute and DPAPI-protected";

TEST(DefaultHandlersTest, TheTunnelServiceRoleChecksItsWordsFirst) {
  const CommandHandlers handlers = defaultCommandHandlers();
  // This role is assigned outside the _WIN32 branch of defaultCommandHandlers, so the check holds
  // on every platform.
  ASSERT_TRUE(static_cast<bool>(handlers.runWindowsTunnelServiceCommand));
  const std::vector<std::string> none;
  Result<void> result = handlers.runWindowsTunnelServiceCommand(none);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), kRequiresOne);
  // A bare file name fails the absolute-path rule, before any machine facility is touched.
  const std::vector<std::string> relative{"tvn-0000000001.conf.dpapi"};
  result = handlers.runWindowsTunnelServiceCommand(relative);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), kMustBeProtected);
}

#ifndef _WIN32
TEST(DefaultHandlersTest, TheTunnelServiceRoleRunsOnlyOnWindows) {
  const std::vector<std::string> words{R"(C:\x\tvn-0000000001.conf.dpapi)"};
  Result<void> result = defaultCommandHandlers().runWindowsTunnelServiceCommand(words);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "windows-tunnel-service runs only on Windows");
}
#endif

}  // namespace
}  // namespace tvn::program
