// Strict JSON reading on nlohmann-json: exactly one value per text, and records
// read key by key, refusing keys, types and numbers the record does not allow.
//
// Parsing follows Go's encoding/json where nlohmann differs: invalid UTF-8 and
// unpaired surrogate escapes inside strings become U+FFFD instead of failing,
// a leading byte order mark is refused, the last of repeated keys counts, and
// nesting is limited. All nlohmann exceptions are turned into errors here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tvn {

// The text holds nothing but white space where a value should start. A reader
// of a stream of values takes it as the clean end of input.
inline const Error kErrJSONNoValue = Error::New("unexpected end of JSON input");

// Deepest nesting of arrays and objects accepted. nlohmann copies, compares
// and writes values recursively (about 1 KiB of stack per level in sanitized
// builds), so deeper input could exhaust a 1 MiB thread stack later on; no
// record comes near this.
inline constexpr std::size_t kMaxJSONDepth = 256;

// Parses exactly one JSON value: white space (blank, tab, CR, LF) may surround
// it, anything else after it is an error. Error positions count bytes of the
// text as parsed, which is the input unless invalid UTF-8 had to be replaced.
Result<nlohmann::json> ParseJSONValue(std::string_view text);

// The first value of a text and the text after it. An object or array ends at
// its closing bracket; any other value must be followed by white space or the
// end of the text, as in a stream decoder.
struct JSONPrefix {
  nlohmann::json value;
  std::string_view rest;  // a view into the parsed text
};

// Parses the value at the start of `text` (after white space) and leaves the
// rest unread. Fails with kErrJSONNoValue when only white space is left.
Result<JSONPrefix> ParseJSONPrefix(std::string_view text);

// How a key appeared in an object.
enum class Presence { kAbsent, kNull, kPresent };

// Reads one JSON object into a record, strictly. Every read names a key the
// record defines and returns how the key appeared; the record's field is only
// written when the value is valid. `null` leaves the field as it is, except for
// lists, which it empties. The first problem met is kept and returned by
// Finish(), which also refuses any key that no read (or Ignore) named.
//
//   ObjectReader reader(value, "diskEnrollment");
//   reader.Text("profile_id", record.profile_id);
//   reader.Uint16("listen_port", record.listen_port);
//   reader.Object("options", [&](ObjectReader& options) { ... });
//   if (Result<void> done = reader.Finish(); !done) return done.error();
//
// The reader refers to `value`, which must outlive it. Numbers must come from
// the parser above or be built in code as integers: the parser keeps "-0"
// apart from "0" by storing it as a floating-point -0.
class ObjectReader {
 public:
  // `type` names the record in error messages and prefixes field names
  // ("type.key"); it may be empty. A null `value` reads as an empty object
  // (IsNull() tells); any other non-object is an error.
  explicit ObjectReader(const nlohmann::json& value, std::string type = "");
  // The reader refers to the value: a temporary would be gone before the reads.
  explicit ObjectReader(nlohmann::json&& value, std::string type = "") = delete;

  bool IsNull() const { return is_null_; }

  Presence Text(std::string_view key, std::string& out);
  Presence Bool(std::string_view key, bool& out);
  // Non-negative integers written without sign, fraction or exponent, within
  // the field's range.
  Presence Uint16(std::string_view key, std::uint16_t& out);
  Presence Uint32(std::string_view key, std::uint32_t& out);
  Presence Uint64(std::string_view key, std::uint64_t& out);

  // A list of texts; a null element reads as "". Replaces `out`.
  Presence Texts(std::string_view key, std::vector<std::string>& out);

  // A nested record: `read(ObjectReader&)` reads its keys; the nested reader
  // is finished afterwards and its error becomes this reader's.
  template <class Fn>
  Presence Object(std::string_view key, Fn&& read);

  // A list of records: `read(ObjectReader&)` for each element, as Object().
  template <class Fn>
  Presence Objects(std::string_view key, Fn&& read);

  // A list of anything: `read(const nlohmann::json&) -> Result<void>` for each
  // element, in order, stopping at the first error.
  template <class Fn>
  Presence Array(std::string_view key, Fn&& read);

