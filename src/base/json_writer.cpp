/*
 * Writes compact JSON text. AppendJSONQuoted copies each run of bytes needing no escape in one
 * append and emits escapes between the runs. JSONWriter keeps one flag per open object or array to
 * decide where commas go, while after_key_ lets the value after a key go in without a comma.
 */
#include "base/json_writer.h"

#include "base/text.h"

namespace tvn {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

void AppendJSONQuoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  // Appends the pending run [start, i). It must run before any escape is written, or output order
  // would break.
  const auto flush = [&] { out.append(text.substr(start, i - start)); };
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte >= 0x20 && byte != '"' && byte != '\\' && byte != '<' && byte != '>' &&
          byte != '&') {
        ++i;
        continue;
      }
      flush();
      switch (byte) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHexDigits[byte >> 4];
          out += kHexDigits[byte & 0xF];
      }
      start = ++i;
      continue;
    }
    const DecodedRune rune = DecodeRune(text.substr(i));
    if (!rune.valid) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // These two valid three-byte characters are escaped, and the whole sequence is consumed.
    if (rune.rune == 0x2028 || rune.rune == 0x2029) {
      flush();
      out += rune.rune == 0x2028 ? "\\u2028" : "\\u2029";
      start = i += rune.size;
      continue;
    }
    i += rune.size;
  }
  flush();
  out += '"';
}

std::string JSONQuote(std::string_view text) {
  std::string out;
  AppendJSONQuoted(out, text);
  return out;
}

// A value after Key needs no comma, since the key already placed one. At top level there is no
// container and no comma. Otherwise a comma goes before every member but the first.
void JSONWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_members_.empty()) return;
  if (has_members_.back()) out_ += ',';
  has_members_.back() = true;
}

void JSONWriter::Open(char bracket) {
  BeforeValue();
  out_ += bracket;
  has_members_.push_back(false);
}

void JSONWriter::Close(char bracket) {
  out_ += bracket;
  // The guard keeps an unmatched End call from popping an empty stack.
  if (!has_members_.empty()) has_members_.pop_back();
}

JSONWriter& JSONWriter::BeginObject() {
  Open('{');
  return *this;
}

JSONWriter& JSONWriter::EndObject() {
  Close('}');
  return *this;
}

JSONWriter& JSONWriter::BeginArray() {
  Open('[');
  return *this;
}

JSONWriter& JSONWriter::EndArray() {
  Close(']');
  return *this;
}

JSONWriter& JSONWriter::Key(std::string_view name) {
  BeforeValue();
  AppendJSONQuoted(out_, name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JSONWriter& JSONWriter::String(std::string_view text) {
  BeforeValue();
  AppendJSONQuoted(out_, text);
  return *this;
}

JSONWriter& JSONWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JSONWriter& JSONWriter::Uint(std::uint64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

JSONWriter& JSONWriter::Int(std::int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

JSONWriter& JSONWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JSONWriter& JSONWriter::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
  return *this;
}

}  // namespace tvn
