// The mesh invite: 16 random bytes shaped as a version 4 UUID, whose only text
// form is the Mesh Token. An invite is a secret: every text a type produces
// for it is a fixed redaction, and only Reveal gives the token.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tvn::enrollment {

inline constexpr std::size_t kInviteSize = 16;
inline constexpr std::size_t kInviteTextSize = 36;
inline constexpr std::string_view kRedactedInvite = "[redacted mesh invite]";

inline const Error ErrInvalidInvite =
    Error::New("mesh invite token must be a canonical lowercase RFC 4122 UUIDv4");
inline const Error ErrInviteGeneration =
    Error::New("could not generate a secure mesh invite token");

class Invite {
 public:
  // The zero invite, which is not valid.
  Invite() = default;
  // The 16 bytes as they are, valid or not.
  static Invite FromBytes(std::span<const std::uint8_t, kInviteSize> bytes);

  Invite(const Invite& other) = default;
  Invite& operator=(const Invite& other) = default;
  // Moves copy the bytes and zero the source.
  Invite(Invite&& other) noexcept;
  Invite& operator=(Invite&& other) noexcept;
  ~Invite();

  // Version 4 and variant 10 of RFC 4122.
  bool Valid() const;

  // The Mesh Token: 8-4-4-4-12 lower-case hexadecimal digits, whatever bytes
  // are held.
  std::string Reveal() const;

  // The raw bytes, for the derivations that hash them.
  std::span<const std::uint8_t, kInviteSize> Bytes() const { return bytes_; }

  // Always "[redacted mesh invite]"; tvn::Format and streams use it.
  std::string String() const { return std::string(kRedactedInvite); }
  // What a log line may record for an invite: the same redaction.
  std::string LogValue() const { return std::string(kRedactedInvite); }
  // What every formatting verb writes.
  std::string Redacted() const { return std::string(kRedactedInvite); }

  // Byte for byte, in time that does not depend on the contents.
  friend bool operator==(const Invite& a, const Invite& b);

 private:
  std::array<std::uint8_t, kInviteSize> bytes_{};
};

// Streams, and so GoogleTest's messages, see only the redaction.
std::ostream& operator<<(std::ostream& out, const Invite& invite);

// A source of bytes: fills a prefix of `out` and returns how many bytes it
// wrote; 0 means the source has ended.
using ByteSource = std::function<Result<std::size_t>(std::span<std::uint8_t> out)>;

// A new invite from the secure random source.
Result<Invite> GenerateInvite();

// Reads 16 bytes from `source` (as many calls as it takes), then sets the
// version and variant bits. A missing, failing or short source gives
// ErrInviteGeneration.
Result<Invite> generateInvite(const ByteSource& source);

// Accepts only the canonical Mesh Token text; anything else gives
// ErrInvalidInvite.
Result<Invite> ParseInvite(std::string_view text);

}  // namespace tvn::enrollment
