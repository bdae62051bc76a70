// Handling of secret bytes: zeroing that the compiler keeps, comparison whose
// time does not depend on the contents, and an owning buffer that zeroes
// itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tvn {

// Overwrites `bytes` with zeros; the writes are kept even when the buffer is
// never read again.
void SecureZero(std::span<std::uint8_t> bytes);

// Zeroes the characters of `text`, then empties it.
void SecureZero(std::string& text);

// Whether the two sequences are equal. Sequences of different lengths return
// at once; for equal lengths every byte is examined, without branching on the
// contents.
bool ConstantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Owns secret bytes and zeroes them when it lets go of them: when destroyed
// and when assigned over. A moved-from value is empty. It cannot be copied
// and has no text form.
class SecretBytes {
 public:
  SecretBytes() = default;
  // Takes the buffer as it is (move a vector in to leave no copy behind).
  explicit SecretBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  // `size` zero bytes, to be filled through Data().
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  // A copy of `bytes`; the caller still owns (and must zero) the original.
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}

  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::span<std::uint8_t> Data() { return bytes_; }
  std::span<const std::uint8_t> Data() const { return bytes_; }
  std::size_t Size() const { return bytes_.size(); }
  // The bytes as characters, for secrets that are text.
  std::string_view View() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace tvn
