/*
 * Keeps protected state on disk by building the chain of folders below a base and writing state
 * files through a sibling file swapped over the target. componentsBelow turns a path into the
 * folders to walk, top first. ensureProtectedDirectories makes each folder, refuses it through
 * rejectUntrustedEntry and then applies an access rule through applyOwnedSecurity;
 * checkProtectedDirectories walks the same list without making anything. writePrivateAtomic makes
 * the sibling file with createReplacement and relies on discardUnlessKept to delete it on every
 * early return, so Keep is called only after the swap succeeds.
 */
#include "platform/windowsstate/private_files.h"

#include <array>
#include <bit>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/random.h"
#include "base/secret.h"
#include "platform/windows/path.h"
#include "platform/windows/windows_error.h"
#include "platform/windowsstate/errors.h"
#include "platform/windowsstate/wipe.h"

namespace tvn::windowsstate {
namespace {

// The Windows code for an owner that may not be set; applyOwnedSecurity looks for it in an apply
// failure to tell when the missing privilege is the cause.
constexpr std::uint32_t kErrorInvalidOwner = 1307;

// Names are drawn again when one is taken; a clash needs a leftover of an
// earlier crash with the same 32-bit number.
constexpr int kReplacementAttempts = 100;

// Reads four random bytes as one 32-bit number and puts its decimal form between the prefix and
// the suffix, joined to the directory; for example, the number 42 gives the file name
// .tvn-state-42.tmp. A failure of the random source is returned as it is, and no name is made.
Result<std::string> replacementName(std::string_view directory) {
  std::array<std::uint8_t, 4> random{};
  if (Result<void> filled = SecureRandomFill(random); !filled) return filled.error();
  const auto number = std::bit_cast<std::uint32_t>(random);
  return windows::path::Join(directory, std::string(kReplacementPrefix) + std::to_string(number) +
                                            std::string(kReplacementSuffix));
}

// The sibling file's path and its open handle; the path is kept so the file can still be deleted
// after the handle is gone.
struct replacement {
  std::string path;
  std::unique_ptr<windows::WritableFile> file;
};

// Creating exclusively means an existing name is never reused or truncated. Only a file-exists
// failure draws a new name, and on the last allowed attempt even that failure is returned. Any
// other failure ends the loop at once.
Result<replacement> createReplacement(windows::Files& files, std::string_view directory) {
  for (int attempt = 1;; ++attempt) {
    Result<std::string> name = replacementName(directory);
    if (!name) return name.error();
    Result<std::unique_ptr<windows::WritableFile>> file = files.CreateExclusive(*name);
    if (file) return replacement{std::move(*name), std::move(*file)};
    if (!windows::HasWindowsCode(file.error(), windows::kErrorFileExists) ||
        attempt == kReplacementAttempts) {
      return file.error();
    }
  }
}

// Closes and deletes the replacement unless it was moved into place.
class discardUnlessKept {
 public:
  // Holds references to both the file system and the replacement, so the replacement must outlive
  // this guard.
  discardUnlessKept(windows::Files& files, replacement& created)
      : files_(files), created_(created) {}
  discardUnlessKept(const discardUnlessKept&) = delete;
  discardUnlessKept& operator=(const discardUnlessKept&) = delete;
  ~discardUnlessKept() {
    if (kept_) return;
    // The handle is dropped before the delete, so the file is not still open through this guard's
    // own handle while it is deleted.
    created_.file.reset();
    // The failure that brought us here is the one the caller must see; a
    // replacement that cannot be deleted only leaves a stray file, never a
    // damaged state file.
    files_.DeleteFile(created_.path).IgnoreError();
  }
  // After this, the destructor does nothing and the file stays where the swap put it.
  void Keep() { kept_ = true; }

