// Errors are values: a text, the errors it wraps, and an identity that callers
// can test through any depth of wrapping and joining.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tvn {

template <class T>
class Result;

class Error {
 public:
  // A new error with its own identity. Sentinels are made with this once, at
  // namespace scope, next to the code that owns them.
  static Error New(std::string text);

  // An error with the given text that wraps `causes`; `Is` looks through them.
  // Errorf builds these for each "%w" in its format.
  static Error Wrapping(std::string text, std::vector<Error> causes);

  // A new error that carries the operating system's numeric code for it (a
  // Windows error such as 2 or 1060, or an errno), so that callers can test
  // the kind of failure without parsing text.
  static Error WithCode(std::string text, std::uint32_t code);

  // The code of the first error, in the order `Is` searches, that carries
  // one: this error or anything it wraps or joins.
  std::optional<std::uint32_t> Code() const;

  const std::string& Text() const { return rep_->text; }

  // The errors this one wraps or joins, in order.
  std::span<const Error> Causes() const { return rep_->causes; }

  // True when this error, or any error it wraps or joins at any depth, is
  // `target` itself (identity, not text).
  bool Is(const Error& target) const;

  // Identity of this exact error value (copies share it).
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

  // Lets `return err;` produce a failed Result of any value type.
  template <class T>
  operator Result<T>() const&;  // NOLINT(google-explicit-constructor)
  template <class T>
  operator Result<T>() &&;  // NOLINT(google-explicit-constructor)

 private:
  struct Rep {
    Rep(std::string text, std::vector<Error> causes, std::optional<std::uint32_t> code = {})
        : text(std::move(text)), causes(std::move(causes)), code(code) {}
    Rep(const Rep&) = delete;
    Rep& operator=(const Rep&) = delete;
    ~Rep();
    std::string text;
    std::vector<Error> causes;
    std::optional<std::uint32_t> code;
  };
  explicit Error(std::shared_ptr<Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<Rep> rep_;
};

// The value of an operation that can fail: a T, or the Error that stopped it.
// A Result must be looked at: dropping one, above all a Result<void> whose
// only content is the failure, is a compile error. Where a failure is
// deliberately of no consequence, say so with IgnoreError() and a comment.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& base) : Base(base) {}        // NOLINT(google-explicit-constructor)
  Result(Base&& base) : Base(std::move(base)) {}  // NOLINT(google-explicit-constructor)

  // Consumes the result without acting on a failure.
  void IgnoreError() const {}
};

template <class T>
Error::operator Result<T>() const& {
  return Result<T>(std::unexpect, *this);
}
template <class T>
Error::operator Result<T>() && {
  return Result<T>(std::unexpect, std::move(*this));
}

// The joined form of several failures: its text is theirs separated by "\n"
// and `Is` finds each of them. Success when `errors` is empty.
Result<void> Join(std::vector<Error> errors);

}  // namespace tvn
