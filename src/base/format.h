// Go-style message formatting, so that message templates read exactly as the
// texts they produce: %d %x %X %o %b for integers, %s %q %v for texts, %t for
// booleans, %w for a wrapped error, %% for a percent sign, with the flags
// "-", "+", "0" and a width ("%02x", "%5d").
//
// Arguments may be integers, booleans, texts, Errors, std::chrono durations
// (duration text), byte sequences (%x writes them in hex), any type with a
// `String()` member, and types that hold secrets, whose `Redacted()` text is
// written as it is under every verb, width and flag.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace tvn {
namespace format_internal {

struct Arg {
  enum class Kind { kSigned, kUnsigned, kBool, kText, kError, kDuration, kBytes, kRedacted };
  Kind kind = Kind::kText;
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
  std::string_view text;
  std::string owned;  // for values rendered through String()
  const Error* error = nullptr;
  std::span<const std::uint8_t> bytes;
};

template <class T>
concept HasString = requires(const T& value) {
  { value.String() } -> std::convertible_to<std::string>;
};

// A value whose every text form is one fixed text that shows nothing secret.
template <class T>
concept HasRedacted = requires(const T& value) {
  { value.Redacted() } -> std::convertible_to<std::string>;
};

template <class T>
concept ByteRange = std::is_convertible_v<const T&, std::span<const std::uint8_t>>;

template <class T>
Arg MakeArg(const T& value) {
  Arg arg;
  if constexpr (std::is_same_v<T, bool>) {
    arg.kind = Arg::Kind::kBool;
    arg.unsigned_value = value ? 1 : 0;
  } else if constexpr (std::is_same_v<T, char>) {
    arg.kind = Arg::Kind::kText;
    arg.owned.assign(1, value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    arg.kind = Arg::Kind::kSigned;
    arg.signed_value = value;
  } else if constexpr (std::is_integral_v<T>) {
    arg.kind = Arg::Kind::kUnsigned;
    arg.unsigned_value = value;
  } else if constexpr (std::is_enum_v<T>) {
    arg.kind = Arg::Kind::kSigned;
    arg.signed_value = static_cast<std::int64_t>(value);
  } else if constexpr (std::is_same_v<T, Error>) {
    arg.kind = Arg::Kind::kError;
    arg.error = &value;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    arg.kind = Arg::Kind::kText;
    arg.text = value;
  } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(value); }) {
    arg.kind = Arg::Kind::kDuration;
    arg.signed_value = std::chrono::duration_cast<std::chrono::nanoseconds>(value).count();
  } else if constexpr (ByteRange<T>) {
    arg.kind = Arg::Kind::kBytes;
    arg.bytes = std::span<const std::uint8_t>(value);
  } else if constexpr (HasRedacted<T>) {
    arg.kind = Arg::Kind::kRedacted;
    arg.owned = value.Redacted();
  } else if constexpr (HasString<T>) {
    arg.kind = Arg::Kind::kText;
    arg.owned = value.String();
  } else {
    static_assert(sizeof(T) == 0, "type cannot be formatted");
  }
  return arg;
}

// Formats `format` with `args`; appends the errors met at "%w" to `wrapped`
// when it is not null.
std::string FormatArgs(std::string_view format, std::span<Arg> args, std::vector<Error>* wrapped);

}  // namespace format_internal

template <class... Args>
std::string Format(std::string_view format, const Args&... args) {
  std::array<format_internal::Arg, sizeof...(Args)> packed{format_internal::MakeArg(args)...};
  return format_internal::FormatArgs(format, packed, nullptr);
}

// A new error with the formatted text. Every error given at a "%w" is wrapped:
// `Is` finds it through the new error, wherever "%w" stands in the text.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::array<format_internal::Arg, sizeof...(Args)> packed{format_internal::MakeArg(args)...};
  std::vector<Error> wrapped;
  std::string text = format_internal::FormatArgs(format, packed, &wrapped);
  return Error::Wrapping(std::move(text), std::move(wrapped));
}

}  // namespace tvn
