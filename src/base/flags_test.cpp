/*
 * Table tests for FlagSet. Each case builds a fresh set over its own string output, defines the
 * same six flags, parses, and then compares the variables, the remaining Args and everything
 * written. The tests cover flag word syntax, the boolean and unsigned value formats with prefixes
 * and underscores, and the generated usage listing. They also cover help requests, a custom usage,
 * reparsing with IsSet, and the aborts on bad definitions.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/format.h"

namespace tvn {
namespace {

// A set with one flag of each kind, default and zero defaults.
struct Values {
  bool v = false;
  bool verbose = false;
  std::string name;
  std::string token;
  std::uint64_t port = 0;
  std::uint64_t count = 0;

  // count and name get non-zero defaults so that the usage shows them. The other defaults are zero
  // texts and stay hidden, and token's back-quoted word becomes its value name.
  void Define(FlagSet& flags) {
    flags.Bool("v", &v, false, "short");
    flags.Bool("verbose", &verbose, false, "long");
    flags.String("name", &name, "x", "mesh name");
    flags.String("token", &token, "", "the `secret`");
    flags.Uint("port", &port, 0, "port");
    flags.Uint("count", &count, 5, "count");
  }
  // Strings use %q so that empty values and values with spaces are visible in the comparison.
  std::string Summary() const {
    return Format("v=%t verbose=%t name=%q token=%q port=%d count=%d", v, verbose, name, token,
                  port, count);
  }
};

// Entries are sorted by name. The one-letter -v keeps its usage on the same line, and no default
// is shown for zero values or for the empty token.
const char kValuesUsage[] =
    "Usage of test:\n"
    "  -count uint\n    \tcount (default 5)\n"
    "  -name string\n    \tmesh name (default \"x\")\n"
    "  -port uint\n    \tport\n"
    "  -token secret\n    \tthe secret\n"
    "  -v\tshort\n"
    "  -verbose\n    \tlong\n";

TEST(FlagSetTest, Parse) {
  const std::string kDefaults = R"(v=false verbose=false name="x" token="" port=0 count=5)";
  struct Case {
    std::vector<std::string> args;
    std::string values;             // empty: the defaults
    std::vector<std::string> rest;  // Args() afterwards
    std::string error;
  };
  // "-name=" sets an empty string and leaves "x" unread, and only the first "--" is dropped. After
  // "-v", the word "stop" ends the flags, so the later "-verbose" stays in Args unparsed.
  const Case cases[] = {
      {{}, "", {}, ""},
      {{"-v"}, R"(v=true verbose=false name="x" token="" port=0 count=5)", {}, ""},
      {{"--verbose", "-name", "a b", "rest", "-v"},
       R"(v=false verbose=true name="a b" token="" port=0 count=5)",
       {"rest", "-v"},
       ""},
      {{"-name=", "x"}, R"(v=false verbose=false name="" token="" port=0 count=5)", {"x"}, ""},
      {{"--name=a=b"}, R"(v=false verbose=false name="a=b" token="" port=0 count=5)", {}, ""},
      // A non-boolean flag takes the next word, whatever it looks like.
      {{"-token", "-v"}, R"(v=false verbose=false name="x" token="-v" port=0 count=5)", {}, ""},
      {{"-v=false", "--verbose=T"},
       R"(v=false verbose=true name="x" token="" port=0 count=5)",
       {},
       ""},
      {{"-v=1", "-v=0"}, "", {}, ""},
      // A boolean flag alone does not take the next word.
      {{"-v", "false"}, R"(v=true verbose=false name="x" token="" port=0 count=5)", {"false"}, ""},
      {{"-", "-v"}, "", {"-", "-v"}, ""},
      {{"--", "-v"}, "", {"-v"}, ""},
      {{"--", "--"}, "", {"--"}, ""},
      {{"-v", "stop", "-verbose"},
       R"(v=true verbose=false name="x" token="" port=0 count=5)",
       {"stop", "-verbose"},
       ""},
      {{"-name", "a", "-name", "b"},
       R"(v=false verbose=false name="b" token="" port=0 count=5)",
       {},
       ""},
      {{"-port", "0x1F", "-count=0"},
       R"(v=false verbose=false name="x" token="" port=31 count=0)",
       {},
       ""},
      {{"-x"}, "", {}, "flag provided but not defined: -x"},
      {{"--vv"}, "", {}, "flag provided but not defined: -vv"},
      {{"-x=1"}, "", {}, "flag provided but not defined: -x"},
      {{"---v"}, "", {"---v"}, "bad flag syntax: ---v"},
      {{"-=v"}, "", {"-=v"}, "bad flag syntax: -=v"},
      {{"--=v"}, "", {"--=v"}, "bad flag syntax: --=v"},
      {{"-v=yes"}, "", {}, R"(invalid boolean value "yes" for -v: parse error)"},
      {{"-verbose="}, "", {}, R"(invalid boolean value "" for -verbose: parse error)"},
      {{"-name"}, "", {}, "flag needs an argument: -name"},
      {{"-v", "--port"}, "", {}, "flag needs an argument: -port"},
      {{"-port", "-1"}, "", {}, R"(invalid value "-1" for flag -port: parse error)"},
      {{"-port="}, "", {}, R"(invalid value "" for flag -port: parse error)"},
      {{"-port=\t7"}, "", {}, R"(invalid value "\t7" for flag -port: parse error)"},
      {{"-count", "18446744073709551616"},
       "",
       {},
       R"(invalid value "18446744073709551616" for flag -count: value out of range)"},
  };
  // Each case gets a new output and set, so nothing carries over between rows.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    StringOutput output;
    FlagSet flags("test", output);
    Values values;
    values.Define(flags);
    // Defining the flags must already have written every default into its variable.
    ASSERT_EQ(values.Summary(), kDefaults);
    EXPECT_FALSE(flags.Parsed());
    const Result<void> parsed = flags.Parse(c.args);
    EXPECT_TRUE(flags.Parsed());
    // After an error, the words not yet read (a word with bad syntax stays).
    EXPECT_EQ(std::vector<std::string>(flags.Args().begin(), flags.Args().end()), c.rest);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
      EXPECT_EQ(values.Summary(), c.values.empty() ? kDefaults : c.values);
      // A successful parse writes nothing to the output.
      EXPECT_EQ(output.Text(), "");
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().Text(), c.error);
      // Ordinary parse errors are never kErrHelp.
      EXPECT_FALSE(parsed.error().Is(kErrHelp));
      // The error line, then the usage.
      EXPECT_EQ(output.Text(), c.error + "\n" + kValuesUsage);
    }
  }
}

TEST(FlagSetTest, UnsignedValues) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string text;
    std::uint64_t want;
    std::string error;  // empty when the value is accepted
  };
  // "0" and "00" parse as 0 through the octal branch. The largest decimal, hex, binary and octal
  // texts reach kMax, and one step past each is a range error. Underscore rows need a prefix and
  // may only sit between digits.
  const Case cases[] = {
      {"0", 0, ""},
      {"00", 0, ""},
      {"7", 7, ""},
      {"51820", 51820, ""},
      {"010", 8, ""},
      {"0x1f", 31, ""},
      {"0X1F", 31, ""},
      {"0o17", 15, ""},
      {"0O17", 15, ""},
      {"0b101", 5, ""},
      {"0B101", 5, ""},
      {"0x_1f", 31, ""},
      {"0x1_f", 31, ""},
      {"0_7", 7, ""},
      {"0o_7", 7, ""},
      {"0b1_0", 2, ""},
      {"18446744073709551615", kMax, ""},
      {"0xffffffffffffffff", kMax, ""},
      {"0b" + std::string(64, '1'), kMax, ""},
      {"01777777777777777777777", kMax, ""},
      {"18446744073709551616", 0, "value out of range"},
      {"0x10000000000000000", 0, "value out of range"},
      {"02000000000000000000000", 0, "value out of range"},
      {"99999999999999999999", 0, "value out of range"},
      {"99999999999999999999x", 0, "value out of range"},  // range is found first
      {"", 0, "parse error"},
      {"08", 0, "parse error"},
      {"09", 0, "parse error"},
      {"0b2", 0, "parse error"},
      {"0o8", 0, "parse error"},
      {"0xg", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"0b", 0, "parse error"},
      {"0o", 0, "parse error"},
      {"1e3", 0, "parse error"},
      {"+1", 0, "parse error"},
      {"-0", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"1 ", 0, "parse error"},
      {"1_000", 0, "parse error"},  // underscores need a base prefix
      {"_1", 0, "parse error"},
      {"0x1__f", 0, "parse error"},
      {"0x1f_", 0, "parse error"},
      {"0x_", 0, "parse error"},
      {"0_", 0, "parse error"},
      {"0__7", 0, "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    StringOutput output;
    FlagSet flags("n", output);
    // The variable and the default both start at 99, so a case that left the value unparsed would
    // show.
    std::uint64_t value = 99;
    flags.Uint("n", &value, 99, "");
    // The value is a separate word, so texts like "-0" are still taken as the flag's value and
    // never read as flags.
    const std::vector<std::string> args{"-n", c.text};
    const Result<void> parsed = flags.Parse(args);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
      EXPECT_EQ(value, c.want);
    } else {
      ASSERT_FALSE(parsed.has_value());
      // A failure is reported with the quoted text, then the parser's own error text.
      EXPECT_EQ(parsed.error().Text(), Format("invalid value %q for flag -n: %s", c.text, c.error));
    }
  }
}

TEST(FlagSetTest, BooleanValues) {
  struct Case {
    std::string text;
    bool accepted;
    bool want;
  };
  const Case cases[] = {
      {"1", true, true},      {"t", true, true},       {"T", true, true},
      {"TRUE", true, true},   {"true", true, true},    {"True", true, true},
      {"0", true, false},     {"f", true, false},      {"F", true, false},
      {"FALSE", true, false}, {"false", true, false},  {"False", true, false},
      {"", false, false},     {"tRUE", false, false},  {"yes", false, false},
      {"2", false, false},    {" true", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    StringOutput output;
    FlagSet flags("b", output);
    // Starting from the opposite of want shows that an accepted text actually changed the
    // variable.
    bool value = !c.want;
    flags.Bool("b", &value, !c.want, "");
    // The "-b=" form is needed because a boolean flag alone never takes the next word.
    const std::vector<std::string> args{"-b=" + c.text};
    const Result<void> parsed = flags.Parse(args);
    if (c.accepted) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
      EXPECT_EQ(value, c.want);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().Text(),
                Format("invalid boolean value %q for -b: parse error", c.text));
    }
  }
}

TEST(FlagSetTest, UsageText) {
  StringOutput output;
  FlagSet flags("talvane join", output);
  bool verbose = false;
  bool force = false;
  bool quiet = false;
  bool umlaut = false;
  std::string name;
  std::string server;
  std::string out;
  std::uint64_t port = 0;
  std::uint64_t keepalive = 0;
  flags.Bool("v", &verbose, false, "verbose output");
  flags.Bool("force", &force, true, "replace an existing profile");
  flags.Bool("q", &quiet, false, "quiet `mode`");  // a value name even for a boolean
  flags.Bool("\xc3\xbc", &umlaut, false, "one letter, two bytes");
  flags.String("name", &name, "home \"mesh\"", "mesh name");
  flags.String("server", &server, "", "coordination `url` to join");
  flags.String("o", &out, "", "output file");
  flags.Uint("port", &port, 51820, "listen port");
  flags.Uint("keepalive", &keepalive, 0, "keepalive in seconds\n0 turns it off");
  // Definitions write their defaults at once, before any Parse.
  EXPECT_TRUE(force);
  EXPECT_EQ(name, "home \"mesh\"");
  EXPECT_EQ(port, 51820u);

  // force shows "(default true)" because true differs from the zero text. The name default is
  // quoted with its inner quotes escaped. The two-byte name sorts after -v and, being longer than
  // one byte, gets its own usage line.
  const std::string defaults =
      "  -force\n    \treplace an existing profile (default true)\n"
      "  -keepalive uint\n    \tkeepalive in seconds\n    \t0 turns it off\n"
      "  -name string\n    \tmesh name (default \"home \\\"mesh\\\"\")\n"
      "  -o string\n    \toutput file\n"
      "  -port uint\n    \tlisten port (default 51820)\n"
      "  -q mode\n    \tquiet mode\n"
      "  -server url\n    \tcoordination url to join\n"
      "  -v\tverbose output\n"
      "  -\xc3\xbc\n    \tone letter, two bytes\n";
  EXPECT_EQ(flags.DefaultsText(), defaults);
  // PrintDefaults writes exactly the DefaultsText to the output.
  flags.PrintDefaults();
  EXPECT_EQ(output.Text(), defaults);

  StringOutput usage_output;
  FlagSet usage_flags("talvane join", usage_output);
  usage_flags.Uint("port", &port, 51820, "listen port");
  usage_flags.Usage();
  EXPECT_EQ(usage_output.Text(),
            "Usage of talvane join:\n  -port uint\n    \tlisten port (default 51820)\n");

  StringOutput unnamed_output;
  // With an empty name and no flags, only the bare header is printed.
  FlagSet unnamed("", unnamed_output);
  unnamed.Usage();
  EXPECT_EQ(unnamed_output.Text(), "Usage:\n");
}

TEST(FlagSetTest, HelpPrintsUsageOnly) {
  // "-help=1" and "-h=x" still ask for help, because the value is split off before the name is
  // looked up. The "-v" before "-help" is parsed first.
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-help=1"}, {"-h=x"}, {"-v", "-help", "rest"},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    StringOutput output;
    FlagSet flags("test", output);
    Values values;
    values.Define(flags);
    const Result<void> parsed = flags.Parse(args);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(parsed.error().Is(kErrHelp));
    EXPECT_EQ(parsed.error().Text(), "flag: help requested");
    // Help writes only the usage, with no error line before it.
    EXPECT_EQ(output.Text(), kValuesUsage);
  }

  // A defined "h" is an ordinary flag.
  StringOutput output;
  FlagSet flags("test", output);
  bool h = false;
  flags.Bool("h", &h, false, "");
  const std::vector<std::string> args{"-h"};
  EXPECT_TRUE(flags.Parse(args).has_value());
  EXPECT_TRUE(h);
  // A defined h is parsed silently.
  EXPECT_EQ(output.Text(), "");
}

TEST(FlagSetTest, CustomUsage) {
  StringOutput output;
  FlagSet flags("test", output);
  flags.SetUsage([&] { output.Write("custom\n"); });
  const std::vector<std::string> unknown{"-nope"};
  EXPECT_FALSE(flags.Parse(unknown).has_value());
  // Fail still writes the error line; only the usage part is replaced by the custom function.
  EXPECT_EQ(output.Text(), "flag provided but not defined: -nope\ncustom\n");
}

TEST(FlagSetTest, IsSetAndReparse) {
  StringOutput output;
  FlagSet flags("test", output);
  Values values;
  values.Define(flags);
  const std::vector<std::string> first{"-count", "5", "a"};
  ASSERT_TRUE(flags.Parse(first).has_value());
  EXPECT_TRUE(flags.IsSet("count"));  // set, though to its default
  EXPECT_FALSE(flags.IsSet("port"));
  EXPECT_FALSE(flags.IsSet("missing"));
  const std::vector<std::string> second{"-port=1"};
  ASSERT_TRUE(flags.Parse(second).has_value());
  // Reparsing clears the marks left by the first Parse.
  EXPECT_FALSE(flags.IsSet("count"));
  EXPECT_TRUE(flags.IsSet("port"));
  // Args reflects only the second Parse, which consumed its single word.
  EXPECT_TRUE(flags.Args().empty());
}

#if GTEST_HAS_DEATH_TEST
// These sets write to the default standard error output, which EXPECT_DEATH matches. The set name
// prefixes the redefinition message only when it is non-empty, which the "^" anchor checks.
TEST(FlagSetDeathTest, DefinitionErrorsAbort) {
  bool a = false;
  EXPECT_DEATH(
      {
        FlagSet flags("talvane");
        flags.Bool("a", &a, false, "");
        flags.Bool("a", &a, false, "");
      },
      "talvane flag redefined: a");
  EXPECT_DEATH(
      {
        FlagSet flags("");
        flags.Bool("a", &a, false, "");
        flags.Bool("a", &a, false, "");
      },
      "^flag redefined: a");
  EXPECT_DEATH(
      {
        FlagSet flags("t");
        flags.Bool("-a", &a, false, "");
      },
      "flag \"-a\" begins with -");
  EXPECT_DEATH(
      {
        FlagSet flags("t");
        flags.Bool("a=b", &a, false, "");
      },
      "flag \"a=b\" contains =");
}
#endif

}  // namespace
}  // namespace tvn
