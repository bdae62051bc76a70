// The list of file operations Windows carries out when it next starts, as the
// PendingFileRenameOperations value of the Session Manager key holds it: pairs
// of a source and a target, each in NT form ("\??\C:\dir\file"); an empty
// target deletes the source, a target that starts with "!" replaces an
// existing file.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tvn::windows {

// The entries without every pair whose source or target is `path` (a DOS
// path, compared with the NT prefix and the "!" taken off and without regard
// to letter case). An unpaired last entry is kept as it is.
std::vector<std::string> WithoutPendingOperationsOn(std::span<const std::string> entries,
                                                    std::string_view path);

}  // namespace tvn::windows
