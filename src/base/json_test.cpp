/*
 * Tests the JSON reading layer. ParseJSONValue must accept exactly one value with only white space
 * around it, and ParseJSONPrefix reads one value and returns the text after it. ObjectReader pulls
 * typed fields out of a parsed object. Field reads only record problems, and Finish reports the
 * first one recorded, or else the first unknown key. Errors are checked by their whole text or by
 * a prefix, and by whether they match kErrJSONNoValue.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/format.h"

namespace tvn {
namespace {

using Json = nlohmann::json;

// A failed parse records a test failure with the error text but still returns a null Json, so the
// caller's comparison runs and fails instead of the test stopping.
Json Parse(std::string_view text) {
  Result<Json> value = ParseJSONValue(text);
  EXPECT_TRUE(value.has_value()) << text << ": " << value.error().Text();
  return value.value_or(Json());
}

TEST(ParseJSONValueTest, AcceptsOneValueWithWhiteSpaceAround) {
  struct Case {
    std::string text;
    Json want;
  };
  // The last case puts brackets and an escaped quote inside a string, where they must not count as
  // structure.
  const Case cases[] = {
      {"{}", Json::object()},
      {" \t\r\n{\"a\":1} \t\r\n", Json{{"a", 1}}},
      {"[1, \"two\", true, null]", Json{1, "two", true, nullptr}},
      {"0", 0},
      {" 18446744073709551615 ", 18446744073709551615u},
      {"\"a b\"", "a b"},
      {"\"\\u00e9\\ud83d\\ude00\\n\"", "\xc3\xa9\xf0\x9f\x98\x80\n"},
      {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},
      {"\"\\u0000\"", std::string(1, '\0')},
      {"null", nullptr},
      {"false\n", false},
      {"{\"a\":{\"b\":[{}]}}", Json{{"a", {{"b", Json::array({Json::object()})}}}}},
      {"{\"a\":\"}]\\\"[{\"}", Json{{"a", "}]\"[{"}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Parse(c.text), c.want) << c.text;
}

// Only empty or blank text gives "unexpected end of JSON input". A complete value followed by
// non-space text reports the 1-based byte of the first extra character: in "{} {}" the second '{'
// is byte 4. Where a scalar runs straight into another byte, as in "truex" or "1]", the parser's
// own message comes instead. A byte order mark, comments, NaN, a form feed and a vertical tab are
// all refused.
TEST(ParseJSONValueTest, RefusesAnythingButOneValue) {
  struct Case {
    std::string text;
    std::string error;  // the whole text, or its start when it ends in "..."
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \r\n\t", "unexpected end of JSON input"},
      {"{} {}", "json: invalid character '{' after top-level value at byte 4"},
      {"[1]x", "json: invalid character 'x' after top-level value at byte 4"},
      {"1 2", "json: invalid character '2' after top-level value at byte 3"},
      {"{}\n\"", "json: invalid character '\"' after top-level value at byte 4"},
      {"{}\v", "json: invalid character '\\v' after top-level value at byte 3"},
      {"\"a\"x",
       "json: parse error at byte 4: syntax error while parsing value - invalid literal..."},
      {"truex", "json: parse error at byte 5: syntax error while parsing value - invalid..."},
      {"true{}",
       "json: parse error at byte 5: syntax error while parsing value - unexpected '{'..."},
      {"1]", "json: parse error at byte 2: syntax error while parsing value - unexpected ']'..."},
      {"\xEF\xBB\xBF{}", "json: parse error at byte 1: unexpected byte order mark"},
      {" \xEF\xBB\xBF{}", "json: parse error at byte 2: unexpected byte order mark"},
      {"{\"a\":1,}", "json: parse error at byte 8: syntax error while parsing object key..."},
      {"[1,]", "json: parse error at byte 4: syntax error while parsing value..."},
      {"[", "json: parse error at byte 2: syntax error while parsing value - unexpected end..."},
      {"{\"a\"", "json: parse error at byte 5: syntax error while parsing object separator..."},
      {"01", "json: parse error at byte 2: syntax error while parsing value..."},
      {"1.", "json: parse error at byte 3: syntax error while parsing value - invalid number..."},
      {"-", "json: parse error at byte 2: syntax error while parsing value - invalid number..."},
      {"1e400", "json: number overflow parsing '1e400'"},
      {"\"a\x01\"",
       "json: parse error at byte 3: syntax error while parsing value - invalid string..."},
      {"\"\\x\"",
       "json: parse error at byte 3: syntax error while parsing value - invalid string..."},
      {"\"abc",
       "json: parse error at byte 5: syntax error while parsing value - invalid string..."},
      {"{'a':1}", "json: parse error at byte 2: syntax error while parsing object key..."},
      {"NaN", "json: parse error at byte 1: syntax error while parsing value - invalid literal..."},
      {"/**/1",
       "json: parse error at byte 1: syntax error while parsing value - invalid literal..."},
      {"\f1", "json: parse error at byte 1: syntax error while parsing value - invalid literal..."},
  };
  // ASSERT_FALSE stops the test at the first input that is wrongly accepted, because the later
  // lines read value.error().
  for (const Case& c : cases) {
    const Result<Json> value = ParseJSONValue(c.text);
    ASSERT_FALSE(value.has_value()) << c.text;
    const std::string& text = value.error().Text();
    // A trailing "..." is dropped (three bytes) and the rest must be a prefix of the message. This
    // keeps the tests off the parser's wording after the first clause.
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - 3)))
          << c.text << ": " << text;
    } else {
      EXPECT_EQ(text, c.error) << c.text;
    }
    // kErrJSONNoValue must match exactly the blank-input errors and no other failure, so callers
    // can tell "no value" apart from bad text.
    EXPECT_EQ(value.error().Is(kErrJSONNoValue), c.error == "unexpected end of JSON input");
  }
}

