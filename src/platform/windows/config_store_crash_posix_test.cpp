// Crash consistency of the tunnel configuration store with real processes: a
// child process saves peer lists of one tunnel over and over, writing a line
// to its parent before each save starts and after it is reported done; the
// parent kills it with SIGKILL at random moments. After every kill the file
// must load and hold either the last configuration reported saved or the one
// being written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "base/ip_addr.h"
#include "base/sha256.h"
#include "platform/windows/config_store.h"
#include "platform/windows/sim/sim_data_protection.h"
#include "platform/windows/sim/sim_files.h"
#include "platform/windows/tunnel_config_text.h"

namespace tvn::windows {
namespace {

// Each round starts one writer child, kills it and checks the stored file once, so this is also
// the number of configurations checked.
constexpr int kKills = 120;
constexpr std::string_view kTunnel = "tvn-0123456789";

// Parent and every child build their SimDataProtection from this same key, so blobs the child
// writes can be unprotected by the parent's Load.
std::array<std::uint8_t, kSimMachineKeySize> machineKey() {
  std::array<std::uint8_t, kSimMachineKeySize> key{};
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(0x51 + i);
  return key;
}

// The configuration as its text, digested: what the parent compares.
std::string describe(const TunnelConfig& config) {
  // A rendering failure yields text that cannot match any digest, so it counts as lost rather than
  // passing by accident.
  Result<SecretBytes> text = RenderTunnelConfig(config);
  if (!text) return "unrenderable: " + text.error().Text();
  return HexEncode(Sha256(text->Data()));
}

// Always the same configuration, so the parent's describe(initialConfig()) matches the file it
// saves before the first kill.
TunnelConfig initialConfig() {
  TunnelConfig config;
  config.name = std::string(kTunnel);
  for (std::size_t i = 0; i < config.iface.privateKey.MutableBytes().size(); ++i)
    config.iface.privateKey.MutableBytes()[i] = static_cast<std::uint8_t>(i + 1);
  config.iface.listenPort = 51820;
  config.iface.addresses.push_back(IPPrefix::From(IPAddr::From4({10, 7, 0, 1}), 32));
  return config;
}

// A peer list of random size with distinct keys and routes.
std::vector<TunnelPeer> randomPeers(std::mt19937& random) {
  // random() % 48 gives 0 to 47 peers, so an empty peer list is saved now and then too.
  std::vector<TunnelPeer> peers(random() % 48);
  for (std::size_t i = 0; i < peers.size(); ++i) {
    TunnelPeer& peer = peers[i];
    for (std::uint8_t& byte : peer.publicKey)
      byte = static_cast<std::uint8_t>(random());
    // With fewer than 48 peers the index fits in the first byte, so no two keys in one list are
    // equal.
    peer.publicKey[0] = static_cast<std::uint8_t>(i);  // distinct keys
    const auto hi = static_cast<std::uint8_t>(i / 200);
    const auto lo = static_cast<std::uint8_t>(i % 200 + 2);
    peer.allowedIPs.push_back(IPPrefix::From(IPAddr::From4({10, 7, hi, lo}), 32));
    if (random() % 2 == 0) {
      // About half the peers get an endpoint; the port lies in 1024 to 61023.
      peer.endpoint = Endpoint{.host = "192.0.2." + std::to_string(i % 250 + 1),
                               .port = static_cast<std::uint16_t>(1024 + random() % 60000)};
    }
    peer.persistentKeepalive = static_cast<std::uint16_t>(random() % 3 == 0 ? 25 : 0);
  }
  return peers;
}

// A short write ends the child with status 4, which the parent then sees as a writer that was not
// killed by SIGKILL.
void logLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(4);
}

// Loops until killed; only a failed save ends it on its own, with status 3 after logging the
// error.
[[noreturn]] void runWriter(const std::filesystem::path& machineRoot, int logFd,
                            std::uint32_t seed) {
  SimFiles files(machineRoot);
  SimDataProtection protection(machineKey());
  ConfigStore store(files, protection);
  std::mt19937 random(seed);
  TunnelConfig config = initialConfig();
  for (;;) {
    // Only the peers change between rounds, and each save overwrites the previous one, so the file
    // always holds one of the logged configurations.
    config = WithReplacedPeers(config, randomPeers(random));
    // "begin" goes out before Save starts, so a kill during the save leaves the parent knowing
    // which configuration may already be on disk; "done" follows only once Save has returned.
    logLine(logFd, "begin " + describe(config));
    if (Result<void> saved = store.Save(config, true); !saved) {
      logLine(logFd, "error " + saved.error().Text());
      _exit(3);
    }
    logLine(logFd, "done " + describe(config));
  }
}

// The lines the writer sends through its pipe.
class lineReader {
 public:
  explicit lineReader(int fd) : fd_(fd) {}
  lineReader(const lineReader&) = delete;
  lineReader& operator=(const lineReader&) = delete;
  ~lineReader() { close(fd_); }

