// Where an installation lives and the checks every path of it passes.
#include <algorithm>
#include <string>
#include <vector>

#include "base/format.h"
#include "cmd/talvane/lifecycle/windows_lifecycle.h"
#include "platform/windows/path.h"
#include "platform/windows/windows_error.h"
#include "platform/windowsstate/errors.h"
#include "platform/windowsstate/private_files.h"
#include "platform/windowsstate/store.h"

namespace tvn::program {
namespace {

// Folds only the ASCII letters A to Z and leaves every other byte as it is, so comparisons built
// on it ignore case for ASCII names only: "C:\Program Files" becomes "c:\program files".
std::string lowerAscii(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lower;
}

bool isSeparator(char c) {
  return c == '\\' || c == '/';
}

// The volume of a cleaned path: "C:" for a drive, "\\server\share" for a
// UNC path, "\\?\C:" or "\\.\C:" for device paths; empty otherwise.
std::string volumeName(std::string_view path) {
  // Any ASCII letter followed by a colon is a drive, whatever comes after it: "D:\Tools\x" gives
  // "D:".
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    return std::string(path.substr(0, 2));
  }
  if (path.size() >= 4 && isSeparator(path[0]) && isSeparator(path[1])) {
    // For "\\?\C:\dir" the search from index 4 finds the separator at index 6, which gives
    // "\\?\C:". With no separator after the prefix, npos takes the rest of the path.
    if ((path[2] == '?' || path[2] == '.') && isSeparator(path[3])) {
      // A device path names its volume in the element after the prefix.
      const std::size_t end = path.find_first_of("\\/", 4);
      return std::string(path.substr(0, end));
    }
    const std::size_t server = path.find_first_of("\\/", 2);
    // For "\\server\share\x" the server part ends at index 8 and the share at index 14, which
    // gives "\\server\share". An empty server name, or one with no separator after it, yields no
    // volume.
    if (server == std::string_view::npos || server == 2) return "";
    const std::size_t share = path.find_first_of("\\/", server + 1);
    return std::string(path.substr(0, share));
  }
  return "";
}

// A folder of the installation that its owner or a link could redirect.
Result<void> rejectUntrustedFolder(windows::Files& files, std::string_view path) {
  Result<windows::EntryOwner> owner = files.ReadOwner(path);
  if (!owner) return Errorf("inspecting Windows path %s: %w", path, owner.error());
  // The reparse flag is checked before the owner, so a link or junction is refused whoever owns
  // it.
  if ((owner->attributes & windows::kFileAttributeReparsePoint) != 0) {
    return Errorf("windows path must not be a reparse point: %s", path);
  }
  // The error wraps windowsstate::ErrUntrustedOwner, so callers can match it, and it still names
  // the owner's SID.
  if (!windowsstate::isTrustedOwner(*owner)) {
    return Errorf("%s is owned by %s: %w", path, owner->ownerSid, windowsstate::ErrUntrustedOwner);
  }
  return {};
}

// The folders below `base` down to `path` that exist, checked top first.
Result<void> checkExistingFolders(windows::Files& files, std::string_view base,
                                  std::string_view path) {
  for (const std::string& component : windowsstate::componentsBelow(base, path)) {
    Result<windows::FileInfo> info = files.Lstat(component);
    if (!info) {
      // The first missing folder ends the walk with success: nothing below it can exist, so
      // nothing is left to inspect. Any other error stops the walk.
      if (windows::HasWindowsCode(info.error(), windows::kErrorFileNotFound) ||
          windows::HasWindowsCode(info.error(), windows::kErrorPathNotFound)) {
        return {};
      }
      return Errorf("inspecting Windows path %s: %w", component, info.error());
    }
    if (Result<void> trusted = rejectUntrustedFolder(files, component); !trusted) return trusted;
  }
  return {};
}

Result<void> validateLifecyclePath(std::string_view name, std::string_view value) {
  if (value.empty() || !windows::path::IsAbs(value)) {
    return Errorf("%s path must be absolute", name);
  }
  const std::string cleaned = windows::path::Clean(value);
  // The cleaned path is compared, ignoring ASCII case, with its volume plus one backslash. "c:\"
  // against "C:" + "\" matches and is refused, while "C:\Tools" does not match.
  if (lowerAscii(cleaned) == lowerAscii(volumeName(cleaned) + "\\")) {
    return Errorf("%s path must not be a volume root", name);
  }
  return {};
}

}  // namespace