// Each invalid UTF-8 byte inside a string becomes one U+FFFD. So the overlong pair gives two, the
// encoded surrogate three, and the above-range sequence four. A lone surrogate escape also becomes
// U+FFFD, and a high surrogate followed by a non-low escape becomes U+FFFD plus that escape's
// character.
TEST(ParseJSONValueTest, RepairsInvalidTextInStringsAsGoDoes) {
  constexpr char kFFFD[] = "\xEF\xBF\xBD";
  // Held as a std::string so the cases can build expected values with +.
  const std::string ffdd = kFFFD;
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"\"a\xff"
       "b\"",
       "a" + ffdd + "b"},
      {"\"\xc3\"", ffdd},                                   // truncated sequence
      {"\"\xc0\xaf\"", ffdd + ffdd},                        // overlong form
      {"\"\xed\xa0\x80\"", ffdd + ffdd + ffdd},             // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", ffdd + ffdd + ffdd + ffdd},  // above U+10FFFF
      {"\"\\ud800\"", ffdd},                                // lone high surrogate
      {"\"\\udc00x\"", ffdd + "x"},                         // lone low surrogate
      {"\"\\uD800\\u0041\"", ffdd + "A"},                   // high then no low
      {"\"\\ud800\\ud83d\\ude00\"", ffdd + "\xf0\x9f\x98\x80"},
      {"\"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80"},  // a valid pair stays
      {"\"\\\\ud800\"", "\\ud800"},                // an escaped backslash
      {"\"\xef\xbf\xbd\"", ffdd},                  // a valid U+FFFD stays
  };
  // Each expected value is wrapped in Json so that a string is compared with the parsed JSON
  // string.
  for (const Case& c : cases)
    EXPECT_EQ(Parse(c.text), Json(c.want)) << c.text;

  // Keys too, and the rest of a prefix still points into the original text.
  EXPECT_EQ(Parse("{\"\xff\":1}"), (Json{{ffdd, 1}}));
  // The repaired string changes only the value: rest still views the input, so the invalid byte
  // after the array comes back unrepaired.
  const Result<JSONPrefix> prefix = ParseJSONPrefix("[\"\xff\"] \xff");
  ASSERT_TRUE(prefix.has_value());
  EXPECT_EQ(prefix->value, Json::array({ffdd}));
  EXPECT_EQ(prefix->rest, " \xff");
  // Outside strings, invalid bytes stay syntax errors.
  EXPECT_FALSE(ParseJSONValue("[1,\xff]").has_value());
}

