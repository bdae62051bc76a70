// How the configuration text's reader and writer see one line; shared so that
// the writer refuses to put back a kept line that would read differently.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tvn::windows::config_text {

enum class Section { kNone, kInterface, kPeer };

struct Line {
  enum class Kind {
    kBlank,     // nothing but white space and a comment
    kHeader,    // "[...]"
    kKeyValue,  // "key = value"
    kMalformed  // text without "=", or "=" without a key
  };
  Kind kind = Kind::kBlank;
  std::string_view key;      // trimmed, as written
  std::string_view value;    // trimmed, comment removed
  std::string_view comment;  // from "#" to the end; empty when none
  // For kHeader: the section it names, or none when it names no known one.
  Section section = Section::kNone;
};

// A line without its line feed (and without a carriage return before it).
Line ClassifyLine(std::string_view line);

// Blanks, tabs and the other ASCII white space removed at both ends.
std::string_view TrimAscii(std::string_view text);

bool EqualFoldAscii(std::string_view a, std::string_view b);

// The InterfaceKey or PeerKey named `key` in `section` (any case).
std::optional<int> LookUpKey(Section section, std::string_view key);

// A decimal number of at most 16 bits; leading zeros accepted, no sign.
std::optional<std::uint16_t> ParseUint16(std::string_view text);

}  // namespace tvn::windows::config_text
