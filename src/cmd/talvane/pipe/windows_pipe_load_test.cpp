// A thousand clients against the pipe server: each must get the answer its
// request deserves, the controller must run only what it may, and the
// process must give back what the load took.
#include "cmd/talvane/testing/windows_pipe_load.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "cmd/talvane/pipe/windows_pipe.h"
#include "cmd/talvane/testing/fake_controller_pipe.h"
#include "platform/windows/sim/sim_named_pipe.h"
#include "platform/windows/sim/sim_process_identity.h"

#ifdef _WIN32
#include <windows.h>
// windows.h first: psapi.h depends on it.
#include <psapi.h>
#else
#include <unistd.h>

#include <fstream>
#endif

#ifdef __SANITIZE_ADDRESS__
// The address sanitizer's count of the heap bytes in use (its allocator
// interface; GCC does not ship the header).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tvn::program {
namespace {

using namespace std::chrono_literals;

// The resident memory of this process in bytes, or nothing when it cannot
// be read.
std::optional<std::size_t> residentBytes() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS counters{};
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return std::nullopt;
  return static_cast<std::size_t>(counters.WorkingSetSize);
#else
  std::ifstream statm("/proc/self/statm");
  std::size_t total = 0;
  std::size_t resident = 0;
  if (!(statm >> total >> resident)) return std::nullopt;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
}

// The heap bytes in use, where the allocator tells them.
std::optional<std::size_t> heapBytes() {
#ifdef __SANITIZE_ADDRESS__
  return __sanitizer_get_current_allocated_bytes();
#else
  return std::nullopt;
#endif
}

std::string mebibytes(std::optional<std::size_t> bytes) {
  if (!bytes) return "unknown";
  constexpr std::size_t kMiB = 1024 * 1024;
  return Format("%d.%d MiB", *bytes / kMiB, *bytes % kMiB * 10 / kMiB);
}

menuState stateOf(std::size_t meshes) {
  std::vector<menuMesh> entries;
  for (std::size_t i = 0; i < meshes; ++i) {
    menuMesh mesh;
    mesh.ProfileID = Format("mesh-%064x", i);
    mesh.Origin = "https://talvane.example";
    mesh.Token = Format("0f6e3a52-1c2b-4d7e-8f90-%012x", i);
    mesh.MachineIdentifier = "amber-badger-0a0f";
    mesh.IPv4Address = Format("10.1.2.%d/32", i + 1);
    mesh.IPv6Address = Format("fd00:1::%x/128", i + 1);
    mesh.AddedAt = "2026-01-02T03:04:05Z";
    mesh.NetworkKeySet = i % 2 == 0;
    entries.push_back(mesh);
  }
  return menuState{kMenuStateVersion, std::move(entries)};
}

class WindowsPipeLoadTest : public testing::Test {
 protected:
  WindowsPipeLoadTest() {
    // Clients that never write are answered after this, not after minutes.
    pipe_.server.deadline = 200ms;
  }

  void SetUp() override {
    Result<void> started = pipe_.Start();
    ASSERT_TRUE(started) << started.error().Text();
  }

  void TearDown() override {
    pipe_.Stop();
    EXPECT_TRUE(connectionsEnded());
  }

  // Whether every connection task has ended within a while.
  bool connectionsEnded() const { return pipe_.ConnectionsEnded(30s); }

  fakeControllerPipe pipe_;
};

TEST_F(WindowsPipeLoadTest, AThousandClientsGetTheirAnswers) {
  pipeLoadOptions options;
  options.expectedState = stateOf(8);
  pipe_.controller->setState(options.expectedState);

  // A first, smaller round brings the allocator, the pipes and the tables of
  // processes to their working size; the full round is measured against it.
  pipeLoadOptions warmUpOptions = options;
  warmUpOptions.clients = 200;
  const pipeLoadFigures warmUp = runWindowsPipeLoad(pipe_.pipes, *pipe_.identity, warmUpOptions);
  ASSERT_TRUE(connectionsEnded());
  ASSERT_TRUE(warmUp.wrong.empty()) << warmUp.String() << "\nfirst: " << warmUp.wrong.front();

  const std::optional<std::size_t> residentBefore = residentBytes();
  const std::optional<std::size_t> heapBefore = heapBytes();
  const pipeLoadFigures figures = runWindowsPipeLoad(pipe_.pipes, *pipe_.identity, options);
  ASSERT_TRUE(connectionsEnded()) << "connections still open after the load";
  const std::optional<std::size_t> residentAfter = residentBytes();
  const std::optional<std::size_t> heapAfter = heapBytes();

  std::printf("pipe load: %s\n", figures.String().c_str());
  std::printf("pipe load: resident memory before %s, after %s; heap in use before %s, after %s\n",
              mebibytes(residentBefore).c_str(), mebibytes(residentAfter).c_str(),
              mebibytes(heapBefore).c_str(), mebibytes(heapAfter).c_str());

  EXPECT_EQ(figures.clients, 1000u);
  for (const std::string& wrong : figures.wrong)
    ADD_FAILURE() << wrong;
  EXPECT_EQ(figures.answeredRight, figures.sent);

  // Only the "status" requests reached the controller, each once.
  constexpr auto kStatus = static_cast<std::size_t>(pipeLoadKind::kStatus);
  const std::size_t statuses = warmUp.sent[kStatus] + figures.sent[kStatus];
  EXPECT_EQ(static_cast<std::size_t>(pipe_.controller->count("menuState")), statuses);
  EXPECT_EQ(pipe_.controller->calls().size(), statuses);

  // Every connection has ended and given back what it held. The address
  // sanitizer keeps freed memory resident for a while to catch late uses,
  // so there the heap in use is what must come back; elsewhere the resident
  // memory, give or take what the allocator keeps for later.
  if (heapBefore && heapAfter) {
    // The tables of processes and the controller's record of calls grow by
    // a few hundred KiB; a connection that kept 1 KiB would show.
    constexpr std::size_t kHeapSlack = 1024 * 1024;
    EXPECT_LE(*heapAfter, *heapBefore + kHeapSlack)
        << "heap before " << mebibytes(heapBefore) << ", after " << mebibytes(heapAfter);
  } else {
    ASSERT_TRUE(residentBefore && residentAfter) << "the resident memory could not be read";
    constexpr std::size_t kResidentSlack = 16 * 1024 * 1024;
    EXPECT_LE(*residentAfter, *residentBefore + kResidentSlack)
        << "before " << mebibytes(residentBefore) << ", after " << mebibytes(residentAfter);
  }
}

}  // namespace
}  // namespace tvn::program