// For a repeated key the last value wins and replaces the earlier one whole. This holds even when
// the types differ and inside nested objects.
TEST(ParseJSONValueTest, LastOfRepeatedKeysCounts) {
  EXPECT_EQ(Parse(R"({"a":1,"a":2})"), (Json{{"a", 2}}));
  EXPECT_EQ(Parse(R"({"a":{"x":1},"b":0,"a":[true]})"), (Json{{"a", {true}}, {"b", 0}}));
  EXPECT_EQ(Parse(R"({"a":[1],"a":null})"), (Json{{"a", nullptr}}));
  EXPECT_EQ(Parse(R"({"o":{"k":"first","k":"second"}})"), (Json{{"o", {{"k", "second"}}}}));
}

// kMaxJSONDepth levels of arrays or objects are accepted and one more is refused. The "byte 257"
// in the expected message is fixed in the test, so it must follow any change to kMaxJSONDepth.
TEST(ParseJSONValueTest, LimitsNesting) {
  // The helper builds depth copies of open, then inner, then depth copies of close: nested(2, "[",
  // "]") is "[[]]".
  const auto nested = [](std::size_t depth, std::string_view open, std::string_view close,
                         std::string_view inner = "") {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
      text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i)
      text += close;
    return text;
  };
  EXPECT_TRUE(ParseJSONValue(nested(kMaxJSONDepth, "[", "]")).has_value());
  // Each {"a": opens one level, the same as a bracket.
  EXPECT_TRUE(ParseJSONValue(nested(kMaxJSONDepth, "{\"a\":", "}", "1")).has_value());
  EXPECT_TRUE(ParseJSONValue(nested(kMaxJSONDepth - 1, "[", "]") + " ").has_value());

  const Result<Json> deep = ParseJSONValue(nested(kMaxJSONDepth + 1, "[", "]"));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Text(), "json: exceeded max depth at byte 257");
  EXPECT_FALSE(ParseJSONValue(nested(kMaxJSONDepth + 1, "{\"a\":", "}", "1")).has_value());
  // Each "[{\"a\":" adds two levels, so kMaxJSONDepth / 2 + 1 repeats exceed the limit whether
  // kMaxJSONDepth is even (L + 2) or odd (L + 1).
  EXPECT_FALSE(ParseJSONValue(nested(kMaxJSONDepth / 2 + 1, "[{\"a\":", "}]", "1")).has_value());
  // Unclosed and far too deep: refused without running out of stack.
  EXPECT_FALSE(ParseJSONValue(std::string(100000, '[')).has_value());
  // The closed form is refused too, so the depth check must come before any deep recursion.
  EXPECT_FALSE(ParseJSONValue(nested(100000, "[", "]")).has_value());
  // Brackets inside strings do not nest.
  EXPECT_TRUE(ParseJSONValue("[\"" + std::string(100000, '[') + "\"]").has_value());
}

// ParseJSONPrefix skips leading white space and returns rest starting right after the value, with
// its trailing white space kept. After a closing bracket or brace the next value may follow at
// once ("{}{}"). A -0 is read as the float -0.0.
TEST(ParseJSONPrefixTest, ReadsOneValueAndLeavesTheRest) {
  struct Case {
    std::string text;
    Json want;
    std::string rest;
  };
  const Case cases[] = {
      {"{} {}", Json::object(), " {}"},
      {"{}{}", Json::object(), "{}"},
      {" [1]x", Json{1}, "x"},
      {"{\"a\":\"} \"}\n", Json{{"a", "} "}}, "\n"},
      {"\"a b\" c", "a b", " c"},
      {"1 2", 1, " 2"},
      {"-0\t", -0.0, "\t"},
      {"true", true, ""},
      {"[[],{}] ,", Json{Json::array(), Json::object()}, " ,"},
  };
  for (const Case& c : cases) {
    const Result<JSONPrefix> prefix = ParseJSONPrefix(c.text);
    ASSERT_TRUE(prefix.has_value()) << c.text << ": " << prefix.error().Text();
    EXPECT_EQ(prefix->value, c.want) << c.text;
    EXPECT_EQ(prefix->rest, c.rest) << c.text;
  }
  // A value that is not followed by white space or its end is an error, as
  // for a stream decoder.
  EXPECT_FALSE(ParseJSONPrefix("1x").has_value());
  // A string runs into "b" and a literal into "[": for these, as for numbers, the following byte
  // must be white space or the end.
  EXPECT_FALSE(ParseJSONPrefix("\"a\"b").has_value());
  EXPECT_FALSE(ParseJSONPrefix("null[]").has_value());
  // A prefix of blank text gives the same no-value error as ParseJSONValue. This is how a caller
  // detects a clean end after the first value.
  EXPECT_TRUE(ParseJSONPrefix("").error().Is(kErrJSONNoValue));
  EXPECT_TRUE(ParseJSONPrefix(" \n").error().Is(kErrJSONNoValue));
}

