#include "platform/windowsstate/private_files.h"

#include <array>
#include <bit>
#include <memory>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/random.h"
#include "base/secret.h"
#include "platform/windows/path.h"
#include "platform/windows/windows_error.h"
#include "platform/windowsstate/errors.h"
#include "platform/windowsstate/wipe.h"

namespace tvn::windowsstate {
namespace {

// Names are drawn again when one is taken; a clash needs a leftover of an
// earlier crash with the same 32-bit number.
constexpr int kReplacementAttempts = 100;

Result<std::string> replacementName(std::string_view directory) {
  std::array<std::uint8_t, 4> random{};
  if (Result<void> filled = SecureRandomFill(random); !filled) return filled.error();
  const auto number = std::bit_cast<std::uint32_t>(random);
  return windows::path::Join(directory, std::string(kReplacementPrefix) + std::to_string(number) +
                                            std::string(kReplacementSuffix));
}

struct replacement {
  std::string path;
  std::unique_ptr<windows::WritableFile> file;
};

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
  discardUnlessKept(windows::Files& files, replacement& created)
      : files_(files), created_(created) {}
  discardUnlessKept(const discardUnlessKept&) = delete;
  discardUnlessKept& operator=(const discardUnlessKept&) = delete;
  ~discardUnlessKept() {
    if (kept_) return;
    created_.file.reset();
    // The failure that brought us here is the one the caller must see; a
    // replacement that cannot be deleted only leaves a stray file, never a
    // damaged state file.
    files_.DeleteFile(created_.path).IgnoreError();
  }
  void Keep() { kept_ = true; }

 private:
  windows::Files& files_;
  replacement& created_;
  bool kept_ = false;
};

}  // namespace

Result<void> rejectReparsePoint(windows::Files& files, std::string_view path) {
  Result<std::uint32_t> attributes = files.Attributes(path);
  if (!attributes) return Errorf("inspecting protected Windows path: %w", attributes.error());
  if ((*attributes & windows::kFileAttributeReparsePoint) != 0) return ErrReparsePoint;
  return {};
}

Result<void> ensurePrivateDirectory(windows::Files& files, std::string_view root) {
  if (Result<void> created = files.CreateDirectories(root); !created) {
    return Errorf("creating protected Windows state directory: %w", created.error());
  }
  if (Result<void> plain = rejectReparsePoint(files, root); !plain) return plain;
  return files.ApplySecurity(root, kDirectorySDDL);
}

Result<void> writePrivateAtomic(windows::Files& files, std::string_view path,
                                std::span<std::uint8_t> data) {
  const wipeOnExit wipe(data);
  Result<replacement> created = createReplacement(files, windows::path::Dir(path));
  if (!created) return Errorf("creating Windows state replacement: %w", created.error());
  discardUnlessKept discard(files, *created);

  if (Result<void> written = created->file->Write(data); !written) {
    return Errorf("writing Windows state replacement: %w", written.error());
  }
  wipeOnExit::wipe(data);
  if (Result<void> flushed = created->file->Flush(); !flushed) {
    return Errorf("flushing Windows state replacement: %w", flushed.error());
  }
  if (Result<void> closed = created->file->Close(); !closed) {
    return Errorf("closing Windows state replacement: %w", closed.error());
  }
  if (Result<void> secured = files.ApplySecurity(created->path, kFileSDDL); !secured) {
    return Errorf("securing Windows state replacement: %w", secured.error());
  }
  if (Result<void> replaced = files.ReplaceFile(created->path, path); !replaced) {
    return Errorf("replacing Windows controller state: %w", replaced.error());
  }
  discard.Keep();
  return {};
}

}  // namespace tvn::windowsstate
