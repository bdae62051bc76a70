// Runs a program to completion and captures what it wrote, for tests that
// exercise the real executables.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tvn::testing {

struct ProcessOutput {
  int exit_code = -1;
  std::string standard_output;
  std::string standard_error;
};

// Runs `program` with `args` (not including the program itself), standard
// input closed, and waits for it to end.
Result<ProcessOutput> RunProcess(const std::string& program, const std::vector<std::string>& args);

// The path of a file built by this tree as the running test sees it: under
// Wine, a Linux path becomes a path on the Z: drive.
std::string HostPath(const std::string& build_path);

}  // namespace tvn::testing