// The three outcomes a reader of "one value, then nothing" must tell apart.
TEST(ParseJSONPrefixTest, SecondValueAfterTheFirst) {
  // clean_end means rest is blank, so the second parse fails with kErrJSONNoValue. second_value
  // means a full value follows. When both are false, the rest is junk or an unfinished value such
  // as "[".
  struct Case {
    std::string text;
    bool clean_end;
    bool second_value;
  };
  const Case cases[] = {
      {"{} \n", true, false}, {"{}", true, false},    {"{} {}", false, true},
      {"{}[]", false, true},  {"{} x", false, false}, {"{} [", false, false},
  };
  for (const Case& c : cases) {
    const Result<JSONPrefix> first = ParseJSONPrefix(c.text);
    ASSERT_TRUE(first.has_value()) << c.text;
    // rest is parsed the same way as a fresh input, so "{} [" fails there with a syntax error, not
    // a no-value error.
    const Result<JSONPrefix> second = ParseJSONPrefix(first->rest);
    EXPECT_EQ(second.has_value(), c.second_value) << c.text;
    EXPECT_EQ(!second.has_value() && second.error().Is(kErrJSONNoValue), c.clean_end) << c.text;
  }
}

// A record read with every kind of field.
struct Record {
  std::string name;
  bool enabled = false;
  std::uint16_t port = 0;
  std::uint32_t mtu = 0;
  std::uint64_t counter = 0;
  // Read with Texts, where a null element becomes an empty string.
  std::vector<std::string> tags;
};

// No reader call returns early. Finish reports the first problem in the order of the calls: name
// before port, whatever order the keys have in the text.
Result<Record> ReadRecord(const Json& value) {
  Record record;
  ObjectReader reader(value, "record");
  reader.Text("name", record.name);
  reader.Bool("enabled", record.enabled);
  reader.Uint16("port", record.port);
  reader.Uint32("mtu", record.mtu);
  reader.Uint64("counter", record.counter);
  reader.Texts("tags", record.tags);
  // Keys never read (or ignored) make Finish fail even when every read field was fine.
  if (Result<void> done = reader.Finish(); !done) return done.error();
  return record;
}

// Keys come in any order, and a null inside the tags list is read as "". Each numeric field is
// given its type's largest value.
TEST(ObjectReaderTest, ReadsARecord) {
  const Result<Record> record = ReadRecord(
      Parse(R"({"tags":["a",null,"b"],"name":"n","enabled":true,"port":65535,"mtu":4294967295,)"
            R"("counter":18446744073709551615})"));
  ASSERT_TRUE(record.has_value()) << record.error().Text();
  EXPECT_EQ(record->name, "n");
  EXPECT_TRUE(record->enabled);
  EXPECT_EQ(record->port, 65535);
  EXPECT_EQ(record->mtu, 4294967295u);
  EXPECT_EQ(record->counter, 18446744073709551615u);
  EXPECT_EQ(record->tags, (std::vector<std::string>{"a", "", "b"}));

  // Absent keys and nulls leave the zero values.
  const Result<Record> empty = ReadRecord(
      Parse(R"({"name":null,"enabled":null,"port":null,"mtu":null,"counter":null,"tags":null})"));
  // Every field was null, so each kept its default and Finish still succeeds.
  ASSERT_TRUE(empty.has_value()) << empty.error().Text();
  EXPECT_EQ(empty->name, "");
  EXPECT_EQ(empty->port, 0);
  EXPECT_TRUE(empty->tags.empty());
  // An empty object is accepted, since no field is required.
  EXPECT_TRUE(ReadRecord(Parse("{}")).has_value());
}

