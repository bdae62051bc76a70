// Removal of surrounding white space as the text formats of the mesh read it:
// ASCII blanks and line ends and the Unicode white space characters.
#pragma once

#include <string_view>

namespace tvn::peer {

// `text` without the white space characters at either end. Bytes that are not
// valid UTF-8 are not white space and end the trimming.
std::string_view TrimSpace(std::string_view text);

}  // namespace tvn::peer
