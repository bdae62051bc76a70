// A stand-in for wireguard.dll, for tests under Wine: the library's exports
// with their shapes, and adapters that are records on disk instead of network
// devices, so that another process (a tunnel service, a controller) sees the
// adapter one process created. Configurations are merged and reported by the
// same driver model as the in-memory simulation.
//
// Each adapter is one file C:\ProgramData\WireGuardDouble\<name>.adapter of
// "key=value" lines; a machine-wide mutex orders every access. An adapter
// whose creating process has ended is gone, as a real one goes with the
// process.
#include <windows.h>
// After windows.h:
#include <ifdef.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"
#include "base/secret.h"
#include "base/utf16.h"
#include "platform/windows/adapter_config.h"
#include "platform/windows/sim/wireguard_driver_model.h"

namespace {

using tvn::windows::AdapterConfiguration;

constexpr wchar_t kDirectory[] = L"C:\\ProgramData\\WireGuardDouble";
constexpr wchar_t kMutexName[] = L"Global\\WireGuardDoubleAdapters";
// Returned unchanged by WireGuardGetRunningDriverVersion; nothing else reads it.
constexpr DWORD kDriverVersion = 0x00010000;
// ValidName uses this as the upper bound, counted in UTF-16 code units, so a 127-unit name is
// accepted and a 128-unit one is rejected.
constexpr std::size_t kMaxNameLength = 127;

// Move-only so the configuration bytes, which include keys, exist in one place, and the destructor
// zeroes them before the vector frees its storage.
struct AdapterRecord {
  std::string name;
  std::string tunnelType;
  GUID guid{};
  std::uint64_t luid = 0;
  // Only 0 or 1 get stored, because WireGuardSetAdapterState rejects anything else;
  // WireGuardGetConfiguration reports a bound port only while this is 1.
  int state = 0;
  // ProcessAlive checks this process ID on every load, and LoadRecord deletes the record once the
  // process has ended.
  DWORD creatorProcess = 0;
  std::vector<std::uint8_t> configuration;  // encoded as merged, keys included

  AdapterRecord() = default;
  AdapterRecord(const AdapterRecord&) = delete;
  AdapterRecord& operator=(const AdapterRecord&) = delete;
  AdapterRecord(AdapterRecord&&) = default;
  AdapterRecord& operator=(AdapterRecord&&) = default;
  ~AdapterRecord() { tvn::SecureZero(configuration); }
};

// What a handle stands for: the adapter (by its LUID, so that an adapter
// created anew under the name is another one) and whether it created it.
struct AdapterHandle {
  // Kept in its wide form so RecordPath can rebuild the file path without converting from UTF-8.
  std::wstring name;
  std::uint64_t luid = 0;
  // Only a creator handle deletes the record when it is closed; handles from WireGuardOpenAdapter
  // only free themselves.
  bool creator = false;
};

// Holds the machine-wide mutex of the adapter records.
class RecordsLock {
 public:
  // Each lock opens the named mutex afresh and closes it in the destructor, so no handle outlives
  // a single export call.
  RecordsLock() : mutex_(CreateMutexW(nullptr, FALSE, kMutexName)) {
    if (mutex_ != nullptr) {
      const DWORD waited = WaitForSingleObject(mutex_, INFINITE);
      // An owner that died while holding it left the records as they were.
      held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    }
  }
  RecordsLock(const RecordsLock&) = delete;
  RecordsLock& operator=(const RecordsLock&) = delete;
  ~RecordsLock() {
    if (held_) ReleaseMutex(mutex_);
    if (mutex_ != nullptr) CloseHandle(mutex_);
  }
  // When this is false, the caller returns failure and does not touch the records, because another
  // process could be writing them.
  bool Held() const { return held_; }

