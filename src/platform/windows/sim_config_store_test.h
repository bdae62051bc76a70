// For tests of the configuration store and what is built on it: a simulated
// machine whose store keeps real files in a host directory of its own, with
// a fault-injecting file system in between.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/windows/config_store.h"
#include "platform/windows/sim/faulty_files.h"
#include "platform/windows/sim/sim_data_protection.h"
#include "platform/windows/sim/sim_files.h"

namespace tvn::windows::testing_config {

inline constexpr std::string_view kConfigDirectory =
    R"(C:\Program Files\WireGuard\Data\Configurations)";

// A host directory of its own, removed with everything in it.
class HostDir {
 public:
  HostDir() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("tvn-config-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  HostDir(const HostDir&) = delete;
  HostDir& operator=(const HostDir&) = delete;
  ~HostDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class SimConfigMachine {
 public:
  SimConfigMachine() = default;

  SimFiles& sim() { return sim_; }
  FaultyFiles& faulty() { return faulty_; }
  SimDataProtection& protection() { return protection_; }
  ConfigStore& store() { return store_; }

  // The host path of a Windows path on this machine ("" when it has none).
  std::filesystem::path Host(std::string_view windowsPath) {
    Result<std::filesystem::path> host = sim_.HostPath(windowsPath);
    return host ? *host : std::filesystem::path();
  }

 private:
  HostDir dir_;
  SimFiles sim_{dir_.path()};
  FaultyFiles faulty_{sim_};
  SimDataProtection protection_;
  ConfigStore store_{faulty_, protection_};
};

}  // namespace tvn::windows::testing_config
