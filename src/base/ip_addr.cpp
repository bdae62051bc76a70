/*
 * Parses, classifies and prints IPv4 and IPv6 addresses. Every address lives in one 16-byte array,
 * with IPv4 in its IPv4-mapped form, plus a family tag and an optional zone string.
 * `IPAddr::Parse` picks `ParseIPv4` or `ParseIPv6` from the first separator character in the text.
 * `ParseIPv6` reuses `ParseIPv4Fields` for a dotted tail. The class tests read bytes 12-15 for
 * IPv4 and mapped addresses. `AppendTo` writes the canonical text, and `operator<=>` orders by
 * family, then bytes, then zone.
 */
#include "base/ip_addr.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace tvn {
namespace {

// Ten zero bytes and two 0xff bytes. `From4` writes the four IPv4 bytes into the last four slots,
// and `Is4In6` compares only the first 12.
constexpr std::array<std::uint8_t, 16> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Both overloads quote the whole input in front of the message. The tests compare this text
// exactly, so any change in wording breaks them.
Error AddrError(std::string_view in, std::string_view message) {
  return Errorf("ParseAddr(%q): %s", in, message);
}

Error AddrError(std::string_view in, std::string_view message, std::string_view at) {
  return Errorf("ParseAddr(%q): %s (at %q)", in, message, at);
}

// Reads the dotted decimal in in[offset, end) into `fields`; errors quote the
// whole input `in`.
Result<void> ParseIPv4Fields(std::string_view in, std::size_t offset, std::size_t end,
                             std::uint8_t* fields) {
  // `value` collects the current octet, `position` counts the fields already stored and `digits`
  // counts digits in the current field.
  const std::string_view s = in.substr(offset, end - offset);
  unsigned value = 0;
  int position = 0;
  int digits = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      // Rejects a second digit after a lone 0, so "04" fails while "0" alone passes.
      if (digits == 1 && value == 0) return AddrError(in, "IPv4 field has octet with leading zero");
      value = value * 10 + static_cast<unsigned>(c - '0');
      ++digits;
      // Checked after every digit, so "256" fails on its third digit and "1000" fails on its
      // fourth.
      if (value > 255) return AddrError(in, "IPv4 field has value >255");
    } else if (c == '.') {
      // An empty field shows up as a dot at the start, a dot at the end, or a dot right after
      // another dot. For "1..2.3" the error quotes ".2.3".
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.')
        return AddrError(in, "IPv4 field must have at least one digit", s.substr(i));
      // A fourth dot would begin a fifth field.
      if (position == 3) return AddrError(in, "IPv4 address too long");
      fields[position++] = static_cast<std::uint8_t>(value);
      value = 0;
      digits = 0;
    } else {
      return AddrError(in, "unexpected character", s.substr(i));
    }
  }
  // The last field has no dot after it, so it is stored here. For "1.2.3", `position` is only 2.
  if (position < 3) return AddrError(in, "IPv4 address too short");
  fields[3] = static_cast<std::uint8_t>(value);
  return {};
}

Result<IPAddr> ParseIPv4(std::string_view in) {
  std::array<std::uint8_t, 4> fields{};
  if (Result<void> parsed = ParseIPv4Fields(in, 0, in.size(), fields.data()); !parsed)
    return parsed.error();
  return IPAddr::From4(fields);
}