 private:
  HANDLE mutex_;
  bool held_ = false;
};

class OwnedFile {
 public:
  explicit OwnedFile(HANDLE handle) : handle_(handle) {}
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;
  ~OwnedFile() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  HANDLE Get() const { return handle_; }
  bool Valid() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

// The name becomes a file name under kDirectory, so control characters and the path and wildcard
// characters are refused; a name with a backslash, for example, would otherwise leave the
// directory.
bool ValidName(std::wstring_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  for (const wchar_t c : name) {
    if (c < 0x20 || std::wstring_view(L"\\/:*?\"<>|").find(c) != std::wstring_view::npos)
      return false;
  }
  return true;
}

bool EnsureDirectory() {
  // Creates the parent before the child; a directory that already exists counts as success, so
  // repeated calls are harmless.
  for (const wchar_t* path : {L"C:\\ProgramData", kDirectory}) {
    if (!CreateDirectoryW(path, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  }
  return true;
}

std::wstring RecordPath(std::wstring_view name) {
  return std::wstring(kDirectory) + L"\\" + std::wstring(name) + L".adapter";
}

// The whole file, or nothing (with the last error set) when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::wstring& path) {
  // Read access is shared, but writers open with no sharing, so a concurrent write fails instead
  // of being read half-done; the mutex already orders callers of this file.
  const OwnedFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) return std::nullopt;
  std::string text;
  char buffer[4096];
  DWORD n = 0;
  // Reads in 4096-byte chunks until ReadFile returns zero bytes, which marks end of file.
  while (ReadFile(file.Get(), buffer, sizeof buffer, &n, nullptr) && n > 0)
    text.append(buffer, n);
  return text;
}

bool WriteWholeFile(const std::wstring& path, std::string_view text) {
  // CREATE_ALWAYS truncates an existing record, so the file holds only the new text and nothing
  // from a longer earlier record.
  const OwnedFile file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) return false;
  DWORD written = 0;
  // A short write counts as failure as well as an error from WriteFile.
  return WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
         written == text.size();
}

std::string Hex(std::span<const std::uint8_t> bytes) {
  return tvn::HexEncode(bytes);
}

std::string Serialize(const AdapterRecord& record) {
  std::string text;
  text += "name=" + record.name + "\n";
  text += "tunnel_type=" + record.tunnelType + "\n";
  // The GUID's raw in-memory bytes are hex-encoded, and Parse copies them back the same way, so
  // the round trip is byte-exact on one machine.
  text += "guid=" + Hex({reinterpret_cast<const std::uint8_t*>(&record.guid), sizeof(GUID)}) + "\n";
  text += "luid=" + std::to_string(record.luid) + "\n";
  text += "state=" + std::to_string(record.state) + "\n";
  text += "creator_process=" + std::to_string(record.creatorProcess) + "\n";
  text += "configuration=" + Hex(record.configuration) + "\n";
  return text;
}

// Lines without '=' are skipped, a repeated key keeps its last value, and only the first '='
// splits, so a value may itself contain '='.
std::optional<AdapterRecord> Parse(std::string_view text) {
  std::map<std::string, std::string, std::less<>> fields;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    fields[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
  }
  AdapterRecord record;
  // A missing key makes at() throw, and non-numeric text makes the sto* calls throw; both turn
  // into an empty result instead of a partial record.
  try {
    record.name = fields.at("name");
    record.tunnelType = fields.at("tunnel_type");
    record.luid = std::stoull(fields.at("luid"));
    record.state = std::stoi(fields.at("state"));
    record.creatorProcess = static_cast<DWORD>(std::stoul(fields.at("creator_process")));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  tvn::Result<std::vector<std::uint8_t>> guid = tvn::HexDecode(fields["guid"]);
  tvn::Result<std::vector<std::uint8_t>> configuration = tvn::HexDecode(fields["configuration"]);
  // The hex text of the configuration is zeroed once decoded, because it is the same key material
  // in another form.
  tvn::SecureZero(fields["configuration"]);
  if (!guid || guid->size() != sizeof(GUID) || !configuration) return std::nullopt;
  std::memcpy(&record.guid, guid->data(), sizeof(GUID));
  record.configuration = std::move(*configuration);
  return record;
}

bool ProcessAlive(DWORD process) {
  const HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process);
  // A process we may not open exists but belongs to someone else, so access denied counts as alive
  // and its adapter is kept.
  if (handle == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  const bool alive = GetExitCodeProcess(handle, &code) && code == STILL_ACTIVE;
  CloseHandle(handle);
  return alive;
}

// The adapter of that name, or nothing with ERROR_FILE_NOT_FOUND set. The
// record of an adapter whose creator has ended is removed on the way.
std::optional<AdapterRecord> LoadRecord(std::wstring_view name) {
  const std::wstring path = RecordPath(name);
  std::optional<std::string> text = ReadWholeFile(path);
  if (!text) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return std::nullopt;
  }
  std::optional<AdapterRecord> record = Parse(*text);
  tvn::SecureZero(*text);
  // An unparsable record is deleted along with one whose creator has ended, so a corrupt file
  // cannot block that name for good.
  if (!record || !ProcessAlive(record->creatorProcess)) {
    DeleteFileW(path.c_str());
    SetLastError(ERROR_FILE_NOT_FOUND);
    return std::nullopt;
  }
  return record;
}

bool SaveRecord(const AdapterRecord& record) {
  std::string text = Serialize(record);
  // The file name comes from the stored UTF-8 name converted back to wide, and this matches the
  // name used to create it.
  const bool saved = WriteWholeFile(RecordPath(tvn::WideFromUtf8(record.name)), text);
  tvn::SecureZero(text);
  if (!saved) SetLastError(ERROR_WRITE_FAULT);
  return saved;
}

// The record a handle stands for, or nothing with ERROR_FILE_NOT_FOUND set
// when that adapter is gone.
std::optional<AdapterRecord> LoadHandleRecord(const AdapterHandle& handle) {
  std::optional<AdapterRecord> record = LoadRecord(handle.name);
  // A different LUID means the original adapter was removed and another was created under the same
  // name, so the handle no longer refers to anything.
  if (record && record->luid != handle.luid) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return std::nullopt;
  }
  return record;
}

