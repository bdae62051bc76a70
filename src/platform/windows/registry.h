// The current user's Run key, whose string values name the programs Windows
// starts when that user signs in. Install registers the tray companion there
// and uninstall removes it; both are repeatable, so a missing key or value
// is reported with its own code and the caller decides what it means.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tvn::windows {

// The Run key under HKEY_CURRENT_USER.
inline constexpr std::string_view kRunKeyPath = R"(Software\Microsoft\Windows\CurrentVersion\Run)";

// ERROR_UNSUPPORTED_TYPE: a value exists but is not a string.
inline constexpr std::uint32_t kErrorUnsupportedType = 1630;
// ERROR_KEY_DELETED: the key was deleted while it was open.
inline constexpr std::uint32_t kErrorKeyDeleted = 1018;

// The Run key, open for reading and writing its values. Value names are
// matched without regard to letter case, as the registry matches them.
class RunKey {
 public:
  virtual ~RunKey() = default;
  // Creates or overwrites the string value (REG_SZ) `name` with `data`
  // (UTF-8). A name or data holding a zero character gives WindowsError(87).
  virtual Result<void> SetString(std::string_view name, std::string_view data) = 0;
  // Deletes the value `name`. A value that does not exist is not deleted
  // quietly: it gives WindowsError(2), so that a caller for whom "already
  // gone" is success tests that code and every other failure still shows.
  virtual Result<void> DeleteValue(std::string_view name) = 0;
  // The string value `name` as UTF-8; a missing value gives WindowsError(2),
  // a value of another type WindowsError(kErrorUnsupportedType).
  virtual Result<std::string> ReadString(std::string_view name) = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // Opens the current user's Run key, creating it (and its parents) when it
  // is missing.
  virtual Result<std::unique_ptr<RunKey>> CreateRunKey() = 0;
  // Opens the current user's Run key; a missing key gives WindowsError(2).
  virtual Result<std::unique_ptr<RunKey>> OpenRunKey() = 0;
};

}  // namespace tvn::windows