// Returns -1 for a non-hex character, and `ParseIPv6` uses that to end a group.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<IPAddr> ParseIPv6(std::string_view in) {
  std::string_view s = in;
  std::string_view zone;
  // Splits at the first '%', so "fe80::1%a%b" gets the zone "a%b". The zone is only required to be
  // non-empty.
  if (const std::size_t percent = s.find('%'); percent != std::string_view::npos) {
    zone = s.substr(percent + 1);
    s = s.substr(0, percent);
    if (zone.empty()) return AddrError(in, "zone must be a non-empty string");
  }

  std::array<std::uint8_t, 16> ip{};
  int ellipsis = -1;  // byte offset in `ip` where "::" stands
  // A leading "::" is taken before the loop because each loop pass expects a group first. Plain
  // "::" returns all zeros at once.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return IPAddr::From16(ip).WithZone(zone);
  }

  int i = 0;
  // Each pass stores one 16-bit group (2 bytes) or a dotted IPv4 tail (4 bytes). The loop stops at
  // 16 bytes, and any text left over is reported as trailing garbage.
  while (i < 16) {
    std::size_t digits = 0;
    unsigned group = 0;
    for (; digits < s.size(); ++digits) {
      const int value = HexValue(s[digits]);
      if (value < 0) break;
      // Fires on a fifth hex digit and quotes the text from the start of the group, as in
      // "12345::".
      if (digits > 3)
        return AddrError(in, "each colon-separated field must have at most 4 hex digits", s);
      group = (group << 4) | static_cast<unsigned>(value);
    }
    // Covers an empty group, such as the third ':' in ":::" or "fe80:::1".
    if (digits == 0)
      return AddrError(in, "each colon-separated field must have at least one digit", s);

    // A '.' after the hex digits means this group starts an IPv4 tail. The digits read as hex are
    // dropped and read again as decimal.
    if (digits < s.size() && s[digits] == '.') {
      // Without "::" the tail must begin at byte 12, right after six groups. With "::" the zeros
      // are inserted before the tail later.
      if (ellipsis < 0 && i != 12)
        return AddrError(in, "embedded IPv4 address must replace the final 2 fields of the address",
                         s);
      if (i + 4 > 16)
        return AddrError(
            in, "too many hex fields to fit an embedded IPv4 at the end of the address", s);
      // `end` is where the address text stops inside `in`, before "%zone". Because `s` runs up to
      // `end`, `end - s.size()` is the offset of the tail, so errors still quote the whole input.
      const std::size_t end = zone.empty() ? in.size() : in.size() - zone.size() - 1;
      if (Result<void> parsed = ParseIPv4Fields(in, end - s.size(), end, ip.data() + i); !parsed)
        return parsed.error();
      // The tail is always last. Clearing `s` keeps the trailing-garbage check from firing.
      s = {};
      i += 4;
      break;
    }

    ip[i] = static_cast<std::uint8_t>(group >> 8);
    ip[i + 1] = static_cast<std::uint8_t>(group);
    i += 2;

    s.remove_prefix(digits);
    if (s.empty()) break;
    if (s[0] != ':') return AddrError(in, "unexpected character, want colon", s);
    if (s.size() == 1) return AddrError(in, "colon must be followed by more characters", s);
    s.remove_prefix(1);
    // A second ':' makes "::". `ellipsis` records the byte offset where the zero fill will go.
    if (s[0] == ':') {
      if (ellipsis >= 0) return AddrError(in, "multiple :: in address", s);
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }

  if (!s.empty()) return AddrError(in, "trailing garbage after address", s);

  // For "2001:db8::1", the loop ends with `ellipsis` = 4 and `i` = 6. Bytes [4, 6) move to [14,
  // 16) and bytes [4, 14) are zeroed.
  if (i < 16) {
    if (ellipsis < 0) return AddrError(in, "address string too short");
    const int gap = 16 - i;
    std::copy_backward(ip.begin() + ellipsis, ip.begin() + i, ip.begin() + 16);
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + gap, std::uint8_t{0});
  } else if (ellipsis >= 0) {
    return AddrError(in, "the :: must expand to at least one field of zeros");
  }
  return IPAddr::From16(ip).WithZone(zone);
}

// Callers pass bytes (at most 255), so at most three digits are written, with no leading zeros.
void AppendDecimal(std::string& out, unsigned value) {
  if (value >= 100) out.push_back(static_cast<char>('0' + value / 100));
  if (value >= 10) out.push_back(static_cast<char>('0' + value / 10 % 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

// Leading zero nibbles are skipped, but the last nibble is always written, so 0 prints as "0" and
// 0x0db8 prints as "db8".
void AppendHexGroup(std::string& out, unsigned group) {
  constexpr char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned digit = (group >> shift) & 0xf;
    if (digit != 0 || started || shift == 0) {
      out.push_back(kDigits[digit]);
      started = true;
    }
  }
}

}  // namespace

IPAddr IPAddr::From4(const std::array<std::uint8_t, 4>& bytes) {
  IPAddr addr;
  addr.bytes_ = kMappedPrefix;
  std::copy(bytes.begin(), bytes.end(), addr.bytes_.begin() + 12);
  addr.family_ = Family::kV4;
  return addr;
}

IPAddr IPAddr::From16(const std::array<std::uint8_t, 16>& bytes) {
  IPAddr addr;
  addr.bytes_ = bytes;
  addr.family_ = Family::kV6;
  return addr;
}

Result<IPAddr> IPAddr::Parse(std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '.':
        return ParseIPv4(text);
      case ':':
        return ParseIPv6(text);
      case '%':
        // Looks like an IPv6 address with a zone but without the address.
        return AddrError(text, "missing IPv6 address");
      default:
        break;
    }
  }
  // Reached by text with none of the three characters, including the empty string.
  return AddrError(text, "unable to parse IP");
}

bool IPAddr::Is4In6() const {
  return Is6() && std::memcmp(bytes_.data(), kMappedPrefix.data(), 12) == 0;
}

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  // A fresh object, so the zone of the IPv6 form is dropped.
  IPAddr addr;
  addr.bytes_ = bytes_;
  addr.family_ = Family::kV4;
  return addr;
}

IPAddr IPAddr::WithZone(std::string_view zone) const {
  if (!Is6()) return *this;
  IPAddr addr = *this;
  addr.zone_.assign(zone);
  return addr;
}

int IPAddr::BitLen() const {
  switch (family_) {
    case Family::kV4:
      return 32;
    case Family::kV6:
      return 128;
    case Family::kNone:
      break;
  }
  return 0;
}

