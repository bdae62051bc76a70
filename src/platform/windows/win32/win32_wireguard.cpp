/*
 * Loads the WireGuardNT library at run time, resolves the nine exports the code calls into one
 * shared table, and wraps each adapter handle in an object that calls through that table. Load
 * fills the table, and then OpenAdapter or CreateAdapter hand out adapters that hold their own
 * reference to it. An adapter's destructor closes its handle before its reference to the table is
 * released, so the close call runs while the module is still loaded. Library failures are reported
 * as Windows errors built from GetLastError, read immediately after the call that failed.
 */
#include "platform/windows/win32/win32_wireguard.h"

#include <windows.h>
// After windows.h:
#include <ifdef.h>

#include <algorithm>
#include <limits>

#include "base/format.h"
#include "base/secret.h"
#include "base/utf16.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {

namespace {

// The library's exports, declared from its published shapes. An adapter
// handle is opaque.
using AdapterHandle = void*;
using CreateAdapterFunction = AdapterHandle(WINAPI*)(LPCWSTR name, LPCWSTR tunnelType,
                                                     const GUID* requestedGuid);
using OpenAdapterFunction = AdapterHandle(WINAPI*)(LPCWSTR name);
using CloseAdapterFunction = void(WINAPI*)(AdapterHandle adapter);
using GetAdapterLuidFunction = void(WINAPI*)(AdapterHandle adapter, NET_LUID* luid);
using GetRunningDriverVersionFunction = DWORD(WINAPI*)();
using SetAdapterStateFunction = BOOL(WINAPI*)(AdapterHandle adapter, int state);
using GetAdapterStateFunction = BOOL(WINAPI*)(AdapterHandle adapter, int* state);
using SetConfigurationFunction = BOOL(WINAPI*)(AdapterHandle adapter, const void* configuration,
                                               DWORD bytes);
using GetConfigurationFunction = BOOL(WINAPI*)(AdapterHandle adapter, void* configuration,
                                               DWORD* bytes);

// The first buffer offered for a configuration: an interface and a few peers.
constexpr DWORD kFirstConfigurationBuffer = 1024;
// A configuration may grow between the call that reports its size and the
// next; a few rounds settle any real change.
constexpr int kConfigurationAttempts = 8;

// Must run directly after the failing call, before any other call that might change the thread's
// last error.
Error LastError() {
  return WindowsError(static_cast<std::uint32_t>(GetLastError()));
}

}  // namespace

// Owns the loaded module together with one pointer per export. It cannot be copied, so FreeLibrary
// runs once. The pointers stay null until Resolve fills them, and Load only hands out a driver
// once all of them are set.
struct WireGuardLibrary {
  HMODULE module = nullptr;
  CreateAdapterFunction createAdapter = nullptr;
  OpenAdapterFunction openAdapter = nullptr;
  CloseAdapterFunction closeAdapter = nullptr;
  GetAdapterLuidFunction getAdapterLuid = nullptr;
  GetRunningDriverVersionFunction getRunningDriverVersion = nullptr;
  SetAdapterStateFunction setAdapterState = nullptr;
  GetAdapterStateFunction getAdapterState = nullptr;
  SetConfigurationFunction setConfiguration = nullptr;
  GetConfigurationFunction getConfiguration = nullptr;

  WireGuardLibrary() = default;
  WireGuardLibrary(const WireGuardLibrary&) = delete;
  WireGuardLibrary& operator=(const WireGuardLibrary&) = delete;
  // After a failed LoadLibraryExW the module is null, and dropping the table frees nothing.
  ~WireGuardLibrary() {
    if (module != nullptr) FreeLibrary(module);
  }
};