  // An object used as a map: `read(const std::string& name,
  // const nlohmann::json& value) -> Result<void>` for each member in byte
  // order of the names, stopping at the first error.
  template <class Fn>
  Presence Map(std::string_view key, Fn&& read);

  // The raw value of a key (null included), or nullptr when absent.
  const nlohmann::json* Value(std::string_view key);

  // Accepts a key without reading it.
  void Ignore(std::string_view key) { static_cast<void>(Value(key)); }

  // Records a problem the caller found in a value; the first problem counts.
  void Fail(Error error);

  // The first problem met, else an error for the first unknown key (in byte
  // order of the keys), else success.
  Result<void> Finish() const;

 private:
  // Finds a key and accepts it as known. Returns the value when it is present
  // and of the wanted kind; otherwise sets `presence` (and records a type
  // error for a value of another kind).
  const nlohmann::json* Find(std::string_view key, nlohmann::json::value_t kind,
                             std::string_view type, Presence& presence);
  // Sets `out` only when the value is valid.
  Presence ReadUnsigned(std::string_view key, std::uint64_t max, std::string_view type,
                        std::optional<std::uint64_t>& out);
  void TypeError(std::string_view key, const nlohmann::json& value, std::string_view type);
  std::string FieldName(std::string_view key) const;

  const nlohmann::json* object_ = nullptr;  // null for a null or invalid value
  std::string type_;
  std::vector<const std::string*> known_;  // keys of *object_ that were named
  std::optional<Error> error_;
  bool is_null_ = false;
};

template <class Fn>
Presence ObjectReader::Object(std::string_view key, Fn&& read) {
  Presence presence;
  const nlohmann::json* value = Find(key, nlohmann::json::value_t::object, "object", presence);
  if (value == nullptr) return presence;
  ObjectReader inner(*value, FieldName(key));
  read(inner);
  if (Result<void> done = inner.Finish(); !done) Fail(done.error());
  return presence;
}

template <class Fn>
Presence ObjectReader::Objects(std::string_view key, Fn&& read) {
  Presence presence;
  const nlohmann::json* value = Find(key, nlohmann::json::value_t::array, "array", presence);
  if (value == nullptr) return presence;
  for (const nlohmann::json& element : *value) {
    if (!element.is_object() && !element.is_null()) {
      TypeError(key, element, "object");
      break;
    }
    ObjectReader inner(element, FieldName(key));
    read(inner);
    if (Result<void> done = inner.Finish(); !done) {
      Fail(done.error());
      break;
    }
  }
  return presence;
}

template <class Fn>
Presence ObjectReader::Array(std::string_view key, Fn&& read) {
  Presence presence;
  const nlohmann::json* value = Find(key, nlohmann::json::value_t::array, "array", presence);
  if (value == nullptr) return presence;
  for (const nlohmann::json& element : *value) {
    if (Result<void> done = read(element); !done) {
      Fail(done.error());
      break;
    }
  }
  return presence;
}

template <class Fn>
Presence ObjectReader::Map(std::string_view key, Fn&& read) {
  Presence presence;
  const nlohmann::json* value = Find(key, nlohmann::json::value_t::object, "object", presence);
  if (value == nullptr) return presence;
  for (auto member = value->begin(); member != value->end(); ++member) {
    if (Result<void> done = read(member.key(), member.value()); !done) {
      Fail(done.error());
      break;
    }
  }
  return presence;
}

// Zeroes every string of a parsed value, at any depth: parsed texts of
// records and state can hold invites, private keys and Network Keys.
void ZeroJSONStrings(nlohmann::json& value);

// Zeroes the strings of a parsed value when it goes out of scope.
class ZeroJSONOnExit {
 public:
  explicit ZeroJSONOnExit(nlohmann::json& value) : value_(value) {}
  ZeroJSONOnExit(const ZeroJSONOnExit&) = delete;
  ZeroJSONOnExit& operator=(const ZeroJSONOnExit&) = delete;
  ~ZeroJSONOnExit() { ZeroJSONStrings(value_); }

 private:
  nlohmann::json& value_;
};

}  // namespace tvn
