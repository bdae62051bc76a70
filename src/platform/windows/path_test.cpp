#include "platform/windows/path.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace tvn::windows::path {
namespace {

struct TextCase {
  std::string in;
  std::string want;
};

TEST(PathTest, IsAbs) {
  struct Case {
    std::string path;
    bool abs;
  };
  const Case cases[] = {
      {R"(C:\)", true},
      {R"(c:\a\b)", true},
      {"c:/a/b", true},
      {R"(C:\ProgramData\Quenlor\Talvane)", true},
      {R"(\\host\share)", true},
      {R"(\\host\share\)", true},
      {R"(\\host\share\foo)", true},
      {"//host/share/foo/bar", true},
      {R"(\\?\C:\x)", true},
      {R"(\\.\pipe\Talvane)", true},
      {R"(\??\a\b\c)", true},
      {"", false},
      {"c", false},
      {R"(c\)", false},
      {"c:", false},
      {"c::", false},
      {R"(c:a\b)", false},
      {"/", false},
      {R"(\)", false},
      {R"(\Windows)", false},
      {"ProgramData", false},
      {R"(.\x)", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsAbs(c.path), c.abs) << c.path;
}

TEST(PathTest, Clean) {
  const TextCase cases[] = {
      // Already clean.
      {"abc", "abc"},
      {R"(abc\def)", R"(abc\def)"},
      {R"(a\b\c)", R"(a\b\c)"},
      {".", "."},
      {"..", ".."},
      {R"(..\..)", R"(..\..)"},
      {R"(..\..\abc)", R"(..\..\abc)"},
      {R"(\abc)", R"(\abc)"},
      {R"(\)", R"(\)"},
      {R"(C:\ProgramData)", R"(C:\ProgramData)"},
      // Empty is the current directory.
      {"", "."},
      // Slashes become backslashes; trailing and repeated ones go.
      {"/", R"(\)"},
      {"abc/", "abc"},
      {"abc/def/", R"(abc\def)"},
      {R"(a\\b\\\\c)", R"(a\b\c)"},
      {"//abc", R"(\\abc)"},
      {"///abc", R"(\\\abc)"},
      {"//abc//", R"(\\abc\\)"},
      {"C:/Program Files//WireGuard/", R"(C:\Program Files\WireGuard)"},
      // "." and "..".
      {R"(abc\.\def)", R"(abc\def)"},
      {R"(.\abc\def)", R"(abc\def)"},
      {R"(abc\.)", "abc"},
      {R"(abc\def\..\ghi)", R"(abc\ghi)"},
      {R"(abc\def\..\..)", "."},
      {R"(\abc\def\..\..)", R"(\)"},
      {R"(abc\def\..\..\..)", ".."},
      {R"(\abc\def\..\..\..)", R"(\)"},
      {R"(abc\def\..\..\..\ghi\jkl\..\..\..\mno)", R"(..\..\mno)"},
      {R"(abc\..\..\.\.\..\def)", R"(..\..\def)"},
      // Volumes are kept, in their own case.
      {"c:", "c:."},
      {R"(c:\)", R"(c:\)"},
      {R"(c:\abc)", R"(c:\abc)"},
      {R"(c:abc\..\..\.\.\..\def)", R"(c:..\..\def)"},
      {R"(c:\abc\def\..\..)", R"(c:\)"},
      {R"(c:\..\abc)", R"(c:\abc)"},
      {R"(C:\..\..\ProgramData)", R"(C:\ProgramData)"},
      {R"(c:..\abc)", R"(c:..\abc)"},
      {R"(c:\b:\..\..\..\d)", R"(c:\d)"},
      {R"(\\i\..\c$)", R"(\\i\..\c$)"},
      {R"(\\host\share\foo\..\bar)", R"(\\host\share\bar)"},
      {"//host/share/foo/../baz", R"(\\host\share\baz)"},
      {R"(\\host\share\foo\..\..\..\..\bar)", R"(\\host\share\bar)"},
      {R"(\\a\b\..\c)", R"(\\a\b\c)"},
      {R"(\\a\b)", R"(\\a\b)"},
      {R"(\\.\C:\a\..\..\..\..\bar)", R"(\\.\C:\bar)"},
      {R"(\\.\C:\\\\a)", R"(\\.\C:\a)"},
      {R"(\\?\C:\)", R"(\\?\C:\)"},
      {R"(\\?\C:\a)", R"(\\?\C:\a)"},
      {R"(\\.\UNC\host\share\a\..\..\b)", R"(\\.\UNC\host\share\b)"},
      // A colon in a first relative element must not turn into a drive.
      {R"(.\c:)", R"(.\c:)"},
      {R"(.\c:\foo)", R"(.\c:\foo)"},
      {R"(.\c:foo)", R"(.\c:foo)"},
      {R"(a\..\b:c)", R"(.\b:c)"},
      {"ab:c", "ab:c"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << c.in;
    // Cleaning is idempotent.
    EXPECT_EQ(Clean(c.want), c.want) << c.want;
  }
}

TEST(PathTest, Join) {
  struct Case {
    std::string first;
    std::string second;
    std::string want;
  };
  const Case cases[] = {
      {"directory", "file", R"(directory\file)"},
      {R"(C:\ProgramData)", "Quenlor", R"(C:\ProgramData\Quenlor)"},
      {R"(C:\Windows\)", "System32", R"(C:\Windows\System32)"},
      {R"(C:\Windows\)", "", R"(C:\Windows)"},
      {"", R"(C:\Windows)", R"(C:\Windows)"},
      {R"(C:\)", "Windows", R"(C:\Windows)"},
      {"C:", "a", "C:a"},
      {"C:", R"(a\b)", R"(C:a\b)"},
      {"C:", R"(\a)", R"(C:\a)"},
      {R"(C:\a)", R"(\b)", R"(C:\a\b)"},
      {R"(C:\a)", "/b/", R"(C:\a\b)"},
      {R"(C:\a\b)", R"(..\c)", R"(C:\a\c)"},
      {R"(C:\a)", R"(..\..\..\c)", R"(C:\c)"},
      {R"(\\host\share)", "foo", R"(\\host\share\foo)"},
      {"//host/share", "foo/bar", R"(\\host\share\foo\bar)"},
      {R"(\)", "", R"(\)"},
      {R"(\)", "a", R"(\a)"},
      {R"(\)", R"(\\a\b)", R"(\a\b)"},
      {R"(\\)", "a", R"(\\a)"},
      {R"(\\)", R"(\\a\b)", R"(\\a\b)"},
      {"//", "a", R"(\\a)"},
      {R"(a:\b\c)", R"(x\..\y:\..\..\z)", R"(a:\b\z)"},
      {"a", "", "a"},
      {"", "", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Join(c.first, c.second), c.want) << c.first << " + " << c.second;
}

TEST(PathTest, Dir) {
  const TextCase cases[] = {
      {"", "."},
      {".", "."},
      {"a", "."},
      {R"(a\b)", "a"},
      {R"(\a)", R"(\)"},
      {R"(C:\a)", R"(C:\)"},
      {R"(c:\)", R"(c:\)"},
      {"c:.", "c:."},
      {R"(c:\a\b)", R"(c:\a)"},
      {"c:/a/b", R"(c:\a)"},
      {R"(c:a\b)", "c:a"},
      {R"(c:a\b\c)", R"(c:a\b)"},
      {R"(C:\ProgramData\Quenlor\Talvane\controller-state-v1.dpapi)",
       R"(C:\ProgramData\Quenlor\Talvane)"},
      // Trailing separators end no element, as for Base (it used to give
      // "C:\a\b", so that Join(Dir, Base) made "C:\a\b\b").
      {R"(C:\a\b\)", R"(C:\a)"},
      {R"(\\host\share)", R"(\\host\share)"},
      {R"(\\host\share\)", R"(\\host\share\)"},
      {R"(\\host\share\a)", R"(\\host\share\)"},
      {R"(\\host\share\a\b)", R"(\\host\share\a)"},
      {R"(\\\\)", R"(\\\\)"},
  };
  for (const TextCase& c : cases)
    EXPECT_EQ(Dir(c.in), c.want) << c.in;
}

TEST(PathTest, Base) {
  const TextCase cases[] = {
      {"", "."},
      {".", "."},
      {"/.", "."},
      {"/", R"(\)"},
      {"////", R"(\)"},
      {"x/", "x"},
      {"abc", "abc"},
      {"abc/def", "def"},
      {R"(a\b\c.conf.dpapi)", "c.conf.dpapi"},
      {R"(C:\a\b.conf)", "b.conf"},
      {R"(c:\)", R"(\)"},
      {"c:.", "."},
      {R"(c:\a\b)", "b"},
      {R"(c:a\b)", "b"},
      {R"(c:a\b\c)", "c"},
      {R"(c:\a\b\\)", "b"},
      {R"(\\host\share\)", R"(\)"},
      {R"(\\host\share\a)", "a"},
      {R"(\\host\share\a\b)", "b"},
  };
  for (const TextCase& c : cases)
    EXPECT_EQ(Base(c.in), c.want) << c.in;
}

// Paths that property tests of Clean, Dir and Join found mishandled: Clean
// made relative paths absolute or gave them a volume, was not idempotent on
// a volume alone, and Dir kept a doubled separator or read what follows the
// volume as a volume of its own.
TEST(PathTest, CleanKeepsWhetherAPathIsAbsoluteAndDirIsClean) {
  struct Case {
    std::string in;
    std::string clean;
    bool abs;  // of both the path and its cleaned form
    std::string dir;
  };
  const Case cases[] = {
      // Was "\??\C:\x", the device path of C:\x.
      {R"(\a\..\??\C:\x)", R"(\.\??\C:\x)", false, R"(\.\??\C:)"},
      {R"(/a/../??/C:/x)", R"(\.\??\C:\x)", false, R"(\.\??\C:)"},
      {R"(\a\..\??)", R"(\.\??)", false, R"(\)"},
      // A separator before the colon makes no drive: "\:\y" is not absolute.
      {R"(\.\:\y)", R"(\:\y)", false, R"(\:)"},
      {R"(\:\y)", R"(\:\y)", false, R"(\:)"},
      // A relative element that would read as a drive keeps ".\".
      {R"(a\..\C:\x)", R"(.\C:\x)", false, R"(.\C:)"},
      // Volumes alone: were "\??\C:." then "\??\C:..", and "/:." then "\:.".
      {R"(\??\C:)", R"(\??\C:)", false, R"(\??\C:)"},
      {R"(/??/C:)", R"(\??\C:)", false, R"(\??\C:)"},
      {"/:", R"(\:)", false, R"(\)"},
      {"C:", "C:.", false, "C:."},
      // Dir was "C:\\" and "C:\??\x\".
      {R"(C:\\a)", R"(C:\a)", true, R"(C:\)"},
      {R"(C:\??\x\..\b)", R"(C:\??\b)", true, R"(C:\??)"},
      {R"(\??\C:\x\..\..)", R"(\??\C:\)", true, R"(\??\C:\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clean(c.in), c.clean);
    EXPECT_EQ(Clean(c.clean), c.clean);
    EXPECT_EQ(IsAbs(c.in), c.abs);
    EXPECT_EQ(IsAbs(c.clean), c.abs);
    EXPECT_EQ(Dir(c.in), c.dir);
    EXPECT_EQ(Join(Dir(c.in), Base(c.in)), c.clean);
  }
}

// The rules over many generated paths, from an alphabet of separators, dots,
// colons, question marks and letters that makes volumes, devices, roots and
// "." and ".." elements often. Any failure names its path.
TEST(PathTest, RulesHoldForGeneratedPaths) {
  constexpr std::string_view kAlphabet = R"(\/.:?Ca)";
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::size_t> length(0, 12);
  std::uniform_int_distribution<std::size_t> letter(0, kAlphabet.size() - 1);
  int failures = 0;
  for (int n = 0; n < 50000 && failures < 20; ++n) {
    std::string p(length(random), ' ');
    for (char& c : p)
      c = kAlphabet[letter(random)];
    const std::string clean = Clean(p);
    const std::string dir = Dir(p);
    const std::string base = Base(p);
    const auto check = [&](bool holds, std::string_view rule, std::string_view got) {
      if (holds) return;
      ++failures;
      ADD_FAILURE() << rule << " fails for \"" << p << "\": " << got;
    };
    check(Clean(clean) == clean, "Clean(Clean(p)) == Clean(p)", Clean(clean) + " vs " + clean);
    check(IsAbs(clean) == IsAbs(p), "IsAbs(Clean(p)) == IsAbs(p)", clean);
    check(Clean(dir) == dir, "Clean(Dir(p)) == Dir(p)", dir);
    check(Join(dir, base) == clean, "Join(Dir(p), Base(p)) == Clean(p)",
          dir + " + " + base + " -> " + Join(dir, base) + " vs " + clean);
    check(base.find_first_of(R"(\/)") == std::string::npos || base == "\\", "Base has no separator",
          base);
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace tvn::windows::path
