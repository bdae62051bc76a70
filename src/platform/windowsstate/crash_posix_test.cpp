// Crash consistency with real processes: a child process changes the state
// over and over (joins, Network Keys, checkpoints), writing a line to its
// parent before each change starts and after it is reported saved; the parent kills it with SIGKILL
// at random moments. After every kill the state file must load and be either
// the last state the child reported saved or the one it was writing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "base/sha256.h"
#include "platform/windows/windows_error.h"
#include "platform/windowsstate/disk_state.h"
#include "platform/windowsstate/store.h"
#include "platform/windowsstate/test_enrollments.h"
#include "platform/windowsstate/test_machine.h"

namespace tvn::windowsstate {
namespace {

using test::kRoot;
using test::kStatePath;
using test::TempDir;

constexpr int kKills = 240;
// The state starts over now and then, so that joins keep happening.
constexpr int kKillsPerRound = 40;
// Few meshes keep each operation short, so that many kills fit in the time;
// the writes are the same whatever the count.
constexpr std::size_t kMostMeshes = 4;

const Context kBackground = Context::Background();

// A digest of everything the state holds, as the log line of a state.
std::string describe(const diskState& state) {
  std::string text;
  for (const auto& [id, stored] : state.enrollments) {
    text += id + "|";
    const auto key = state.networkKeys.find(id);
    text += key == state.networkKeys.end() ? std::string("-") : std::string(key->second.View());
    text += "|";
    if (const auto found = state.checkpoints.find(id); found != state.checkpoints.end()) {
      const checkpoint::Checkpoint& c = found->second;
      text += c.Revision + "," + c.SnapshotDigest + "," + c.ScopeDigest + (c.Pending ? ",p" : ",c");
    }
    text += ";";
  }
  return HexEncode(Sha256(text));
}

// The state on disk as the store would read it.
Result<diskState> readState(windows::Files& files, windows::DataProtection& protection) {
  Result<std::vector<std::uint8_t>> blob = files.ReadFile(kStatePath);
  if (!blob) {
    if (windows::HasWindowsCode(blob.error(), windows::kErrorFileNotFound)) return diskState{};
    return blob.error();
  }
  Result<windows::Unprotected> opened = protection.Unprotect(*blob);
  if (!opened) return opened.error();
  return decodeState(opened->plaintext.View());
}

void logLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  // One write per line on an append-only descriptor: a line is either all
  // there or not at all.
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(4);
}

// The child: changes the state until it is killed.
[[noreturn]] void runWriter(const std::filesystem::path& machineRoot, int logFd,
                            std::uint32_t seed) {
  windows::SimFiles files(machineRoot);
  windows::SimDataProtection protection(test::TestMachineKey());
  Result<std::shared_ptr<Store>> store = New(files, protection, kRoot);
  if (!store) {
    logLine(logFd, "error " + store.error().Text());
    _exit(2);
  }
  Result<diskState> model = readState(files, protection);
  if (!model) {
    logLine(logFd, "error " + model.error().Text());
    _exit(2);
  }
  logLine(logFd, "start " + describe(*model));
  std::mt19937 random(seed);
  for (std::uint32_t step = 0;; ++step) {
    std::vector<std::string> ids;
    for (const auto& [id, stored] : model->enrollments)
      ids.push_back(id);
    const std::string some = ids.empty() ? std::string() : ids[random() % ids.size()];
    const std::uint32_t choice = random() % 8;
    Result<void> done;
    if (ids.empty() || (choice < 2 && ids.size() < kMostMeshes)) {
      const std::uint32_t index = random();
      Result<meshprofile::Enrollment> joined = test::TestEnrollment(index);
      if (!joined) _exit(5);
      const std::string id = joined->Profile().ID;
      model->enrollments.insert_or_assign(id, storedEnrollment{secretText(), *joined});
      logLine(logFd, "begin " + describe(*model));
      Result<SaveResult> saved = (*store)->SaveIfAbsent(kBackground, *joined);
      if (saved && !saved->Created) done = Error::New("join found the mesh stored");
      if (!saved) done = saved.error();
    } else if (choice < 3) {
      // A repeated join: nothing is written.
      logLine(logFd, "begin " + describe(*model));
      Result<SaveResult> again =
          (*store)->SaveIfAbsent(kBackground, model->enrollments.at(some).enrollment);
      if (again && again->Created) done = Error::New("repeated join stored again");
      if (!again) done = again.error();
    } else if (choice < 5) {
      const std::string key = test::TestNetworkKey(random());
      model->networkKeys.insert_or_assign(some, secretText(key));
      logLine(logFd, "begin " + describe(*model));
      done = (*store)->SetNetworkKey(kBackground, some, key);
    } else if (choice < 6) {
      model->networkKeys.erase(some);
      logLine(logFd, "begin " + describe(*model));
      done = (*store)->ClearNetworkKey(kBackground, some);
    } else {
      const checkpoint::Checkpoint saved =
          test::TestCheckpoint(random(), "r" + std::to_string(step), random() % 2 == 0);
      model->checkpoints.insert_or_assign(some, saved);
      logLine(logFd, "begin " + describe(*model));
      done = (*store)->Checkpoints(some)->Save(kBackground, saved);
    }
    if (!done) {
      logLine(logFd, "error " + done.error().Text());
      _exit(3);
    }
    logLine(logFd, "done " + describe(*model));
  }
}

// The lines the writer sends through its pipe.
class lineReader {
 public:
  explicit lineReader(int fd) : fd_(fd) {}
  lineReader(const lineReader&) = delete;
  lineReader& operator=(const lineReader&) = delete;
  ~lineReader() { close(fd_); }

