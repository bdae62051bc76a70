// The iphlpapi.dll test double in the Wine prefix's System32. talvane.exe
// restricts its DLL search to System32 before it loads anything outside the
// KnownDLLs, so the double beside it is never looked at: it has to be where
// the restricted search finds it. Together with NativeIphlpapiOverride,
// which makes processes of one executable name prefer a native iphlpapi.dll
// over Wine's own, only those processes load it; every other process of
// the prefix keeps Wine's IP Helper (builtin first), whatever file lies in
// System32.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tvn::testing {

class SystemIphlpapiDouble {
 public:
  // Puts the double at `doublePath` (a Windows path) in place of System32's
  // iphlpapi.dll, keeping the file that was there beside it.
  explicit SystemIphlpapiDouble(std::string_view doublePath);
  SystemIphlpapiDouble(const SystemIphlpapiDouble&) = delete;
  SystemIphlpapiDouble& operator=(const SystemIphlpapiDouble&) = delete;
  // Puts the kept file back.
  ~SystemIphlpapiDouble();

  // The Windows error of putting it there: 0 when it is in place.
  std::uint32_t Status() const { return status_; }

 private:
  std::wstring installed_;
  std::wstring kept_;
  std::uint32_t status_ = 0;
};

}  // namespace tvn::testing
