// The process's standard input read through a pipe and through a file, as a
// command reads a piped or redirected secret.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "cmd/talvane/commands/mesh_cli_windows.h"
#include "cmd/talvane/testing/command_input_behaviour_test.h"

namespace tvn::program {
namespace {

using testing_input::ExpectInputBehaviour;

// Puts `fd` in place of standard input while it lives; the original comes
// back afterwards.
class StandardInputAs final : public commandInput {
 public:
  explicit StandardInputAs(int fd) : saved_(::dup(STDIN_FILENO)) {
    EXPECT_GE(saved_, 0);
    EXPECT_EQ(::dup2(fd, STDIN_FILENO), STDIN_FILENO);
    ::close(fd);
  }
  ~StandardInputAs() override {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  Result<SecretBytes> ReadLine(std::size_t limit) override { return real_.ReadLine(limit); }

 private:
  int saved_;
  standardCommandInput real_;
};

std::unique_ptr<commandInput> OverPipe(const std::string& text) {
  int fds[2];
  if (::pipe(fds) != 0) return nullptr;
  EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  return std::make_unique<StandardInputAs>(fds[0]);
}

std::unique_ptr<commandInput> OverFile(const std::string& text) {
  char path[] = "/tmp/tvn-command-input-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return nullptr;
  ::unlink(path);
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  return std::make_unique<StandardInputAs>(fd);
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

TEST(CommandInputTest, ClosedStandardInputFailsWithItsCode) {
  const int null = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(null, 0);
  // Write-only: every read of it fails.
  StandardInputAs input(null);
  Result<SecretBytes> line = input.ReadLine(8);
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error().Code(), static_cast<std::uint32_t>(EBADF)) << line.error().Text();
}

}  // namespace
}  // namespace tvn::program