// A new interface index, counted in a file beside the records.
std::optional<std::uint64_t> NextInterfaceIndex() {
  const std::wstring path = std::wstring(kDirectory) + L"\\next-interface-index";
  std::uint64_t index = 1;
  // A missing or unreadable counter starts at 1. The next value is written before this one is
  // returned, and because callers hold RecordsLock, two creations never get the same index.
  if (const std::optional<std::string> text = ReadWholeFile(path)) {
    try {
      index = std::stoull(*text);
    } catch (const std::exception&) {
      index = 1;
    }
  }
  if (!WriteWholeFile(path, std::to_string(index + 1))) return std::nullopt;
  return index;
}

// Runs an export's body; a C++ exception never crosses into the caller.
template <class T, class Body>
T Guarded(T failure, Body body) {
  // Failures such as a throwing .value() or a failed allocation all report ERROR_NOT_ENOUGH_MEMORY
  // and the export's failure value.
  try {
    return body();
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return failure;
  }
}

}  // namespace

extern "C" {

void* WINAPI WireGuardCreateAdapter(LPCWSTR name, LPCWSTR tunnelType, const GUID* requestedGuid) {
  return Guarded<void*>(nullptr, [&]() -> void* {
    if (name == nullptr || tunnelType == nullptr || !ValidName(name) || *tunnelType == L'\0') {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    const RecordsLock lock;
    if (!lock.Held() || !EnsureDirectory()) return nullptr;
    // LoadRecord also clears a record whose creator has ended, so that name can be created again
    // here.
    if (LoadRecord(name)) {
      SetLastError(ERROR_ALREADY_EXISTS);
      return nullptr;
    }
    const std::optional<std::uint64_t> index = NextInterfaceIndex();
    if (!index) return nullptr;
    AdapterRecord record;
    record.name = tvn::Utf8FromWide(name);
    record.tunnelType = tvn::Utf8FromWide(tunnelType);
    // A virtual interface (type 53) with the new index.
    record.luid = (std::uint64_t{53} << 48) | ((*index & 0xFFFFFF) << 24);
    if (requestedGuid != nullptr) {
      record.guid = *requestedGuid;
    } else {
      record.guid.Data1 = static_cast<unsigned long>(*index);
      record.guid.Data2 = 0x5747;
      record.guid.Data3 = 0x4000;
      record.guid.Data4[0] = 0x80;
    }
    record.creatorProcess = GetCurrentProcessId();
    tvn::windows::AdapterConfiguration empty;
    // Starts with the encoding of an empty configuration so that WireGuardSetConfiguration always
    // has something to decode and merge into.
    record.configuration = tvn::windows::EncodeAdapterConfiguration(empty).value();
    if (!SaveRecord(record)) return nullptr;
    // The caller owns this heap handle until it passes it to WireGuardCloseAdapter.
    return new AdapterHandle{name, record.luid, true};
  });
}

void* WINAPI WireGuardOpenAdapter(LPCWSTR name) {
  return Guarded<void*>(nullptr, [&]() -> void* {
    if (name == nullptr || !ValidName(name)) {
      // An invalid name is reported like a missing adapter, since no record could exist under it.
      SetLastError(ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    const RecordsLock lock;
    if (!lock.Held()) return nullptr;
    const std::optional<AdapterRecord> record = LoadRecord(name);
    if (!record) return nullptr;
    return new AdapterHandle{name, record->luid, false};
  });
}

void WINAPI WireGuardCloseAdapter(void* adapter) {
  Guarded<int>(0, [&] {
    if (adapter == nullptr) return 0;
    const AdapterHandle* handle = static_cast<AdapterHandle*>(adapter);
    if (handle->creator) {
      const RecordsLock lock;
      // Deletes only if the record still has this handle's LUID, so closing a stale creator handle
      // never removes a newer adapter of the same name.
      if (lock.Held() && LoadHandleRecord(*handle)) DeleteFileW(RecordPath(handle->name).c_str());
    }
    delete handle;
    return 0;
  });
}

void WINAPI WireGuardGetAdapterLUID(void* adapter, NET_LUID* luid) {
  // Reads only the handle, with no lock or file access, so this still works after the adapter's
  // record is gone.
  luid->Value = static_cast<AdapterHandle*>(adapter)->luid;
}

DWORD WINAPI WireGuardGetRunningDriverVersion() {
  return kDriverVersion;
}

BOOL WINAPI WireGuardDeleteDriver() {
  return TRUE;
}

using WireGuardLoggerCallback = void(WINAPI*)(int level, DWORD64 timestamp, LPCWSTR message);
void WINAPI WireGuardSetLogger(WireGuardLoggerCallback) {}

BOOL WINAPI WireGuardSetAdapterLogging(void*, int) {
  return TRUE;
}

BOOL WINAPI WireGuardSetAdapterState(void* adapter, int state) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    // The state is checked before the lock is taken, so a bad value never touches the records.
    if (state != 0 && state != 1) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    const RecordsLock lock;
    if (!lock.Held()) return FALSE;
    // The record is loaded, changed and saved under one lock, so a concurrent writer cannot slip
    // in between the read and the write.
    std::optional<AdapterRecord> record = LoadHandleRecord(*static_cast<AdapterHandle*>(adapter));
    if (!record) return FALSE;
    record->state = state;
    return SaveRecord(*record) ? TRUE : FALSE;
  });
}

BOOL WINAPI WireGuardGetAdapterState(void* adapter, int* state) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    const RecordsLock lock;
    if (!lock.Held()) return FALSE;
    const std::optional<AdapterRecord> record =
        LoadHandleRecord(*static_cast<AdapterHandle*>(adapter));
    if (!record) return FALSE;
    *state = record->state;
    return TRUE;
  });
}

