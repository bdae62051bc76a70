// The file operations of protected state: a directory only SYSTEM and the
// Administrators may open, files replaced atomically with the same rules, and
// no path followed through a reparse point.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/windows/files.h"

namespace tvn::windowsstate {

// Owner and group SYSTEM, full control for SYSTEM and the Administrators,
// nothing inherited from the parent; the directory's entries are inherited by
// what is created in it.
inline constexpr std::string_view kDirectorySDDL = "O:SYG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
inline constexpr std::string_view kFileSDDL = "O:SYG:SYD:PAI(A;;FA;;;SY)(A;;FA;;;BA)";

inline constexpr std::string_view kReplacementPrefix = ".tvn-state-";
inline constexpr std::string_view kReplacementSuffix = ".tmp";

// Fails with ErrReparsePoint when the path carries the reparse-point
// attribute.
Result<void> rejectReparsePoint(windows::Files& files, std::string_view path);

// Whether SYSTEM, the Administrators or TrustedInstaller is the owner, or
// the user this process runs as (SYSTEM for the service, the administrator
// for install; under Wine, which keeps no owners, every file's): a standard
// user can make neither its owner.
bool isTrustedOwner(const windows::EntryOwner& owner);

// Fails with ErrReparsePoint when the existing entry is a reparse point
// (junction, link or other) and with ErrUntrustedOwner, naming the path and
// the owner, when anyone else than a trusted owner owns it; both read from
// the entry itself.
Result<void> rejectUntrustedEntry(windows::Files& files, std::string_view path);

// The folders below `base` down to `path`, top first ("C:\a" and "C:\a\b"
// for base "C:\" and path "C:\a\b"); empty when `path` is not below it.
std::vector<std::string> componentsBelow(std::string_view base, std::string_view path);

// Applies the SDDL, whose owner need not be the caller, with the restore
// privilege enabled for the call when the caller holds it.
Result<void> applyOwnedSecurity(windows::Files& files, std::string_view path,
                                std::string_view sddl);

// Every folder below `base` down to `path`, top first: made when missing,
// refused (see rejectUntrustedEntry) before anything is made beneath it,
// then given `sddl`, replacing whatever rules it had.
Result<void> ensureProtectedDirectories(windows::Files& files, std::string_view base,
                                        std::string_view path, std::string_view sddl);

// Checks the folders below `base` down to `path` that exist, top first, as
// ensureProtectedDirectories does, making nothing; the first missing one
// ends the check (nothing lies beneath it).
Result<void> checkProtectedDirectories(windows::Files& files, std::string_view base,
                                       std::string_view path);

// The state root and the vendor folder that holds it (its parent, unless
// that is a volume root), made and secured with kDirectorySDDL as
// ensureProtectedDirectories does.
Result<void> ensurePrivateDirectory(windows::Files& files, std::string_view root);

// Writes `data` to a new file beside `path`, flushes, closes and secures it
// with kFileSDDL, then moves it over `path`. On any failure the old file is
// untouched and the new one deleted. `data` is zeroed as soon as it has been
// written (and on failure): it is always protected state.
Result<void> writePrivateAtomic(windows::Files& files, std::string_view path,
                                std::span<std::uint8_t> data);

}  // namespace tvn::windowsstate
