// The process's standard input read through a pipe and through a file, as a
// command reads a piped or redirected secret.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>

#include "cmd/talvane/commands/mesh_cli_windows.h"
#include "cmd/talvane/testing/command_input_behaviour_test.h"
#include "platform/windows/windows_error.h"

namespace tvn::program {
namespace {

using testing_input::ExpectInputBehaviour;

// Puts `handle` in place of standard input while it lives; the original
// comes back afterwards and the handle is closed.
class StandardInputAs final : public commandInput {
 public:
  explicit StandardInputAs(HANDLE handle)
      : saved_(GetStdHandle(STD_INPUT_HANDLE)), handle_(handle) {
    EXPECT_TRUE(SetStdHandle(STD_INPUT_HANDLE, handle_));
  }
  ~StandardInputAs() override {
    SetStdHandle(STD_INPUT_HANDLE, saved_);
    CloseHandle(handle_);
  }
  Result<SecretBytes> ReadLine(std::size_t limit) override { return real_.ReadLine(limit); }

 private:
  HANDLE saved_;
  HANDLE handle_;
  standardCommandInput real_;
};

std::unique_ptr<commandInput> OverPipe(const std::string& text) {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!CreatePipe(&read, &write, nullptr, 0)) return nullptr;
  DWORD written = 0;
  EXPECT_TRUE(text.empty() ||
              WriteFile(write, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
  EXPECT_EQ(written, text.size());
  // The writer is gone: reads past the text end with a broken pipe.
  CloseHandle(write);
  return std::make_unique<StandardInputAs>(read);
}

std::unique_ptr<commandInput> OverFile(const std::string& text) {
  char dir[MAX_PATH];
  char path[MAX_PATH];
  if (GetTempPathA(MAX_PATH, dir) == 0 || GetTempFileNameA(dir, "tvn", 0, path) == 0)
    return nullptr;
  const HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  DWORD written = 0;
  EXPECT_TRUE(text.empty() ||
              WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
  EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_BEGIN), 0u);
  return std::make_unique<StandardInputAs>(file);
}

TEST(CommandInputTest, StringInput) {
  testing_input::ExpectStringInputBehaviour();
}
TEST(CommandInputTest, StandardInputFromAPipe) {
  ExpectInputBehaviour(OverPipe, "pipe");
}
TEST(CommandInputTest, StandardInputFromAFile) {
  ExpectInputBehaviour(OverFile, "file");
}

TEST(CommandInputTest, MissingStandardInputFailsWithItsCode) {
  const HANDLE saved = GetStdHandle(STD_INPUT_HANDLE);
  ASSERT_TRUE(SetStdHandle(STD_INPUT_HANDLE, nullptr));
  standardCommandInput input;
  Result<SecretBytes> line = input.ReadLine(8);
  SetStdHandle(STD_INPUT_HANDLE, saved);
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error().Code(), windows::kErrorInvalidHandle) << line.error().Text();
}

}  // namespace
}  // namespace tvn::program
