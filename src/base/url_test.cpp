/*
 * Tests ParseURLReference with tables. Each accepted input is compared field by field, and is
 * checked against the text String writes, its Hostname and its Port; it is then parsed again from
 * that text. Other tables cover EscapedPath, exact error messages, and String on URLs built by
 * hand.
 */
#include "base/url.h"

#include <gtest/gtest.h>

#include <string>

#include "base/format.h"

namespace tvn {
namespace {

// Every field, so that a mismatch shows which part differs.
std::string Describe(const URL& url) {
  std::string user = "none";
  if (url.user) {
    user = Format("%q", url.user->username);
    if (url.user->has_password) user += Format(":%q", url.user->password);
  }
  return Format(
      "scheme=%q opaque=%q user=%s host=%q path=%q raw_path=%q omit_host=%t force_query=%t "
      "raw_query=%q fragment=%q raw_fragment=%q",
      url.scheme, url.opaque, user, url.host, url.path, url.raw_path, url.omit_host,
      url.force_query, url.raw_query, url.fragment, url.raw_fragment);
}

// raw_path is expected only when the path as written differs from URLEscape of the decoded path.
// "/%41" decodes to "/A", which escapes to "/A", so the written form is kept. "/%C3%A9" is already
// the default upper-case escaping, so raw_path stays empty. "/%2541" decodes to "/%41" and
// likewise escapes back unchanged.
TEST(URLTest, Parse) {
  struct Case {
    std::string in;
    URL want;
    std::string text;  // String()
    std::string hostname{};
    std::string port{};
  };
  const Case cases[] = {
      {"https://Example.com:8443/a/b?x=1#frag",
       {.scheme = "https",
        .host = "Example.com:8443",
        .path = "/a/b",
        .raw_query = "x=1",
        .fragment = "frag"},
       "https://Example.com:8443/a/b?x=1#frag",
       "Example.com",
       "8443"},
      {"HTTPS://h/", {.scheme = "https", .host = "h", .path = "/"}, "https://h/", "h"},
      {"HTTP+Unix.x-y://h", {.scheme = "http+unix.x-y", .host = "h"}, "http+unix.x-y://h", "h"},
      {"http://h?", {.scheme = "http", .host = "h", .force_query = true}, "http://h?", "h"},
      {"http://h?a?", {.scheme = "http", .host = "h", .raw_query = "a?"}, "http://h?a?", "h"},
      {"http://h/?a=1?b",
       {.scheme = "http", .host = "h", .path = "/", .raw_query = "a=1?b"},
       "http://h/?a=1?b",
       "h"},
      {"http://h/p?q=a+b%20c",
       {.scheme = "http", .host = "h", .path = "/p", .raw_query = "q=a+b%20c"},
       "http://h/p?q=a+b%20c",
       "h"},
      // escaped paths
      {"http://h/%41",
       {.scheme = "http", .host = "h", .path = "/A", .raw_path = "/%41"},
       "http://h/%41",
       "h"},
      {"http://h/a%2Fb",
       {.scheme = "http", .host = "h", .path = "/a/b", .raw_path = "/a%2Fb"},
       "http://h/a%2Fb",
       "h"},
      {"http://h/%7e",
       {.scheme = "http", .host = "h", .path = "/~", .raw_path = "/%7e"},
       "http://h/%7e",
       "h"},
      {"http://h/%C3%A9",
       {.scheme = "http", .host = "h", .path = "/\xc3\xa9"},
       "http://h/%C3%A9",
       "h"},
      {"http://h/\xc3\xa9",
       {.scheme = "http", .host = "h", .path = "/\xc3\xa9", .raw_path = "/\xc3\xa9"},
       "http://h/%C3%A9",
       "h"},
      {"http://h/a b",
       {.scheme = "http", .host = "h", .path = "/a b", .raw_path = "/a b"},
       "http://h/a%20b",
       "h"},
      {"http://h/a!b",
       {.scheme = "http", .host = "h", .path = "/a!b", .raw_path = "/a!b"},
       "http://h/a!b",
       "h"},
      {"http://h/a;b,c=d$e&f+g@h:i",
       {.scheme = "http", .host = "h", .path = "/a;b,c=d$e&f+g@h:i"},
       "http://h/a;b,c=d$e&f+g@h:i",
       "h"},
      {"http://x/%2541", {.scheme = "http", .host = "x", .path = "/%41"}, "http://x/%2541", "x"},
      // opaque and relative references
      {"mailto:a@b", {.scheme = "mailto", .opaque = "a@b"}, "mailto:a@b"},
      {"mailto:a@b?subject=hi#x",
       {.scheme = "mailto", .opaque = "a@b", .raw_query = "subject=hi", .fragment = "x"},
       "mailto:a@b?subject=hi#x"},
      {"//host/path", {.host = "host", .path = "/path"}, "//host/path", "host"},
      {"/just/path", {.path = "/just/path"}, "/just/path"},
      {"a/b:c", {.path = "a/b:c"}, "a/b:c"},
      {"./a:b", {.path = "./a:b"}, "./a:b"},
      {"///p", {.path = "///p"}, "///p"},
      {"?q", {.raw_query = "q"}, "?q"},
      {"*", {.path = "*"}, "*"},
      {"", {}, ""},
      {"http:/p", {.scheme = "http", .path = "/p", .omit_host = true}, "http:/p"},
      {"http:///p", {.scheme = "http", .path = "/p"}, "http:///p"},
      {"http://", {.scheme = "http"}, "http:"},
      // user information
      {"http://user:pa%20ss@h/",
       {.scheme = "http",
        .user = URLUser{.username = "user", .password = "pa ss", .has_password = true},
        .host = "h",
        .path = "/"},
       "http://user:pa%20ss@h/",
       "h"},
      {"http://@h/",
       {.scheme = "http", .user = URLUser{}, .host = "h", .path = "/"},
       "http://@h/",
       "h"},
      {"http://u:@h",
       {.scheme = "http", .user = URLUser{.username = "u", .has_password = true}, .host = "h"},
       "http://u:@h",
       "h"},
      {"http://a@b@h/",
       {.scheme = "http", .user = URLUser{.username = "a@b"}, .host = "h", .path = "/"},
       "http://a%40b@h/",
       "h"},
      // hosts and ports
      {"http://h:8080", {.scheme = "http", .host = "h:8080"}, "http://h:8080", "h", "8080"},
      {"http://h:", {.scheme = "http", .host = "h:"}, "http://h:", "h"},
      {"http://[::1]:80/",
       {.scheme = "http", .host = "[::1]:80", .path = "/"},
       "http://[::1]:80/",
       "::1",
       "80"},
      {"http://[::ffff:1.2.3.4]/",
       {.scheme = "http", .host = "[::ffff:1.2.3.4]", .path = "/"},
       "http://[::ffff:1.2.3.4]/",
       "::ffff:1.2.3.4"},
      {"http://[fe80::1%25en0]/",
       {.scheme = "http", .host = "[fe80::1%en0]", .path = "/"},
       "http://[fe80::1%25en0]/",
       "fe80::1%en0"},
      {"http://[fe80::1%25en%200]:8/",
       {.scheme = "http", .host = "[fe80::1%en 0]:8", .path = "/"},
       "http://[fe80::1%25en%200]:8/",
       "fe80::1%en 0",
       "8"},
      {"http://%C3%A9/",
       {.scheme = "http", .host = "\xc3\xa9", .path = "/"},
       "http://%C3%A9/",
       "\xc3\xa9"},
      // fragments
      {"http://h#", {.scheme = "http", .host = "h"}, "http://h", "h"},
      {"http://h/#a%20b",
       {.scheme = "http", .host = "h", .path = "/", .fragment = "a b"},
       "http://h/#a%20b",
       "h"},
      {"http://h/#a b",
       {.scheme = "http", .host = "h", .path = "/", .fragment = "a b", .raw_fragment = "a b"},
       "http://h/#a%20b",
       "h"},
      {"http://h/#a?b!c'd",
       {.scheme = "http",
        .host = "h",
        .path = "/",
        .fragment = "a?b!c'd",
        .raw_fragment = "a?b!c'd"},
       "http://h/#a?b!c'd",
       "h"},
      {"http://h/#x#y",
       {.scheme = "http", .host = "h", .path = "/", .fragment = "x#y", .raw_fragment = "x#y"},
       "http://h/#x%23y",
       "h"},
  };
  for (const Case& c : cases) {
    Result<URL> url = ParseURLReference(c.in);
    ASSERT_TRUE(url.has_value()) << c.in << ": " << url.error().Text();
    EXPECT_EQ(Describe(*url), Describe(c.want)) << c.in;
    EXPECT_EQ(*url, c.want) << c.in;
    EXPECT_EQ(url->String(), c.text) << c.in;
    EXPECT_EQ(url->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(url->Port(), c.port) << c.in;

    // What String writes reads back as the same URL, bar the escapes that
    // were written differently.
    Result<URL> again = ParseURLReference(c.text);
    ASSERT_TRUE(again.has_value()) << c.text << ": " << again.error().Text();
    // String must be stable: writing the reparsed URL gives the same text again.
    EXPECT_EQ(again->String(), c.text);
    EXPECT_EQ(again->path, url->path) << c.in;
    EXPECT_EQ(again->host, url->host) << c.in;
    EXPECT_EQ(again->fragment, url->fragment) << c.in;
  }
}

// "/a%2fb" counts as separately encoded because its decoded path "/a/b" escapes by default to
// "/a/b". "/a%3Fb" does not, because a path escapes '?' by default. "/a!b" does, because '!' is
// escaped by default, yet it is a valid sub-delimiter, so EscapedPath returns it as written.
TEST(URLTest, EscapedPath) {
  struct Case {
    std::string in;
    bool separately_encoded;
    std::string escaped;
  };
  const Case cases[] = {
      {"http://h/a/b", false, "/a/b"},
      {"http://h/%41", true, "/%41"},
      {"http://h/a%2Fb", true, "/a%2Fb"},
      {"http://h/a%2fb", true, "/a%2fb"},
      {"http://h/a%20b", false, "/a%20b"},
      {"http://h/a b", true, "/a%20b"},  // not a valid escaped form: escaped anew
      {"http://h/a%3Fb", false, "/a%3Fb"},
      {"http://h/a!b", true, "/a!b"},
  };
  for (const Case& c : cases) {
    Result<URL> url = ParseURLReference(c.in);
    ASSERT_TRUE(url.has_value()) << c.in;
    EXPECT_EQ(url->PathSeparatelyEncoded(), c.separately_encoded) << c.in;
    EXPECT_EQ(url->EscapedPath(), c.escaped) << c.in;
  }

  // A raw path that no longer matches the path is ignored.
  URL url = *ParseURLReference("http://h/%41");
  url.path = "/B";
  EXPECT_EQ(url.EscapedPath(), "/B");
  EXPECT_EQ(url.String(), "http://h/B");
}

TEST(URLTest, ParseErrors) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Port errors quote everything after the host or the closing bracket, so an unbracketed "::1" is
  // reported as the port "::1". "[fe80::1%25]" decodes to an empty zone, which IP parsing rejects.
  const Case cases[] = {
      {":x", R"(parse ":x": missing protocol scheme)"},
      {"http://h:x/", R"(parse "http://h:x/": invalid port ":x" after host)"},
      {"http://h:x/#f", R"(parse "http://h:x/": invalid port ":x" after host)"},
      {"http://h:80:80/", R"(parse "http://h:80:80/": invalid port ":80:80" after host)"},
      {"http://::1/", R"(parse "http://::1/": invalid port "::1" after host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://[::1]:x/", R"(parse "http://[::1]:x/": invalid port ":x" after host)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
      {"http://h/%", R"(parse "http://h/%": invalid URL escape "%")"},
      {"http://h/#%zz", R"(parse "http://h/#%zz": invalid URL escape "%zz")"},
      {"http://h/#a%2", R"(parse "http://h/#a%2": invalid URL escape "%2")"},
      {"http://u%zz@h/", R"(parse "http://u%zz@h/": invalid URL escape "%zz")"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://a{b/", R"(parse "http://a{b/": invalid character "{" in host name)"},
      {"http://%41/", R"(parse "http://%41/": invalid URL escape "%41")"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://[1.2.3.4]/", R"(parse "http://[1.2.3.4]/": invalid IP-literal)"},
      {"http://[foo]/",
       R"(parse "http://[foo]/": invalid host: ParseAddr("foo"): unable to parse IP)"},
      {"http://[fe80::1%25]/",
       R"(parse "http://[fe80::1%25]/": invalid host: ParseAddr("fe80::1%"): zone must be a non-empty string)"},
      {"http://[fe80::1%25a%2Fb]/",
       R"(parse "http://[fe80::1%25a%2Fb]/": invalid URL escape "%2F")"},
      {"http://us er@h/", R"(parse "http://us er@h/": net/url: invalid userinfo)"},
      {"http://h\t/", R"(parse "http://h\t/": net/url: invalid control character in URL)"},
      {"http://h/\x7f", R"(parse "http://h/\x7f": net/url: invalid control character in URL)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"cache_object:foo/bar",
       R"(parse "cache_object:foo/bar": first path segment in URL cannot contain colon)"},
  };
  for (const Case& c : cases) {
    Result<URL> url = ParseURLReference(c.in);
    ASSERT_FALSE(url.has_value()) << c.in << " parsed as " << Describe(*url);
    EXPECT_EQ(url.error().Text(), c.want);
  }
}

// These URLs are filled in by hand. A path without a leading '/' gets one when a host is present.
// An unbracketed host has its '%' written as "%25". A relative path whose first segment holds ':'
// is prefixed with "./" so that it cannot read as a scheme. A '?' in a path becomes "%3F" so that
// it does not start a query.
TEST(URLTest, StringOfBuiltURL) {
  struct Case {
    URL url;
    std::string want;
  };
  const Case cases[] = {
      {{.scheme = "https", .host = "h", .path = "a b"}, "https://h/a%20b"},
      {{.scheme = "https", .host = "fe80::1%en0"}, "https://fe80::1%25en0"},
      {{.path = "a:b"}, "./a:b"},
      {{.scheme = "http",
        .user = URLUser{.username = "a:b", .password = "c@d/e?", .has_password = true},
        .host = "h"},
       "http://a%3Ab:c%40d%2Fe%3F@h"},
      {{.scheme = "s", .path = "/p", .raw_query = "a=b", .fragment = "f?/ g"},
       "s:///p?a=b#f?/%20g"},
      {{.path = "/p?q"}, "/p%3Fq"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.url.String(), c.want);
}

}  // namespace
}  // namespace tvn
