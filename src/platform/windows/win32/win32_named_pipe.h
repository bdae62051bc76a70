// Named pipes with the real Windows calls: message-mode instances created
// with a security descriptor from SDDL, overlapped connect, read and write
// that a deadline, the listener's Close or the caller's context cancel
// (CancelIoEx), and clients that open the pipe in message mode.
#pragma once

#include <memory>
#include <string_view>

#include "platform/windows/named_pipe.h"

namespace tvn::windows {

class Win32NamedPipes : public NamedPipes {
 public:
  Result<std::unique_ptr<NamedPipeListener>> Listen(std::string_view name, std::string_view sddl,
                                                    const NamedPipeOptions& options) override;
  Result<std::unique_ptr<NamedPipeConnection>> Dial(const Context& ctx,
                                                    std::string_view name) override;
};

}  // namespace tvn::windows