// Unsigned reads take only numbers the parser stored as integers. 1.0, 1e2, 0e0 and -0 are refused
// even though they are whole, and so is any negative number. The error prints a float the way Go
// does, with ".0": 1e2 is shown as "100.0".
TEST(ObjectReaderTest, UnsignedFieldsTakeOnlyPlainIntegersInRange) {
  struct Case {
    std::string value;
    std::string error;  // empty when accepted
  };
  const std::string kPrefix = "json: cannot unmarshal ";
  const Case uint16_cases[] = {
      {"0", ""},
      {"65535", ""},
      {"00", "parse"},
      {"65536", "number 65536 into field record.port of type uint16"},
      {"1.0", "number 1.0 into field record.port of type uint16"},
      {"1e2", "number 100.0 into field record.port of type uint16"},
      {"1E2", "number 100.0 into field record.port of type uint16"},
      {"0e0", "number 0.0 into field record.port of type uint16"},
      {"-1", "number -1 into field record.port of type uint16"},
      {"-0", "number -0.0 into field record.port of type uint16"},
      {"\"1\"", "string into field record.port of type uint16"},
      {"true", "bool into field record.port of type uint16"},
      {"[]", "array into field record.port of type uint16"},
      {"{}", "object into field record.port of type uint16"},
  };
  // Only the -0 is told apart: the 0 beside it, and "-0" inside a text, are
  // read as usual.
  {
    // The parser keeps -0 as a float, while 0 stays unsigned, which is why Uint16 refuses only the
    // -0.
    const Result<Json> value = ParseJSONValue(R"({"zero":0,"text":"-0","port":[-0]})");
    ASSERT_TRUE(value.has_value());
    EXPECT_TRUE((*value)["zero"].is_number_unsigned());
    EXPECT_EQ((*value)["text"], "-0");
    EXPECT_TRUE((*value)["port"][0].is_number_float());
  }
  for (const Case& c : uint16_cases) {
    const Result<Json> value = ParseJSONValue(R"({"port":)" + c.value + "}");
    // "parse" marks inputs the parser itself refuses, such as the leading zero in "00".
    if (c.error == "parse") {
      EXPECT_FALSE(value.has_value()) << c.value;
      continue;
    }
    ASSERT_TRUE(value.has_value()) << c.value;
    // The target starts at 7 so a failed read can be seen to leave it unchanged.
    std::uint16_t port = 7;
    ObjectReader reader(*value, "record");
    // kPresent reports that the key holds a non-null value, even when that value then fails
    // conversion.
    EXPECT_EQ(reader.Uint16("port", port), Presence::kPresent);
    const Result<void> done = reader.Finish();
    if (c.error.empty()) {
      EXPECT_TRUE(done.has_value()) << c.value << ": " << done.error().Text();
      // Comparing to_string(port) with the input works because every accepted input is written in
      // canonical form.
      EXPECT_EQ(std::to_string(port), c.value);
    } else {
      ASSERT_FALSE(done.has_value()) << c.value;
      EXPECT_EQ(done.error().Text(), kPrefix + c.error);
      EXPECT_EQ(port, 7) << c.value;  // left as it was
    }
  }

  // 2^64 no longer fits uint64, so it is stored as a float and printed as 1.8446744073709552e+19.
  // The most negative int64 stays an integer and is printed that way.
  const Case uint64_cases[] = {
      {"18446744073709551615", ""},
      {"18446744073709551616",
       "number 1.8446744073709552e+19 into field record.counter of type uint64"},
      {"-9223372036854775808",
       "number -9223372036854775808 into field record.counter of type uint64"},
      {"1.5", "number 1.5 into field record.counter of type uint64"},
  };
  for (const Case& c : uint64_cases) {
    std::uint64_t counter = 7;
    const Json value = Parse(R"({"counter":)" + c.value + "}");
    ObjectReader reader(value, "record");
    reader.Uint64("counter", counter);
    const Result<void> done = reader.Finish();
    if (c.error.empty()) {
      EXPECT_TRUE(done.has_value()) << c.value;
      EXPECT_EQ(std::to_string(counter), c.value);
    } else {
      ASSERT_FALSE(done.has_value()) << c.value;
      EXPECT_EQ(done.error().Text(), kPrefix + c.error);
      EXPECT_EQ(counter, 7u);
    }
  }

  // 4294967296 is one past the uint32 range: it is refused and mtu is left at 7.
  std::uint32_t mtu = 7;
  const Json big = Parse(R"({"mtu":4294967296})");
  ObjectReader too_big(big, "record");
  too_big.Uint32("mtu", mtu);
  EXPECT_FALSE(too_big.Finish().has_value());
  EXPECT_EQ(mtu, 7u);
}

