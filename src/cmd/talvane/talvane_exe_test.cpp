// Runs the built executable as a user would and checks what it prints and
// how it exits. The Windows build runs this under Wine against talvane.exe.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace tvn::program {
namespace {

const std::string kUsage =
    "Usage: talvane "
    "[join|leave|mesh-token|network-key|menu-bar|mesh-daemon|mesh-sync-once|status|daemon|"
    "sync-once|genkey|setup|merge|install|uninstall]\n";

// The log line of a failure: local date and time, a blank, the message.
const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

std::string RegexEscape(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

testing::ProcessOutput RunTalvane(const std::vector<std::string>& args) {
  auto result = testing::RunProcess(testing::HostPath(TVN_TALVANE_EXE), args);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().Text());
  return result.value_or(testing::ProcessOutput{});
}

struct Case {
  std::vector<std::string> args;
  int status;
  std::string usage;      // expected at the start of standard error
  std::string log_error;  // the logged message, or empty when nothing is logged
  std::string plain;      // standard error after the usage when nothing is logged
};

TEST(TalvaneExeTest, WordsExitsAndMessages) {
  const Case cases[] = {
      {{"help", "extra"}, 0, kUsage, "", ""},
      {{"-h"}, 0, kUsage, "", ""},
      {{"--help"}, 0, kUsage, "", ""},
      {{"-help"}, 1, kUsage, R"(unknown command "-help")", ""},
      {{"JOIN"}, 1, kUsage, R"(unknown command "JOIN")", ""},
      {{"daemon"}, 1, "", "use windows-service on Windows", ""},
      {{"genkey", "x"}, 1, "", "genkey is not used by the native Windows client", ""},
      {{"setup"}, 1, "", "setup is replaced by join on Windows", ""},
      {{"merge", "-h"}, 1, "", "merge is not used by the native Windows client", ""},
      {{"a\"b"}, 1, kUsage, R"(unknown command "a\"b")", ""},
      {{"tab\there"}, 1, kUsage, R"(unknown command "tab\there")", ""},
      {{"bell\x07"}, 1, kUsage, R"(unknown command "bell\a")", ""},
      {{"esc\x1b"}, 1, kUsage, R"(unknown command "esc\x1b")", ""},
      {{"two words \\\""}, 1, kUsage, R"(unknown command "two words \\\"")", ""},
      {{"mesh\xc2\xb7token"}, 1, kUsage, "unknown command \"mesh\xc2\xb7token\"", ""},
#ifdef _WIN32
      // No controller serves the pipe while this test runs.
      {{"sync-once", "-x"}, 1, "", "the Talvane service is not available", ""},
#else
      // Without a word the tray runs; on Windows it stays until it is quit
      // (the tray screenshot test runs it there).
      {{}, 0, "", "", "menu-bar runs only on Windows\n"},
      {{"menu-bar"}, 1, "", "menu-bar runs only on Windows", ""},
      {{"sync-once", "-x"}, 1, "", "mesh-sync-once runs only on Windows", ""},
      {{"join", "-h"}, 1, "", "join runs only on Windows", ""},
#endif
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args)
      label += "[" + a + "]";
    const testing::ProcessOutput out = RunTalvane(c.args);
    EXPECT_EQ(out.exit_code, c.status) << label;
    EXPECT_EQ(out.standard_output, "") << label;
    if (c.log_error.empty()) {
      EXPECT_EQ(out.standard_error, c.usage + c.plain) << label;
    } else {
      const std::regex want(RegexEscape(c.usage) + kStamp + RegexEscape(c.log_error) + "\n");
      EXPECT_TRUE(std::regex_match(out.standard_error, want))
          << label << " printed: " << out.standard_error;
    }
  }
}

}  // namespace
}  // namespace tvn::program
