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
  if (path.size() >= 2 && path[1] == ':') return 2;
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
    // A lone UNC volume stays as it is; "C:" means the current directory of
    // drive C.
    if (volumeLength > 1 && IsSlash(original[0]) && IsSlash(original[1])) {
      return FromSlash(original);
    }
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

  // A relative path whose first element holds a colon would read as a drive
  // ("a:b" from ".\a:b"); keep it relative.
  if (volumeLength == 0 && out != path.substr(0, out.size())) {
    for (const char c : out) {
      if (c == '\\') break;
      if (c == ':') {
        out.insert(0, ".\\");
        break;
      }
    }
  }
  return FromSlash(volume) + out;
}

std::string Join(std::string_view first, std::string_view second) {
  std::string joined;
  char last = 0;
  for (std::string_view element : {first, second}) {
    if (joined.empty()) {
      // The first non-empty element as it is.
    } else if (IsSlash(last)) {
      // No "\\" made from two elements that are not UNC paths.
      while (!element.empty() && IsSlash(element[0]))
        element.remove_prefix(1);
      if (element.empty()) continue;
    } else if (last == ':') {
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
  return Clean(joined);
}

std::string Dir(std::string_view path) {
  const std::size_t volumeLength = VolumeNameLength(path);
  const std::string volume = FromSlash(path.substr(0, volumeLength));
  std::size_t i = path.size();
  while (i > volumeLength && !IsSlash(path[i - 1]))
    --i;
  const std::string dir = Clean(path.substr(volumeLength, i - volumeLength));
  if (dir == "." && volumeLength > 2) return volume;  // a UNC volume alone
  return volume + dir;
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && IsSlash(path.back()))
    path.remove_suffix(1);
  path.remove_prefix(VolumeNameLength(path));
  std::size_t i = path.size();
  while (i > 0 && !IsSlash(path[i - 1]))
    --i;
  path.remove_prefix(i);
  if (path.empty()) return "\\";
  return std::string(path);
}

}  // namespace tvn::windows::path