std::span<const std::uint8_t> IPAddr::Bytes() const& {
  switch (family_) {
    case Family::kV4:
      // Skips the 12-byte mapped prefix and leaves the four IPv4 bytes.
      return std::span<const std::uint8_t>(bytes_).subspan(12);
    case Family::kV6:
      return bytes_;
    case Family::kNone:
      break;
  }
  return {};
}

// The classes below ignore the zone: it names the link an address is used on
// and does not change the address itself. An IPv4-mapped address is judged
// by its IPv4 address, except for IsUnspecified.

bool IPAddr::IsUnspecified() const {
  if (Is4()) return bytes_[12] == 0 && bytes_[13] == 0 && bytes_[14] == 0 && bytes_[15] == 0;
  return Is6() && std::all_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b == 0; });
}

bool IPAddr::IsLoopback() const {
  if (Is4() || Is4In6()) return bytes_[12] == 127;
  return Is6() &&
         std::all_of(bytes_.begin(), bytes_.end() - 1, [](std::uint8_t b) { return b == 0; }) &&
         bytes_[15] == 1;
}

bool IPAddr::IsMulticast() const {
  if (Is4() || Is4In6()) return (bytes_[12] & 0xf0) == 0xe0;
  return Is6() && bytes_[0] == 0xff;
}

bool IPAddr::IsLinkLocalUnicast() const {
  if (Is4() || Is4In6()) return bytes_[12] == 169 && bytes_[13] == 254;
  // fe80::/10 checks the top ten bits, so febf::1 matches and fec0::1 does not.
  return Is6() && bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool IPAddr::IsLinkLocalMulticast() const {
  if (Is4() || Is4In6()) return bytes_[12] == 224 && bytes_[13] == 0 && bytes_[14] == 0;
  // The low nibble of the second byte is the multicast scope, so ff02 and ff12 both match.
  return Is6() && bytes_[0] == 0xff && (bytes_[1] & 0x0f) == 0x02;
}

bool IPAddr::IsPrivate() const {
  if (Is4() || Is4In6()) {
    return bytes_[12] == 10 || (bytes_[12] == 172 && (bytes_[13] & 0xf0) == 16) ||
           (bytes_[12] == 192 && bytes_[13] == 168);
  }
  // fc00::/7 covers both fc and fd.
  return Is6() && (bytes_[0] & 0xfe) == 0xfc;
}

bool IPAddr::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  // Unmapping first lets a mapped address be judged as IPv4. Private addresses are not excluded,
  // so they count as global.
  const IPAddr addr = Unmap();
  if (addr.Is4() && std::all_of(addr.bytes_.begin() + 12, addr.bytes_.end(),
                                [](std::uint8_t b) { return b == 0xff; }))
    return false;  // limited broadcast
  return !addr.IsUnspecified() && !addr.IsLoopback() && !addr.IsMulticast() &&
         !addr.IsLinkLocalUnicast();
}

void IPAddr::AppendTo(std::string& out) const {
  if (Is4() || Is4In6()) {
    if (Is6()) out.append("::ffff:");
    for (int i = 12; i < 16; ++i) {
      if (i > 12) out.push_back('.');
      AppendDecimal(out, bytes_[i]);
    }
  } else if (Is6()) {
    // Builds a 16-bit group from two bytes, big-endian.
    auto group = [this](int index) {
      return static_cast<unsigned>(bytes_[2 * index] << 8 | bytes_[2 * index + 1]);
    };
    // The longest run of two or more zero groups; the first one on a tie.
    int run_start = -1;
    // Starting at 1 means only runs of two or more groups can win. The strict `>` keeps the first
    // run on a tie.
    int run_length = 1;
    for (int start = 0; start < 8; ++start) {
      int end = start;
      while (end < 8 && group(end) == 0)
        ++end;
      if (end - start > run_length) {
        run_start = start;
        run_length = end - start;
      }
    }
    for (int i = 0; i < 8; ++i) {
      if (i == run_start) {
        out.append("::");
        // Moves `i` to the last group of the run, so the loop's `++i` lands just past it.
        i += run_length - 1;
        continue;
      }
      // No ':' is written right after "::", because the "::" already supplies it.
      if (i > 0 && i != run_start + run_length) out.push_back(':');
      AppendHexGroup(out, group(i));
    }
  } else {
    out.append("invalid IP");
    return;
  }
  if (!zone_.empty()) {
    out.push_back('%');
    out.append(zone_);
  }
}

std::string IPAddr::String() const {
  std::string out;
  // Sized for the longest text of each form: 39 characters plus '%' and the zone for IPv6, and 15
  // characters for dotted IPv4.
  out.reserve(Is6() ? 40 + zone_.size() : 15);
  AppendTo(out);
  return out;
}

std::strong_ordering IPAddr::operator<=>(const IPAddr& other) const {
  if (const auto order = family_ <=> other.family_; order != 0) return order;
  // Network-order bytes compared with memcmp give unsigned numeric order.
  if (const int order = std::memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()); order != 0)
    return order < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return zone_ <=> other.zone_;
}

}  // namespace tvn