// Integers built in code are signed, and Uint16 takes them when they are non-negative and in
// range. Ignore("c") is needed, since otherwise Finish would report c as unknown.
TEST(ObjectReaderTest, AcceptsIntegersBuiltInCode) {
  // Json(5) is a signed integer, unlike the parser's unsigned 5.
  const Json value{{"a", 0}, {"b", 5}, {"c", -5}, {"d", 5u}};
  std::uint16_t a = 9;
  std::uint16_t b = 0;
  std::uint16_t d = 0;
  ObjectReader reader(value);
  reader.Uint16("a", a);
  reader.Uint16("b", b);
  reader.Uint16("d", d);
  reader.Ignore("c");
  EXPECT_TRUE(reader.Finish().has_value());
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 5);
  EXPECT_EQ(d, 5);

  std::uint16_t c = 0;
  const Json negative_value{{"c", -5}};
  ObjectReader negative(negative_value);
  negative.Uint16("c", c);
  const Result<void> done = negative.Finish();
  ASSERT_FALSE(done.has_value());
  // With no name given to the reader, the field is named by its key alone, with no prefix.
  EXPECT_EQ(done.error().Text(), "json: cannot unmarshal number -5 into field c of type uint16");
}

// Strings, bools, arrays and objects are named by kind in the error, and numbers by kind and
// value. A top-level value that is not an object reports "into value of type record". Unknown keys
// are matched exactly, with case and spaces counting. "a" is named before "b", which is byte
// order, not order in the text.
TEST(ObjectReaderTest, RefusesValuesOfTheWrongType) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"name":1})", "json: cannot unmarshal number 1 into field record.name of type string"},
      {R"({"name":true})", "json: cannot unmarshal bool into field record.name of type string"},
      {R"({"name":["x"]})", "json: cannot unmarshal array into field record.name of type string"},
      {R"({"enabled":"true"})",
       "json: cannot unmarshal string into field record.enabled of type bool"},
      {R"({"enabled":1})",
       "json: cannot unmarshal number 1 into field record.enabled of type bool"},
      {R"({"tags":"a"})", "json: cannot unmarshal string into field record.tags of type array"},
      {R"({"tags":["a",1]})",
       "json: cannot unmarshal number 1 into field record.tags of type string"},
      {R"({"tags":{}})", "json: cannot unmarshal object into field record.tags of type array"},
      {R"([])", "json: cannot unmarshal array into value of type record"},
      {R"("x")", "json: cannot unmarshal string into value of type record"},
      // The first problem is the one reported, even before unknown keys.
      {R"({"zzz":1,"port":-1,"name":2})",
       "json: cannot unmarshal number 2 into field record.name of type string"},
      {R"({"other":1})", R"(json: unknown field "other")"},
      {R"({"Name":"x"})", R"(json: unknown field "Name")"},
      {R"({"name ":"x"})", R"(json: unknown field "name ")"},
      {R"({"b":1,"a":2})", R"(json: unknown field "a")"},
  };
  for (const Case& c : cases) {
    const Result<Record> record = ReadRecord(Parse(c.text));
    ASSERT_FALSE(record.has_value()) << c.text;
    EXPECT_EQ(record.error().Text(), c.error) << c.text;
  }

  // A value error leaves the field as it was.
  Record record;
  // Filled in advance so the failed read can be seen to keep the old list.
  record.tags = {"kept"};
  const Json bad_tags = Parse(R"({"tags":["a",2]})");
  ObjectReader reader(bad_tags);
  reader.Texts("tags", record.tags);
  EXPECT_EQ(record.tags, std::vector<std::string>{"kept"});
  // Null empties a list.
  const Json no_tags = Parse(R"({"tags":null})");
  // Unlike scalar reads, a null list is cleared, and the read returns kNull.
  ObjectReader null_tags(no_tags);
  EXPECT_EQ(null_tags.Texts("tags", record.tags), Presence::kNull);
  EXPECT_TRUE(record.tags.empty());
}

