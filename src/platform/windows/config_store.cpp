/*
 * Keeps tunnel configurations as files in a Configurations folder under Program Files. Each file
 * is named after its tunnel plus kConfigFileSuffix and encrypted through DataProtection with the
 * tunnel's name as the blob's description. Load, Save, List and Delete first run prepareDirectory,
 * which creates the folder tree, refuses a Data folder that is a link or not a directory, and
 * reapplies that folder's security. Save renders the text, protects it, writes it to a randomly
 * named temporary file and then replaces the target, so a failed write leaves the previous file as
 * it was. Loading checks the blob's description against the name before parsing.
 */
#include "platform/windows/config_store.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "base/format.h"
#include "base/hex.h"
#include "base/random.h"
#include "platform/windows/path.h"
#include "platform/windows/tunnel_config_text.h"
#include "platform/windows/tunnel_name.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

// Temporary names are drawn at random; a clash with a leftover is retried.
constexpr int kTemporaryNameAttempts = 4;

// Both codes count as missing, because a path whose parent folder is absent reports path-not-found
// rather than file-not-found.
bool IsMissing(const Error& err) {
  return HasWindowsCode(err, kErrorFileNotFound) || HasWindowsCode(err, kErrorPathNotFound);
}

Result<std::string> TemporaryPath(std::string_view directory, std::string_view name) {
  std::array<std::uint8_t, 8> random{};
  if (Result<void> filled = SecureRandomFill(random); !filled)
    return Errorf("choosing a temporary file name: %w", filled.error());
  return path::Join(directory, std::string(name) + std::string(kConfigFileSuffix) + "." +
                                   HexEncode(random) + ".tmp");
}

}  // namespace

// Only file-not-found counts here, unlike IsMissing, so a missing folder is not reported as a
// missing configuration.
bool IsConfigNotFound(const Error& err) {
  return HasWindowsCode(err, kErrorFileNotFound);
}

// Looks only at the suffix of the base name and does not check that the rest is a valid tunnel
// name.
bool IsProtectedPath(std::string_view path) {
  return path::Base(path).ends_with(kConfigFileSuffix);
}

// The suffix is stripped and the remainder must pass IsValidTunnelName; a base that is only the
// suffix leaves an empty name for that check.
Result<std::string> TunnelNameOfPath(std::string_view path) {
  const std::string base = path::Base(path);
  if (!base.ends_with(kConfigFileSuffix)) return kErrInvalidTunnelName;
  std::string name = base.substr(0, base.size() - kConfigFileSuffix.size());
  if (!IsValidTunnelName(name)) return kErrInvalidTunnelName;
  return name;
}

ConfigStore::ConfigStore(Files& files, DataProtection& protection)
    : files_(files), protection_(protection) {}

// Only builds the path, three levels below Program Files, and creates nothing.
Result<std::string> ConfigStore::Directory() {
  Result<std::string> programFiles = files_.KnownFolderPath(KnownFolder::kProgramFiles);
  if (!programFiles) return Errorf("locating the Program Files folder: %w", programFiles.error());
  return path::Join(path::Join(path::Join(*programFiles, "WireGuard"), "Data"), "Configurations");
}

// Unlike Load and Save, this neither creates nor checks the folder.
Result<std::string> ConfigStore::Path(std::string_view name) {
  if (!IsValidTunnelName(name)) return kErrInvalidTunnelName;
  Result<std::string> directory = Directory();
  if (!directory) return directory.error();
  return path::Join(*directory, std::string(name) + std::string(kConfigFileSuffix));
}

Result<std::string> ConfigStore::prepareDirectory() {
  Result<std::string> directory = Directory();
  if (!directory) return directory.error();
  // Data is the parent of Configurations, and the folder above Data is the one created first
  // without checks.
  const std::string data = path::Dir(*directory);
  const std::string wireGuard = path::Dir(data);

  if (Result<void> made = files_.CreateDirectories(wireGuard); !made)
    return Errorf("creating %s: %w", wireGuard, made.error());
  // Lstat does not follow a link, so a planted link shows up as one here.
  Result<FileInfo> info = files_.Lstat(data);
  if (!info && IsMissing(info.error())) {
    if (Result<void> made = files_.CreateDirectories(data); !made)
      return Errorf("creating %s: %w", data, made.error());
    // The folder is inspected again after creating it, so the link and kind checks below apply to
    // what now exists.
    info = files_.Lstat(data);
  }
  if (!info) return Errorf("inspecting %s: %w", data, info.error());
  // A link planted here would send the keys elsewhere.
  if (info->kind == FileKind::kSymlink || (info->attributes & kFileAttributeReparsePoint) != 0)
    return Errorf("refusing to use %s: it is a reparse point", data);
  if (info->kind != FileKind::kDirectory)
    return Errorf("refusing to use %s: it is not a directory", data);
  // Applied every time, not only on creation: a directory left behind
  // unprotected (by a failure right after it was made, or by someone else)
  // is protected before anything is read from or written to it.
  // SYSTEM is made the owner: from an administrator's process (install and
  // uninstall) that takes the restore privilege, enabled for the call when
  // the token holds it; SYSTEM itself needs none.
  const Result<std::unique_ptr<PrivilegeScope>> privilege = files_.EnableRestorePrivilege();
  if (Result<void> secured = files_.ApplySecurity(data, kConfigDataSecurity); !secured)
    return Errorf("protecting %s: %w", data, secured.error());

  // Configurations is created only after Data has been checked and protected.
  if (Result<void> made = files_.CreateDirectories(*directory); !made)
    return Errorf("creating %s: %w", *directory, made.error());
  return directory;
}

