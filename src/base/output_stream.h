// The operating-system side of StandardOutput and StandardError.
#pragma once

#include <string_view>

namespace tvn {

enum class StandardStream { kOutput, kError };

// Writes all of `text` to the stream, retrying short writes; errors are
// ignored, as there is nowhere left to report them.
void WriteStandardStream(StandardStream stream, std::string_view text);

}  // namespace tvn
