// Conversion between UTF-8 and the platform's wide text (UTF-16 on Windows,
// UTF-32 elsewhere). Invalid input becomes U+FFFD rather than failing, so
// that an argument or file name with a lone surrogate is still shown.
#pragma once

#include <string>
#include <string_view>

namespace tvn {

std::wstring WideFromUtf8(std::string_view text);
std::string Utf8FromWide(std::wstring_view text);

}  // namespace tvn
