/*
 * Checks URLEscape and URLUnescape table by table: each escaping case must also decode back to its
 * input, and each unescape case gives either the decoded text or, after a leading '!', the exact
 * error text.
 */
#include "base/url_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace tvn {
namespace {

TEST(URLEscapeTest, EscapesPerPart) {
  struct Case {
    std::string in;
    URLEncoding encoding;
    std::string want;
  };
  // One input holds every reserved character, '%', '#' and a two-byte non-ASCII sequence, so each
  // row shows which bytes that part keeps: a blank becomes "%20" in a path but '+' in a query
  // component, and '*' stays as it is only in a fragment.
  const std::string reserved = "a b/c;d,e?f:g@h&i=j+k$l~*'()!#%\xc3\xa9";
  const Case cases[] = {
      {reserved, URLEncoding::kPath, "a%20b/c;d,e%3Ff:g@h&i=j+k$l~%2A%27%28%29%21%23%25%C3%A9"},
      {reserved, URLEncoding::kPathSegment,
       "a%20b%2Fc%3Bd%2Ce%3Ff:g@h&i=j+k$l~%2A%27%28%29%21%23%25%C3%A9"},
      {reserved, URLEncoding::kQueryComponent,
       "a+b%2Fc%3Bd%2Ce%3Ff%3Ag%40h%26i%3Dj%2Bk%24l~%2A%27%28%29%21%23%25%C3%A9"},
      {reserved, URLEncoding::kUserPassword,
       "a%20b%2Fc;d,e%3Ff%3Ag%40h&i=j+k$l~%2A%27%28%29%21%23%25%C3%A9"},
      {reserved, URLEncoding::kFragment, "a%20b/c;d,e?f:g@h&i=j+k$l~*%27()!%23%25%C3%A9"},
      {"[fe80::1%en0]:80", URLEncoding::kHost, "[fe80::1%25en0]:80"},
      {"", URLEncoding::kPath, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(URLEscape(c.in, c.encoding), c.want) << c.in;
    // Decoding the expected text must give back the input, which works for the query row because
    // '+' was written as "%2B" and a blank as '+'.
    Result<std::string> back = URLUnescape(c.want, c.encoding);
    ASSERT_TRUE(back.has_value()) << c.want << ": " << back.error().Text();
    EXPECT_EQ(*back, c.in);
  }
  EXPECT_EQ(QueryEscape("a b&c"), "a+b%26c");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
}

TEST(URLEscapeTest, Unescape) {
  struct Case {
    std::string in;
    URLEncoding encoding;
    std::string want;  // the text, or the error after "!"
  };
  // "%4" fails because fewer than two bytes follow the '%'. "%41" fails in a host because its high
  // digit, 4, is below 8 and it is not "%25". In a zone, "%20" decodes to a blank, while "%2F"
  // fails because a host would escape '/'.
  const Case cases[] = {
      {"a+b%20c", URLEncoding::kQueryComponent, "a b c"},
      {"a+b%20c", URLEncoding::kPathSegment, "a+b c"},
      {"%C3%a9%2b", URLEncoding::kPath, "\xc3\xa9+"},
      {"100%25", URLEncoding::kPath, "100%"},
      {"%zz", URLEncoding::kPath, R"(!invalid URL escape "%zz")"},
      {"%4", URLEncoding::kQueryComponent, R"(!invalid URL escape "%4")"},
      {"a%", URLEncoding::kFragment, R"(!invalid URL escape "%")"},
      {"a%g1b", URLEncoding::kPath, R"(!invalid URL escape "%g1")"},
      // Hosts escape only non-ASCII bytes and the '%' of a zone.
      {"%C3%A9.example", URLEncoding::kHost, "\xc3\xa9.example"},
      {"fe80::1%25en0", URLEncoding::kHost, "fe80::1%en0"},
      {"%41", URLEncoding::kHost, R"(!invalid URL escape "%41")"},
      {"a b", URLEncoding::kHost, R"(!invalid character " " in host name)"},
      {"a/b", URLEncoding::kHost, R"(!invalid character "/" in host name)"},
      // A zone may escape what it may hold as it is, and a blank.
      {"%25en%200", URLEncoding::kZone, "%en 0"},
      {"%25a%2Fb", URLEncoding::kZone, R"(!invalid URL escape "%2F")"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = URLUnescape(c.in, c.encoding);
    if (c.want.starts_with('!')) {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Text(), c.want.substr(1));
    } else {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace tvn
