/*
 * Strict JSON reading on top of nlohmann. ScanValue first finds where the first value ends, limits
 * nesting, repairs invalid UTF-8 and lone surrogate escapes inside strings, and notes any integer
 * -0; ParseScanned then parses only that slice and turns every nlohmann exception into an Error.
 * ParseJSONValue adds that only white space may follow. ObjectReader walks a parsed object key by
 * key, keeps the first error, and remembers each named key so that Finish() can refuse the rest.
 */
#include "base/json.h"

#include <algorithm>
#include <exception>

#include "base/format.h"
#include "base/secret.h"
#include "base/text.h"

namespace tvn {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kReplacementEscape = "\\ufffd";
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 code unit of a "\uXXXX" escape at `at`, or -1.
int EscapedUnit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// High surrogates are D800–DBFF, low DC00–DFFF; -1 from a failed EscapedUnit is neither.
bool IsHighSurrogate(int unit) {
  return unit >= 0xD800 && unit < 0xDC00;
}
bool IsLowSurrogate(int unit) {
  return unit >= 0xDC00 && unit < 0xE000;
}

// Go's quoting of a single byte in syntax errors: 'x'.
std::string QuoteByte(char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  // Other bytes are quoted as a single rune, and the outer double quotes of Quote() are swapped
  // for single ones.
  std::string rune;
  AppendRune(rune, static_cast<unsigned char>(c));
  const std::string quoted = Quote(rune);
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

// Where the first value of a text ends, and the text up to there with its
// strings repaired when they needed it.
struct ScannedValue {
  // An offset into the original text, even when `repaired` is set.
  std::size_t end = 0;
  std::optional<std::string> repaired;
  // The value holds the integer -0, which only the (much slower) callback
  // parse can tell from 0.
  bool negative_zero = false;
};

// "-0" is an integer only when no digit, point or exponent follows: "-0," and "-0]" qualify,
// "-0.5", "-01" and "-0e1" do not.
bool EndsNumber(std::string_view text, std::size_t at) {
  if (at >= text.size()) return true;
  const char c = text[at];
  return !((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E');
}

// Finds the end of the first value (an object or array ends at its closing
// bracket, anything else at the next white space outside a string), refuses
// nesting beyond kMaxJSONDepth before the recursive parts of nlohmann see it,
// and replaces invalid UTF-8 and unpaired surrogate escapes inside strings by
// U+FFFD, which nlohmann would refuse and Go accepts. Syntax is left to the
// parser: for invalid input this scan only has to stop somewhere.
Result<ScannedValue> ScanValue(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsWhiteSpace(text[i]))
    ++i;
  if (i == text.size()) return kErrJSONNoValue;
  // nlohmann skips a byte order mark at the start of its input; Go refuses it.
  if (text.substr(i).starts_with(kByteOrderMark)) {
    return Errorf("json: parse error at byte %d: unexpected byte order mark", i + 1);
  }

  // `end` defaults to the text size, so a scalar at the very end or an unclosed object runs to the
  // end and the parser reports any error.
  ScannedValue scanned{text.size(), std::nullopt, false};
  std::size_t copied = 0;
  // Copies the untouched span since the last replacement, then the substitute, and moves `copied`
  // past the replaced bytes; the tail is appended after the loop. `repaired` is created on first
  // use, so clean input is parsed in place.
  const auto replace = [&](std::size_t at, std::size_t size, std::string_view with) {
    if (!scanned.repaired) scanned.repaired.emplace();
    scanned.repaired->append(text.substr(copied, at - copied));
    scanned.repaired->append(with);
    copied = at + size;
  };

  // Decided by the first byte: a scalar ends at white space, an object or array at the bracket
  // that brings depth back to 0.
  const bool structured = text[i] == '{' || text[i] == '[';
  std::ptrdiff_t depth = 0;
  bool in_string = false;
  while (i < text.size()) {
    const char c = text[i];
    if (in_string) {
      if (c == '"') {
        in_string = false;
        ++i;
      } else if (c == '\\') {
        // A valid high-low pair is kept as 12 bytes; a lone surrogate is overwritten; any other
        // escape skips two bytes, enough that \" does not end the string.
        const int unit = EscapedUnit(text, i);
        if (IsHighSurrogate(unit) && IsLowSurrogate(EscapedUnit(text, i + 6))) {
          i += 12;
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
          replace(i, 6, kReplacementEscape);
          i += 6;
        } else {
          i += 2;
        }
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        const DecodedRune rune = DecodeRune(text.substr(i));
        // Only the first byte of an invalid sequence is replaced; scanning resumes after rune.size
        // bytes.
        if (!rune.valid) replace(i, 1, kReplacementCharacter);
        i += rune.size;
      } else {
        ++i;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '0' && EndsNumber(text, i + 2)) {
      scanned.negative_zero = true;
    } else if (c == '{' || c == '[') {
      // Brackets are not matched by kind; syntax is the parser's job.
      if (++depth > static_cast<std::ptrdiff_t>(kMaxJSONDepth)) {
        return Errorf("json: exceeded max depth at byte %d", i + 1);
      }
    } else if (c == '}' || c == ']') {
      if (--depth == 0 && structured) {
        scanned.end = i + 1;
        break;
      }
    } else if (IsWhiteSpace(c) && !structured) {
      scanned.end = i;
      break;
    }
    ++i;
  }
  if (scanned.repaired) scanned.repaired->append(text.substr(copied, scanned.end - copied));
  return scanned;
}

Result<Json> ParseScanned(std::string_view text, bool negative_zero) {
  // nlohmann reads "-0" as the integer 0; make it a float so that readers of
  // unsigned fields can tell it from "0" by type alone.
  const Json::parser_callback_t keep_negative_zero = [](int, Json::parse_event_t event,
                                                        Json& parsed) {
    // nlohmann stores "0" as number_unsigned, so an integer 0 here can only come from "-0"; it
    // becomes -0.0, which ReadUnsigned then refuses as not an integer.
    if (event == Json::parse_event_t::value && parsed.type() == Json::value_t::number_integer &&
        parsed.get<std::int64_t>() == 0) {
      parsed = -0.0;
    }
    return true;
  };
  try {
    // Only the scanned slice reaches nlohmann, so text after the value cannot fail this parse;
    // comments are refused.
    return Json::parse(text.data(), text.data() + text.size(),
                       negative_zero ? keep_negative_zero : nullptr,
                       /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const Json::parse_error& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 4: <detail>"
    std::string_view detail = e.what();
    if (const auto colon = detail.find(": "); colon != std::string_view::npos) {
      detail.remove_prefix(colon + 2);
    }
    // The message keeps nlohmann's detail after its location, and the position comes from e.byte.
    return Errorf("json: parse error at byte %d: %s", e.byte, detail);
  } catch (const Json::exception& e) {
    // "[json.exception.out_of_range.406] number overflow parsing '1e400'"
    std::string_view detail = e.what();
    if (const auto close = detail.find("] "); close != std::string_view::npos) {
      detail.remove_prefix(close + 2);
    }
    return Errorf("json: %s", detail);
  } catch (const std::exception& e) {
    return Errorf("json: %s", e.what());
  }
}

std::string Describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Numbers carry their text so that the error shows the offending value, e.g. "number 70000".
      return "number " + value.dump();
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::null:
      return "null";
    default:
      return "value";
  }
}

}  // namespace

Result<JSONPrefix> ParseJSONPrefix(std::string_view text) {
  Result<ScannedValue> scanned = ScanValue(text);
  if (!scanned) return scanned.error();
  Result<Json> value =
      ParseScanned(scanned->repaired ? *scanned->repaired : text.substr(0, scanned->end),
                   scanned->negative_zero);
  if (!value) return value.error();
  return JSONPrefix{std::move(*value), text.substr(scanned->end)};
}

Result<Json> ParseJSONValue(std::string_view text) {
  Result<JSONPrefix> prefix = ParseJSONPrefix(text);
  if (!prefix) return prefix.error();
  const std::string_view rest = prefix->rest;
  const auto extra = std::find_if_not(rest.begin(), rest.end(), IsWhiteSpace);
  if (extra != rest.end()) {
    // Offset in the original text: for "1 x" the scalar ends at 1, rest is " x", the extra byte is
    // its second, so at = 3 - 2 + 1 = 2 and the message says byte 3.
    const std::size_t at = text.size() - rest.size() + (extra - rest.begin());
    return Errorf("json: invalid character %s after top-level value at byte %d", QuoteByte(*extra),
                  at + 1);
  }
  return std::move(prefix->value);
}

ObjectReader::ObjectReader(const Json& value, std::string type) : type_(std::move(type)) {
  // For null, object_ stays null, so every read gives kAbsent and Finish() succeeds; any other
  // kind records the error and also leaves object_ null.
  if (value.is_object()) {
    object_ = &value;
  } else if (value.is_null()) {
    is_null_ = true;
  } else {
    Fail(Errorf("json: cannot unmarshal %s into value of type %s", Describe(value),
                type_.empty() ? std::string("object") : type_));
  }
}

const Json* ObjectReader::Value(std::string_view key) {
  if (object_ == nullptr) return nullptr;
  const auto found = object_->find(key);
  if (found == object_->end()) return nullptr;
  // The key's address is stored, not a copy: Finish() matches members by identity, so naming a key
  // twice only adds a duplicate pointer.
  known_.push_back(&found.key());
  return &found.value();
}

const Json* ObjectReader::Find(std::string_view key, Json::value_t kind, std::string_view type,
                               Presence& presence) {
  const Json* value = Value(key);
  if (value == nullptr) {
    presence = Presence::kAbsent;
    return nullptr;
  }
  if (value->is_null()) {
    presence = Presence::kNull;
    return nullptr;
  }
  presence = Presence::kPresent;
  // A wrong kind records a type error yet still reports kPresent, so the caller knows the key was
  // there.
  if (value->type() != kind) {
    TypeError(key, *value, type);
    return nullptr;
  }
  return value;
}

Presence ObjectReader::Text(std::string_view key, std::string& out) {
  Presence presence;
  if (const Json* value = Find(key, Json::value_t::string, "string", presence)) {
    out = value->get_ref<const std::string&>();
  }
  return presence;
}

Presence ObjectReader::Bool(std::string_view key, bool& out) {
  Presence presence;
  if (const Json* value = Find(key, Json::value_t::boolean, "bool", presence)) {
    out = value->get<bool>();
  }
  return presence;
}

Presence ObjectReader::ReadUnsigned(std::string_view key, std::uint64_t max, std::string_view type,
                                    std::optional<std::uint64_t>& out) {
  const Json* value = Value(key);
  if (value == nullptr) return Presence::kAbsent;
  if (value->is_null()) return Presence::kNull;
  // The parser gives number_unsigned exactly to digits without sign, fraction
  // or exponent that fit 64 bits, and never number_integer for a value >= 0
  // (see keep_negative_zero); integers built in code may be number_integer.
  std::optional<std::uint64_t> number;
  // Only integers of at least zero pass: "70000" read as Uint16 exceeds 65535, and "1.0", "1e2",
  // "-1" and "-0" (held as -0.0) have no such value; each records a type error, leaves `out` unset
  // and reports kPresent.
  if (value->type() == Json::value_t::number_unsigned) {
    number = value->get<std::uint64_t>();
  } else if (value->type() == Json::value_t::number_integer && value->get<std::int64_t>() >= 0) {
    number = static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  if (!number || *number > max) {
    TypeError(key, *value, type);
  } else {
    out = number;
  }
  return Presence::kPresent;
}

Presence ObjectReader::Uint16(std::string_view key, std::uint16_t& out) {
  std::optional<std::uint64_t> number;
  const Presence presence = ReadUnsigned(key, UINT16_MAX, "uint16", number);
  if (number) out = static_cast<std::uint16_t>(*number);
  return presence;
}

Presence ObjectReader::Uint32(std::string_view key, std::uint32_t& out) {
  std::optional<std::uint64_t> number;
  const Presence presence = ReadUnsigned(key, UINT32_MAX, "uint32", number);
  if (number) out = static_cast<std::uint32_t>(*number);
  return presence;
}

Presence ObjectReader::Uint64(std::string_view key, std::uint64_t& out) {
  std::optional<std::uint64_t> number;
  const Presence presence = ReadUnsigned(key, UINT64_MAX, "uint64", number);
  if (number) out = static_cast<std::uint64_t>(*number);
  return presence;
}

Presence ObjectReader::Texts(std::string_view key, std::vector<std::string>& out) {
  Presence presence;
  const Json* value = Find(key, Json::value_t::array, "array", presence);
  // Null empties the list; absence or a wrong kind leaves it as it was.
  if (presence == Presence::kNull) out.clear();
  if (value == nullptr) return presence;
  // Built apart so that a bad element leaves `out` unchanged.
  std::vector<std::string> texts;
  texts.reserve(value->size());
  for (const Json& element : *value) {
    if (element.is_string()) {
      texts.push_back(element.get_ref<const std::string&>());
    } else if (element.is_null()) {
      texts.emplace_back();
    } else {
      TypeError(key, element, "string");
      return presence;
    }
  }
  out = std::move(texts);
  return presence;
}

void ObjectReader::Fail(Error error) {
  if (!error_) error_ = std::move(error);
}

Result<void> ObjectReader::Finish() const {
  // A recorded error takes precedence over unknown keys.
  if (error_) return *error_;
  if (object_ == nullptr) return {};
  // Reports the first member, in the object's own order, whose key no read named; each member
  // searches known_ linearly.
  for (auto member = object_->begin(); member != object_->end(); ++member) {
    if (std::find(known_.begin(), known_.end(), &member.key()) == known_.end()) {
      return Errorf("json: unknown field %q", member.key());
    }
  }
  return {};
}

void ObjectReader::TypeError(std::string_view key, const Json& value, std::string_view type) {
  Fail(Errorf("json: cannot unmarshal %s into field %s of type %s", Describe(value), FieldName(key),
              type));
}

std::string ObjectReader::FieldName(std::string_view key) const {
  // e.g. "diskEnrollment.listen_port"; nested readers get FieldName(key) as their type, so names
  // chain through levels.
  if (type_.empty()) return std::string(key);
  std::string name = type_;
  name += '.';
  name += key;
  return name;
}

void ZeroJSONStrings(nlohmann::json& value) {
  // Values are zeroed in place; object keys are not, since iterating an object yields only its
  // values.
  if (value.is_string()) {
    SecureZero(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (nlohmann::json& element : value)
      ZeroJSONStrings(element);
  }
}

}  // namespace tvn
