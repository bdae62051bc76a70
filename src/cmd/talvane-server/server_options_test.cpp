/*
 * Tests ParseServerFlags through a helper that sends its writes to a throwaway StringOutput unless
 * a test passes its own. The tests check the defaults, every flag, the exact text of each refusal,
 * and that flag errors and -h are written to the output. Such writes leave only the
 * kErrFlagsReported or kErrHelp marker in the result.
 */
#include "cmd/talvane-server/server_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/flags.h"

namespace tvn::server {
namespace {

using namespace std::chrono_literals;

// The vector converts to the span ParseServerFlags takes. The local `ignored` sink lives only for
// this call, so tests that check the written text must pass their own StringOutput.
Result<ServerOptions> Parse(std::vector<std::string> args, StringOutput* output = nullptr) {
  StringOutput ignored;
  return ParseServerFlags(args, output != nullptr ? *output : ignored);
}

TEST(ServerOptionsTest, Defaults) {
  const ServerOptions options = Parse({}).value();
  ASSERT_EQ(options.listen.size(), 1u);
  EXPECT_EQ(options.listen[0].host, "127.0.0.1");
  EXPECT_EQ(options.listen[0].port, 8080);
  EXPECT_TRUE(options.listenTLS.empty());
  EXPECT_TRUE(options.stunServers.empty());
  EXPECT_EQ(options.peerExpiry, 900s);
  EXPECT_EQ(options.maxMeshes, 1024u);
  EXPECT_FALSE(options.allowIPv4Collision);
}

TEST(ServerOptionsTest, ReadsEveryFlag) {
  // Mixes every spelling the parser accepts: "-flag=value", "--flag" and "-flag value" as two
  // arguments. It also shows "0x10" read as 16, a "STUN:" scheme in capitals accepted, port 0 kept
  // as given, and brackets stripped from "[::1]" and "[::]".
  const ServerOptions options =
      Parse({"-listen=0.0.0.0:80,[::1]:0", "--listen-tls", "[::]:443", "-tls-cert", "c.pem",
             "-tls-key=k.pem", "-stun", "stun:stun.example.test,STUN:[2001:db8::1]:3479",
             "-peer-expiry=30", "-max-meshes", "0x10", "-allow-ipv4-collision"})
          .value();
  ASSERT_EQ(options.listen.size(), 2u);
  EXPECT_EQ(options.listen[0].host, "0.0.0.0");
  EXPECT_EQ(options.listen[0].port, 80);
  EXPECT_EQ(options.listen[1].host, "::1");
  EXPECT_EQ(options.listen[1].port, 0);
  ASSERT_EQ(options.listenTLS.size(), 1u);
  EXPECT_EQ(options.listenTLS[0].host, "::");
  EXPECT_EQ(options.listenTLS[0].port, 443);
  EXPECT_EQ(options.tlsCertFile, "c.pem");
  EXPECT_EQ(options.tlsKeyFile, "k.pem");
  EXPECT_EQ(options.stunServers,
            (std::vector<std::string>{"stun:stun.example.test", "STUN:[2001:db8::1]:3479"}));
  EXPECT_EQ(options.peerExpiry, 30s);
  EXPECT_EQ(options.maxMeshes, 16u);
  EXPECT_TRUE(options.allowIPv4Collision);
  // Only HTTPS.
  EXPECT_TRUE(Parse({"-listen=", "-listen-tls=127.0.0.1:8443", "-tls-cert=c", "-tls-key=k"})
                  .value()
                  .listen.empty());
}

TEST(ServerOptionsTest, RefusesBadSettings) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Each message is compared in full, so the nesting of reasons matters. In "a:1," the list is
  // split on commas and the empty second item fails with "" quoted. "a:+1" shows a signed port
  // refused by the same range message as 65536.
  const std::vector<Case> cases = {
      {{"-listen="}, "no listen address: give -listen or -listen-tls"},
      {{"-listen=localhost"},
       "-listen: invalid listen address \"localhost\": address localhost: missing port in address"},
      {{"-listen=:80"}, "-listen: invalid listen address \":80\": host is empty"},
      {{"-listen=a:65536"},
       "-listen: invalid listen address \"a:65536\": port must be a number from 0 to 65535"},
      {{"-listen=a:+1"},
       "-listen: invalid listen address \"a:+1\": port must be a number from 0 to 65535"},
      {{"-listen=a:1,"}, "-listen: invalid listen address \"\": missing port in address"},
      {{"-listen-tls=a:1"}, "-listen-tls needs both -tls-cert and -tls-key"},
      {{"-listen-tls=a:1", "-tls-cert=c"}, "-listen-tls needs both -tls-cert and -tls-key"},
      {{"-tls-cert=c", "-tls-key=k"}, "-tls-cert and -tls-key are used only with -listen-tls"},
      {{"-stun=turn:relay.example.test"},
       "-stun: \"turn:relay.example.test\" is not a stun URI over UDP"},
      {{"-stun=stun:a?transport=tcp"},
       "-stun: \"stun:a?transport=tcp\" is not a stun URI over UDP"},
      {{"-stun=stun:a,,stun:b"}, "-stun: \"\" is not a stun URI over UDP"},
      {{"-stun=" +
        [] {
          // Builds about 42,900 bytes: entries 0-9 take 18 bytes each, 10-99 take 19, 100-999 take
          // 20 and 1000-1999 take 21, which comes to 40,890. Adding 1,999 commas puts the raw list
          // alone above the 32768-byte limit.
          std::string many;
          for (int i = 0; i < 2000; ++i)
            many += (i ? "," : "") + std::string("stun:server-") + std::to_string(i) + ".test";
          return many;
        }()},
       "-stun: the list exceeds the 32768 bytes of metadata a client reads"},
      {{"-peer-expiry=0"}, "-peer-expiry must be from 1 to 31536000 seconds"},
      {{"-peer-expiry=31536001"}, "-peer-expiry must be from 1 to 31536000 seconds"},
      {{"-max-meshes=0"}, "-max-meshes must be at least 1"},
      {{"extra"}, "talvane-server does not accept positional arguments"},
  };
  // Failures name the case by its first argument, since the cases differ there.
  for (const Case& c : cases) {
    const Result<ServerOptions> parsed = Parse(c.args);
    ASSERT_FALSE(parsed.has_value()) << c.args[0];
    EXPECT_EQ(parsed.error().Text(), c.error) << c.args[0];
  }
}

TEST(ServerOptionsTest, FlagErrorsAndHelpGoToTheOutput) {
  StringOutput output;
  // An undefined flag must come back only as kErrFlagsReported, with the parser's own message and
  // the usage already written to the output.
  const Result<ServerOptions> unknown = Parse({"-port=1"}, &output);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Is(kErrFlagsReported));
  EXPECT_TRUE(
      output.Text().starts_with("flag provided but not defined: -port\nUsage of "
                                "talvane-server:\n"));

  StringOutput help;
  const Result<ServerOptions> asked = Parse({"-h"}, &help);
  ASSERT_FALSE(asked.has_value());
  EXPECT_TRUE(asked.error().Is(kErrHelp));
  // Each flag must appear with its value name, and the two numeric and address defaults must
  // appear as well.
  for (const std::string line :
       {"  -allow-ipv4-collision\n", "  -listen addresses\n", "  -listen-tls addresses\n",
        "  -max-meshes uint\n", "  -peer-expiry seconds\n", "  -stun URIs\n", "  -tls-cert file\n",
        "  -tls-key file\n", "(default \"127.0.0.1:8080\")", "(default 900)"})
    EXPECT_NE(help.Text().find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace tvn::server