namespace {

// Looks up one export by name. On failure the message names both the file and the export and wraps
// the loader's error.
template <class Function>
Result<void> Resolve(const WireGuardLibrary& library, std::string_view fileName, const char* name,
                     Function& out) {
  const FARPROC address = GetProcAddress(library.module, name);
  if (address == nullptr) return Errorf("%s lacks %s: %w", fileName, name, LastError());
  // Through the generic function pointer type, which converts to any other
  // without a cast-function-type warning.
  out = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
  return {};
}

// Wraps one adapter handle for the lifetime of the object. Every method calls straight through the
// shared table.
class Win32WireGuardAdapter : public WireGuardAdapter {
 public:
  Win32WireGuardAdapter(std::shared_ptr<const WireGuardLibrary> library, AdapterHandle handle)
      : library_(std::move(library)), handle_(handle) {}
  Win32WireGuardAdapter(const Win32WireGuardAdapter&) = delete;
  Win32WireGuardAdapter& operator=(const Win32WireGuardAdapter&) = delete;
  // Copying is deleted, so each handle is closed exactly once. library_ is released only after
  // this body has run, so closeAdapter still points into loaded code.
  ~Win32WireGuardAdapter() override { library_->closeAdapter(handle_); }

  // The export returns nothing, so this call has no failure path and always yields a value.
  Result<NetLuid> Luid() override {
    NET_LUID luid{};
    library_->getAdapterLuid(handle_, &luid);
    return NetLuid{luid.Value};
  }

  Result<AdapterState> GetState() override {
    int state = 0;
    if (!library_->getAdapterState(handle_, &state)) return LastError();
    // Only the two states 0 and 1 are recognised; any other number is an error rather than a
    // guess.
    switch (state) {
      case 0:
        return AdapterState::kDown;
      case 1:
        return AdapterState::kUp;
      default:
        return Errorf("WireGuardNT reported the unknown adapter state %d", state);
    }
  }

  Result<void> SetState(AdapterState state) override {
    if (!library_->setAdapterState(handle_, static_cast<int>(state))) return LastError();
    return {};
  }

  // Grows the buffer until the configuration fits. Example: the first round offers 1024 bytes. If
  // the library reports 7040 bytes with ERROR_MORE_DATA, the second round offers 7040. A report of
  // 1024 or less would instead double the offer to 2048. After eight rounds it gives up.
  Result<std::vector<std::uint8_t>> GetConfiguration() override {
    DWORD size = kFirstConfigurationBuffer;
    for (int attempt = 0; attempt < kConfigurationAttempts; ++attempt) {
      std::vector<std::uint8_t> buffer(size);
      DWORD bytes = size;
      // `bytes` goes in as the buffer size and comes back as the size written or the size needed.
      if (library_->getConfiguration(handle_, buffer.data(), &bytes)) {
        // Shrinking keeps the allocation: zero what is cut off first.
        const std::size_t used = std::min<std::size_t>(bytes, buffer.size());
        SecureZero(std::span(buffer).subspan(used));
        buffer.resize(used);
        return buffer;
      }
      // The code is read before SecureZero, so the zeroing cannot replace the library's error.
      const DWORD code = GetLastError();
      // Each discarded buffer is wiped, because a partly written configuration can carry the
      // private key.
      SecureZero(buffer);
      // Only ERROR_MORE_DATA leads to another round; every other code is returned as the library
      // set it.
      if (code != ERROR_MORE_DATA) return WindowsError(code);
      // A library that asks for no more than it had gets twice as much.
      size = bytes > size ? bytes : size * 2;
    }
    return Errorf("the WireGuardNT configuration kept growing: %w", WindowsError(ERROR_MORE_DATA));
  }

  Result<void> SetConfiguration(std::span<const std::uint8_t> configuration) override {
    // The check rejects a size that does not fit in a DWORD, where the cast below would otherwise
    // shorten it silently.
    if (configuration.size() > std::numeric_limits<DWORD>::max())
      return WindowsError(ERROR_INVALID_PARAMETER);
    if (!library_->setConfiguration(handle_, configuration.data(),
                                    static_cast<DWORD>(configuration.size())))
      return LastError();
    return {};
  }

