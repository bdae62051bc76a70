/*
 * stringCommandInput hands out a fixed text line by line, the way standard input would, and zeroes
 * the text when destroyed. The optional failure stands for a read error that happens once the text
 * runs out before a line is complete.
 */
#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>

#include "cmd/talvane/commands/mesh_cli_windows.h"

namespace tvn::program {

stringCommandInput::stringCommandInput(std::string text, std::optional<Error> failure)
    : text_(std::move(text)), failure_(std::move(failure)) {}

stringCommandInput::~stringCommandInput() {
  SecureZero(text_);
}

Result<SecretBytes> stringCommandInput::ReadLine(std::size_t limit) {
  // next_ never passes text_.size(), so this subtraction cannot wrap.
  const std::size_t available = std::min(limit, text_.size() - next_);
  std::size_t size = available;
  const std::size_t lineFeed = text_.find('\n', next_);
  // Example with "ab\ncd" and limit 10: the first read returns "ab\n" (size 3). The second gets
  // available 2 and no line feed, so it returns "cd", or the failure if one is set. After that,
  // reads return empty lines, or the failure.
  if (lineFeed != std::string::npos && lineFeed - next_ < available) size = lineFeed - next_ + 1;
  // The failure comes where a read would need more than the text holds.
  if (failure_ && size < limit && next_ + size == text_.size() &&
      (size == 0 || text_[next_ + size - 1] != '\n'))
    return *failure_;
  SecretBytes line(std::span(reinterpret_cast<const std::uint8_t*>(text_.data() + next_), size));
  next_ += size;
  return line;
}

}  // namespace tvn::program