  // Reads what has arrived, waiting up to `wait`; false once the writer's
  // end is closed.
  bool Read(std::chrono::milliseconds wait) {
    pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
    if (poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return true;
    char buffer[4096];
    const ssize_t got = read(fd_, buffer, sizeof buffer);
    if (got <= 0) return false;
    for (ssize_t i = 0; i < got; ++i) {
      if (buffer[i] == '\n') {
        if (partial_.starts_with("done ")) ++done_;
        lines_.push_back(std::move(partial_));
        partial_.clear();
      } else {
        partial_.push_back(buffer[i]);
      }
    }
    return true;
  }
  void ReadToEnd() {
    while (Read(std::chrono::milliseconds(1000))) {
    }
  }
  int Done() const { return done_; }
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  const int fd_;
  std::string partial_;
  std::vector<std::string> lines_;
  int done_ = 0;
};

// Replacement files that killed writers left in the state directory.
int countReplacements(windows::Files& files) {
  Result<std::vector<std::string>> names = files.ListDirectory(kRoot);
  int count = 0;
  for (const std::string& name : names.value_or(std::vector<std::string>{}))
    count += name.starts_with(kReplacementPrefix) ? 1 : 0;
  return count;
}

TEST(CrashTest, KilledWriterNeverLosesNorTearsTheState) {
  TempDir dir;
  const std::filesystem::path machineRoot = dir.path() / "machine";
  std::filesystem::create_directories(machineRoot);
  windows::SimFiles files(machineRoot);
  windows::SimDataProtection protection(test::TestMachineKey());
  std::mt19937 random(std::random_device{}());
  const auto started = std::chrono::steady_clock::now();

  std::string verified = describe(diskState{});
  int kills = 0;
  int statesChecked = 0;
  int caughtWriting = 0;
  int completedUnreported = 0;
  int lost = 0;
  int changesReported = 0;
  int strayReplacements = 0;
  for (; kills < kKills; ++kills) {
    if (kills % kKillsPerRound == 0) {
      strayReplacements += countReplacements(files);
      std::filesystem::remove_all(machineRoot / "C");
      verified = describe(diskState{});
    }
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    const std::uint32_t seed = random();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipeFds[0]);
      runWriter(machineRoot, pipeFds[1], seed);
    }
    close(pipeFds[1]);
    lineReader reader(pipeFds[0]);

    // Let it finish a few changes, then kill it at a random moment.
    const int wantDone = static_cast<int>(random() % 3);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    bool exited = false;
    while (reader.Done() < wantDone && std::chrono::steady_clock::now() < deadline) {
      if (!reader.Read(std::chrono::milliseconds(100))) break;
    }
    if (waitpid(child, &status, WNOHANG) == child) exited = true;
    if (!exited) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
      kill(child, SIGKILL);
      ASSERT_EQ(waitpid(child, &status, 0), child);
    }
    reader.ReadToEnd();
    const std::vector<std::string>& lines = reader.Lines();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer ended on its own: " << (lines.empty() ? "" : lines.back());

    // What the child reported: the state it started from, the last one it
    // saw saved, and the one it was writing when killed.
    std::string lastSaved;
    std::string writing;
    for (const std::string& line : lines) {
      if (line.starts_with("start ")) {
        EXPECT_EQ(line.substr(6), verified) << "the writer started from another state";
        lastSaved = line.substr(6);
      } else if (line.starts_with("begin ")) {
        writing = line.substr(6);
      } else if (line.starts_with("done ")) {
        EXPECT_EQ(line.substr(5), writing);
        lastSaved = line.substr(5);
        writing.clear();
        ++changesReported;
      }
    }
    if (lastSaved.empty()) lastSaved = verified;  // killed before it read the state

    // The file loads through the store, whole.
    Result<std::shared_ptr<Store>> store = New(files, protection, kRoot);
    ASSERT_TRUE(store.has_value()) << store.error().Text();
    Result<std::vector<meshprofile::Enrollment>> all = (*store)->LoadAll(kBackground);
    ASSERT_TRUE(all.has_value()) << "after kill " << kills << ": " << all.error().Text();
    Result<diskState> state = readState(files, protection);
    ASSERT_TRUE(state.has_value()) << state.error().Text();
    ASSERT_EQ(all->size(), state->enrollments.size());
    ++statesChecked;

    const std::string found = describe(*state);
    if (found == lastSaved) {
      if (!writing.empty()) ++caughtWriting;
    } else if (!writing.empty() && found == writing) {
      ++completedUnreported;
    } else {
      ++lost;
      ADD_FAILURE() << "after kill " << kills << " the state is neither the last saved one nor "
                    << "the one being written";
    }
    verified = found;
  }
  strayReplacements += countReplacements(files);
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf(
      "crash consistency: %d kills in %.1f s, %d states checked, %d changes reported saved, "
      "%d kills during a change (old state kept), %d with the change on disk but not yet "
      "reported, %d lost; %d replacement files left by the kills\n",
      kills, seconds, statesChecked, changesReported, caughtWriting, completedUnreported, lost,
      strayReplacements);
  RecordProperty("kills", kills);
  RecordProperty("lost", lost);
  EXPECT_EQ(lost, 0);
}

}  // namespace
}  // namespace tvn::windowsstate
