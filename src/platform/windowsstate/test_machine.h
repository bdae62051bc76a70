// A simulated Windows machine for the tests of the state store: its files
// live in a fresh host directory (removed afterwards), reached through a
// fault-injecting wrapper, and its data protection has a fixed key.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/windows/path.h"
#include "platform/windows/sim/faulty_files.h"
#include "platform/windows/sim/sim_data_protection.h"
#include "platform/windows/sim/sim_files.h"
#include "platform/windowsstate/private_files.h"
#include "platform/windowsstate/state_protection.h"
#include "platform/windowsstate/store.h"

namespace tvn::windowsstate::test {

inline constexpr std::string_view kRoot = R"(C:\ProgramData\Quenlor\Talvane)";
inline constexpr std::string_view kStatePath =
    R"(C:\ProgramData\Quenlor\Talvane\controller-state-v1.dpapi)";

inline std::array<std::uint8_t, windows::kSimMachineKeySize> TestMachineKey() {
  std::array<std::uint8_t, windows::kSimMachineKeySize> key{};
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(0xA0 + i);
  return key;
}

class TempDir {
 public:
  TempDir() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("tvn-state-test-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class TestMachine {
 public:
  TestMachine() : sim_(dir_.path()), files_(sim_), protection_(TestMachineKey()) {}

  // The host directory that holds the machine's drives.
  const std::filesystem::path& MachineRoot() const { return dir_.path(); }
  windows::SimFiles& sim() { return sim_; }
  windows::FaultyFiles& files() { return files_; }
  windows::SimDataProtection& protection() { return protection_; }

  std::filesystem::path Host(std::string_view windowsPath) {
    Result<std::filesystem::path> host = sim_.HostPath(windowsPath);
    EXPECT_TRUE(host.has_value()) << windowsPath;
    return host.value_or(std::filesystem::path());
  }

  // A store at kRoot on the wrapped files.
  std::shared_ptr<Store> MustNew() {
    Result<std::shared_ptr<Store>> store = New(files_, protection_, kRoot);
    EXPECT_TRUE(store.has_value()) << store.error().Text();
    return store.value_or(nullptr);
  }

  // The state file's bytes, or nothing when it cannot be read.
  std::optional<std::vector<std::uint8_t>> StateBytes() {
    Result<std::vector<std::uint8_t>> bytes = sim_.ReadFile(kStatePath);
    if (!bytes) return std::nullopt;
    return *bytes;
  }

  // The JSON text of the state file, opened as the store opens it.
  std::string StatePlaintext() {
    std::optional<std::vector<std::uint8_t>> blob = StateBytes();
    if (!blob) {
      ADD_FAILURE() << "no state file";
      return {};
    }
    Result<windows::Unprotected> opened = protection_.Unprotect(*blob);
    if (!opened) {
      ADD_FAILURE() << opened.error().Text();
      return {};
    }
    EXPECT_EQ(opened->description, std::optional<std::string>(kProtectionDescription));
    return std::string(opened->plaintext.View());
  }

  // Writes `json` as the state file, protected with `description`.
  void WritePlainState(std::string_view json,
                       std::optional<std::string_view> description = kProtectionDescription) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(json.data()),
                                              json.size());
    Result<std::vector<std::uint8_t>> blob =
        protection_.Protect(bytes, description, windows::ProtectionScope::kLocalMachine);
    ASSERT_TRUE(blob.has_value()) << blob.error().Text();
    WriteStateBytes(*blob);
  }

  // Writes raw bytes as the state file.
  void WriteStateBytes(std::vector<std::uint8_t> bytes) {
    ASSERT_TRUE(sim_.CreateDirectories(kRoot).has_value());
    Result<void> written = writePrivateAtomic(sim_, kStatePath, bytes);
    ASSERT_TRUE(written.has_value()) << written.error().Text();
  }

  // The names in the state directory.
  std::vector<std::string> RootEntries() {
    Result<std::vector<std::string>> names = sim_.ListDirectory(kRoot);
    EXPECT_TRUE(names.has_value());
    std::vector<std::string> sorted = names.value_or(std::vector<std::string>{});
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

 private:
  TempDir dir_;
  windows::SimFiles sim_;
  windows::FaultyFiles files_;
  windows::SimDataProtection protection_;
};

}  // namespace tvn::windowsstate::test
