// The installed files: checking a source, copying it whole or not at all,
// and removing a file that may be in use.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/hex.h"
#include "base/pe_image.h"
#include "base/random.h"
#include "base/sha256.h"
#include "cmd/talvane/lifecycle/windows_lifecycle.h"
#include "platform/windows/path.h"
#include "platform/windows/windows_error.h"

namespace tvn::program {
namespace {

constexpr std::size_t kCopyChunk = 65536;

// Reads up to `limit` bytes from the start of the file into `consume`, one
// chunk at a time; how many bytes it read.
Result<std::uint64_t> readLeading(
    windows::Files& files, std::string_view path, std::uint64_t limit,
    const std::function<Result<void>(std::span<const std::uint8_t>)>& consume) {
  Result<std::unique_ptr<windows::ReadableFile>> file = files.OpenForReading(path);
  if (!file) return file.error();
  std::vector<std::uint8_t> buffer(kCopyChunk);
  std::uint64_t total = 0;
  while (total < limit) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - total));
    Result<std::size_t> got = (*file)->Read(std::span(buffer).first(want));
    if (!got) return got.error();
    if (*got == 0) break;
    if (Result<void> used = consume(std::span(buffer).first(*got)); !used) return used.error();
    total += *got;
  }
  return total;
}

std::string trimSpace(std::string_view text) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && space(text.back()))
    text.remove_suffix(1);
  return std::string(text);
}

Result<std::string> randomName(std::string_view prefix) {
  std::array<std::uint8_t, 8> random{};
  if (Result<void> filled = SecureRandomFill(random); !filled) return filled.error();
  std::uint64_t number = 0;
  for (const std::uint8_t byte : random)
    number = (number << 8) | byte;
  // A decimal number of at most ten digits, as temporary names usually carry.
  return std::string(prefix) + std::to_string(number % 4294967296u) + ".tmp";
}

bool refusedAsInUse(const Error& err) {
  return windows::HasWindowsCode(err, windows::kErrorAccessDenied) ||
         windows::HasWindowsCode(err, windows::kErrorSharingViolation);
}

// Puts `temporary` in the place of `target`, which a running program holds
// (a tray or a service started from it): Windows refuses to replace or
// delete such a file but lets it be renamed, so it is moved aside in its
// folder, the new file moved in, and the old copy deleted, or at the next
// reboot once the program has let it go. On a failure the old file is put
// back where it was.
Result<void> replaceInUse(windows::Files& files, std::string_view temporary,
                          std::string_view target) {
  Result<std::string> name = randomName(".tvn-previous-");
  if (!name) return name.error();
  const std::string aside = windows::path::Join(windows::path::Dir(target), *name);
  if (Result<void> moved = files.ReplaceFile(target, aside); !moved) return moved;
  if (Result<void> moved = files.ReplaceFile(temporary, target); !moved) {
    if (Result<void> back = files.ReplaceFile(aside, target); !back) {
      return Errorf("%w; the previous file stays at %s: %w", moved.error(), aside, back.error());
    }
    return moved;
  }
  if (Result<bool> removed = removeWindowsFile(files, aside); !removed) return removed.error();
  return {};
}

}  // namespace

Result<void> validateWindowsInstallSource(windows::Files& files, std::string_view path,
                                          std::uint64_t limit) {
  if (path.empty() || !windows::path::IsAbs(path)) {
    return Error::New("source path must be absolute");
  }
  Result<windows::FileInfo> info = files.Lstat(path);
  if (!info) return info.error();
  if (info->kind != windows::FileKind::kRegular || info->size < 1 || info->size > limit) {
    return Error::New("source must be a non-empty regular file within the size limit");
  }
  return rejectWindowsReparsePoint(files, path);
}

Result<void> validateWireGuardDLL(windows::Files& files, std::string_view path) {
  if (Result<void> valid = validateWindowsInstallSource(files, path, kMaxWireGuardDLLBytes);
      !valid) {
    return Errorf("validating wireguard.dll: %w", valid.error());
  }
  std::vector<std::uint8_t> leading;
  Result<std::uint64_t> read =
      readLeading(files, path, kPEHeaderReadLimit, [&leading](std::span<const std::uint8_t> data) {
        leading.insert(leading.end(), data.begin(), data.end());
        return Result<void>{};
      });
  if (!read) return read.error();
  Result<PEHeader> header = ReadPEHeader(leading);
  if (!header) return Error::New("wireguard.dll is not a valid Windows PE image");
  if (header->machine != kPEMachineAMD64) {
    return Errorf("wireguard.dll architecture does not match Windows/%s", "amd64");
  }
  if ((header->characteristics & kPECharacteristicDLL) == 0) {
    return Error::New("wireguard.dll is not marked as a Windows DLL");
  }
  return {};
}

