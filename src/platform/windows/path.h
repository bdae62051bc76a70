// Windows path rules, on every build: the stores and the lifecycle compose
// and check Windows paths ("C:\ProgramData\Quenlor\Talvane") whatever the host,
// so that the simulated machine sees the same paths as a real one.
#pragma once

#include <string>
#include <string_view>

namespace tvn::windows::path {

// Whether the path is absolute: a drive letter, a colon and a separator
// ("C:\x"), or a UNC or device path ("\\server\share", "\\?\C:\x").
bool IsAbs(std::string_view path);

// The shortest equivalent path: "/" becomes "\", repeated separators, "."
// and ".." elements are resolved lexically; the volume is kept; an empty
// result is ".". Clean(Clean(p)) is Clean(p); cleaning never changes
// whether a path is absolute, nor gives a volume to a path without one
// ("\a\..\??\C:\x" is "\.\??\C:\x", not the device path "\??\C:\x").
std::string Clean(std::string_view path);

// The elements joined with "\" and cleaned; empty elements are skipped.
std::string Join(std::string_view first, std::string_view second);

// Everything but the last element (the one Base gives), cleaned
// ("C:\a\b" -> "C:\a", "C:\a" -> "C:\", "C:\a\b\" -> "C:\a"); a volume or a
// root alone is its own Dir. Join(Dir(p), Base(p)) is Clean(p).
std::string Dir(std::string_view path);

// The last element ("C:\a\b.conf" -> "b.conf"); trailing separators dropped;
// "\" for a root, "" for a volume alone ("C:", "\\host\share").
std::string Base(std::string_view path);

}  // namespace tvn::windows::path
