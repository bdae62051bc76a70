/*
 * Runs external programs with posix_spawnp, never through a shell. RunCommandWithInput opens
 * O_CLOEXEC pipes and maps them onto the child's standard descriptors through file actions. It
 * then closes the parent's copies of the child's ends so end-of-file can arrive, drains standard
 * output and standard error together, and reaps the child. ChildProcess owns the pid of a program
 * left running, and ends and reaps it on Stop, Kill, move-assignment or destruction.
 * StartUntilReady starts such a program with its output in a log and polls that log for a ready
 * line.
 */
#include "cmd/talvane-lab/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "base/format.h"

extern char** environ;

namespace tvn::lab {
namespace {

// A pipe whose ends close with it.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  // O_CLOEXEC keeps both ends out of spawned programs. Only an end that file actions dup2 onto 0,
  // 1 or 2 reaches the child, because dup2 clears the flag on the copy.
  Result<void> Open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return Errorf("pipe: %s", std::strerror(errno));
    read = fds[0];
    write = fds[1];
    return {};
  }
  // Resetting to -1 means the destructor's later close of an end already closed here does nothing.
  void CloseRead() {
    if (read >= 0) close(read);
    read = -1;
  }
  void CloseWrite() {
    if (write >= 0) close(write);
    write = -1;
  }
};

// posix_spawn's file actions, destroyed on every way out.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

// The pointers point into the strings of `argv`, so they stay valid only while `argv` lives. The
// trailing null ends the array, as exec requires.
std::vector<char*> argvOf(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const std::string& arg : argv)
    out.push_back(const_cast<char*>(arg.c_str()));
  out.push_back(nullptr);
  return out;
}

// Standard input is /dev/null unless the actions already give one.
Result<pid_t> spawn(const std::vector<std::string>& argv, FileActions& actions,
                    bool inputGiven = false) {
  if (argv.empty()) return Error::New("no program to run");
  // Without this action the child would inherit this process's standard input.
  if (!inputGiven) posix_spawn_file_actions_addopen(&actions.actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  std::vector<char*> args = argvOf(argv);
  const int failed =
      posix_spawnp(&pid, argv[0].c_str(), &actions.actions, nullptr, args.data(), environ);
  // posix_spawnp returns its error number rather than setting errno, hence strerror(failed).
  if (failed != 0) return Errorf("starting %s: %s", argv[0], std::strerror(failed));
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  // Retries only when a signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Reads both pipes to their ends without letting either fill up.
void drain(Pipe& out, Pipe& err, std::string& outText, std::string& errText) {
  // Reading both pipes keeps the child from blocking on a full pipe while this function waits on
  // the other.
  pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
  std::string* texts[2] = {&outText, &errText};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        texts[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

Result<std::string> RunCommand(const std::vector<std::string>& argv) {
  return RunCommandWithInput(argv, std::nullopt);
}

Result<std::string> RunCommandWithInput(const std::vector<std::string>& argv,
                                        const std::optional<std::string_view>& input) {
  Pipe in, out, err;
  if (Result<void> opened = out.Open(); !opened) return opened.error();
  if (Result<void> opened = err.Open(); !opened) return opened.error();
  FileActions actions;
  if (input) {
    // Because the input is at most a pipe's buffer, the single write below completes with no
    // reader yet present.
    if (input->size() > kLargestCommandInput) return Error::New("command input too long");
    if (Result<void> opened = in.Open(); !opened) return opened.error();
    // The whole input fits the pipe's buffer: written before the program
    // starts, it is there for it to read to its end.
    if (write(in.write, input->data(), input->size()) != static_cast<ssize_t>(input->size()))
      return Errorf("writing command input: %s", std::strerror(errno));
    // Closing the write end before the start means the child reads the input and then end-of-file.
    in.CloseWrite();
    posix_spawn_file_actions_adddup2(&actions.actions, in.read, 0);
  }
  posix_spawn_file_actions_adddup2(&actions.actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions.actions, err.write, 2);
  Result<pid_t> pid = spawn(argv, actions, input.has_value());
  if (!pid) return pid.error();
  // The parent's copies of the child's ends are closed so the pipes reach end-of-file when the
  // child exits. If they stayed open, drain would never return.
  in.CloseRead();
  out.CloseWrite();
  err.CloseWrite();
  std::string outText, errText;
  drain(out, err, outText, errText);
  // The child is reaped only after both pipes are drained.
  const int status = waitFor(*pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return outText;
  // Trailing line ends are trimmed. Example: argv {"ip", "link"} exiting with 1 after writing
  // "bad\n" gives "ip link: exit status 1: bad".
  while (!errText.empty() && (errText.back() == '\n' || errText.back() == '\r'))
    errText.pop_back();
  const std::string how = WIFEXITED(status) ? Format("exit status %d", WEXITSTATUS(status))
                                            : Format("signal %d", WTERMSIG(status));
  std::string command;
  for (const std::string& arg : argv)
    command += (command.empty() ? "" : " ") + arg;
  return Errorf("%s: %s: %s", command, how, errText);
}

Result<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv,
                                         const std::string& logPath) {
  FileActions actions;
  // Opening fd 1 comes before the dup2 that copies it onto 2, so both outputs land in the same
  // place. O_APPEND keeps new output after what earlier runs wrote.
  if (logPath.empty()) {
    posix_spawn_file_actions_addopen(&actions.actions, 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions.actions, 1, logPath.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  posix_spawn_file_actions_adddup2(&actions.actions, 1, 2);
  Result<pid_t> pid = spawn(argv, actions);
  if (!pid) return pid.error();
  return ChildProcess(*pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

// Stops the child it held before taking the other's, so that child is not left unreaped.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Stop();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

bool ChildProcess::Running() {
  if (pid_ < 0) return false;
  int status = 0;
  // A reaped pid clears pid_, so a later Stop or Kill signals nothing. The exit status is
  // discarded.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void ChildProcess::Stop() {
  if (pid_ < 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  int status = 0;
  // Polls every 10 ms for up to a second. The loop also ends if waitpid fails.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitFor(pid_);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

void ChildProcess::Kill() {
  if (pid_ < 0) return;
  kill(pid_, SIGKILL);
  // SIGKILL cannot be caught, so this blocking wait returns once the child is gone.
  waitFor(pid_);
  pid_ = -1;
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Result<ReadyProcess> StartUntilReady(const std::vector<std::string>& argv,
                                     const std::string& logPath, std::string_view readyMarker,
                                     std::chrono::milliseconds limit) {
  // The log may outlive earlier runs of the program: only what this run
  // writes counts.
  const std::size_t before = ReadFileText(logPath).size();
  Result<ChildProcess> started = ChildProcess::Start(argv, logPath);
  if (!started) return started.error();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::string text = ReadFileText(logPath);
    if (const std::size_t at = text.find(readyMarker, before); at != std::string::npos) {
      const std::size_t start = at + readyMarker.size();
      if (const std::size_t end = text.find('\n', start); end != std::string::npos)
        return ReadyProcess{.process = std::move(*started),
                            .line = text.substr(start, end - start)};
    }
    // This is checked after the log is read, so a whole ready line already in the log wins over
    // the program's exit or the deadline.
    if (!started->Running() || std::chrono::steady_clock::now() > deadline) {
      started->Stop();
      // Quotes only the part of the log this run wrote.
      return Errorf("did not start: %s", ReadFileText(logPath).substr(before));
    }
    // The log is re-read whole every 50 ms until the ready line, the program's end or the
    // deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace tvn::lab
