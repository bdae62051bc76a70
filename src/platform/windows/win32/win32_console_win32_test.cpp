// Win32Console with standard input redirected, as a command run with
// "< file" or at the end of a pipe sees it: real handles set as this
// process's standard input for each case.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/win32/win32_console.h"
#include "platform/windows/win32/win32_handles.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

// Input with each kind of line end, an empty line, UTF-8 beyond ASCII and a
// last line without a line end.
constexpr std::string_view kInput = "first token\r\n\nn\xc3\xa4yt\xc3\xb6\nlast without end";
const std::vector<std::string> kLines = {"first token", "", "n\xc3\xa4yt\xc3\xb6",
                                         "last without end"};

// A temporary file holding `text`, opened for reading and deleted when
// closed.
UniqueHandle FileWith(std::string_view text) {
  std::wstring directory(MAX_PATH + 1, L'\0');
  directory.resize(GetTempPathW(static_cast<DWORD>(directory.size()), directory.data()));
  std::wstring path(MAX_PATH + 1, L'\0');
  if (GetTempFileNameW(directory.c_str(), L"tvn", 0, path.data()) == 0) return nullptr;
  path.resize(wcslen(path.c_str()));
  UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                nullptr, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return nullptr;
  DWORD written = 0;
  if (!WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
      SetFilePointer(file.get(), 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER)
    return nullptr;
  return file;
}

// The read end of a pipe whose writer wrote `text` and closed.
UniqueHandle PipeWith(std::string_view text) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, nullptr, 4096)) return nullptr;
  UniqueHandle reader(read_end);
  const UniqueHandle writer(write_end);
  DWORD written = 0;
  if (!WriteFile(writer.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr))
    return nullptr;
  return reader;
}

class Win32ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = GetStdHandle(STD_INPUT_HANDLE); }
  void TearDown() override { SetStdHandle(STD_INPUT_HANDLE, saved_); }

  // Makes `input` this process's standard input for the rest of the test.
  void RedirectFrom(UniqueHandle input) {
    ASSERT_NE(input, nullptr) << GetLastError();
    input_ = std::move(input);
    ASSERT_TRUE(SetStdHandle(STD_INPUT_HANDLE, input_.get()));
  }

  Win32Console console_;

 private:
  HANDLE saved_ = nullptr;
  UniqueHandle input_;
};

TEST_F(Win32ConsoleTest, RedirectedInputIsNotAConsoleAndGivesItsLinesThenTheEnd) {
  const struct {
    const char* name;
    UniqueHandle (*open)(std::string_view);
  } sources[] = {{"file", FileWith}, {"pipe", PipeWith}};
  for (const auto& source : sources) {
    SCOPED_TRACE(source.name);
    RedirectFrom(source.open(kInput));
    EXPECT_FALSE(console_.IsConsole());
    for (const std::string& expected : kLines) {
      const Result<SecretBytes> line = console_.ReadLineNoEcho();
      ASSERT_TRUE(line.has_value()) << line.error().Text();
      EXPECT_EQ(line->View(), expected);
    }
    for (int again = 0; again < 2; ++again) {
      const Result<SecretBytes> end = console_.ReadLineNoEcho();
      ASSERT_FALSE(end.has_value());
      EXPECT_TRUE(HasWindowsCode(end.error(), kErrorHandleEof)) << end.error().Text();
    }
  }
}

TEST_F(Win32ConsoleTest, NoStandardInputIsAnInvalidHandle) {
  ASSERT_TRUE(SetStdHandle(STD_INPUT_HANDLE, nullptr));
  EXPECT_FALSE(console_.IsConsole());
  const Result<SecretBytes> line = console_.ReadLineNoEcho();
  ASSERT_FALSE(line.has_value());
  EXPECT_TRUE(HasWindowsCode(line.error(), kErrorInvalidHandle)) << line.error().Text();
}

}  // namespace
}  // namespace tvn::windows
