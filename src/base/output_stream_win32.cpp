/*
 * Writes to a standard handle on Windows. A console is written as wide text, in chunks of at most
 * 8192 characters. Any other handle gets the UTF-8 bytes through WriteFile, in chunks of at most 1
 * MiB.
 */
#include <windows.h>

#include "base/output_stream.h"
#include "base/utf16.h"

namespace tvn {

void WriteStandardStream(StandardStream stream, std::string_view text) {
  const HANDLE handle =
      GetStdHandle(stream == StandardStream::kOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  // GetConsoleMode fails for a handle redirected to a file or pipe, which sends the text down the
  // byte path.
  if (GetConsoleMode(handle, &mode)) {
    // A console shows wide text whatever its code page is.
    const std::wstring wide = WideFromUtf8(text);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(rest.size() < 8192 ? rest.size() : 8192);
      // A failed write, or one that wrote nothing, stops instead of looping.
      if (!WriteConsoleW(handle, rest.data(), chunk, &written, nullptr) || written == 0) return;
      rest.remove_prefix(written);
    }
    return;
  }
  while (!text.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(text.size() < (1u << 20) ? text.size() : (1u << 20));
    if (!WriteFile(handle, text.data(), chunk, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

}  // namespace tvn
