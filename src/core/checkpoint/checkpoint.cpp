/*
 * Checks that a stored checkpoint is well formed and recognises the empty one. Validate runs the
 * revision check first and then the snapshot and scope digest checks. It returns the first
 * failure, so a checkpoint with several bad fields reports only the earliest.
 */
#include "core/checkpoint/checkpoint.h"

#include "base/format.h"
#include "base/text.h"

namespace tvn::checkpoint {
namespace {

constexpr std::size_t kDigestHexChars = 64;

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

Result<void> Checkpoint::Validate() const {
  if (Result<void> r = ValidateRevision(Revision); !r) return r;
  if (Result<void> r = validateDigest("snapshot digest", SnapshotDigest); !r) return r;
  if (Result<void> r = validateDigest("scope digest", ScopeDigest); !r) return r;
  return {};
}

Result<void> ValidateRevision(std::string_view revision) {
  if (revision.size() > kMaxRevisionBytes) return Error::New("revision exceeds 128 bytes");
  while (!revision.empty()) {
    // Invalid UTF-8 decodes as U+FFFD, which is not a control character.
    const DecodedRune decoded = DecodeRune(revision);
    // Only C0 controls (below 32) and DEL are refused. The length limit above counts bytes, not
    // characters.
    if (decoded.rune < 32 || decoded.rune == 127)
      return Error::New("revision contains control characters");
    revision.remove_prefix(decoded.size);
  }
  return {};
}

Result<void> validateDigest(std::string_view label, std::string_view text) {
  bool valid = text.size() == kDigestHexChars;
  for (const char c : text)
    valid = valid && IsHexDigit(c);
  if (!valid) return Errorf("%s must be a SHA-256 digest", label);
  return {};
}

// Pending alone makes a checkpoint non-zero, even when every string is empty.
bool isZeroCheckpoint(const Checkpoint& checkpoint) {
  return checkpoint.Revision.empty() && checkpoint.SnapshotDigest.empty() &&
         checkpoint.ScopeDigest.empty() && !checkpoint.Pending;
}

}  // namespace tvn::checkpoint
