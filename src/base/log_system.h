// The operating-system side of Logger: local time and append-only files.
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/output.h"

namespace tvn {

// The calendar fields of `time` in the local time zone, or nothing when the
// system cannot convert it.
std::optional<std::tm> LocalCalendarTime(std::time_t time);

// An Output that appends to the file at `path` (UTF-8), created if missing.
// Each Write goes to the end of the file, even when another process appends
// to it too.
Result<std::unique_ptr<Output>> OpenAppendOutput(const std::string& path);

}  // namespace tvn
