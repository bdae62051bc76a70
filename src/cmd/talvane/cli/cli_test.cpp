/*
 * Drives runMain through a Fixture that captures plain output and a logger with a fixed clock, and
 * a Recorder whose handlers note which one ran and with which words, and can fail with a chosen
 * error. Each case builds a fresh Recorder and Fixture, so nothing carries over between cases. The
 * tests pin down how command words are routed, including aliases and retired words, the help and
 * unknown-word paths, and the exit rules: status 0 or 1, what is logged, and what goes to plain
 * output.
 */
#include "cmd/talvane/cli/cli.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/format.h"

namespace tvn::program {
namespace {

// The exact text printUsage must produce; the help-word and unknown-word tests compare plain
// output against it whole, trailing line feed included.
constexpr std::string_view kUsage =
    "Usage: talvane "
    "[join|leave|mesh-token|network-key|menu-bar|mesh-daemon|mesh-sync-once|status|daemon|"
    "sync-once|genkey|setup|merge|install|uninstall]\n";

// Handlers that record which one ran and with which words.
struct Recorder {
  // Set only when a handler ran; the help, unknown-word and retired-word tests expect it to stay
  // empty.
  std::optional<std::string> ran;
  std::vector<std::string> words;
  // When set, every handler returns this error after recording, so the exit-rule tests can choose
  // a failure without writing their own handler.
  std::optional<Error> fail_with;

  CommandHandler Handler(std::string name) {
    // Captures this, so the Recorder must outlive the CommandHandlers that All returns; each test
    // keeps both in the same scope.
    return [this, name](std::span<const std::string> w) -> Result<void> {
      ran = name;
      words.assign(w.begin(), w.end());
      if (fail_with) return *fail_with;
      return {};
    };
  }

  CommandHandlers All() {
    CommandHandlers h;
    h.runMeshJoinCommand = Handler("join");
    h.runMeshLeaveCommand = Handler("leave");
    h.runMeshTokenCommand = Handler("mesh-token");
    h.runNetworkKeyCommand = Handler("network-key");
    h.runMenuBarCommand = Handler("menu-bar");
    h.runMeshSyncOnceCommand = Handler("mesh-sync-once");
    h.runStatusCommand = Handler("status");
    h.runInstallCommand = Handler("install");
    h.runUninstallCommand = Handler("uninstall");
    h.runWindowsServiceCommand = Handler("windows-service");
    h.runWindowsTunnelServiceCommand = Handler("windows-tunnel-service");
    h.runMenuBarByDefault = [this]() -> Result<void> {
      ran = "menu-bar-default";
      if (fail_with) return *fail_with;
      return {};
    };
    return h;
  }
};

// A logger with a fixed clock in UTC, so that lines can be compared whole.
struct Fixture {
  StringOutput output;
  StringOutput log_output;
  // The fixed clock makes every log line start with the same time prefix, so expected lines can be
  // built by plain concatenation.
  Logger logger{log_output, LogTime::kUtc, [] {
                  return std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} +
                         std::chrono::hours{5} + std::chrono::minutes{4} + std::chrono::seconds{3};
                }};

