#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/v1/wire.h"

namespace tvn::v1 {

namespace {

// The scanner reads only the plainest form of an answer. Whatever it does not
// know (a \u escape, a byte outside printable ASCII, a number, a nested
// value, an unknown or escaped key, a null inside "peers", anything after the
// object) makes it give up, so that the general strict reader decides, with
// its own error messages. What it accepts, it reads exactly as that reader
// would.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::optional<response> Answer() {
    response answer;
    SkipSpace();
    if (!Take('{')) return std::nullopt;
    SkipSpace();
    if (!Take('}')) {
      for (;;) {
        std::string key;
        if (!String(key)) return std::nullopt;
        SkipSpace();
        if (!Take(':')) return std::nullopt;
        SkipSpace();
        if (!Member(key, answer)) return std::nullopt;
        SkipSpace();
        if (Take(',')) {
          SkipSpace();
          continue;
        }
        if (Take('}')) break;
        return std::nullopt;
      }
    }
    SkipSpace();
    if (at_ != text_.size()) return std::nullopt;
    return answer;
  }

 private:
  bool Member(const std::string& key, response& answer) {
    if (key == "peers") {
      answer.peers.clear();
      if (Literal("null")) {
        answer.peersPresence = Presence::kNull;
        return true;
      }
      if (!Take('[')) return false;
      answer.peersPresence = Presence::kPresent;
      SkipSpace();
      if (Take(']')) return true;
      for (;;) {
        std::string& stanza = answer.peers.emplace_back();
        if (!String(stanza)) return false;
        SkipSpace();
        if (Take(',')) {
          SkipSpace();
          continue;
        }
        return Take(']');
      }
    }
    if (key == "time") {
      if (Literal("null")) {
        answer.time.reset();
        return true;
      }
      std::string text;
      if (!String(text)) return false;
      Result<Time> parsed = ParseRFC3339(text);
      if (!parsed) return false;
      answer.time = *parsed;
      return true;
    }
    if (key == "no_changes") {
      if (Literal("true")) {
        answer.no_changes = true;
        return true;
      }
      if (Literal("false")) {
        answer.no_changes = false;
        return true;
      }
      // A null, even after another value of a repeated key, leaves the field
      // at its zero value, as the general reader does.
      answer.no_changes = false;
      return Literal("null");
    }
    if (key == "revision") {
      answer.revision.clear();
      if (Literal("null")) return true;
      return String(answer.revision);
    }
    return false;
  }

  // A string of printable ASCII with the two-character escapes only.
  bool String(std::string& out) {
    if (!Take('"')) return false;
    out.clear();
    std::size_t run = at_;
    while (at_ < text_.size()) {
      // Eight plain bytes at a time: the stanzas are long runs of them.
      while (at_ + 8 <= text_.size() && AllPlain(text_.data() + at_))
        at_ += 8;
      if (at_ >= text_.size()) break;
      const unsigned char c = static_cast<unsigned char>(text_[at_]);
      if (kPlain[c]) {
        ++at_;
        continue;
      }
      out.append(text_.data() + run, at_ - run);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c != '\\' || at_ + 1 >= text_.size()) return false;
      const char escaped = Unescape(text_[at_ + 1]);
      if (escaped == 0) return false;
      out.push_back(escaped);
      at_ += 2;
      run = at_;
    }
    return false;
  }

  static char Unescape(char c) {
    switch (c) {
      case '"':
        return '"';
      case '\\':
        return '\\';
      case '/':
        return '/';
      case 'b':
        return '\b';
      case 'f':
        return '\f';
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 't':
        return '\t';
      default:
        return 0;
    }
  }

  bool Literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    const std::size_t after = at_ + word.size();
    // "nullx" is not null; the general reader reports it.
    if (after < text_.size()) {
      const char next = text_[after];
      if (next != ',' && next != '}' && next != ']' && !IsSpace(next)) return false;
    }
    at_ = after;
    return true;
  }

  bool Take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  void SkipSpace() {
    while (at_ < text_.size() && IsSpace(text_[at_]))
      ++at_;
  }

  // Whether all eight bytes at `p` are plain, as kPlain says: printable
  // ASCII (0x20 to 0x7E) but the quote and the backslash. Each test below
  // tells exactly whether some byte of the word is of its kind.
  static bool AllPlain(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHigh = 0x8080808080808080;
    const auto hasZero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
    const bool below20 = ((word - kOnes * 0x20) & ~word & kHigh) != 0;
    const bool high = (word & kHigh) != 0;
    return !below20 && !high && !hasZero(word ^ (kOnes * 0x7F)) && !hasZero(word ^ (kOnes * '"')) &&
           !hasZero(word ^ (kOnes * '\\'));
  }

  static constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x7F; ++c)
      plain[c] = c != '"' && c != '\\';
    return plain;
  }();

  const std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<response> scanPlainResponse(std::string_view text) {
  return Scanner(text).Answer();
}

}  // namespace tvn::v1
