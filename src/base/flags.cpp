/*
 * Implements FlagSet. Each definition writes its default into the caller's variable at once and
 * records a Flag, keyed by name, in a sorted map. Parse then walks the argument words one flag at
 * a time through ParseOne, writes values through the stored pointers and marks each flag as set.
 * Parsing stops at the first word that is not a flag, at "--", or at an error. Args returns what
 * was not consumed, as counted by next_. Fail writes each error and the usage to the output before
 * returning the error.
 */
#include "base/flags.h"

#include <cstdlib>
#include <limits>
#include <optional>

#include "base/format.h"

namespace tvn {
namespace {

// Flag error messages embed these texts verbatim, and the tests compare whole messages, so a
// change here shows up in expected output.
constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

// Sets bit 0x20, which lowers ASCII capitals and leaves digits unchanged because they already have
// that bit. Other non-letters may change, so callers only compare the result against letter
// values.
char Lower(char c) {
  return static_cast<char>(c | ('x' - 'X'));
}

// Only these twelve exact spellings are accepted; mixed case such as "tRUE", surrounding spaces
// and the empty string give nullopt.
std::optional<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True")
    return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False")
    return false;
  return std::nullopt;
}

// Whether the underscores in `text` (with its base prefix) only separate
// digits. Unlike Go's integer literals, a prefix is required: "0x_1f", "0_7"
// and "0b1_0" pass, "1_000" does not.
bool UnderscoresOk(std::string_view text) {
  // Every accepted form with an underscore starts with '0', so "1_000" and "_1" fail here.
  if (text.size() < 2 || text[0] != '0') return false;
  std::size_t i = 0;
  char saw = '^';  // '0' digit or prefix, '_' underscore, '!' anything else
  bool hex = false;
  // For "0x_1f" the marker is 'x', so the scan starts at index 2 with saw '0', and an underscore
  // right after the prefix passes. Without a marker the scan starts at index 0 and reads the
  // leading '0' as a digit, which lets "0_7" pass.
  const char marker = Lower(text[1]);
  if (marker == 'b' || marker == 'o' || marker == 'x') {
    i = 2;
    saw = '0';
    hex = marker == 'x';
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // A character that is neither a digit nor an underscore may not follow an underscore.
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore fails: "0x1f_" and "0_" both end with saw equal to '_'.
  return saw != '_';
}

// Go's strconv.ParseUint(text, 0, 64): decimal, "0b", "0o", "0x" or a
// leading "0" for octal; the error is kParseError or kRangeError.
Result<std::uint64_t> ParseUint(std::string_view text) {
  const Error syntax = Error::New(std::string(kParseError));
  // Empty text is a syntax error, not zero.
  if (text.empty()) return syntax;
  std::string_view digits = text;
  unsigned base = 10;
  if (digits[0] == '0') {
    // A prefix letter counts only when at least one character follows it. "0x" therefore falls to
    // the octal branch, where 'x' becomes an out-of-base digit and a syntax error. "0" alone
    // becomes octal with no digits and returns 0.
    const char marker = digits.size() >= 3 ? Lower(digits[1]) : '\0';
    if (marker == 'b') {
      base = 2;
      digits.remove_prefix(2);
    } else if (marker == 'o') {
      base = 8;
      digits.remove_prefix(2);
    } else if (marker == 'x') {
      base = 16;
      digits.remove_prefix(2);
    } else {
      // A bare leading zero means octal: "010" is 8, and "08" fails because 8 is not an octal
      // digit.
      base = 8;
      digits.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // cutoff is the smallest n whose product with base overflows. For base 10 it is
  // 1844674407370955162, whose product would exceed the maximum 18446744073709551615, while one
  // less gives 18446744073709551610, which still fits.
  const std::uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (const char c : digits) {
    unsigned digit = 0;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      digit = static_cast<unsigned>(Lower(c) - 'a') + 10;
    } else {
      return syntax;
    }
    if (digit >= base) return syntax;
    // Each digit is range-checked before later characters are read, so "99999999999999999999x"
    // reports range, not syntax.
    if (n >= cutoff) return Error::New(std::string(kRangeError));
    n *= base;
    const std::uint64_t sum = n + digit;
    // This catches overflow in the final addition: "18446744073709551616" reaches n =
    // 18446744073709551610, and adding 6 wraps around below n.
    if (sum < n) return Error::New(std::string(kRangeError));
    n = sum;
  }
  // Underscores are skipped while accumulating, then the whole text, prefix included, is checked
  // once at the end.
  if (underscores && !UnderscoresOk(text)) return syntax;
  return n;
}

// The value name and usage text shown for a flag: a back-quoted word in the
// usage names the value, otherwise the type does.
std::pair<std::string, std::string> UnquoteUsage(std::string_view usage,
                                                 std::string_view type_name) {
  // For "the `secret`" the name is "secret" and the text is "the secret". With only one
  // back-quote, the usage stays as written and the type name names the value.
  const std::size_t open = usage.find('`');
  if (open != std::string_view::npos) {
    const std::size_t close = usage.find('`', open + 1);
    if (close != std::string_view::npos) {
      std::string name(usage.substr(open + 1, close - open - 1));
      std::string text(usage.substr(0, open));
      text += name;
      text += usage.substr(close + 1);
      return {std::move(name), std::move(text)};
    }
  }
  return {std::string(type_name), std::string(usage)};
}

}  // namespace

FlagSet::FlagSet(std::string name, Output& output) : name_(std::move(name)), output_(output) {}

void FlagSet::String(std::string_view name, std::string* target, std::string default_value,
                     std::string_view usage) {
  *target = default_value;
  Define(name, Flag{std::string(usage), target, std::move(default_value)});
}

void FlagSet::Bool(std::string_view name, bool* target, bool default_value,
                   std::string_view usage) {
  *target = default_value;
  // Defaults are kept as text so that DefaultsText can compare them to the zero text of their type
  // and show only those that differ.
  Define(name, Flag{std::string(usage), target, default_value ? "true" : "false"});
}

void FlagSet::Uint(std::string_view name, std::uint64_t* target, std::uint64_t default_value,
                   std::string_view usage) {
  *target = default_value;
  Define(name, Flag{std::string(usage), target, Format("%d", default_value)});
}

// Panic never returns, so a rejected or duplicate name is never stored in flags_.
void FlagSet::Define(std::string_view name, Flag flag) {
  if (name.starts_with('-')) Panic(Format("flag %q begins with -", name));
  if (name.find('=') != std::string_view::npos) Panic(Format("flag %q contains =", name));
  if (flags_.contains(name)) {
    Panic(name_.empty() ? Format("flag redefined: %s", name)
                        : Format("%s flag redefined: %s", name_, name));
  }
  flags_.emplace(std::string(name), std::move(flag));
}

void FlagSet::Panic(const std::string& message) const {
  // The message is written before abort so it reaches the output; the death tests match on it.
  output_.Write(message + "\n");
  std::abort();
}

Result<void> FlagSet::Parse(std::span<const std::string> args) {
  // parsed_ is set before any word is read, so Parsed is true even when Parse fails.
  parsed_ = true;
  // The words are copied, so Args stays usable after the caller's storage is gone.
  args_.assign(args.begin(), args.end());
  next_ = 0;
  // Clearing every set mark makes IsSet describe only the latest Parse.
  for (auto& [name, flag] : flags_)
    flag.set = false;
  for (;;) {
    Result<bool> seen = ParseOne();
    if (!seen) return seen.error();
    // ParseOne returns false at the end of the flags and true after consuming one flag, so the
    // loop runs once per flag.
    if (!*seen) return {};
  }
}

Result<bool> FlagSet::ParseOne() {
  if (next_ == args_.size()) return false;
  const std::string& word = args_[next_];
  // A lone "-" or any word not starting with '-' ends the flags without being consumed, so it
  // stays in Args.
  if (word.size() < 2 || word[0] != '-') return false;
  std::size_t dashes = 1;
  if (word[1] == '-') {
    dashes = 2;
    if (word.size() == 2) {  // "--" ends the flags and is dropped
      ++next_;
      return false;
    }
  }
  std::string_view name = std::string_view(word).substr(dashes);
  // Three dashes, or '=' right after the dashes, is bad syntax. next_ has not advanced yet, so the
  // offending word stays in Args.
  if (name.empty() || name[0] == '-' || name[0] == '=')
    return Fail(Format("bad flag syntax: %s", word));

  ++next_;
  std::optional<std::string_view> value;
  // The split happens at the first '=': "--name=a=b" gives the name "name" and the value "a=b".
  if (const std::size_t equals = name.find('=', 1); equals != std::string_view::npos) {
    value = name.substr(equals + 1);
    name = name.substr(0, equals);
  }

  const auto found = flags_.find(name);
  if (found == flags_.end()) {
    // help and h are special only when undefined; a defined "h" was found above and is parsed as
    // an ordinary flag.
    if (name == "help" || name == "h") {
      Usage();
      return kErrHelp;
    }
    return Fail(Format("flag provided but not defined: -%s", name));
  }
  Flag& flag = found->second;

  if (bool* const* target = std::get_if<bool*>(&flag.target)) {
    // A boolean flag needs no value; "-b false" is the flag and a word.
    const std::optional<bool> parsed = value ? ParseBool(*value) : std::optional<bool>(true);
    // A failure here means a value was present, because the no-value case always yields true, so
    // dereferencing value is valid.
    if (!parsed)
      return Fail(Format("invalid boolean value %q for -%s: %s", *value, name, kParseError));
    **target = *parsed;
  } else {
    // A non-boolean flag takes and consumes the next word, whatever it looks like, even "-v".
    if (!value && next_ < args_.size()) value = args_[next_++];
    if (!value) return Fail(Format("flag needs an argument: -%s", name));
    if (std::string* const* text = std::get_if<std::string*>(&flag.target)) {
      **text = std::string(*value);
    } else {
      // The error text from ParseUint ("parse error" or "value out of range") ends the message via
      // %v.
      const Result<std::uint64_t> number = ParseUint(*value);
      if (!number)
        return Fail(Format("invalid value %q for flag -%s: %v", *value, name, number.error()));
      *std::get<std::uint64_t*>(flag.target) = *number;
    }
  }
  flag.set = true;
  return true;
}

// The message goes out before the usage, and the returned error carries only the message, not the
// usage.
Error FlagSet::Fail(std::string message) const {
  output_.Write(message + "\n");
  Usage();
  return Error::New(std::move(message));
}

std::span<const std::string> FlagSet::Args() const {
  // next_ counts every consumed word, including a dropped "--", so the span starts at the first
  // unread word.
  return std::span<const std::string>(args_).subspan(next_);
}

bool FlagSet::IsSet(std::string_view name) const {
  const auto found = flags_.find(name);
  // An unknown name reports false, the same as a defined flag that was not given.
  return found != flags_.end() && found->second.set;
}

std::string FlagSet::DefaultsText() const {
  std::string out;
  // flags_ is a std::map, so entries come out sorted by name, byte by byte.
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    std::string_view type_name;
    std::string_view zero;
    bool quoted = false;
    if (std::holds_alternative<std::string*>(flag.target)) {
      type_name = "string";
      quoted = true;
    } else if (std::holds_alternative<std::uint64_t*>(flag.target)) {
      type_name = "uint";
      zero = "0";
    } else {
      // Booleans leave type_name empty, so they show no value name unless their usage has a
      // back-quoted word.
      zero = "false";
    }
    const auto [value_name, usage] = UnquoteUsage(flag.usage, type_name);
    // A length of 4 means "  -" plus a one-byte name with no value name. A two-byte name already
    // makes 5, so it gets its own usage line.
    if (!value_name.empty()) line += " " + value_name;
    // A one-letter flag without a value name keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Each line feed in the usage starts a new indented line.
    for (const char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    // The default is shown only when it differs from the zero text: "" for strings, "0" for uints,
    // "false" for booleans. String defaults are quoted and escaped with %q.
    if (flag.default_text != zero) {
      line += quoted ? Format(" (default %q)", flag.default_text)
                     : Format(" (default %s)", flag.default_text);
    }
    out += line;
    out += '\n';
  }
  return out;
}

void FlagSet::PrintDefaults() const {
  output_.Write(DefaultsText());
}

void FlagSet::Usage() const {
  // A function given to SetUsage replaces the whole usage, header included, but Fail still writes
  // its error line first.
  if (usage_) {
    usage_();
    return;
  }
  // An empty set name drops the "of NAME" part, leaving only "Usage:".
  output_.Write((name_.empty() ? std::string("Usage:\n") : Format("Usage of %s:\n", name_)) +
                DefaultsText());
}

}  // namespace tvn
