#include "platform/windows/path.h"

#include <gtest/gtest.h>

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
      {R"(C:\a\b\)", R"(C:\a\b)"},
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

}  // namespace
}  // namespace tvn::windows::path
