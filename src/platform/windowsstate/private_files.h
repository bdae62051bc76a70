// The file operations of protected state: a directory only SYSTEM and the
// Administrators may open, files replaced atomically with the same rules, and
// no path followed through a reparse point.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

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

// Creates the directory (and its parents) and applies kDirectorySDDL to it,
// replacing whatever rules it had.
Result<void> ensurePrivateDirectory(windows::Files& files, std::string_view root);

// Writes `data` to a new file beside `path`, flushes, closes and secures it
// with kFileSDDL, then moves it over `path`. On any failure the old file is
// untouched and the new one deleted. `data` is zeroed as soon as it has been
// written (and on failure): it is always protected state.
Result<void> writePrivateAtomic(windows::Files& files, std::string_view path,
                                std::span<std::uint8_t> data);

}  // namespace tvn::windowsstate