BOOL WINAPI WireGuardSetConfiguration(void* adapter, const void* configuration, DWORD bytes) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    const std::span<const std::uint8_t> given(static_cast<const std::uint8_t*>(configuration),
                                              bytes);
    // The caller's bytes are decoded before the lock is taken, so malformed input fails without
    // waiting on other processes.
    const tvn::Result<AdapterConfiguration> set = tvn::windows::DecodeAdapterConfiguration(given);
    if (!set) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    const RecordsLock lock;
    if (!lock.Held()) return FALSE;
    std::optional<AdapterRecord> record = LoadHandleRecord(*static_cast<AdapterHandle*>(adapter));
    if (!record) return FALSE;
    tvn::Result<AdapterConfiguration> stored =
        tvn::windows::DecodeAdapterConfiguration(record->configuration);
    if (!stored) {
      SetLastError(ERROR_INVALID_DATA);
      return FALSE;
    }
    // The new configuration is merged into the stored one rather than replacing it; a merge error
    // supplies its own Windows code when it has one, and ERROR_INVALID_PARAMETER otherwise.
    if (const tvn::Result<void> merged = tvn::windows::MergeAdapterConfiguration(*stored, *set);
        !merged) {
      SetLastError(merged.error().Code().value_or(ERROR_INVALID_PARAMETER));
      return FALSE;
    }
    tvn::Result<std::vector<std::uint8_t>> encoded =
        tvn::windows::EncodeAdapterConfiguration(*stored);
    if (!encoded) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // The old encoded configuration is zeroed before the vector is replaced, because assignment
    // would free it without clearing it.
    tvn::SecureZero(record->configuration);
    record->configuration = std::move(*encoded);
    return SaveRecord(*record) ? TRUE : FALSE;
  });
}

