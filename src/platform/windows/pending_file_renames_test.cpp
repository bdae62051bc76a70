/*
 * Checks WithoutPendingOperationsOn against one path over a table of scheduled operations:
 * deletions, moves away from it and onto it, another letter case, repeats, unrelated files and an
 * unpaired last entry, each named in the trace on failure.
 */
#include "platform/windows/pending_file_renames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tvn::windows {
namespace {

TEST(PendingFileRenamesTest, OnlyThePairsOfThePathGo) {
  const std::string exe = R"(\??\C:\Program Files\Quenlor\Talvane\talvane.exe)";
  const std::string other = R"(\??\C:\Program Files\Other\other.dll)";
  const std::string aside = R"(\??\C:\Program Files\Quenlor\Talvane\.tvn-previous-7.tmp)";
  const struct {
    std::string name;
    std::vector<std::string> entries;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing scheduled", {}, {}},
      {"its deletion", {other, "", exe, ""}, {other, ""}},
      {"in another letter case", {R"(\??\c:\PROGRAM FILES\Quenlor\Talvane\TALVANE.EXE)", ""}, {}},
      {"a move away from it", {exe, aside, other, ""}, {other, ""}},
      {"a replacing move onto it", {aside, "!" + exe}, {}},
      {"scheduled twice", {exe, "", exe, ""}, {}},
      {"other files only", {other, "", aside, ""}, {other, "", aside, ""}},
      {"an unpaired last entry", {other, "", exe}, {other, "", exe}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The query path has a "." segment and no NT prefix, so each expected removal also depends on
    // the path being normalized before the comparison.
    EXPECT_EQ(
        WithoutPendingOperationsOn(c.entries, R"(C:\Program Files\Quenlor\.\Talvane\talvane.exe)"),
        c.want);
  }
}

}  // namespace
}  // namespace tvn::windows