Result<TunnelConfig> ConfigStore::Load(std::string_view name) {
  if (!IsValidTunnelName(name)) return kErrInvalidTunnelName;
  Result<std::string> directory = prepareDirectory();
  if (!directory) return directory.error();
  return loadFile(path::Join(*directory, std::string(name) + std::string(kConfigFileSuffix)), name);
}

Result<TunnelConfig> ConfigStore::LoadPath(std::string_view path) {
  // Any path whose base name is a valid name plus suffix is accepted without preparing the folder.
  // The name for the description check comes from the file name.
  Result<std::string> name = TunnelNameOfPath(path);
  if (!name) return name.error();
  return loadFile(path, *name);
}

Result<TunnelConfig> ConfigStore::loadFile(std::string_view path, std::string_view name) {
  Result<std::vector<std::uint8_t>> blob = files_.ReadFile(path);
  if (!blob) return Errorf("reading %s: %w", path, blob.error());
  Result<Unprotected> opened = protection_.Unprotect(*blob);
  if (!opened) return Errorf("unprotecting %s: %w", path, opened.error());
  // The description binds the blob to its tunnel: a file copied under
  // another tunnel's name does not load as that tunnel.
  if (!opened->description || *opened->description != name)
    return Errorf("the protected configuration %s belongs to another tunnel", path);
  // The plaintext is parsed under the requested name, which the description has just matched.
  Result<TunnelConfig> config = ParseTunnelConfig(name, opened->plaintext.View());
  if (!config) return Errorf("reading the configuration in %s: %w", path, config.error());
  return config;
}

Result<void> ConfigStore::Save(const TunnelConfig& config, bool overwrite) {
  const std::string& name = config.name;
  if (!IsValidTunnelName(name)) return kErrInvalidTunnelName;
  Result<std::string> directory = prepareDirectory();
  if (!directory) return directory.error();
  const std::string target = path::Join(*directory, name + std::string(kConfigFileSuffix));

  // Lstat makes a link at the target count as existing. Any failure other than a missing file
  // stops the save.
  if (!overwrite) {
    Result<FileInfo> existing = files_.Lstat(target);
    if (existing)
      return Errorf("the configuration %s already exists: %w", target,
                    WindowsError(kErrorFileExists));
    if (!IsMissing(existing.error())) return Errorf("inspecting %s: %w", target, existing.error());
  }

  // The rendered text lives only inside this block, so the plaintext is destroyed as soon as it
  // has been protected and before any file is written.
  Result<std::vector<std::uint8_t>> blob;
  {
    Result<SecretBytes> text = RenderTunnelConfig(config);
    if (!text) return Errorf("writing the configuration of %s: %w", name, text.error());
    // The blob is protected in user scope with the tunnel name as its description, which loadFile
    // later requires to match.
    blob = protection_.Protect(text->Data(), name, ProtectionScope::kUser);
  }
  if (!blob) return Errorf("protecting the configuration of %s: %w", name, blob.error());
  return writeReplacing(*directory, name, target, *blob);
}

Result<void> ConfigStore::writeReplacing(std::string_view directory, std::string_view name,
                                         std::string_view target,
                                         std::span<const std::uint8_t> blob) {
  std::string temporary;
  std::unique_ptr<WritableFile> file;
  // The loop runs until a file is created. A name clash draws a new name, up to
  // kTemporaryNameAttempts tries, while the last clash or any other error ends the save.
  for (int attempt = 0; !file; ++attempt) {
    Result<std::string> chosen = TemporaryPath(directory, name);
    if (!chosen) return chosen.error();
    Result<std::unique_ptr<WritableFile>> created = files_.CreateExclusive(*chosen);
    if (!created) {
      if (HasWindowsCode(created.error(), kErrorFileExists) && attempt + 1 < kTemporaryNameAttempts)
        continue;
      return Errorf("creating %s: %w", *chosen, created.error());
    }
    temporary = std::move(*chosen);
    file = std::move(*created);
  }

  // Each step runs only if the previous one succeeded, so written carries the first error.
  Result<void> written = file->Write(blob);
  if (written) written = file->Flush();
  if (written) written = file->Close();
  // Releasing the file closes its handle before the replace, and also before the temporary file is
  // deleted on failure.
  file.reset();
  if (written) written = files_.ReplaceFile(temporary, target);
  if (written) return {};

  // The previous file is untouched; only the temporary one must go. A
  // failure to delete it changes nothing for the caller, whose error is the
  // one that stopped the save.
  files_.DeleteFile(temporary).IgnoreError();
  return Errorf("writing %s: %w", target, written.error());
}

// Entries that are not a valid name plus suffix, temporaries included, are skipped, and the names
// come back sorted.
Result<std::vector<std::string>> ConfigStore::List() {
  Result<std::string> directory = prepareDirectory();
  if (!directory) return directory.error();
  Result<std::vector<std::string>> entries = files_.ListDirectory(*directory);
  if (!entries) return Errorf("listing %s: %w", *directory, entries.error());
  std::vector<std::string> names;
  for (const std::string& entry : *entries) {
    Result<std::string> name = TunnelNameOfPath(entry);
    if (name) names.push_back(std::move(*name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<void> ConfigStore::Delete(std::string_view name) {
  if (!IsValidTunnelName(name)) return kErrInvalidTunnelName;
  Result<std::string> directory = prepareDirectory();
  if (!directory) return directory.error();
  const std::string target =
      path::Join(*directory, std::string(name) + std::string(kConfigFileSuffix));
  // Deleting a configuration that does not exist returns DeleteFile's error, wrapped with the
  // path.
  if (Result<void> deleted = files_.DeleteFile(target); !deleted)
    return Errorf("deleting %s: %w", target, deleted.error());
  return {};
}

}  // namespace tvn::windows
