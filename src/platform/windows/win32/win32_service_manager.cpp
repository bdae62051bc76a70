// clang-format off
#include "platform/windows/win32/win32_handles.h"
// clang-format on

#include "platform/windows/win32/win32_service_manager.h"

#include <winsvc.h>

#include <type_traits>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/utf16.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

// Closes a handle only when it is non-null.
struct ServiceHandleCloser {
  void operator()(SC_HANDLE handle) const {
    if (handle != nullptr) CloseServiceHandle(handle);
  }
};
// A handle of the manager or of a service: CloseServiceHandle.
using UniqueServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

// Has to be called right after the failing call, before anything else can change the last error.
// It yields text such as `start service "X": <error>`.
Error LastError(std::string_view what, std::string_view name) {
  const DWORD code = GetLastError();
  return Errorf("%s service %q: %w", what, name, WindowsError(code));
}

// The dependencies as the manager takes them: each name NUL-terminated, and
// one more NUL after the last.
std::wstring DependencyList(const std::vector<std::string>& dependencies) {
  // Each name is followed by one NUL, then one more closes the list: {"A","Bc"} gives
  // L"A\0Bc\0\0". An empty vector gives a single NUL, which together with the terminator of c_str
  // is an empty list.
  std::wstring list;
  for (const auto& name : dependencies) {
    list += WideFromUtf8(name);
    list.push_back(L'\0');
  }
  list.push_back(L'\0');
  return list;
}

// The reverse of DependencyList: it walks the names until it meets an empty one. L"A\0Bc\0\0"
// gives {"A","Bc"}, and null gives an empty vector.
std::vector<std::string> SplitDependencies(const wchar_t* list) {
  std::vector<std::string> names;
  if (list == nullptr) return names;
  while (*list != L'\0') {
    const std::wstring_view name(list);
    names.push_back(Utf8FromWide(name));
    list += name.size() + 1;
  }
  return names;
}

// Null string fields in a returned config become empty strings.
std::string Narrow(const wchar_t* text) {
  return text == nullptr ? std::string() : Utf8FromWide(text);
}

// The state is cast without any mapping, so ServiceState values must be the SERVICE_* state
// numbers, as SetStatusLocked also assumes.
ServiceStatus FromProcessStatus(const SERVICE_STATUS_PROCESS& status) {
  return ServiceStatus{.state = static_cast<ServiceState>(status.dwCurrentState),
                       .controlsAccepted = status.dwControlsAccepted,
                       .win32ExitCode = status.dwWin32ExitCode,
                       .serviceExitCode = status.dwServiceSpecificExitCode,
                       .processId = status.dwProcessId};
}

class Win32Service : public Service {
 public:
  Win32Service(std::string name, UniqueServiceHandle handle)
      : name_(std::move(name)), handle_(std::move(handle)) {}

