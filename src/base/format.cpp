/*
 * Renders a printf-like format. FormatArgs scans the text, reads each directive's flags, width and
 * verb, and hands the next Arg to FormatOne. FormatOne picks a rendering by verb and argument
 * kind, then pads it to the width. A verb that does not fit its argument produces a
 * "%!verb(type=value)" marker instead of failing, and missing or extra arguments are marked in the
 * output the same way. When a wrapped list is passed, each error printed with %w is appended to
 * it, so the caller can record the causes.
 */
#include "base/format.h"

#include "base/text.h"

namespace tvn::format_internal {
namespace {

struct Directive {
  bool minus = false;
  bool plus = false;
  bool zero = false;
  bool sharp = false;
  bool space = false;
  // -1 means no width was given; Pad then leaves the body as is.
  int width = -1;
  char verb = 0;
};

// These names appear inside the markers, for example "%!d(string=abc)" for %d given text.
std::string_view TypeName(const Arg& arg) {
  switch (arg.kind) {
    case Arg::Kind::kSigned:
      return "int";
    case Arg::Kind::kUnsigned:
      return "uint";
    case Arg::Kind::kBool:
      return "bool";
    case Arg::Kind::kText:
      return "string";
    case Arg::Kind::kError:
      return "error";
    case Arg::Kind::kDuration:
      return "duration";
    case Arg::Kind::kBytes:
      return "bytes";
    case Arg::Kind::kRedacted:
      return "redacted";
  }
  return "?";
}

std::string_view TextOf(const Arg& arg) {
  // Owned text is used when it is non-empty; otherwise the view in text is used.
  return arg.owned.empty() ? arg.text : arg.owned;
}

// Appends the digits of `value` in `base` (2 to 16).
void AppendUnsigned(std::string& out, std::uint64_t value, int base, bool upper) {
  // Digits fill a 64-byte buffer from the end, which is enough for the longest case, 64 binary
  // digits. The do-while writes "0" for zero; 31 in base 16 writes 'f', then '1', and appends
  // "1f".
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char buffer[64];
  std::size_t at = sizeof buffer;
  do {
    buffer[--at] = digits[value % static_cast<unsigned>(base)];
    value /= static_cast<unsigned>(base);
  } while (value > 0);
  out.append(buffer + at, sizeof buffer - at);
}

// Pads `body` to the width; zero padding goes after a sign.
void Pad(std::string& out, const Directive& directive, std::string body, bool numeric) {
  const auto length = static_cast<int>(body.size());
  // No width, or a width no larger than the body, leaves the body unpadded.
  if (directive.width <= length) {
    out += body;
    return;
  }
  const auto fill = static_cast<std::size_t>(directive.width - length);
  if (directive.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (directive.zero && numeric) {
    // Zeros go after a leading sign: "-42" at width 5 with the 0 flag becomes "-0042".
    std::size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string Integer(const Arg& arg, int base, bool upper, const Directive& directive) {
  std::uint64_t magnitude = arg.unsigned_value;
  bool negative = false;
  if (arg.kind == Arg::Kind::kSigned) {
    negative = arg.signed_value < 0;
    // Negating in unsigned arithmetic handles the minimum int64, whose magnitude
    // 9223372036854775808 fits only in uint64. Unsigned kinds keep unsigned_value as is.
    magnitude = negative ? 0 - static_cast<std::uint64_t>(arg.signed_value)
                         : static_cast<std::uint64_t>(arg.signed_value);
  }
  std::string out;
  if (negative) {
    out += '-';
  } else if (directive.plus) {
    out += '+';
  }
  // A base prefix follows the sign, as in "-0x1f" for -31 with %#x.
  if (directive.sharp) {
    if (base == 16) out += upper ? "0X" : "0x";
    if (base == 8) out += '0';
    if (base == 2) out += "0b";
  }
  AppendUnsigned(out, magnitude, base, upper);
  return out;
}

void Bad(std::string& out, char verb, const Arg& arg, std::string_view value) {
  out += "%!";
  out += verb;
  out += '(';
  out += TypeName(arg);
  out += '=';
  out += value;
  out += ')';
}

// Used for %v, %s, the error markers and the EXTRA list. Booleans print from a non-zero
// unsigned_value, durations from nanoseconds in signed_value, and bytes as decimals in brackets,
// such as "[1 2 255]".
std::string DefaultText(const Arg& arg) {
  switch (arg.kind) {
    case Arg::Kind::kSigned:
    case Arg::Kind::kUnsigned:
      return Integer(arg, 10, false, Directive{});
    case Arg::Kind::kBool:
      return arg.unsigned_value != 0 ? "true" : "false";
    case Arg::Kind::kText:
    case Arg::Kind::kRedacted:
      return std::string(TextOf(arg));
    case Arg::Kind::kError:
      return arg.error->Text();
    case Arg::Kind::kDuration:
      return FormatDuration(std::chrono::nanoseconds(arg.signed_value));
    case Arg::Kind::kBytes: {
      std::string out = "[";
      for (std::size_t i = 0; i < arg.bytes.size(); ++i) {
        if (i > 0) out += ' ';
        AppendUnsigned(out, arg.bytes[i], 10, false);
      }
      return out + "]";
    }
  }
  return {};
}

// Two digits per byte, high nibble first: 0xAB with upper set gives "AB".
std::string HexBytes(std::span<const std::uint8_t> bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

void FormatOne(std::string& out, const Directive& directive, const Arg& arg,
               std::vector<Error>* wrapped) {
  // Redacted arguments print their owned text for every verb, ignoring the width.
  if (arg.kind == Arg::Kind::kRedacted) {
    out += arg.owned;
    return;
  }
  const bool integer = arg.kind == Arg::Kind::kSigned || arg.kind == Arg::Kind::kUnsigned;
  // Each case returns when the argument kind fits the verb; a break falls through to the Bad
  // marker.
  switch (directive.verb) {
    case 'v':
      Pad(out, directive, DefaultText(arg), integer);
      return;
    case 'd':
      if (integer) return Pad(out, directive, Integer(arg, 10, false, directive), true);
      break;
    case 'x':
    case 'X': {
      const bool upper = directive.verb == 'X';
      if (integer) return Pad(out, directive, Integer(arg, 16, upper, directive), true);
      if (arg.kind == Arg::Kind::kBytes)
        return Pad(out, directive, HexBytes(arg.bytes, upper), false);
      if (arg.kind == Arg::Kind::kText) {
        const std::string_view text = TextOf(arg);
        return Pad(
            out, directive,
            HexBytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, upper),
            false);
      }
      break;
    }
    case 'o':
      if (integer) return Pad(out, directive, Integer(arg, 8, false, directive), true);
      break;
    case 'b':
      if (integer) return Pad(out, directive, Integer(arg, 2, false, directive), true);
      break;
    case 't':
      if (arg.kind == Arg::Kind::kBool) return Pad(out, directive, DefaultText(arg), false);
      break;
    case 's':
      if (!integer && arg.kind != Arg::Kind::kBool)
        return Pad(out, directive, DefaultText(arg), false);
      break;
    case 'q':
      if (arg.kind == Arg::Kind::kText) return Pad(out, directive, Quote(TextOf(arg)), false);
      if (arg.kind == Arg::Kind::kError)
        return Pad(out, directive, Quote(arg.error->Text()), false);
      break;
    case 'w':
      // %w prints the same text as %s, but it also records the error, and only when a list was
      // passed. %v on an error records nothing.
      if (arg.kind == Arg::Kind::kError) {
        if (wrapped != nullptr) wrapped->push_back(*arg.error);
        return Pad(out, directive, arg.error->Text(), false);
      }
      break;
    default:
      break;
  }
  Bad(out, directive.verb, arg, DefaultText(arg));
}

}  // namespace

std::string FormatArgs(std::string_view format, std::span<Arg> args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    const char c = format[i++];
    if (c != '%') {
      out += c;
      continue;
    }
    Directive directive;
    // Flags may repeat and come in any order; the first other character ends them.
    for (; i < format.size(); ++i) {
      const char flag = format[i];
      if (flag == '-') {
        directive.minus = true;
      } else if (flag == '+') {
        directive.plus = true;
      } else if (flag == '0') {
        directive.zero = true;
      } else if (flag == '#') {
        directive.sharp = true;
      } else if (flag == ' ') {
        directive.space = true;
      } else {
        break;
      }
    }
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      directive.width = (directive.width < 0 ? 0 : directive.width) * 10 + (format[i] - '0');
      // The width is capped at 1000, so a long run of digits cannot overflow int or ask for huge
      // padding.
      if (directive.width > 1000) directive.width = 1000;
      ++i;
    }
    // A format ending in "%" or "%5" writes "%!(NOVERB)" and stops there.
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    directive.verb = format[i++];
    // "%%" prints one percent sign and uses no argument.
    if (directive.verb == '%') {
      out += '%';
      continue;
    }
    // A directive with no argument left writes a marker such as "%!d(MISSING)" and moves on.
    if (next >= args.size()) {
      out += "%!";
      out += directive.verb;
      out += "(MISSING)";
      continue;
    }
    FormatOne(out, directive, args[next++], wrapped);
  }
  // Unused arguments are listed at the end: a signed 1 and the text "b" left over make the output
  // end with "%!(EXTRA int=1, string=b)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += TypeName(args[k]);
      out += '=';
      out += DefaultText(args[k]);
    }
    out += ')';
  }
  return out;
}

}  // namespace tvn::format_internal
