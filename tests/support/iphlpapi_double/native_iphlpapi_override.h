// The Wine prefix's DLL override that makes processes of one executable name
// load iphlpapi.dll from their own directory first (the double, when it lies
// there) and Wine's own otherwise. Wine reads it when such a process starts,
// whoever starts it: a test, or the service manager.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tvn::testing {

class NativeIphlpapiOverride {
 public:
  // Sets the override for processes named `executableName` ("talvane.exe").
  explicit NativeIphlpapiOverride(std::wstring_view executableName);
  NativeIphlpapiOverride(const NativeIphlpapiOverride&) = delete;
  NativeIphlpapiOverride& operator=(const NativeIphlpapiOverride&) = delete;
  // Removes the executable's application defaults again.
  ~NativeIphlpapiOverride();

  // The registry's status of setting it: 0 when it is in place.
  std::int32_t Status() const { return status_; }

 private:
  std::wstring appKey_;
  std::int32_t status_ = 0;
};

}  // namespace tvn::testing
