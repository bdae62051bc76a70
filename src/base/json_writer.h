// Canonical JSON text as Go's encoding/json writes it: compact, members in the
// order the caller writes them, maps sorted by key in byte order, and strings
// escaped with HTML-safe escaping.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tvn {

// A JSON string literal: `"` and `\` escaped, \n \r \t as such, other bytes
// below 0x20 as \u00xx (lower-case hex), `<` `>` `&` as \u003c \u003e \u0026,
// U+2028 and U+2029 as \u2028 \u2029, each byte of invalid UTF-8 as \ufffd;
// everything else (DEL and valid non-ASCII included) as it is.
std::string JSONQuote(std::string_view text);
void AppendJSONQuoted(std::string& out, std::string_view text);

// Writes compact JSON, inserting the commas and colons. The caller keeps the
// structure right: a Key before each value inside an object, none in arrays.
//
//   JSONWriter writer;
//   writer.BeginObject().Key("version").Uint(1).Key("names").BeginArray();
//   for (const std::string& name : names) writer.String(name);
//   writer.EndArray().EndObject();
//   std::string text = writer.Take();
class JSONWriter {
 public:
  JSONWriter& BeginObject();
  JSONWriter& EndObject();
  JSONWriter& BeginArray();
  JSONWriter& EndArray();
  JSONWriter& Key(std::string_view name);
  JSONWriter& String(std::string_view text);
  JSONWriter& Bool(bool value);
  JSONWriter& Uint(std::uint64_t value);
  JSONWriter& Int(std::int64_t value);
  JSONWriter& Null();
  // A value that already is JSON text, written as it is.
  JSONWriter& Raw(std::string_view json);

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Open(char bracket);
  void Close(char bracket);

  std::string out_;
  std::vector<bool> has_members_;  // per open object or array
  bool after_key_ = false;
};

// Byte order of texts: bytes compared as unsigned values, a prefix first.
// (std::string's own ordering, and so std::map<std::string, T>, is the same:
// char_traits<char> compares as unsigned char.)
inline bool ByteLess(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

// Writes a map (any range of pairs with a text `first`) as an object whose
// members are sorted by key in byte order; `write_value(JSONWriter&, value)`
// writes each value.
template <class Map, class Fn>
JSONWriter& WriteSortedObject(JSONWriter& writer, const Map& map, Fn&& write_value) {
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map)
    entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return ByteLess(a->first, b->first); });
  writer.BeginObject();
  for (const auto* entry : entries) {
    writer.Key(entry->first);
    write_value(writer, entry->second);
  }
  return writer.EndObject();
}

}  // namespace tvn