  // Returns true when poll times out or fails and after consuming data, false on end of file or a
  // read error; bytes after the last newline wait in partial_ for the next call.
  bool Read(std::chrono::milliseconds wait) {
    pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
    if (poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return true;
    char buffer[4096];
    const ssize_t got = read(fd_, buffer, sizeof buffer);
    // End of file comes only once every write end is closed: the parent closed its own, so this
    // means the child is gone.
    if (got <= 0) return false;
    for (ssize_t i = 0; i < got; ++i) {
      if (buffer[i] != '\n') {
        partial_.push_back(buffer[i]);
        continue;
      }
      if (partial_.starts_with("done ")) ++done_;
      lines_.push_back(std::move(partial_));
      partial_.clear();
    }
    return true;
  }
  // Drains what the killed child wrote before it died; each empty poll waits up to a second and
  // the loop ends only at end of file.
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

TEST(ConfigStoreCrashTest, KilledWriterNeverLosesNorTearsTheConfiguration) {
  std::random_device seeds;
  // Two random numbers in the directory name keep concurrent runs apart.
  const std::filesystem::path machineRoot =
      std::filesystem::temp_directory_path() /
      ("tvn-config-crash-" + std::to_string(seeds()) + std::to_string(seeds()));
  std::filesystem::create_directories(machineRoot);
  SimFiles files(machineRoot);
  SimDataProtection protection(machineKey());
  ConfigStore store(files, protection);
  // overwrite false: the directory is fresh, so an existing file would itself be a failure.
  ASSERT_TRUE(store.Save(initialConfig(), false).has_value());
  std::mt19937 random(seeds());

  // What the file held at the previous check: each child reports only its own saves, so this is
  // where the replay of its lines starts.
  std::string verified = describe(initialConfig());
  int statesChecked = 0;
  int changesReported = 0;
  int caughtWriting = 0;
  int completedUnreported = 0;
  int lost = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int kill_ = 0; kill_ < kKills; ++kill_) {
    int pipeFds[2];
    // The child inherits both ends through fork; O_CLOEXEC only keeps them from any program a
    // process might exec.
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    const std::uint32_t seed = random();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child closes the read end and never returns from runWriter, so it never runs the test's
    // own code.
    if (child == 0) {
      close(pipeFds[0]);
      runWriter(machineRoot, pipeFds[1], seed);
    }
    // The parent must drop its write end or the reader would never see end of file.
    close(pipeFds[1]);
    lineReader reader(pipeFds[0]);

    // The kill comes after 0, 1 or 2 reported saves plus a random delay of up to 20 ms, to land
    // inside and between saves.
    const int wantDone = static_cast<int>(random() % 3);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (reader.Done() < wantDone && std::chrono::steady_clock::now() < deadline) {
      if (!reader.Read(std::chrono::milliseconds(100))) break;
    }
    int status = 0;
    // A child that has already exited is not killed; its normal exit status then fails the
    // assertion below.
    if (waitpid(child, &status, WNOHANG) != child) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
      kill(child, SIGKILL);
      ASSERT_EQ(waitpid(child, &status, 0), child);
    }
    reader.ReadToEnd();
    const std::vector<std::string>& lines = reader.Lines();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer ended on its own: " << (lines.empty() ? "" : lines.back());

    // Replays the log: lastSaved is the last "done", writing is a "begin" with no "done" after it.
    std::string lastSaved = verified;
    std::string writing;
    for (const std::string& line : lines) {
      if (line.starts_with("begin ")) {
        writing = line.substr(6);
      } else if (line.starts_with("done ")) {
        // Every "done" must name the configuration of the "begin" just before it.
        EXPECT_EQ(line.substr(5), writing);
        lastSaved = line.substr(5);
        writing.clear();
        ++changesReported;
      }
    }

    // Load must succeed after every kill: a missing, torn or undecryptable file fails here.
    Result<TunnelConfig> loaded = store.Load(kTunnel);
    ASSERT_TRUE(loaded.has_value()) << "after kill " << kill_ << ": " << loaded.error().Text();
    ++statesChecked;
    const std::string found = describe(*loaded);
    // Old file while a save was pending counts as caughtWriting; the pending configuration already
    // on disk counts as completedUnreported; anything else is lost.
    if (found == lastSaved) {
      if (!writing.empty()) ++caughtWriting;
    } else if (!writing.empty() && found == writing) {
      ++completedUnreported;
    } else {
      ++lost;
      ADD_FAILURE() << "after kill " << kill_
                    << " the configuration is neither the last saved one nor the one being "
                       "written";
    }
    // A save completed but not reported becomes the next round's baseline, since it is what the
    // next child starts over.
    verified = found;
  }
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf(
      "config store crash consistency: %d kills in %.1f s, %d configurations checked, %d saves "
      "reported, %d kills during a save (old file kept), %d with the save on disk but not yet "
      "reported, %d lost\n",
      kKills, seconds, statesChecked, changesReported, caughtWriting, completedUnreported, lost);
  EXPECT_EQ(lost, 0);
  std::error_code ignored;
  std::filesystem::remove_all(machineRoot, ignored);
}

}  // namespace
}  // namespace tvn::windows