// The executable and the library go into one folder, two fixed levels below Program Files, as
// validateWindowsLifecyclePaths requires. The state root comes from windowsstate::DefaultRoot.
Result<windowsLifecyclePaths> defaultWindowsLifecyclePaths(windows::Files& files) {
  Result<std::string> programFiles = files.KnownFolderPath(windows::KnownFolder::kProgramFiles);
  if (!programFiles) return Errorf("locating Program Files: %w", programFiles.error());
  Result<std::string> root = windowsstate::DefaultRoot(files);
  if (!root) return root.error();
  const std::string directory =
      windows::path::Join(windows::path::Join(*programFiles, "Quenlor"), "Talvane");
  return windowsLifecyclePaths{.executable = windows::path::Join(directory, "talvane.exe"),
                               .library = windows::path::Join(directory, "wireguard.dll"),
                               .stateRoot = std::move(*root)};
}

// Checks stop at the first failure, in this order: binary, driver DLL, state root, then the shared
// directory.
Result<void> validateWindowsLifecyclePaths(const windowsLifecyclePaths& paths) {
  if (Result<void> ok = validateLifecyclePath("binary", paths.executable); !ok) return ok;
  if (Result<void> ok = validateLifecyclePath("driver DLL", paths.library); !ok) return ok;
  if (Result<void> ok = validateLifecyclePath("state root", paths.stateRoot); !ok) return ok;
  if (!sameWindowsPath(windows::path::Dir(paths.executable), windows::path::Dir(paths.library))) {
    return Error::New("windows executable and wireguard.dll must share an installation directory");
  }
  return {};
}

bool sameWindowsPath(std::string_view a, std::string_view b) {
  // No current directory is consulted: a relative path is never the same.
  if (!windows::path::IsAbs(a) || !windows::path::IsAbs(b)) return false;
  // Both sides are cleaned and ASCII-lowercased before comparing, so "C:\Talvane\X.DLL" and
  // "c:\talvane\x.dll" count as the same path.
  return lowerAscii(windows::path::Clean(a)) == lowerAscii(windows::path::Clean(b));
}

// Reads only the attribute bits, not the owner. A path that cannot be read, including a missing
// one, is an error here rather than a pass.
Result<void> rejectWindowsReparsePoint(windows::Files& files, std::string_view path) {
  Result<std::uint32_t> attributes = files.Attributes(path);
  if (!attributes) return Errorf("inspecting Windows path %s: %w", path, attributes.error());
  if ((*attributes & windows::kFileAttributeReparsePoint) != 0) {
    return Errorf("windows path must not be a reparse point: %s", path);
  }
  return {};
}

Result<void> ensureWindowsProgramDirectory(windows::Files& files, std::string_view directory) {
  Result<std::string> programFiles = files.KnownFolderPath(windows::KnownFolder::kProgramFiles);
  if (!programFiles) return Errorf("locating Program Files: %w", programFiles.error());
  const std::vector<std::string> components =
      windowsstate::componentsBelow(*programFiles, directory);
  // An empty list means the directory does not lie below Program Files, and then nothing is
  // created.
  if (components.empty()) {
    return Errorf("windows installation directory %s is not below %s", directory, *programFiles);
  }
  for (const std::string& component : components) {
    // Its parent passed already: only the component itself can be made here.
    if (Result<void> made = files.CreateDirectories(component); !made) {
      return Errorf("creating Windows installation directory: %w", made.error());
    }
    // The owner and reparse checks come after creation and before securing. A folder made earlier
    // by another account, or replaced by a link, is refused before any security is written to it.
    if (Result<void> trusted = rejectUntrustedFolder(files, component); !trusted) return trusted;
    // Every component gets kProgramDirectorySDDL, whether it existed before or was just made, so a
    // rerun sets the same descriptor again.
    if (Result<void> secured =
            windowsstate::applyOwnedSecurity(files, component, kProgramDirectorySDDL);
        !secured) {
      return Errorf("securing Windows installation directory: %w", secured.error());
    }
  }
  return {};
}

// Walks two trees: the installation directory below Program Files and the state root below
// ProgramData. Each walk goes only as deep as folders exist and stops at the first untrusted one.
Result<void> checkWindowsInstallationFolders(windows::Files& files,
                                             const windowsLifecyclePaths& paths) {
  for (const windows::KnownFolder folder :
       {windows::KnownFolder::kProgramFiles, windows::KnownFolder::kProgramData}) {
    Result<std::string> base = files.KnownFolderPath(folder);
    if (!base) return Errorf("locating a known folder: %w", base.error());
    // For Program Files the executable's directory is walked; for ProgramData the state root
    // itself is walked.
    const std::string& below = folder == windows::KnownFolder::kProgramFiles
                                   ? windows::path::Dir(paths.executable)
                                   : paths.stateRoot;
    if (Result<void> checked = checkExistingFolders(files, *base, below); !checked) return checked;
  }
  return {};
}

}  // namespace tvn::program