BOOL WINAPI WireGuardGetConfiguration(void* adapter, void* configuration, DWORD* bytes) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    std::optional<AdapterRecord> record;
    {
      // The lock covers only the load; decoding and reporting work on the local copy, so other
      // processes are not kept waiting.
      const RecordsLock lock;
      if (!lock.Held()) return FALSE;
      record = LoadHandleRecord(*static_cast<AdapterHandle*>(adapter));
    }
    if (!record) return FALSE;
    const tvn::Result<AdapterConfiguration> stored =
        tvn::windows::DecodeAdapterConfiguration(record->configuration);
    if (!stored) {
      SetLastError(ERROR_INVALID_DATA);
      return FALSE;
    }
    const std::uint16_t bound =
        record->state == 1 ? tvn::windows::EphemeralPortForLuid(record->luid) : 0;
    const tvn::Result<AdapterConfiguration> report =
        tvn::windows::ReportAdapterConfiguration(*stored, bound);
    if (!report) {
      SetLastError(ERROR_INVALID_DATA);
      return FALSE;
    }
    tvn::Result<std::vector<std::uint8_t>> encoded =
        tvn::windows::EncodeAdapterConfiguration(*report);
    if (!encoded) {
      SetLastError(ERROR_INVALID_DATA);
      return FALSE;
    }
    // *bytes always receives the size needed, and the copy happens only if it fits; a caller
    // passing *bytes = 0 gets FALSE with ERROR_MORE_DATA, and can then retry with a buffer of that
    // size.
    const DWORD needed = static_cast<DWORD>(encoded->size());
    const BOOL fits = *bytes >= needed;
    if (fits) std::memcpy(configuration, encoded->data(), needed);
    *bytes = needed;
    tvn::SecureZero(*encoded);
    if (!fits) SetLastError(ERROR_MORE_DATA);
    return fits;
  });
}

}  // extern "C"