  int Run(std::vector<std::string> args, const CommandHandlers& handlers) {
    return runMain(args, handlers, output, logger);
  }
};

TEST(DispatchTest, EveryWordReachesItsHandlerWithTheRemainingWords) {
  struct Case {
    std::string word;
    std::string handler;
  };
  // mesh-daemon is an alias: it lands on the windows-service handler rather than on a handler of
  // its own.
  const Case cases[] = {
      {"join", "join"},
      {"leave", "leave"},
      {"mesh-token", "mesh-token"},
      {"network-key", "network-key"},
      {"menu-bar", "menu-bar"},
      {"mesh-daemon", "windows-service"},
      {"mesh-sync-once", "mesh-sync-once"},
      {"status", "status"},
      {"install", "install"},
      {"uninstall", "uninstall"},
      {"windows-service", "windows-service"},
      {"windows-tunnel-service", "windows-tunnel-service"},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    Fixture f;
    // The trailing words are a flag, one word containing a space, and an empty word; the handler
    // must get them unchanged and in order, and nothing is printed or logged on success.
    EXPECT_EQ(f.Run({c.word, "-x", "two words", ""}, recorder.All()), 0) << c.word;
    EXPECT_EQ(recorder.ran, c.handler) << c.word;
    EXPECT_EQ(recorder.words, (std::vector<std::string>{"-x", "two words", ""})) << c.word;
    EXPECT_EQ(f.output.Text(), "") << c.word;
    EXPECT_EQ(f.log_output.Text(), "") << c.word;
  }
}

TEST(DispatchTest, SyncOnceDropsItsWords) {
  Recorder recorder;
  Fixture f;
  // sync-once reaches the mesh-sync-once handler with an empty span, so the handler never sees -x
  // or y.
  EXPECT_EQ(f.Run({"sync-once", "-x", "y"}, recorder.All()), 0);
  EXPECT_EQ(recorder.ran, "mesh-sync-once");
  EXPECT_TRUE(recorder.words.empty());
}

TEST(DispatchTest, RetiredWordsFailWithoutLookingAtTheirWords) {
  struct Case {
    std::string word;
    std::string text;
  };
  const Case cases[] = {
      {"daemon", "use windows-service on Windows"},
      {"genkey", "genkey is not used by the native Windows client"},
      {"setup", "setup is replaced by join on Windows"},
      {"merge", "merge is not used by the native Windows client"},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    Fixture f;
    // A -help after a retired word is not treated as help: the fixed message is logged with status
    // 1, and no handler runs.
    EXPECT_EQ(f.Run({c.word, "-help", "x"}, recorder.All()), 1) << c.word;
    EXPECT_FALSE(recorder.ran.has_value());
    EXPECT_EQ(f.output.Text(), "");
    EXPECT_EQ(f.log_output.Text(), "2026/12/16 05:04:03 " + c.text + "\n");
  }
}

TEST(DispatchTest, HelpWordsPrintTheUsageAndSucceed) {
  // Only these three spellings count as help; -help and --h appear among the unknown words below.
  for (const std::string word : {"-h", "help", "--help"}) {
    Recorder recorder;
    Fixture f;
    EXPECT_EQ(f.Run({word, "extra"}, recorder.All()), 0) << word;
    EXPECT_EQ(f.output.Text(), kUsage) << word;
    EXPECT_EQ(f.log_output.Text(), "");
    EXPECT_FALSE(recorder.ran.has_value());
  }
}

TEST(DispatchTest, UnknownWordsPrintTheUsageThenTheQuotedWord) {
  struct Case {
    std::string word;
    std::string quoted;
  };
  // A change of case does not match join, and the empty word is an unknown command rather than the
  // no-word path; each expected quoted form is compared whole.
  const Case cases[] = {
      {"-help", R"("-help")"},
      {"--h", R"("--h")"},
      {"JOIN", R"("JOIN")"},
      {"Join", R"("Join")"},
      {"", R"("")"},
      {"a\"b", R"("a\"b")"},
      {"x\ty\x01", R"("x\ty\x01")"},
      {"caf\xc3\xa9\xc2\xb7", "\"caf\xc3\xa9\xc2\xb7\""},
      {"\xff", R"("\xff")"},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    Fixture f;
    EXPECT_EQ(f.Run({c.word}, recorder.All()), 1);
    EXPECT_FALSE(recorder.ran.has_value());
    EXPECT_EQ(f.output.Text(), kUsage);
    EXPECT_EQ(f.log_output.Text(), "2026/12/16 05:04:03 unknown command " + c.quoted + "\n");
  }
}

TEST(ExitRulesTest, HandlerErrorsAreLoggedOnceWithStatusOne) {
  Recorder recorder;
  // The wrapped error holds a line feed; the log keeps it as it is and writes the time prefix
  // once, so a single log call carries both lines.
  recorder.fail_with = Errorf("join failed: %w", Error::New("line one\nline two"));
  Fixture f;
  EXPECT_EQ(f.Run({"join"}, recorder.All()), 1);
  EXPECT_EQ(f.log_output.Text(), "2026/12/16 05:04:03 join failed: line one\nline two\n");
  EXPECT_EQ(f.output.Text(), "");
}

TEST(ExitRulesTest, TheHelpSignalEndsQuietlyEvenWhenWrapped) {
  for (const Error& err : {kErrHelp, Errorf("join: %w", kErrHelp),
                           Errorf("outer: %w", Errorf("inner: %w", kErrHelp))}) {
    Recorder recorder;
    recorder.fail_with = err;
    Fixture f;
    EXPECT_EQ(f.Run({"join", "-h"}, recorder.All()), 0) << err.Text();
    EXPECT_EQ(f.log_output.Text(), "");
    EXPECT_EQ(f.output.Text(), "");
  }
  // Same text, different identity: an ordinary failure.
  Recorder recorder;
  recorder.fail_with = Error::New(kErrHelp.Text());
  Fixture f;
  EXPECT_EQ(f.Run({"join"}, recorder.All()), 1);
}

TEST(ExitRulesTest, FlagErrorsAreShownByTheParserAndByTheLogLine) {
  Fixture f;
  CommandHandlers handlers;
  // A real FlagSet writing to the same output shows both halves: the parser prints its message and
  // its usage, and runMain logs the returned error.
  handlers.runMeshSyncOnceCommand = [&f](std::span<const std::string> words) -> Result<void> {
    FlagSet flags("mesh-sync-once", f.output);
    return flags.Parse(words);
  };
  EXPECT_EQ(f.Run({"mesh-sync-once", "-x"}, handlers), 1);
  EXPECT_EQ(f.output.Text(), "flag provided but not defined: -x\nUsage of mesh-sync-once:\n");
  EXPECT_EQ(f.log_output.Text(), "2026/12/16 05:04:03 flag provided but not defined: -x\n");

  Fixture g;
  handlers.runMeshSyncOnceCommand = [&g](std::span<const std::string> words) -> Result<void> {
    FlagSet flags("mesh-sync-once", g.output);
    return flags.Parse(words);
  };
  // Under sync-once the words are dropped, so -x never reaches the parser and the run succeeds
  // with no output.
  EXPECT_EQ(g.Run({"sync-once", "-x"}, handlers), 0);
  EXPECT_EQ(g.output.Text(), "");
}

TEST(NoWordTest, RunsTheTrayCompanionAndAlwaysEndsWithStatusZero) {
  Recorder recorder;
  Fixture f;
  EXPECT_EQ(f.Run({}, recorder.All()), 0);
  EXPECT_EQ(recorder.ran, "menu-bar-default");

  // With a failing tray companion the status stays 0, the error text goes to plain output without
  // the time prefix, and the log stays empty.
  recorder.fail_with = Error::New("status unavailable");
  Fixture g;
  EXPECT_EQ(g.Run({}, recorder.All()), 0);
  EXPECT_EQ(g.output.Text(), "status unavailable\n");
  EXPECT_EQ(g.log_output.Text(), "");
}

TEST(NoWordTest, MissingHandlersSayWhichWordIsNotAvailable) {
  Fixture f;
  // Default-constructed handlers are all empty; the no-word path names menu-bar in its message.
  EXPECT_EQ(f.Run({}, CommandHandlers{}), 0);
  EXPECT_EQ(f.output.Text(), "menu-bar is not available in this build\n");

  Fixture g;
  // An empty handler reached through the alias names the word that was typed, mesh-daemon, not
  // windows-service.
  EXPECT_EQ(g.Run({"mesh-daemon"}, CommandHandlers{}), 1);
  EXPECT_EQ(g.log_output.Text(),
            "2026/12/16 05:04:03 mesh-daemon is not available in this build\n");

  // The older word reaches the sync handler, which names itself.
  Fixture h;
  EXPECT_EQ(h.Run({"sync-once", "-x"}, CommandHandlers{}), 1);
  EXPECT_EQ(h.log_output.Text(),
            "2026/12/16 05:04:03 mesh-sync-once is not available in this build\n");
}

}  // namespace
}  // namespace tvn::program
