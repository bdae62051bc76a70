#include "cmd/talvane/service/service_log_file.h"

namespace tvn::program {

Result<void> createPrivateLogFile(const std::string&) {
  // Logger::OpenFile creates the file; it inherits the state directory's
  // protected access list.
  return {};
}

}  // namespace tvn::program
