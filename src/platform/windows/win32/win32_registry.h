// The current user's Run key through the registry API (advapi32).
#pragma once

#include "platform/windows/registry.h"

namespace tvn::windows {

class Win32Registry : public Registry {
 public:
  Win32Registry() = default;

  // RegCreateKeyExW under HKEY_CURRENT_USER, for querying and setting values.
  Result<std::unique_ptr<RunKey>> CreateRunKey() override;
  // RegOpenKeyExW under HKEY_CURRENT_USER, for querying and setting values.
  Result<std::unique_ptr<RunKey>> OpenRunKey() override;
};

}  // namespace tvn::windows