Result<std::optional<Sha256Digest>> parseExpectedSHA256(std::string_view expected) {
  std::string want = trimSpace(expected);
  std::ranges::transform(want, want.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (want.empty()) return std::optional<Sha256Digest>();
  Result<std::vector<std::uint8_t>> digest = HexDecode(want);
  if (!digest || digest->size() != 32) {
    return Error::New("SHA-256 must be exactly 64 hexadecimal characters");
  }
  Sha256Digest parsed{};
  std::ranges::copy(*digest, parsed.begin());
  return std::optional<Sha256Digest>(parsed);
}

Result<void> verifyWireGuardDLLTrust(windows::Files& files, windows::SignatureVerifier& signatures,
                                     std::string_view path,
                                     const std::optional<Sha256Digest>& expected) {
  if (expected) {
    Sha256Hasher hasher;
    Result<std::uint64_t> read = readLeading(files, path, kMaxWireGuardDLLBytes + 1,
                                             [&hasher](std::span<const std::uint8_t> data) {
                                               hasher.Update(data);
                                               return Result<void>{};
                                             });
    if (!read) return read.error();
    if (hasher.Finish() != *expected) return Error::New("SHA-256 mismatch");
    return {};
  }
  if (Result<void> signedDLL = signatures.VerifyAuthenticode(path); !signedDLL) {
    return Errorf(
        "wireguard.dll has no valid Authenticode signature; give its SHA-256 with "
        "-wireguard-dll-sha256 to install it anyway: %w",
        signedDLL.error());
  }
  return {};
}

Result<void> verifyWindowsFileSHA256(windows::Files& files, std::string_view path,
                                     std::string_view expected) {
  Result<std::optional<Sha256Digest>> parsed = parseExpectedSHA256(expected);
  if (!parsed) return parsed.error();
  if (!*parsed) return {};
  const Sha256Digest& digest = **parsed;
  Sha256Hasher hasher;
  Result<std::uint64_t> read = readLeading(files, path, kMaxWireGuardDLLBytes + 1,
                                           [&hasher](std::span<const std::uint8_t> data) {
                                             hasher.Update(data);
                                             return Result<void>{};
                                           });
  if (!read) return read.error();
  const Sha256Digest got = hasher.Finish();
  if (!std::ranges::equal(got, digest)) return Error::New("SHA-256 mismatch");
  return {};
}

Result<void> copyWindowsFileAtomic(windows::Files& files, std::string_view source,
                                   std::string_view target, std::uint64_t limit,
                                   const installCheck& check) {
  if (Result<void> valid = validateWindowsInstallSource(files, source, limit); !valid) return valid;
  const std::string directory = windows::path::Dir(target);
  if (Result<void> made = files.CreateDirectories(directory); !made) return made;
  Result<std::string> name = randomName(".tvn-install-");
  if (!name) return name.error();
  const std::string temporary = windows::path::Join(directory, *name);
  Result<std::unique_ptr<windows::WritableFile>> created = files.CreateExclusive(temporary);
  if (!created) return created.error();
  std::unique_ptr<windows::WritableFile> out = std::move(*created);

  // From here on a failure leaves no temporary file and the target as it was.
  const auto discard = [&](Error err) -> Result<void> {
    if (out) out->Close().IgnoreError();        // the copy failed already; the file goes next
    files.DeleteFile(temporary).IgnoreError();  // best effort: the copy's error is the news
    return err;
  };
  // The digest is of what was written, so the check below speaks for the
  // bytes that will be installed whatever happens to the source meanwhile.
  Sha256Hasher written;
  Result<std::uint64_t> copied =
      readLeading(files, source, limit + 1, [&out, &written](std::span<const std::uint8_t> data) {
        written.Update(data);
        return out->Write(data);
      });
  if (!copied) return discard(copied.error());
  if (*copied < 1 || *copied > limit) {
    return discard(Error::New("installation source exceeds its size limit"));
  }
  if (Result<void> flushed = out->Flush(); !flushed) return discard(flushed.error());
  Result<void> closed = out->Close();
  out.reset();
  if (!closed) return discard(closed.error());
  if (check) {
    if (Result<void> checked = check(temporary, written.Finish()); !checked) {
      return discard(checked.error());
    }
  }
  if (Result<void> moved = files.ReplaceFile(temporary, target); !moved) {
    if (!refusedAsInUse(moved.error())) return discard(moved.error());
    if (Result<void> replaced = replaceInUse(files, temporary, target); !replaced) {
      return discard(replaced.error());
    }
  }
  return {};
}

Result<bool> removeWindowsFile(windows::Files& files, std::string_view path) {
  Result<void> deleted = files.DeleteFile(path);
  if (deleted) return false;
  const Error& err = deleted.error();
  if (windows::HasWindowsCode(err, windows::kErrorFileNotFound) ||
      windows::HasWindowsCode(err, windows::kErrorPathNotFound)) {
    return false;
  }
  if (windows::HasWindowsCode(err, windows::kErrorSharingViolation) ||
      windows::HasWindowsCode(err, windows::kErrorAccessDenied)) {
    if (Result<void> scheduled = files.DeleteAtReboot(path); !scheduled) {
      return Errorf("scheduling removal of %s: %w", path, scheduled.error());
    }
    return true;
  }
  return Errorf("removing %s: %w", path, err);
}

}  // namespace tvn::program
