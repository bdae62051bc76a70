// The windows-tunnel-service role of the built executable, run as a process:
// its words are judged before anything else, and outside the service manager
// it fails at once (natively: the role exists only on Windows; on Windows the
// dispatcher refuses a process the manager did not start).
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace tvn::program {
namespace {

const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

std::string RegexEscape(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

TEST(TunnelServiceExeTest, WordsExitsAndMessages) {
  const std::string path = R"(C:\Program Files\WireGuard\Data\.\tvn-0000000001.conf.dpapi)";
#ifdef _WIN32
  const std::string outside =
      R"(run service "WireGuardTunnel$tvn-0000000001": start the dispatcher: Windows error 1063)";
#else
  const std::string outside = "windows-tunnel-service runs only on Windows";
#endif
  const struct {
    std::vector<std::string> words;
    int status;
    std::string standardError;  // a regular expression
  } cases[] = {
      {{}, 1, kStamp + "windows-tunnel-service requires one protected config path\n"},
      {{path, path}, 1, kStamp + "windows-tunnel-service requires one protected config path\n"},
      {{"tvn-0000000001.conf.dpapi"},
       1,
       kStamp + "the Windows tunnel config path must be absolute and DPAPI-protected\n"},
      {{"-h"}, 0, "Usage of windows-tunnel-service:\n"},
      {{"-q", path},
       1,
       "flag provided but not defined: -q\nUsage of windows-tunnel-service:\n" + kStamp +
           "flag provided but not defined: -q\n"},
      {{path}, 1, kStamp + RegexEscape(outside) + "\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"windows-tunnel-service"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    std::string label;
    for (const std::string& a : args)
      label += "[" + a + "]";
    auto result = testing::RunProcess(testing::HostPath(TVN_TALVANE_EXE), args);
    ASSERT_TRUE(result.has_value()) << label << ": " << result.error().Text();
    EXPECT_EQ(result->exit_code, c.status) << label;
    EXPECT_EQ(result->standard_output, "") << label;
    EXPECT_TRUE(std::regex_match(result->standard_error, std::regex(c.standardError)))
        << label << " printed: " << result->standard_error;
  }
}

}  // namespace
}  // namespace tvn::program