 private:
  std::shared_ptr<const WireGuardLibrary> library_;
  AdapterHandle handle_;
};

}  // namespace

Result<std::unique_ptr<Win32WireGuardDriver>> Win32WireGuardDriver::Load() {
  return Load("wireguard.dll");
}

Result<std::unique_ptr<Win32WireGuardDriver>> Win32WireGuardDriver::Load(
    std::string_view fileName) {
  auto library = std::make_shared<WireGuardLibrary>();
  // The UTF-8 name is converted to UTF-16 for the wide loader call.
  const std::wstring wide = WideFromUtf8(fileName);
  // Only the executable's own directory and System32: never the current
  // directory or PATH, where anyone could have put a library of that name.
  library->module = LoadLibraryExW(
      wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library->module == nullptr) return Errorf("loading %s: %w", fileName, LastError());

  // All nine lookups run even after one fails. The loop below reports the first failure in this
  // order, so a foreign library is reported as lacking WireGuardCreateAdapter.
  const Result<void> resolved[] = {
      Resolve(*library, fileName, "WireGuardCreateAdapter", library->createAdapter),
      Resolve(*library, fileName, "WireGuardOpenAdapter", library->openAdapter),
      Resolve(*library, fileName, "WireGuardCloseAdapter", library->closeAdapter),
      Resolve(*library, fileName, "WireGuardGetAdapterLUID", library->getAdapterLuid),
      Resolve(*library, fileName, "WireGuardGetRunningDriverVersion",
              library->getRunningDriverVersion),
      Resolve(*library, fileName, "WireGuardSetAdapterState", library->setAdapterState),
      Resolve(*library, fileName, "WireGuardGetAdapterState", library->getAdapterState),
      Resolve(*library, fileName, "WireGuardSetConfiguration", library->setConfiguration),
      Resolve(*library, fileName, "WireGuardGetConfiguration", library->getConfiguration),
  };
  for (const Result<void>& result : resolved) {
    if (!result) return result.error();
  }
  // The constructor is private, so the driver is built with new rather than make_unique.
  return std::unique_ptr<Win32WireGuardDriver>(new Win32WireGuardDriver(std::move(library)));
}

// A null handle means the open failed, and the library's last error becomes the result, for
// example file-not-found for an unknown name.
Result<std::unique_ptr<WireGuardAdapter>> Win32WireGuardDriver::OpenAdapter(std::string_view name) {
  const std::wstring wide = WideFromUtf8(name);
  const AdapterHandle handle = library_->openAdapter(wide.c_str());
  if (handle == nullptr) return LastError();
  return std::make_unique<Win32WireGuardAdapter>(library_, handle);
}

// The GUID is copied field by field into the Windows layout. When no GUID is requested, null is
// passed instead of the zeroed struct.
Result<std::unique_ptr<WireGuardAdapter>> Win32WireGuardDriver::CreateAdapter(
    std::string_view name, std::string_view tunnelType, std::optional<Guid> requestedGuid) {
  const std::wstring wide_name = WideFromUtf8(name);
  const std::wstring wide_type = WideFromUtf8(tunnelType);
  GUID guid{};
  if (requestedGuid) {
    guid.Data1 = requestedGuid->data1;
    guid.Data2 = requestedGuid->data2;
    guid.Data3 = requestedGuid->data3;
    std::copy(requestedGuid->data4.begin(), requestedGuid->data4.end(), guid.Data4);
  }
  const AdapterHandle handle = library_->createAdapter(wide_name.c_str(), wide_type.c_str(),
                                                       requestedGuid ? &guid : nullptr);
  if (handle == nullptr) return LastError();
  return std::make_unique<Win32WireGuardAdapter>(library_, handle);
}

// The library's DWORD is returned as it is; this method has no error path.
Result<std::uint32_t> Win32WireGuardDriver::RunningDriverVersion() {
  return static_cast<std::uint32_t>(library_->getRunningDriverVersion());
}

}  // namespace tvn::windows
