// The lab's wireguard.dll: the library's exports, each forwarded to the
// adapter host (talvane-lab adapter-host), whose adapters are wireguard-go
// interfaces in the namespace this process runs in. A handle is the host's
// handle number and the adapter's LUID; the host closes the adapters a
// process created when its connection ends, as the driver does when the
// process ends.
#include <windows.h>
// After windows.h:
#include <ifdef.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "base/secret.h"
#include "base/utf16.h"
#include "cmd/talvane-lab/adapter_host_protocol.h"
#include "tests/support/lab_adapter/host_connection.h"

namespace {

using tvn::lab::HostOperation;
using tvn::lab::MessageReader;
using tvn::lab::MessageWriter;

// The opaque pointer the exports hand out. `handle` names the adapter in every later request to
// the host, while `luid` is kept here so WireGuardGetAdapterLUID can answer without a round trip.
struct LabAdapter {
  std::uint64_t handle = 0;
  std::uint64_t luid = 0;
};

// Every request starts with one byte naming the operation; callers append the operands after it,
// in the order the host reads them.
MessageWriter request(HostOperation op) {
  MessageWriter out;
  out.U8(static_cast<std::uint8_t>(op));
  return out;
}

// Asks the host; on success a reader past the status, else the last error
// set and nothing.
std::optional<tvn::lab::HostAnswer> ask(MessageWriter& out) {
  DWORD failure = 0;
  std::optional<tvn::lab::HostAnswer> answer = tvn::lab::AskHost(out, failure);
  if (!answer) {
    SetLastError(failure);
    return std::nullopt;
  }
  // A host-side failure reaches the caller as whatever nonzero status the host sent, set as the
  // last error.
  if (answer->status != 0) {
    SetLastError(answer->status);
    return std::nullopt;
  }
  return answer;
}

// Runs an export's body; a C++ exception never crosses into the caller.
template <class Value, class Body>
Value Guarded(Value failed, Body body) {
  try {
    return body();
  } catch (...) {
    // Any exception, not only an allocation failure, is reported as ERROR_NOT_ENOUGH_MEMORY.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return failed;
  }
}

// Sends a create or open request and expects a body of one skipped 32-bit field, then the handle,
// then the LUID. Short or trailing data fails with ERROR_INVALID_DATA. The caller owns the new
// LabAdapter until WireGuardCloseAdapter deletes it.
void* adapterFrom(MessageWriter& out) {
  std::optional<tvn::lab::HostAnswer> answer = ask(out);
  if (!answer) return nullptr;
  MessageReader in(answer->body);
  in.U32();
  const std::optional<std::uint64_t> handle = in.U64();
  const std::optional<std::uint64_t> luid = in.U64();
  if (!in.Done()) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  return new LabAdapter{*handle, *luid};
}

// Expects a pointer that WireGuardCreateAdapter or WireGuardOpenAdapter returned.
std::uint64_t handleOf(void* adapter) {
  return static_cast<LabAdapter*>(adapter)->handle;
}

}  // namespace