  Result<ServiceStatus> QueryStatus() override {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(handle_.get(), SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<BYTE*>(&status), sizeof status, &needed)) {
      return LastError("query status of", name_);
    }
    return FromProcessStatus(status);
  }

  // The buffer is made of uint64_t so the struct at its start is aligned; the call puts the
  // strings the struct points to after it. It starts at 512 bytes.
  Result<ServiceConfig> QueryConfig() override {
    std::vector<std::uint64_t> buffer(64);
    for (;;) {
      DWORD needed = 0;
      const DWORD size = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
      auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
      // The strings point into the buffer, so they are copied into the result before any resize or
      // return.
      if (QueryServiceConfigW(handle_.get(), config, size, &needed)) {
        return ServiceConfig{.serviceType = config->dwServiceType,
                             .startType = config->dwStartType,
                             .errorControl = config->dwErrorControl,
                             .binaryPathName = Narrow(config->lpBinaryPathName),
                             .loadOrderGroup = Narrow(config->lpLoadOrderGroup),
                             .dependencies = SplitDependencies(config->lpDependencies),
                             .serviceStartName = Narrow(config->lpServiceStartName),
                             .displayName = Narrow(config->lpDisplayName)};
      }
      // Retries only when the buffer was too small and the call asked for more than it was given.
      // Any other failure, or a needed size no larger, returns the error, so the loop cannot spin
      // forever.
      if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed <= size) {
        return LastError("query configuration of", name_);
      }
      // Rounds up by one element: needed 1000 gives 126 elements, which is 1008 bytes.
      buffer.resize(needed / sizeof(std::uint64_t) + 1);
    }
  }

  // Every field is written. An empty account or display name is passed as null, which keeps the
  // current one; binary and group are passed even when empty. The tag and password arguments are
  // always null.
  Result<void> ChangeConfig(const ServiceConfig& config) override {
    const std::wstring binary = WideFromUtf8(config.binaryPathName);
    const std::wstring group = WideFromUtf8(config.loadOrderGroup);
    // Always a list, never null, so every call sets the dependencies to exactly
    // config.dependencies.
    const std::wstring dependencies = DependencyList(config.dependencies);
    const std::wstring account = WideFromUtf8(config.serviceStartName);
    const std::wstring display = WideFromUtf8(config.displayName);
    if (!ChangeServiceConfigW(handle_.get(), config.serviceType, config.startType,
                              config.errorControl, binary.c_str(), group.c_str(), nullptr,
                              dependencies.c_str(), account.empty() ? nullptr : account.c_str(),
                              nullptr, display.empty() ? nullptr : display.c_str())) {
      return LastError("change configuration of", name_);
    }
    return {};
  }

  // info points into text, so text must outlive the Change2 call.
  Result<void> SetDescription(std::string_view description) override {
    std::wstring text = WideFromUtf8(description);
    SERVICE_DESCRIPTIONW info{text.data()};
    return Change2(SERVICE_CONFIG_DESCRIPTION, &info);
  }
  Result<void> SetDelayedAutoStart(bool delayed) override {
    SERVICE_DELAYED_AUTO_START_INFO info{delayed ? TRUE : FALSE};
    return Change2(SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &info);
  }
  Result<void> SetSidType(std::uint32_t sidType) override {
    SERVICE_SID_INFO info{sidType};
    return Change2(SERVICE_CONFIG_SERVICE_SID_INFO, &info);
  }
  // Each action's delay is its count() cut to a DWORD. An empty list is passed as a null array
  // with a count of 0.
  Result<void> SetRecoveryActions(const RecoveryActions& actions) override {
    std::vector<SC_ACTION> list;
    for (const auto& action : actions.actions) {
      list.push_back(SC_ACTION{static_cast<SC_ACTION_TYPE>(action.type),
                               static_cast<DWORD>(action.delay.count())});
    }
    SERVICE_FAILURE_ACTIONSW info{};
    info.dwResetPeriod = static_cast<DWORD>(actions.resetPeriod.count());
    info.cActions = static_cast<DWORD>(list.size());
    info.lpsaActions = list.empty() ? nullptr : list.data();
    return Change2(SERVICE_CONFIG_FAILURE_ACTIONS, &info);
  }
  Result<void> SetFailureActionsOnNonCrashFailures(bool enabled) override {
    SERVICE_FAILURE_ACTIONS_FLAG info{enabled ? TRUE : FALSE};
    return Change2(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &info);
  }

  // The pointer array is built only after wide is complete, so no reallocation can move the
  // strings it points to. With no arguments, a null array and a count of 0 are passed.
  Result<void> Start(const std::vector<std::string>& arguments) override {
    std::vector<std::wstring> wide;
    for (const auto& argument : arguments)
      wide.push_back(WideFromUtf8(argument));
    std::vector<const wchar_t*> pointers;
    for (const auto& argument : wide)
      pointers.push_back(argument.c_str());
    if (!StartServiceW(handle_.get(), static_cast<DWORD>(pointers.size()),
                       pointers.empty() ? nullptr : pointers.data())) {
      return LastError("start", name_);
    }
    return {};
  }

  // Returns the status the manager gave when the control was accepted, which need not be Stopped
  // yet. SERVICE_STATUS carries no process id, so it is set to 0.
  Result<ServiceStatus> Stop() override {
    SERVICE_STATUS status{};
    if (!ControlService(handle_.get(), SERVICE_CONTROL_STOP, &status)) {
      return LastError("stop", name_);
    }
    return ServiceStatus{.state = static_cast<ServiceState>(status.dwCurrentState),
                         .controlsAccepted = status.dwControlsAccepted,
                         .win32ExitCode = status.dwWin32ExitCode,
                         .serviceExitCode = status.dwServiceSpecificExitCode,
                         .processId = 0};
  }

  // Only marks the service for deletion; it is removed once every handle to it is closed.
  Result<void> Delete() override {
    if (!DeleteService(handle_.get())) return LastError("delete", name_);
    return {};
  }

 private:
  // Shared by the setters above; the struct pointed to by info must match the level.
  Result<void> Change2(DWORD level, void* info) {
    if (!ChangeServiceConfig2W(handle_.get(), level, info)) {
      return LastError("change configuration of", name_);
    }
    return {};
  }

  std::string name_;
  UniqueServiceHandle handle_;
};

