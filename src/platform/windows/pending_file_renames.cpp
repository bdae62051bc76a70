/*
 * Filters a flat list of entries read as pairs, dropping each pair in which either entry, once
 * normalised, names `path`; an unpaired last entry is kept as it is.
 */
#include "platform/windows/pending_file_renames.h"

#include <algorithm>

#include "platform/windows/path.h"

namespace tvn::windows {
namespace {

std::string comparable(std::string_view name) {
  if (name.starts_with('!')) name.remove_prefix(1);
  if (name.starts_with(R"(\??\)")) name.remove_prefix(4);
  std::string text = path::Clean(name);
  std::ranges::transform(text, text.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return text;
}

}  // namespace

std::vector<std::string> WithoutPendingOperationsOn(std::span<const std::string> entries,
                                                    std::string_view path) {
  const std::string wanted = comparable(path);
  const auto names = [&wanted](const std::string& entry) {
    // An empty entry never matches, even when `path` cleans to ".".
    return !entry.empty() && comparable(entry) == wanted;
  };
  std::vector<std::string> kept;
  std::size_t i = 0;
  for (; i + 1 < entries.size(); i += 2) {
    if (names(entries[i]) || names(entries[i + 1])) continue;
    kept.push_back(entries[i]);
    kept.push_back(entries[i + 1]);
  }
  if (i < entries.size()) kept.push_back(entries[i]);
  return kept;
}

}  // namespace tvn::windows
