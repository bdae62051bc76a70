// The state file's content: its JSON text, read strictly and verified as a
// whole, and written canonically. Nothing here touches the file system or the
// protection layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/secret.h"
#include "core/checkpoint/checkpoint.h"
#include "core/meshprofile/enrollment.h"

namespace tvn::windowsstate {

inline constexpr std::uint64_t kStateVersion = 1;
inline constexpr std::size_t kMaxEnrollments = 32;

// A text that holds secrets (a record, a Network Key, the whole state): it
// cannot be copied and zeroes its characters when it lets go of them.
class secretText {
 public:
  secretText() = default;
  explicit secretText(std::string text) : text_(std::move(text)) {}
  secretText(const secretText&) = delete;
  secretText& operator=(const secretText&) = delete;
  secretText(secretText&& other) noexcept : text_(std::move(other.text_)) {
    SecureZero(other.text_);
  }
  secretText& operator=(secretText&& other) noexcept {
    if (this != &other) {
      SecureZero(text_);
      text_ = std::move(other.text_);
      SecureZero(other.text_);
    }
    return *this;
  }
  ~secretText() { SecureZero(text_); }

  std::string_view View() const { return text_; }
  std::size_t Size() const { return text_.size(); }
  // Zeroes the characters now; the buffer itself stays allocated until the
  // value is destroyed.
  void Wipe() { SecureZero(text_); }

 private:
  std::string text_;
};

struct storedEnrollment {
  // The record exactly as stored (compact, without its line feed): a rewrite
  // copies it unchanged, so a version 1 record stays version 1 on disk.
  secretText record;
  // What the record parses to (a version 1 record upgraded to version 2).
  meshprofile::Enrollment enrollment;
};

// The whole state, each map keyed by profile ID.
struct diskState {
  std::map<std::string, storedEnrollment> enrollments;
  std::map<std::string, checkpoint::Checkpoint> checkpoints;
  std::map<std::string, secretText> networkKeys;
};

// Reads the JSON text of a state strictly and verifies every invariant: the
// version, each record rebuilt from its inputs and stored under its own
// profile ID, at most kMaxEnrollments, each checkpoint and Network Key valid
// and belonging to a stored enrollment. Every failure is ErrCorruptState.
Result<diskState> decodeState(std::string_view text);

// The canonical JSON text: compact, members in format order, maps sorted by
// key in byte order, "network_keys" only when a key is set. It is written
// into a buffer reserved up front, so that no reallocation leaves pieces of
// the secrets in freed memory. Fails with ErrEncodingState when a stored
// record is not a JSON object.
Result<secretText> encodeState(const diskState& state);

// The raw text of each member value of the top-level object's member `name`
// (an object), keyed by the member names as JSON decodes them; the last of
// repeated names counts. `text` must be valid JSON (already parsed).
std::map<std::string, std::string_view> rawMemberValues(std::string_view text,
                                                        std::string_view name);

}  // namespace tvn::windowsstate