class Win32ServiceManager : public ServiceManager {
 public:
  // Owns the manager handle. Each Win32Service it hands out holds its own service handle.
  explicit Win32ServiceManager(UniqueServiceHandle manager) : manager_(std::move(manager)) {}

  Result<std::unique_ptr<Service>> Open(std::string_view name) override {
    const std::wstring wide = WideFromUtf8(name);
    // Full access, because the returned Service offers configuration, start, stop and delete.
    UniqueServiceHandle handle(OpenServiceW(manager_.get(), wide.c_str(), SERVICE_ALL_ACCESS));
    if (!handle) return LastError("open", name);
    return std::make_unique<Win32Service>(std::string(name), std::move(handle));
  }

  Result<std::unique_ptr<Service>> Create(std::string_view name,
                                          const ServiceConfig& config) override {
    const std::wstring wide = WideFromUtf8(name);
    const std::wstring display = WideFromUtf8(config.displayName);
    const std::wstring binary = WideFromUtf8(config.binaryPathName);
    const std::wstring group = WideFromUtf8(config.loadOrderGroup);
    const std::wstring dependencies = DependencyList(config.dependencies);
    const std::wstring account = WideFromUtf8(config.serviceStartName);
    // Empty display name and group are passed as null; dependencies are always passed as a list.
    // The handle comes back with full access, so the caller needs no second Open.
    UniqueServiceHandle handle(CreateServiceW(
        manager_.get(), wide.c_str(), display.empty() ? nullptr : display.c_str(),
        SERVICE_ALL_ACCESS, config.serviceType, config.startType, config.errorControl,
        binary.c_str(), group.empty() ? nullptr : group.c_str(), nullptr, dependencies.c_str(),
        account.empty() ? nullptr : account.c_str(), nullptr));
    if (!handle) return LastError("create", name);
    return std::make_unique<Win32Service>(std::string(name), std::move(handle));
  }

  // Enumerates in rounds. resume carries the position between calls, each round appends its count
  // names, and ERROR_MORE_DATA means another round is needed.
  Result<std::vector<std::string>> List() override {
    std::vector<std::string> names;
    std::vector<std::uint64_t> buffer(8192);
    DWORD resume = 0;
    for (;;) {
      DWORD needed = 0;
      DWORD count = 0;
      const BOOL done =
          EnumServicesStatusExW(manager_.get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32,
                                SERVICE_STATE_ALL, reinterpret_cast<BYTE*>(buffer.data()),
                                static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)), &needed,
                                &count, &resume, nullptr);
      if (!done && GetLastError() != ERROR_MORE_DATA) {
        const DWORD code = GetLastError();
        return Errorf("list services: %w", WindowsError(code));
      }
      // Entries are read on an ERROR_MORE_DATA round too, because that round's count is valid.
      const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
      for (DWORD i = 0; i < count; ++i)
        names.push_back(Narrow(entries[i].lpServiceName));
      if (done) return names;
      // The buffer starts at 65536 bytes and grows only when a round needs more, rounded up by one
      // element as in QueryConfig.
      if (needed > buffer.size() * sizeof(std::uint64_t)) {
        buffer.resize(needed / sizeof(std::uint64_t) + 1);
      }
    }
  }

 private:
  UniqueServiceHandle manager_;
};

}  // namespace

// Null machine and database names mean the local machine's active database.
Result<std::unique_ptr<ServiceManager>> Win32ServiceManagerConnector::Connect() {
  UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) {
    const DWORD code = GetLastError();
    return Errorf("connect to the service manager: %w", WindowsError(code));
  }
  return std::make_unique<Win32ServiceManager>(std::move(manager));
}

}  // namespace tvn::windows