extern "C" {

// The GUID argument is ignored; only the name and the tunnel type go to the host, as UTF-8 text in
// that order.
void* WINAPI WireGuardCreateAdapter(LPCWSTR name, LPCWSTR tunnelType, const GUID*) {
  return Guarded<void*>(nullptr, [&]() -> void* {
    if (name == nullptr || tunnelType == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    MessageWriter out = request(HostOperation::kCreateAdapter);
    out.Text(tvn::Utf8FromWide(name)).Text(tvn::Utf8FromWide(tunnelType));
    return adapterFrom(out);
  });
}

void* WINAPI WireGuardOpenAdapter(LPCWSTR name) {
  return Guarded<void*>(nullptr, [&]() -> void* {
    if (name == nullptr) {
      // A null name is reported as not found, where create reports an invalid parameter.
      SetLastError(ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    MessageWriter out = request(HostOperation::kOpenAdapter);
    out.Text(tvn::Utf8FromWide(name));
    return adapterFrom(out);
  });
}

void WINAPI WireGuardCloseAdapter(void* adapter) {
  Guarded<int>(0, [&] {
    if (adapter == nullptr) return 0;
    MessageWriter out = request(HostOperation::kCloseAdapter);
    out.U64(handleOf(adapter));
    // The host's answer is ignored: the local record is freed either way, so the pointer is dead
    // after this call.
    ask(out);
    delete static_cast<LabAdapter*>(adapter);
    return 0;
  });
}

void WINAPI WireGuardGetAdapterLUID(void* adapter, NET_LUID* luid) {
  luid->Value = static_cast<LabAdapter*>(adapter)->luid;
}

// Returns 0 on any failure, including an answer that is not exactly one version word after the
// skipped field.
DWORD WINAPI WireGuardGetRunningDriverVersion() {
  return Guarded<DWORD>(0, [&]() -> DWORD {
    MessageWriter out = request(HostOperation::kDriverVersion);
    std::optional<tvn::lab::HostAnswer> answer = ask(out);
    if (!answer) return 0;
    MessageReader in(answer->body);
    in.U32();
    const std::optional<std::uint32_t> version = in.U32();
    return in.Done() ? *version : 0;
  });
}

// There is no driver to remove, so this reports success.
BOOL WINAPI WireGuardDeleteDriver() {
  return TRUE;
}

// The host's wireguard-go writes its own log; nothing reaches a callback.
using WireGuardLoggerCallback = void(WINAPI*)(int level, DWORD64 timestamp, LPCWSTR message);
void WINAPI WireGuardSetLogger(WireGuardLoggerCallback) {}

// Logging happens in the host, so this only reports success.
BOOL WINAPI WireGuardSetAdapterLogging(void*, int) {
  return TRUE;
}

BOOL WINAPI WireGuardSetAdapterState(void* adapter, int state) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    // Only 0 and 1 go to the host; for example, a state of 2 fails here with
    // ERROR_INVALID_PARAMETER.
    if (state != 0 && state != 1) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    MessageWriter out = request(HostOperation::kSetAdapterState);
    out.U64(handleOf(adapter)).U32(static_cast<std::uint32_t>(state));
    return ask(out) ? TRUE : FALSE;
  });
}

BOOL WINAPI WireGuardGetAdapterState(void* adapter, int* state) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    MessageWriter out = request(HostOperation::kGetAdapterState);
    out.U64(handleOf(adapter));
    std::optional<tvn::lab::HostAnswer> answer = ask(out);
    if (!answer) return FALSE;
    MessageReader in(answer->body);
    in.U32();
    const std::optional<std::uint32_t> got = in.U32();
    if (!in.Done()) {
      SetLastError(ERROR_INVALID_DATA);
      return FALSE;
    }
    *state = static_cast<int>(*got);
    return TRUE;
  });
}

BOOL WINAPI WireGuardSetConfiguration(void* adapter, const void* configuration, DWORD bytes) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    // The bound leaves 64 bytes of kMaxFrameBody for the rest of the request.
    if (configuration == nullptr || bytes > tvn::lab::kMaxFrameBody - 64) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    MessageWriter out = request(HostOperation::kSetConfiguration);
    out.U64(handleOf(adapter))
        .Bytes(std::span(static_cast<const std::uint8_t*>(configuration), bytes));
    return ask(out) ? TRUE : FALSE;
  });
}

// Follows a size-query protocol. If `*bytes` is too small, nothing is copied, `*bytes` becomes the
// needed size, the last error is ERROR_MORE_DATA and the result is FALSE. For example, a 100-byte
// buffer and a 300-byte configuration give `*bytes` = 300, so the caller can retry with that size.
BOOL WINAPI WireGuardGetConfiguration(void* adapter, void* configuration, DWORD* bytes) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    MessageWriter out = request(HostOperation::kGetConfiguration);
    out.U64(handleOf(adapter));
    std::optional<tvn::lab::HostAnswer> answer = ask(out);
    if (!answer) return FALSE;
    MessageReader in(answer->body);
    in.U32();
    const auto got = in.Bytes(tvn::lab::kMaxFrameBody);
    if (!in.Done()) {
      tvn::SecureZero(answer->body);
      SetLastError(ERROR_INVALID_DATA);
      return FALSE;
    }
    const DWORD needed = static_cast<DWORD>(got->size());
    const BOOL fits = *bytes >= needed;
    if (fits) std::memcpy(configuration, got->data(), needed);
    *bytes = needed;
    // The answer body is wiped on this path and on the malformed-answer path.
    tvn::SecureZero(answer->body);
    if (!fits) SetLastError(ERROR_MORE_DATA);
    return fits;
  });
}

}  // extern "C"
