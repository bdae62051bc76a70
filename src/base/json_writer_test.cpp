/*
 * Tests the JSON text writer: JSONQuote and AppendJSONQuoted escaping, JSONWriter's compact
 * output, WriteSortedObject's key order, and a round trip through ParseJSONValue and ObjectReader.
 * The quote tests fix the exact escaped bytes and check that parsing the quoted text gives the
 * input back. The writer tests build documents by chaining calls and compare the whole text. The
 * sorting test feeds the same keys through an ordered and an unordered map, so the order must come
 * from WriteSortedObject itself.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.h"

namespace tvn {
namespace {

TEST(JSONQuoteTest, EscapesAsGoWithHTMLEscaping) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0b\x0c\x1b\x1f", 7),
       R"("\u0000\u0001\u0008\u000b\u000c\u001b\u001f")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xc2\xb7 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xc2\xb7 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xc2\x85\xe2\x80\x8b\xef\xbb\xbf",
       "\"\xc2\x85\xe2\x80\x8b\xef\xbb\xbf\""},  // printed as is
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       R"("a\u2028b\u2029c")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a valid U+FFFD is text
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},                    // truncated at the end
      {"\xc3(", R"("\ufffd(")"},                    // truncated before ASCII
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong: one per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
  };
  // Streaming c.want into the failure message identifies which case failed.
  for (const Case& c : cases)
    EXPECT_EQ(JSONQuote(c.in), c.want) << c.want;

  // The "x" prefix checks that AppendJSONQuoted adds to the existing string rather than replacing
  // it.
  std::string out = "x";
  AppendJSONQuoted(out, "<");
  EXPECT_EQ(out, R"(x"\u003c")");
}

TEST(JSONQuoteTest, ParsesBackToTheText) {
  // All 128 ASCII code units, NUL and every control byte included, so each escape path must
  // survive a parse.
  std::string every_ascii;
  for (int c = 0; c < 0x80; ++c)
    every_ascii += static_cast<char>(c);
  const std::string texts[] = {
      every_ascii,
      "caf\xc3\xa9\xe2\x80\xa8\xe2\x80\xa9\xf0\x9f\x98\x80\xef\xbf\xbd",
      std::string("\0<>&\0", 5),
  };
  for (const std::string& text : texts) {
    // ParseJSONValue returns a Result. The error text is printed only when parsing fails.
    const Result<nlohmann::json> parsed = ParseJSONValue(JSONQuote(text));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
    EXPECT_EQ(parsed->get<std::string>(), text);
  }
  // Invalid bytes come back as U+FFFD, one for each.
  EXPECT_EQ(ParseJSONValue(JSONQuote("a\xff\xc0"
                                     "b"))
                ->get<std::string>(),
            "a\xef\xbf\xbd\xef\xbf\xbd"
            "b");
}

// One chain covers every value kind and nested empty containers. The writer must put commas
// between siblings but never after a key.
TEST(JSONWriterTest, WritesCompactJSONInTheOrderGiven) {
  JSONWriter writer;
  writer.BeginObject()
      .Key("version")
      .Uint(1)
      .Key("name")
      .String("a<b")
      .Key("list")
      .BeginArray()
      .Int(-5)
      .Uint(std::numeric_limits<std::uint64_t>::max())
      .Int(std::numeric_limits<std::int64_t>::min())
      .Bool(true)
      .Bool(false)
      .Null()
      .BeginArray()
      .EndArray()
      .BeginObject()
      .EndObject()
      .BeginObject()
      .Key("k")
      .BeginArray()
      .String("")
      .EndArray()
      .EndObject()
      .EndArray()
      .Key("raw")
      .Raw(R"({"x":[1,2]})")
      .Key("after_raw")
      .Null()
      .Key("a\n")
      .Bool(false)
      .EndObject();
  // The extremes of Uint and Int print exactly: 18446744073709551615 and -9223372036854775808. Raw
  // text goes in verbatim and still counts as a member, so the following Key gets its comma. Keys
  // are escaped like strings.
  EXPECT_EQ(writer.Text(),
            R"({"version":1,"name":"a\u003cb","list":[-5,18446744073709551615,)"
            R"(-9223372036854775808,true,false,null,[],{},{"k":[""]}],"raw":{"x":[1,2]},)"
            R"("after_raw":null,"a\n":false})");
  // Take yields the same text, and parsing it confirms the output is valid JSON.
  const std::string text = writer.Take();
  EXPECT_TRUE(ParseJSONValue(text).has_value());
}

// A lone scalar is a complete document. Raw values are separated by commas like any other value,
// giving [1,2].
TEST(JSONWriterTest, WritesTopLevelScalarsAndEmptyContainers) {
  EXPECT_EQ(JSONWriter().String("x").Text(), R"("x")");
  EXPECT_EQ(JSONWriter().Uint(0).Text(), "0");
  EXPECT_EQ(JSONWriter().BeginArray().EndArray().Text(), "[]");
  EXPECT_EQ(JSONWriter().BeginObject().EndObject().Text(), "{}");
  EXPECT_EQ(JSONWriter().BeginArray().Raw("1").Raw("2").EndArray().Text(), "[1,2]");
}

TEST(JSONWriterTest, SortsMapMembersInByteOrder) {
  // Byte order puts upper case before lower case and multi-byte UTF-8 (lead
  // bytes >= 0xC2) after all ASCII; a signed-char comparison would put it first.
  const std::vector<std::string> keys{"b", "\xc3\xa9", "a", "", "z", "A", "ab", "\x7f", "~"};
  // The empty key sorts first because it is a prefix of every other key.
  const std::string want =
      "{\"\":3,\"A\":5,\"a\":2,\"ab\":6,\"b\":0,\"z\":4,\"~\":8,\"\x7f\":7,\"\xc3\xa9\":1}";

  std::map<std::string, std::size_t> ordered;
  std::unordered_map<std::string, std::size_t> unordered;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ordered[keys[i]] = i;
    unordered[keys[i]] = i;
  }
  // WriteSortedObject writes each key and then calls this with the mapped value to write the
  // member's value.
  const auto write_value = [](JSONWriter& writer, std::size_t value) { writer.Uint(value); };
  JSONWriter from_ordered;
  WriteSortedObject(from_ordered, ordered, write_value);
  EXPECT_EQ(from_ordered.Text(), want);
  JSONWriter from_unordered;
  // An unordered_map iterates in no fixed order, so an identical result shows that
  // WriteSortedObject sorts by itself.
  WriteSortedObject(from_unordered, unordered, write_value);
  EXPECT_EQ(from_unordered.Text(), want);

  // std::map<std::string, T> already iterates in byte order.
  std::string walked;
  for (const auto& [key, value] : ordered)
    walked += key + "|";
  EXPECT_EQ(walked, "|A|a|ab|b|z|~|\x7f|\xc3\xa9|");
  // A prefix sorts before any longer key, and equal keys are not less than each other.
  EXPECT_TRUE(ByteLess("z", "\xc3\xa9"));
  EXPECT_TRUE(ByteLess("a", "ab"));
  EXPECT_FALSE(ByteLess("ab", "ab"));

  // As a member value inside an outer object, with nested maps.
  const std::map<std::string, std::map<std::string, bool>> nested{{"y", {{"q", true}}}, {"x", {}}};
  JSONWriter writer;
  writer.BeginObject().Key("maps");
  // Each outer value is itself written by WriteSortedObject, which opens and closes its own
  // object, so it also works right after Key. An empty inner map gives {}.
  WriteSortedObject(writer, nested, [](JSONWriter& w, const std::map<std::string, bool>& inner) {
    WriteSortedObject(w, inner, [](JSONWriter& v, bool flag) { v.Bool(flag); });
  });
  writer.Key("end").Null().EndObject();
  EXPECT_EQ(writer.Text(), R"({"maps":{"x":{},"y":{"q":true}},"end":null})");
}

// The test data covers a name with & and a name that is escaped on output, port 0 and an empty
// address list.
TEST(JSONWriterTest, RoundTripsThroughTheStrictReader) {
  struct Peer {
    std::string name;
    std::uint16_t port = 0;
    std::vector<std::string> addresses;
  };
  const std::vector<Peer> peers{{"a&b", 51820, {"10.0.0.1/32", "fd00::1/128"}},
                                {"\xe2\x80\xa8", 0, {}}};
  JSONWriter writer;
  writer.BeginObject().Key("peers").BeginArray();
  for (const Peer& peer : peers) {
    writer.BeginObject().Key("name").String(peer.name).Key("port").Uint(peer.port);
    writer.Key("addresses").BeginArray();
    for (const std::string& address : peer.addresses)
      writer.String(address);
    writer.EndArray().EndObject();
  }
  writer.EndArray().EndObject();

  const Result<nlohmann::json> value = ParseJSONValue(writer.Text());
  ASSERT_TRUE(value.has_value()) << value.error().Text();
  std::vector<Peer> read;
  // ObjectReader looks up fields by name. Objects runs the lambda once for each element of the
  // "peers" array, appending one Peer per element.
  ObjectReader reader(*value);
  reader.Objects("peers", [&](ObjectReader& inner) {
    Peer& peer = read.emplace_back();
    inner.Text("name", peer.name);
    inner.Uint16("port", peer.port);
    inner.Texts("addresses", peer.addresses);
  });
  // Finish is checked only after every field has been read.
  ASSERT_TRUE(reader.Finish().has_value());
  ASSERT_EQ(read.size(), peers.size());
  for (std::size_t i = 0; i < peers.size(); ++i) {
    EXPECT_EQ(read[i].name, peers[i].name);
    EXPECT_EQ(read[i].port, peers[i].port);
    EXPECT_EQ(read[i].addresses, peers[i].addresses);
  }
}

}  // namespace
}  // namespace tvn
