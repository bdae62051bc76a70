#include "platform/windows/win32/win32_console.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/utf16.h"
#include "platform/windows/win32/win32_handles.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

std::uint32_t LastError() {
  return static_cast<std::uint32_t>(GetLastError());
}

template <class String>
void ZeroString(String& text) {
  SecureZeroMemory(text.data(), text.capacity() * sizeof(typename String::value_type));
  text.clear();
}

// Appends `part` to `line`; when the line must grow, the old buffer is
// zeroed before it is freed, so that no copy of the line stays behind.
template <class String>
void AppendZeroing(String& line, std::basic_string_view<typename String::value_type> part) {
  if (line.size() + part.size() > line.capacity()) {
    String bigger;
    bigger.reserve(2 * (line.size() + part.size()));
    bigger.append(line);
    ZeroString(line);
    line.swap(bigger);
  }
  line.append(part);
}

// Cuts the line at its first "\n" and drops a "\r" before it.
template <class String>
void StripLineEnd(String& line) {
  const auto newline = line.find(typename String::value_type('\n'));
  if (newline != String::npos) {
    SecureZeroMemory(line.data() + newline,
                     (line.size() - newline) * sizeof(typename String::value_type));
    line.resize(newline);
  }
  if (!line.empty() && line.back() == typename String::value_type('\r')) {
    line.back() = 0;
    line.pop_back();
  }
}

SecretBytes SecretFrom(std::string& utf8) {
  SecretBytes secret(std::span(reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size()));
  ZeroString(utf8);
  return secret;
}

Error EndOfInput() {
  return Errorf("reading standard input: %w", WindowsError(kErrorHandleEof));
}

// Restores the console's input mode when the read ends, whichever way.
class ConsoleModeRestorer {
 public:
  ConsoleModeRestorer(HANDLE input, DWORD mode) : input_(input), mode_(mode) {}
  ConsoleModeRestorer(const ConsoleModeRestorer&) = delete;
  ConsoleModeRestorer& operator=(const ConsoleModeRestorer&) = delete;
  ~ConsoleModeRestorer() { SetConsoleMode(input_, mode_); }

 private:
  HANDLE input_;
  DWORD mode_;
};

Result<SecretBytes> ReadConsoleLine(HANDLE input, DWORD mode) {
  // Line input stays on (the console API refuses echo without it), and
  // processed input keeps Ctrl+C working.
  const DWORD quiet =
      (mode & ~DWORD{ENABLE_ECHO_INPUT}) | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT;
  if (!SetConsoleMode(input, quiet)) return Errorf("SetConsoleMode: %w", WindowsError(LastError()));
  const ConsoleModeRestorer restore(input, mode);

  std::wstring line;
  line.reserve(256);
  wchar_t chunk[256];
  bool ended = false;
  while (line.find(L'\n') == std::wstring::npos) {
    DWORD read = 0;
    const BOOL ok =
        ReadConsoleW(input, chunk, static_cast<DWORD>(std::size(chunk)), &read, nullptr);
    const std::uint32_t code = ok ? 0 : LastError();
    AppendZeroing(line, std::wstring_view(chunk, ok ? read : 0));
    SecureZeroMemory(chunk, sizeof chunk);
    if (!ok) {
      ZeroString(line);
      return Errorf("ReadConsoleW: %w", WindowsError(code));
    }
    if (read == 0) {
      ended = true;
      break;
    }
  }
  if (ended && line.empty()) return EndOfInput();
  StripLineEnd(line);
  // Utf8FromWide reserves one byte per code unit: a line of ASCII (tokens
  // and keys are) never grows its buffer, so no copy is left behind.
  std::string utf8 = Utf8FromWide(line);
  ZeroString(line);
  return SecretFrom(utf8);
}

Result<SecretBytes> ReadFileLine(HANDLE input) {
  std::string line;
  line.reserve(256);
  for (;;) {
    char byte = 0;
    DWORD read = 0;
    if (!ReadFile(input, &byte, 1, &read, nullptr)) {
      const std::uint32_t code = LastError();
      // The writer of a pipe closing it is the end of the input.
      if (code == kErrorBrokenPipe) break;
      ZeroString(line);
      return Errorf("ReadFile: %w", WindowsError(code));
    }
    if (read == 0) break;
    AppendZeroing(line, std::string_view(&byte, 1));
    const bool end_of_line = byte == '\n';
    SecureZeroMemory(&byte, sizeof byte);
    if (end_of_line) break;
  }
  if (line.empty()) return EndOfInput();
  StripLineEnd(line);
  return SecretFrom(line);
}

HANDLE StandardInput() {
  return GetStdHandle(STD_INPUT_HANDLE);
}

}  // namespace

bool Win32Console::IsConsole() {
  DWORD mode = 0;
  return GetConsoleMode(StandardInput(), &mode) != 0;
}

Result<SecretBytes> Win32Console::ReadLineNoEcho() {
  const HANDLE input = StandardInput();
  if (input == nullptr || input == INVALID_HANDLE_VALUE)
    return Errorf("standard input: %w", WindowsError(kErrorInvalidHandle));
  DWORD mode = 0;
  if (GetConsoleMode(input, &mode)) return ReadConsoleLine(input, mode);
  return ReadFileLine(input);
}

}  // namespace tvn::windows