// kAbsent and kNull leave scalar targets untouched, while kPresent writes them. An Object callback
// runs only for a present value. Value returns a pointer to the member or nullptr, and counts as
// reading the key: Finish succeeds because every key, including "m", was touched.
TEST(ObjectReaderTest, ReportsPresence) {
  const Json value = Parse(R"({"s":"x","n":null,"b":false,"u":0,"l":[],"o":{},"m":{}})");
  ObjectReader reader(value);
  std::string text = "kept";
  bool flag = true;
  std::uint64_t number = 3;
  std::vector<std::string> list{"kept"};
  EXPECT_EQ(reader.Text("absent", text), Presence::kAbsent);
  EXPECT_EQ(reader.Text("n", text), Presence::kNull);
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(reader.Bool("n", flag), Presence::kNull);
  EXPECT_EQ(reader.Uint64("n", number), Presence::kNull);
  EXPECT_TRUE(flag);
  EXPECT_EQ(number, 3u);
  EXPECT_EQ(reader.Text("s", text), Presence::kPresent);
  EXPECT_EQ(reader.Bool("b", flag), Presence::kPresent);
  EXPECT_EQ(reader.Uint64("u", number), Presence::kPresent);
  EXPECT_EQ(reader.Texts("l", list), Presence::kPresent);
  EXPECT_EQ(text, "x");
  EXPECT_FALSE(flag);
  EXPECT_EQ(number, 0u);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(reader.Object("o", [](ObjectReader&) {}), Presence::kPresent);
  EXPECT_EQ(reader.Object("n", [](ObjectReader&) { ADD_FAILURE() << "read of null"; }),
            Presence::kNull);
  EXPECT_EQ(reader.Object("none", [](ObjectReader&) { ADD_FAILURE() << "read of absent"; }),
            Presence::kAbsent);
  EXPECT_EQ(reader.Value("none"), nullptr);
  ASSERT_NE(reader.Value("m"), nullptr);
  EXPECT_TRUE(reader.Value("m")->is_object());
  EXPECT_TRUE(reader.Finish().has_value());

  const Json null_value;
  // A null record reads every key as absent and finishes cleanly.
  ObjectReader null_record(null_value, "record");
  EXPECT_TRUE(null_record.IsNull());
  EXPECT_EQ(null_record.Text("s", text), Presence::kAbsent);
  EXPECT_TRUE(null_record.Finish().has_value());
}

// Finish can be called more than once. Ignore after a failed Finish marks the key as known, and
// ignoring a key that is not in the object has no effect.
TEST(ObjectReaderTest, IgnoredKeysAreKnown) {
  const Json value = Parse(R"({"a":1,"legacy":{"anything":[1]}})");
  ObjectReader reader(value);
  std::uint16_t a = 0;
  reader.Uint16("a", a);
  EXPECT_EQ(reader.Finish().error().Text(), R"(json: unknown field "legacy")");
  reader.Ignore("legacy");
  reader.Ignore("never-there");
  EXPECT_TRUE(reader.Finish().has_value());
}

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

// Calls no Finish here: the inner reader's problems and unknown keys reach the enclosing reader.
void ReadEndpoint(ObjectReader& reader, Endpoint& endpoint) {
  reader.Text("host", endpoint.host);
  reader.Uint16("port", endpoint.port);
}

// Object and Objects give each callback an inner reader whose field path extends the outer one.
// Objects runs the callback for a null element too, as an object with every key absent: others[1]
// is a default Endpoint.
TEST(ObjectReaderTest, ReadsNestedRecords) {
  const Json value =
      Parse(R"({"primary":{"host":"a","port":1},"others":[{"host":"b"},null,{"port":3}],)"
            R"("by_name":{"z":{"port":26},"\u00e9":{"port":233},"a":{"port":1}}})");
  Endpoint primary;
  std::vector<Endpoint> others;
  std::vector<std::pair<std::string, std::uint16_t>> by_name;
  ObjectReader reader(value, "config");
  reader.Object("primary", [&](ObjectReader& inner) { ReadEndpoint(inner, primary); });
  reader.Objects("others",
                 [&](ObjectReader& inner) { ReadEndpoint(inner, others.emplace_back()); });
  // Map passes each name with its raw member. This callback builds its own reader with a path and
  // returns its Finish, which makes its errors the Map's errors.
  reader.Map("by_name", [&](const std::string& name, const Json& member) -> Result<void> {
    ObjectReader inner(member, "config.by_name");
    Endpoint endpoint;
    ReadEndpoint(inner, endpoint);
    by_name.emplace_back(name, endpoint.port);
    return inner.Finish();
  });
  // Finish is called a second time only to print the error it returned.
  ASSERT_TRUE(reader.Finish().has_value()) << reader.Finish().error().Text();
  EXPECT_EQ(primary.host, "a");
  EXPECT_EQ(primary.port, 1);
  ASSERT_EQ(others.size(), 3u);
  EXPECT_EQ(others[0].host, "b");
  EXPECT_EQ(others[1].host, "");
  EXPECT_EQ(others[2].port, 3);
  // Map members come in byte order of their names.
  const std::vector<std::pair<std::string, std::uint16_t>> want{
      {"a", 1}, {"z", 26}, {"\xc3\xa9", 233}};
  // The é key (0xC3 0xA9) sorts after "z" because bytes are compared as unsigned values.
  EXPECT_EQ(by_name, want);
}

