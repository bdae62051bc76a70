#include "platform/windows/path.h"

#include <cstddef>

namespace tvn::windows::path {
namespace {

bool IsSlash(char c) {
  return c == '\\' || c == '/';
}

char ToUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string FromSlash(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

// Whether `path` starts with `prefix`, letters compared without case and
// either separator matching either, and the prefix ends an element.
bool HasPrefixFold(std::string_view path, std::string_view prefix) {
  if (path.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (IsSlash(prefix[i])) {
      if (!IsSlash(path[i])) return false;
    } else if (ToUpper(prefix[i]) != ToUpper(path[i])) {
      return false;
    }
  }
  return path.size() == prefix.size() || IsSlash(path[prefix.size()]);
}

// The length of "\\host\share" after the prefix: up to the separator that
// ends the share.
std::size_t UncLength(std::string_view path, std::size_t prefixLength) {
  int separators = 0;
  for (std::size_t i = prefixLength; i < path.size(); ++i) {
    if (IsSlash(path[i]) && ++separators == 2) return i;
  }
  return path.size();
}

// The length of the leading volume: "C:", "\\host\share", or a device path
// with its first element ("\\.\C:", "\\?\C:", "\\.\UNC\host\share").
std::size_t VolumeNameLength(std::string_view path) {
  // Windows takes any character but a separator for the drive letter; a
  // leading separator makes "\:\y" a path from the current drive's root.
  if (path.size() >= 2 && path[1] == ':' && !IsSlash(path[0])) return 2;
  if (path.empty() || !IsSlash(path[0])) return 0;
  if (HasPrefixFold(path, R"(\\.\UNC)")) return UncLength(path, 8);
  if (HasPrefixFold(path, R"(\\.)") || HasPrefixFold(path, R"(\\?)") ||
      HasPrefixFold(path, R"(\??)")) {
    if (path.size() == 3) return 3;
    const std::string_view rest = path.substr(4);
    for (std::size_t i = 0; i < rest.size(); ++i)
      if (IsSlash(rest[i])) return 4 + i;
    return path.size();
  }
  if (path.size() >= 2 && IsSlash(path[1])) return UncLength(path, 2);
  return 0;
}

// What keeps `path`, which reads as having a volume, without one and
// otherwise the same: "\." before a rooted path, ".\" before a relative one.
std::string_view NoVolumePrefix(std::string_view path) {
  return IsSlash(path[0]) ? "\\." : ".\\";
}

}  // namespace

bool IsAbs(std::string_view path) {
  const std::size_t volume = VolumeNameLength(path);
  if (volume == 0) return false;
  // "\\server\share" and device paths are absolute by themselves.
  if (IsSlash(path[0]) && IsSlash(path[1])) return true;
  path.remove_prefix(volume);
  return !path.empty() && IsSlash(path[0]);
}

std::string Clean(std::string_view original) {
  const std::size_t volumeLength = VolumeNameLength(original);
  const std::string_view volume = original.substr(0, volumeLength);
  const std::string_view path = original.substr(volumeLength);
  if (path.empty()) {
    // A lone UNC or device volume stays as it is (a "." after "\??\C:"
    // would be read as part of the volume); "C:" means the current
    // directory of drive C.
    if (IsSlash(original[0])) return FromSlash(original);
    return std::string(original) + ".";
  }

  const bool rooted = IsSlash(path[0]);
  std::string out;
  out.reserve(path.size());
  std::size_t r = 0;
  // The part of `out` that ".." may not remove: the root, or the leading
  // ".." elements of a relative path.
  std::size_t dotdot = 0;
  if (rooted) {
    out += '\\';
    r = 1;
    dotdot = 1;
  }
  const std::size_t n = path.size();
  while (r < n) {
    if (IsSlash(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || IsSlash(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || IsSlash(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '\\')
          out.pop_back();
        if (out.size() > dotdot && out.back() == '\\') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out += '\\';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '\\';
      for (; r < n && !IsSlash(path[r]); ++r)
        out += path[r];
    }
  }
  if (out.empty()) out = ".";

  // A path without a volume must not come out with one: ".\a:b" would
  // read as drive A, and "\x\..\??\C:\y" as the device path of C:\y.
  if (volumeLength == 0 && VolumeNameLength(out) != 0) out.insert(0, NoVolumePrefix(out));
  return FromSlash(volume) + out;
}

std::string Join(std::string_view first, std::string_view second) {
  std::string joined;
  char last = 0;
  // The volume of the first non-empty element: the joined path has no
  // other ("\" joined with "??\C:" is not the device path "\??\C:").
  std::size_t volumeLength = 0;
  for (std::string_view element : {first, second}) {
    if (joined.empty()) {
      // The first non-empty element as it is.
      volumeLength = VolumeNameLength(element);
    } else if (IsSlash(last)) {
      // No "\\" made from two elements that are not UNC paths.
      while (!element.empty() && IsSlash(element[0]))
        element.remove_prefix(1);
      if (element.empty()) continue;
    } else if (joined.size() == 2 && VolumeNameLength(joined) == 2) {
      // "C:" joined with "f" is "C:f", relative to drive C's directory.
    } else if (!element.empty()) {
      joined += '\\';
      last = '\\';
    }
    if (!element.empty()) {
      joined += element;
      last = element.back();
    }
  }
  if (joined.empty()) return {};
  if (volumeLength == 0 && VolumeNameLength(joined) != 0) joined.insert(0, NoVolumePrefix(joined));
  return Clean(joined);
}

std::string Dir(std::string_view path) {
  const std::size_t volumeLength = VolumeNameLength(path);
  // Trailing separators end no element, as for Base.
  std::size_t end = path.size();
  while (end > volumeLength && IsSlash(path[end - 1]))
    --end;
  // A volume, or a volume and its root, has no last element to drop.
  if (end == volumeLength) return Clean(path);
  std::size_t start = end;
  while (start > volumeLength && !IsSlash(path[start - 1]))
    --start;
  // Cleaned whole, so that what follows the volume is never read as a
  // volume of its own.
  return Clean(path.substr(0, start));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  const std::size_t volumeLength = VolumeNameLength(path);
  // A volume alone has no element.
  if (volumeLength == path.size()) return {};
  path.remove_prefix(volumeLength);
  while (!path.empty() && IsSlash(path.back()))
    path.remove_suffix(1);
  std::size_t i = path.size();
  while (i > 0 && !IsSlash(path[i - 1]))
    --i;
  path.remove_prefix(i);
  if (path.empty()) return "\\";
  return std::string(path);
}

}  // namespace tvn::windows::path