 private:
  windows::Files& files_;
  replacement& created_;
  bool kept_ = false;
};

}  // namespace

// Reads the attributes of the path itself. A read failure is wrapped, and a set reparse bit
// returns the bare ErrReparsePoint.
Result<void> rejectReparsePoint(windows::Files& files, std::string_view path) {
  Result<std::uint32_t> attributes = files.Attributes(path);
  if (!attributes) return Errorf("inspecting protected Windows path: %w", attributes.error());
  if ((*attributes & windows::kFileAttributeReparsePoint) != 0) return ErrReparsePoint;
  return {};
}

// Compares the owner SID text exactly against three fixed SIDs; any other owner passes only when
// ownerIsCaller is set.
bool isTrustedOwner(const windows::EntryOwner& owner) {
  const std::string_view sid = owner.ownerSid;
  return sid == windows::kSidLocalSystem || sid == windows::kSidAdministrators ||
         sid == windows::kSidTrustedInstaller || owner.ownerIsCaller;
}

Result<void> rejectUntrustedEntry(windows::Files& files, std::string_view path) {
  Result<windows::EntryOwner> owner = files.ReadOwner(path);
  if (!owner) return Errorf("inspecting protected Windows path: %w", owner.error());
  // The owner and the attributes come from one read, so both tests describe the same entry.
  if ((owner->attributes & windows::kFileAttributeReparsePoint) != 0) return ErrReparsePoint;
  if (!isTrustedOwner(*owner)) {
    return Errorf("%s is owned by %s: %w", path, owner->ownerSid, ErrUntrustedOwner);
  }
  return {};
}

std::vector<std::string> componentsBelow(std::string_view base, std::string_view path) {
  const std::string top = windows::path::Clean(base);
  std::vector<std::string> components;
  for (std::string at = windows::path::Clean(path);;) {
    // Comparing lengths only bounds the climb; whether the remaining folders really lie under base
    // is checked after the loop.
    if (at.size() <= top.size()) break;
    const std::string parent = windows::path::Dir(at);
    // Dir returning its own input means a root was reached while the path was still longer than
    // base, so the path cannot lie below it.
    if (parent == at) return {};
    components.push_back(at);
    at = parent;
  }
  // A path equal to base, or shorter than it, has no folders below it.
  if (components.empty()) return {};
  const std::string& highest = components.back();
  // Below base only when base is exactly the highest one's parent, letter
  // case aside.
  const std::string parent = windows::path::Dir(highest);
  // Lowers ASCII letters only; every other byte is compared as it is.
  const auto lower = [](std::string text) {
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
  };
  if (lower(parent) != lower(top)) return {};
  // Reversed so the folder nearest base comes first, letting callers vet each parent before
  // touching its child.
  return {components.rbegin(), components.rend()};
}

// A failed privilege request does not stop the call: the apply is tried either way, and a scope
// that was obtained stays enabled until this function returns. The privilege error's text is added
// to the message only when the request failed and the apply failed with the invalid-owner code;
// otherwise the apply result is returned unchanged.
Result<void> applyOwnedSecurity(windows::Files& files, std::string_view path,
                                std::string_view sddl) {
  // SYSTEM may name itself the owner without the privilege; an elevated
  // administrator needs it enabled for the call, or Windows answers 1307.
  Result<std::unique_ptr<windows::PrivilegeScope>> privilege = files.EnableRestorePrivilege();
  Result<void> applied = files.ApplySecurity(path, sddl);
  if (!applied && !privilege && windows::HasWindowsCode(applied.error(), kErrorInvalidOwner)) {
    return Errorf("securing %s needs the restore privilege (%s): %w", path,
                  privilege.error().Text(), applied.error());
  }
  return applied;
}

Result<void> ensureProtectedDirectories(windows::Files& files, std::string_view base,
                                        std::string_view path, std::string_view sddl) {
  // An empty list means the path is not under base, or is base itself; this is refused rather than
  // treated as nothing to do.
  const std::vector<std::string> components = componentsBelow(base, path);
  if (components.empty()) return Errorf("%s is not below %s", path, base);
  for (const std::string& component : components) {
    // Only the component itself can be missing here: its parent passed.
    if (Result<void> created = files.CreateDirectories(component); !created) {
      return Errorf("creating protected Windows state directory: %w", created.error());
    }
    // Checked after creation, so a folder that already existed as a junction or with a foreign
    // owner is refused before its rules are replaced or anything is made under it.
    if (Result<void> trusted = rejectUntrustedEntry(files, component); !trusted) return trusted;
    if (Result<void> secured = applyOwnedSecurity(files, component, sddl); !secured) {
      return secured;
    }
  }
  return {};
}

Result<void> checkProtectedDirectories(windows::Files& files, std::string_view base,
                                       std::string_view path) {
  // The top-first order means the first missing folder has nothing beneath it, so the walk can end
  // there with success.
  for (const std::string& component : componentsBelow(base, path)) {
    Result<windows::FileInfo> info = files.Lstat(component);
    if (!info) {
      // Only these two not-found codes count as missing; any other inspection failure is returned
      // as an error.
      if (windows::HasWindowsCode(info.error(), windows::kErrorFileNotFound) ||
          windows::HasWindowsCode(info.error(), windows::kErrorPathNotFound)) {
        return {};
      }
      return Errorf("inspecting protected Windows path: %w", info.error());
    }
    if (Result<void> trusted = rejectUntrustedEntry(files, component); !trusted) return trusted;
  }
  return {};
}

Result<void> ensurePrivateDirectory(windows::Files& files, std::string_view root) {
  const std::string cleaned = windows::path::Clean(root);
  std::string base = windows::path::Dir(cleaned);
  // The vendor folder too, unless the root sits right on a volume.
  if (const std::string above = windows::path::Dir(base); above != base) base = above;
  return ensureProtectedDirectories(files, base, cleaned, kDirectorySDDL);
}

Result<void> writePrivateAtomic(windows::Files& files, std::string_view path,
                                std::span<std::uint8_t> data) {
  // Zeroes data on every return, including the failures that happen before it is written.
  const wipeOnExit wipe(data);
  Result<replacement> created = createReplacement(files, windows::path::Dir(path));
  if (!created) return Errorf("creating Windows state replacement: %w", created.error());
  // Declared after created, so on return it runs first and deletes the unswapped file while the
  // replacement it refers to still exists.
  discardUnlessKept discard(files, *created);

  if (Result<void> written = created->file->Write(data); !written) {
    return Errorf("writing Windows state replacement: %w", written.error());
  }
  // Zeroed as soon as the write succeeds, not only when the function returns.
  wipeOnExit::wipe(data);
  if (Result<void> flushed = created->file->Flush(); !flushed) {
    return Errorf("flushing Windows state replacement: %w", flushed.error());
  }
  // Flushed and closed before the rules and the swap, so the bytes are written out before this
  // file can take the target's place.
  if (Result<void> closed = created->file->Close(); !closed) {
    return Errorf("closing Windows state replacement: %w", closed.error());
  }
  // Secured before the swap, so the target name never points at a file carrying weaker rules.
  if (Result<void> secured = applyOwnedSecurity(files, created->path, kFileSDDL); !secured) {
    return Errorf("securing Windows state replacement: %w", secured.error());
  }
  if (Result<void> replaced = files.ReplaceFile(created->path, path); !replaced) {
    return Errorf("replacing Windows controller state: %w", replaced.error());
  }
  discard.Keep();
  return {};
}

}  // namespace tvn::windowsstate
