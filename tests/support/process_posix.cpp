/*
 * Runs a program as a child process with standard input from /dev/null and its output and error
 * streams captured through two pipes. A poll loop drains both pipes until each reaches end of
 * file, and only then is the child reaped and its exit status turned into an exit code. The Pipe
 * guard closes whatever ends are still open on every return path. HostPath returns the path
 * unchanged on this platform.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "tests/support/process.h"

namespace tvn::testing {
namespace {

// Owns both ends of a pipe; an end set to -1 counts as already closed.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  ~Pipe() {
    if (read_end >= 0) close(read_end);
    if (write_end >= 0) close(write_end);
  }
};

}  // namespace

std::string HostPath(const std::string& build_path) {
  return build_path;
}

Result<ProcessOutput> RunProcess(const std::string& program, const std::vector<std::string>& args) {
  Pipe out;
  Pipe err;
  int fds[2];
  // O_CLOEXEC keeps these pipe ends out of the program after exec; the dup2 copies onto 0, 1 and 2
  // do not carry the flag, so only those survive.
  if (pipe2(fds, O_CLOEXEC) != 0) return Errorf("pipe: %s", std::strerror(errno));
  out.read_end = fds[0];
  out.write_end = fds[1];
  if (pipe2(fds, O_CLOEXEC) != 0) return Errorf("pipe: %s", std::strerror(errno));
  err.read_end = fds[0];
  err.write_end = fds[1];

  // `argv` points into `words`, so `words` must stay unchanged until execv.
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) return Errorf("fork: %s", std::strerror(errno));
  if (pid == 0) {
    const int null_input = open("/dev/null", O_RDONLY);
    dup2(null_input, 0);
    dup2(out.write_end, 1);
    dup2(err.write_end, 2);
    // execv does not search PATH, so `program` must be a path. If exec fails, the child exits with
    // 127.
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // The parent closes its write ends so that a read returns 0 once the child and its descendants
  // have closed theirs. Otherwise the loop would never end.
  close(out.write_end);
  out.write_end = -1;
  close(err.write_end);
  err.write_end = -1;

  ProcessOutput result;
  pollfd polls[2] = {{out.read_end, POLLIN, 0}, {err.read_end, POLLIN, 0}};
  std::string* sinks[2] = {&result.standard_output, &result.standard_error};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(polls, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Errorf("poll: %s", std::strerror(errno));
    }
    for (int i = 0; i < 2; ++i) {
      if (polls[i].fd < 0 || polls[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(polls[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        polls[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Errorf("waitpid: %s", std::strerror(errno));
  }
  // A child killed by a signal gets 128 plus the signal number; for example, SIGKILL (9) gives
  // 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace tvn::testing
