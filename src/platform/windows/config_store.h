// The WireGuard for Windows configuration store: one DPAPI-protected file per
// tunnel, "<name>.conf.dpapi" in "WireGuard\Data\Configurations" under Program
// Files, where the WireGuard application keeps its own, so that it lists the
// mesh tunnels too. "Data" is readable by SYSTEM and Administrators only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/windows/data_protection.h"
#include "platform/windows/files.h"
#include "platform/windows/tunnel_config.h"

namespace tvn::windows {

inline constexpr std::string_view kConfigFileSuffix = ".conf.dpapi";
// Owner and group SYSTEM; full access for SYSTEM and Administrators, inherited
// by everything below; nothing inherited from above.
inline constexpr std::string_view kConfigDataSecurity =
    "O:SYG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Whether the error says that the configuration file does not exist
// (ERROR_FILE_NOT_FOUND, kept through any wrapping).
bool IsConfigNotFound(const Error& err);

// Whether the base name of `path` ends ".conf.dpapi".
bool IsProtectedPath(std::string_view path);

// The tunnel name of a configuration path: its base name without
// ".conf.dpapi"; kErrInvalidTunnelName when that is no valid name or the path
// is not protected.
Result<std::string> TunnelNameOfPath(std::string_view path);

class ConfigStore {
 public:
  // Both must outlive the store.
  ConfigStore(Files& files, DataProtection& protection);

  // "<Program Files>\WireGuard\Data\Configurations"; nothing is created.
  Result<std::string> Directory();
  // The file of the tunnel `name`; nothing is created.
  Result<std::string> Path(std::string_view name);

  // The stored configuration of the tunnel. A missing file fails with an
  // error for which IsConfigNotFound holds. The file must have been protected
  // with the tunnel's name as its description.
  Result<TunnelConfig> Load(std::string_view name);
  // The configuration in the file at `path`, a tunnel's configuration
  // wherever it lies: the tunnel's name is taken from the file name.
  Result<TunnelConfig> LoadPath(std::string_view path);

  // Writes the configuration of the tunnel `config.name` whole: to a new
  // temporary file in the same directory, flushed and closed, then moved over
  // the previous file. Without `overwrite` an existing file is an error. When
  // any step fails the previous file stays and the temporary file is removed.
  Result<void> Save(const TunnelConfig& config, bool overwrite);

  // The names of all stored tunnels, sorted; files whose names are no valid
  // tunnel names are left out.
  Result<std::vector<std::string>> List();
  Result<void> Delete(std::string_view name);

 private:
  // The configuration directory, created with its parents when missing.
  // "Data" is refused when it is a reparse point and otherwise given its
  // protection again.
  Result<std::string> prepareDirectory();
  Result<TunnelConfig> loadFile(std::string_view path, std::string_view name);
  Result<void> writeReplacing(std::string_view directory, std::string_view name,
                              std::string_view target, std::span<const std::uint8_t> blob);

  Files& files_;
  DataProtection& protection_;
};

}  // namespace tvn::windows
