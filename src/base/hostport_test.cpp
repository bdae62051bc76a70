/*
 * Tests SplitHostPort on accepted and refused inputs, checking refused ones by their full text and
 * by which reason error Is finds, and tests JoinHostPort by joining and splitting back to the same
 * host and port.
 */
#include "base/hostport.h"

#include <gtest/gtest.h>

#include <string>

namespace tvn {
namespace {

TEST(SplitHostPortTest, Splits) {
  struct Case {
    std::string in;
    std::string host;
    std::string port;
  };
  // Empty hosts and ports are accepted, bracketed or not, and a zone after '%' stays part of the
  // host.
  const Case cases[] = {
      {"[::1]:80", "::1", "80"},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", "1"},
      {"1.2.3.4:51820", "1.2.3.4", "51820"},
      {"example.com:https", "example.com", "https"},  // the port is not checked
      {"host:", "host", ""},
      {":80", "", "80"},
      {":", "", ""},
      {"[host]:80", "host", "80"},
      {"[]:80", "", "80"},
  };
  for (const Case& c : cases) {
    Result<HostPort> split = SplitHostPort(c.in);
    ASSERT_TRUE(split.has_value()) << c.in << ": " << split.error().Text();
    EXPECT_EQ(split->host, c.host) << c.in;
    EXPECT_EQ(split->port, c.port) << c.in;
  }
}

TEST(SplitHostPortTest, Errors) {
  struct Case {
    std::string in;
    const Error* reason;
    std::string want;
  };
  // Each case names the one reason it must wrap. Only the first ']' ends the host, so in
  // "[host]]:80" and "[a]b]:80" the character after it is not the last colon and the port counts
  // as missing.
  const Case cases[] = {
      {"host", &kErrMissingPort, "address host: missing port in address"},
      {"", &kErrMissingPort, "missing port in address"},
      {"[::1]", &kErrMissingPort, "address [::1]: missing port in address"},
      {"[::1]80", &kErrMissingPort, "address [::1]80: missing port in address"},
      {"[host]]:80", &kErrMissingPort, "address [host]]:80: missing port in address"},
      {"[a]b]:80", &kErrMissingPort, "address [a]b]:80: missing port in address"},
      {"::1:80", &kErrTooManyColons, "address ::1:80: too many colons in address"},
      {"a:b:80", &kErrTooManyColons, "address a:b:80: too many colons in address"},
      {"[::1]:80:90", &kErrTooManyColons, "address [::1]:80:90: too many colons in address"},
      {"[::1:80", &kErrMissingBracket, "address [::1:80: missing ']' in address"},
      {"host[:80", &kErrUnexpectedOpenBracket, "address host[:80: unexpected '[' in address"},
      {"[ho[st]:80", &kErrUnexpectedOpenBracket, "address [ho[st]:80: unexpected '[' in address"},
      {"[host]:8[0", &kErrUnexpectedOpenBracket, "address [host]:8[0: unexpected '[' in address"},
      {"host]:80", &kErrUnexpectedCloseBracket, "address host]:80: unexpected ']' in address"},
      {"[host]:8]0", &kErrUnexpectedCloseBracket, "address [host]:8]0: unexpected ']' in address"},
  };
  // Every reason is checked against every case, so a split error must wrap its own reason and none
  // of the others.
  const Error* const reasons[] = {&kErrMissingPort, &kErrTooManyColons, &kErrMissingBracket,
                                  &kErrUnexpectedOpenBracket, &kErrUnexpectedCloseBracket};
  for (const Case& c : cases) {
    Result<HostPort> split = SplitHostPort(c.in);
    ASSERT_FALSE(split.has_value()) << c.in;
    EXPECT_EQ(split.error().Text(), c.want);
    for (const Error* reason : reasons)
      EXPECT_EQ(split.error().Is(*reason), reason == c.reason) << c.in << ": " << reason->Text();
  }
}

TEST(JoinHostPortTest, BracketsHostsWithColons) {
  struct Case {
    std::string host;
    std::string port;
    std::string want;
  };
  const Case cases[] = {
      {"::1", "80", "[::1]:80"},
      {"fe80::1%eth0", "1", "[fe80::1%eth0]:1"},
      {"example.com", "443", "example.com:443"},
      {"1.2.3.4", "", "1.2.3.4:"},
      {"", "80", ":80"},
  };
  for (const Case& c : cases) {
    const std::string joined = JoinHostPort(c.host, c.port);
    EXPECT_EQ(joined, c.want);
    // Joining then splitting must give back the same host and port, including a host with a zone
    // and an empty host or port.
    Result<HostPort> split = SplitHostPort(joined);
    ASSERT_TRUE(split.has_value()) << joined;
    EXPECT_EQ(split->host, c.host);
    EXPECT_EQ(split->port, c.port);
  }
}

}  // namespace
}  // namespace tvn
