/*
 * Tests composing and splitting Windows command lines. Tables fix the exact text
 * ComposeCommandLine writes for program paths and for single arguments, and the words
 * SplitCommandLine reads from hand-written lines. A seeded random round trip checks that splitting
 * any composed line gives back its program and arguments. The fixed seed makes every run on a
 * given standard library draw the same 5000 cases, so a failing round can be reproduced.
 */
#include "platform/windows/command_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tvn::windows {
namespace {

TEST(CommandLineTest, ComposesProgramPath) {
  struct Case {
    std::string program;
    std::string expected;
  };
  // A path holding a blank, tab or control character is quoted whole. A plain path, including one
  // with bytes above 0x7f, is written as it is.
  const Case cases[] = {
      {R"(C:\Windows\talvane.exe)", R"(C:\Windows\talvane.exe)"},
      {R"(C:\Program Files\Quenlor\Talvane\talvane.exe)",
       R"("C:\Program Files\Quenlor\Talvane\talvane.exe")"},
      {"", R"("")"},
      {"C:\\a\tb.exe", "\"C:\\a\tb.exe\""},
      {"C:\\a\x01"
       "b.exe",
       "\"C:\\a\x01"
       "b.exe\""},
      // A quote in the middle is kept when nothing asks for quoting...
      {R"(C:\a"b.exe)", R"(C:\a"b.exe)"},
      // ...and dropped when the path is quoted.
      {R"("C:\x y\a.exe")", R"("C:\x y\a.exe")"},
      {R"("C:\a.exe)", R"("C:\a.exe")"},
      // A backslash at the end is not doubled: the program path is read up
      // to the next quote.
      {R"(C:\x y\)", R"("C:\x y\")"},
      {"C:\\\xc3\xa9t\xc3\xa9\\t.exe", "C:\\\xc3\xa9t\xc3\xa9\\t.exe"},
  };
  // No arguments are passed, so the expected text is the program part alone.
  for (const Case& c : cases)
    EXPECT_EQ(ComposeCommandLine(c.program, {}), c.expected) << c.program;
}

TEST(CommandLineTest, ComposesArguments) {
  struct Case {
    std::string word;
    std::string expected;
  };
  const Case cases[] = {
      {"windows-tunnel-service", "windows-tunnel-service"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {R"(C:\dir\x.conf.dpapi)", R"(C:\dir\x.conf.dpapi)"},
      {R"(C:\Program Files\x.conf.dpapi)", R"("C:\Program Files\x.conf.dpapi")"},
      {R"(a"b)", R"(a\"b)"},
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(a\\"b)", R"(a\\\\\"b)"},
      {R"(")", R"(\")"},
      {R"(a\)", R"(a\)"},
      {R"(a b\)", R"("a b\\")"},
      {R"(a b\\)", R"("a b\\\\")"},
      {R"(a b\c)", R"("a b\c")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {" ", R"(" ")"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"\xc3\xa9 t", "\"\xc3\xa9 t\""},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> words{c.word};
    // Each word follows the fixed program p.exe, so the expected line is "p.exe " plus that word's
    // composed form.
    EXPECT_EQ(ComposeCommandLine("p.exe", words), "p.exe " + c.expected) << c.word;
  }
}

TEST(CommandLineTest, ComposesTunnelServiceLine) {
  const std::vector<std::string> words{
      "windows-tunnel-service",
      R"(C:\Program Files\WireGuard\Data\Configurations\tvn-0123456789.conf.dpapi)"};
  // Both paths hold a blank and are quoted, while the plain verb between them is written as it is.
  EXPECT_EQ(ComposeCommandLine(R"(C:\Program Files\Quenlor\Talvane\talvane.exe)", words),
            R"("C:\Program Files\Quenlor\Talvane\talvane.exe" windows-tunnel-service )"
            R"("C:\Program Files\WireGuard\Data\Configurations\tvn-0123456789.conf.dpapi")");
}

TEST(CommandLineTest, Splits) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  // These cases include words joined across quoted parts (a"b c"d gives ab cd), an unterminated
  // quote that runs to the end, and a trailing backslash kept literally.
  const Case cases[] = {
      {"", {}},
      {"p.exe", {"p.exe"}},
      {R"("C:\Program Files\t.exe" a b)", {R"(C:\Program Files\t.exe)", "a", "b"}},
      // The program path takes backslashes and its quote literally.
      {R"("C:\x\" a)", {R"(C:\x\)", "a"}},
      {R"(C:\a\"b c)", {R"(C:\a\"b)", "c"}},
      {"p  \t a\t\tb  ", {"p", "a", "b"}},
      {R"(p "" "a b")", {"p", "", "a b"}},
      {R"(p a\\b a\\\"b)", {"p", R"(a\\b)", R"(a\"b)"}},
      {R"(p "a\\" b)", {"p", R"(a\)", "b"}},
      {R"(p a"b c"d)", {"p", "ab cd"}},
      {R"(p "a""b")", {"p", R"(a"b)"}},
      {R"(p "unterminated x)", {"p", "unterminated x"}},
      {R"(p trailing\)", {"p", R"(trailing\)"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SplitCommandLine(c.text), c.words) << c.text;
}

// Draws between zero and maxPieces pieces inclusive, so empty words occur. The pieces list must
// not be empty, or the pick range underflows.
std::string randomWord(std::mt19937& random, const std::vector<std::string>& pieces,
                       std::size_t maxPieces) {
  std::uniform_int_distribution<std::size_t> count(0, maxPieces);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::string word;
  for (std::size_t n = count(random); n > 0; --n)
    word += pieces[pick(random)];
  return word;
}

// Whatever the words, the parser reads back exactly what was composed.
TEST(CommandLineTest, SplitReadsBackComposed) {
  // The argument pieces cover every character with meaning to the parser, runs of one to three
  // backslashes, and a newline, which is neither a separator nor a reason to quote.
  const std::vector<std::string> argumentPieces{
      " ", "\t", "\"", "\\", "\\\\", "\\\\\\", "a", "Z", "-", "\xc3\xa9", "\xe2\x82\xac", "\n"};
  // A program path cannot hold a double quote.
  const std::vector<std::string> programPieces{" ", "\t",   "\\",       "C:",  "a",
                                               ".", "\x01", "\xc3\xa9", "\\\\"};
  std::mt19937 random(20261216);
  std::uniform_int_distribution<std::size_t> wordCount(0, 5);
  for (int round = 0; round < 5000; ++round) {
    const std::string program = randomWord(random, programPieces, 8);
    std::vector<std::string> arguments;
    for (std::size_t n = wordCount(random); n > 0; --n)
      arguments.push_back(randomWord(random, argumentPieces, 10));

    const std::string line = ComposeCommandLine(program, arguments);
    // The split returns the program as its first word, so the expected list is the program
    // followed by the arguments.
    std::vector<std::string> expected{program};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    // ASSERT stops at the first failing round and prints its number and the composed line.
    ASSERT_EQ(SplitCommandLine(line), expected) << "round " << round << ": " << line;
  }
}

}  // namespace
}  // namespace tvn::windows