// Nested paths are joined with dots and leave out array indices ("config.others.port"). Unknown
// keys found by inner readers are reported by the top reader. Errors returned from Array or Map
// callbacks come out unchanged, with no path added.
TEST(ObjectReaderTest, NestedProblemsReachTheTopReader) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"primary":{"port":"1"}})",
       "json: cannot unmarshal string into field config.primary.port of type uint16"},
      {R"({"primary":{"port":1,"extra":true}})", R"(json: unknown field "extra")"},
      {R"({"primary":5})",
       "json: cannot unmarshal number 5 into field config.primary of type object"},
      {R"({"others":{}})", "json: cannot unmarshal object into field config.others of type array"},
      {R"({"others":[{},"x"]})",
       "json: cannot unmarshal string into field config.others of type object"},
      {R"({"others":[{},{"port":65536}]})",
       "json: cannot unmarshal number 65536 into field config.others.port of type uint16"},
      {R"({"others":[{"x":1}]})", R"(json: unknown field "x")"},
      {R"({"list":[1,2,"x",4]})", "element 2: not a number"},
      {R"({"map":[]})", "json: cannot unmarshal array into field config.map of type object"},
      {R"({"map":{"a":"x","b":1}})", "member b: not a text"},
  };
  for (const Case& c : cases) {
    Endpoint endpoint;
    std::vector<int> visited;
    const Json value = Parse(c.text);
    ObjectReader reader(value, "config");
    reader.Object("primary", [&](ObjectReader& inner) { ReadEndpoint(inner, endpoint); });
    reader.Objects("others", [&](ObjectReader& inner) { ReadEndpoint(inner, endpoint); });
    std::size_t index = 0;
    // The index is recorded before the check and advanced only on success, so the failing third
    // element ends the walk with {0, 1, 2} visited.
    reader.Array("list", [&](const Json& element) -> Result<void> {
      visited.push_back(static_cast<int>(index));
      if (!element.is_number()) return Error::New(Format("element %d: not a number", index));
      ++index;
      return {};
    });
    reader.Map("map", [&](const std::string& name, const Json& member) -> Result<void> {
      if (!member.is_string()) return Error::New("member " + name + ": not a text");
      return {};
    });
    const Result<void> done = reader.Finish();
    ASSERT_FALSE(done.has_value()) << c.text;
    EXPECT_EQ(done.error().Text(), c.error) << c.text;
    // Only list inputs reach the Array callback, so visited is checked only for them.
    if (c.text.find("list") != std::string::npos) {
      EXPECT_EQ(visited, (std::vector<int>{0, 1, 2}));  // stops at the first error
    }
  }
}

// Fail records a caller error in sequence with the reader's own problems. Finish returns the first
// recorded: the explicit first, before the later name type error and second.
TEST(ObjectReaderTest, CallerProblemsAreKeptInOrder) {
  const Error first = Error::New("first");
  const Json value = Parse(R"({"port":1,"name":1})");
  ObjectReader reader(value);
  std::uint16_t port = 0;
  reader.Uint16("port", port);
  reader.Fail(first);
  std::string name;
  reader.Text("name", name);
  reader.Fail(Error::New("second"));
  const Result<void> done = reader.Finish();
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().Is(first));
}

}  // namespace
}  // namespace tvn
