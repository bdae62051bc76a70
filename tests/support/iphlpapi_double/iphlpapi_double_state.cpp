/*
 * Keeps each double adapter's interface state as a key=value text file under ProgramData, one file
 * per LUID. The state holds the adapter's name and creator, which families are bound, the MTUs,
 * the addresses and the routes. A named global mutex (IphlpapiDoubleLock) guards the files, so
 * several processes can read and write them. Adapters come from the wireguard double's .adapter
 * records, read under that double's own mutex, and an adapter counts as live only while its
 * creator process runs. Loading compares a stored file with the live adapter's name and creator
 * and starts from fresh state when they differ. Callers take the lock first, then load, change and
 * save.
 */
#include "tests/support/iphlpapi_double/iphlpapi_double_state.h"

#include <windows.h>

#include <charconv>
#include <map>
#include <utility>

#include "base/format.h"
#include "base/utf16.h"
#include "platform/windows/windows_error.h"

namespace tvn::testing {
namespace {

constexpr wchar_t kDirectory[] = L"C:\\ProgramData\\IphlpapiDouble";
// The "Global\" prefix puts the mutex in the namespace shared by all sessions, so every process in
// every session opens the same one.
constexpr wchar_t kMutexName[] = L"Global\\IphlpapiDoubleState";
// The wireguard double's records and their mutex: knowledge of that double.
constexpr wchar_t kAdapterDirectory[] = L"C:\\ProgramData\\WireGuardDouble";
constexpr wchar_t kAdapterMutexName[] = L"Global\\WireGuardDoubleAdapters";

// Covers both failure values: CreateMutexW fails with null, and CreateFileW fails with
// INVALID_HANDLE_VALUE.
struct OwnedHandle {
  HANDLE handle;
  explicit OwnedHandle(HANDLE h) : handle(h) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  bool Valid() const { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
};

// Holds a named mutex; an owner that died holding it left the files as
// they were.
class HeldMutex {
 public:
  explicit HeldMutex(const wchar_t* name) : mutex_(CreateMutexW(nullptr, FALSE, name)) {
    if (mutex_.Valid()) {
      const DWORD waited = WaitForSingleObject(mutex_.handle, INFINITE);
      // WAIT_ABANDONED also gives this thread ownership. The mutex is counted as held, and the
      // files are used as the dead owner left them.
      held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    }
  }
  HeldMutex(const HeldMutex&) = delete;
  HeldMutex& operator=(const HeldMutex&) = delete;
  ~HeldMutex() {
    if (held_) ReleaseMutex(mutex_.handle);
  }
  bool Held() const { return held_; }

 private:
  OwnedHandle mutex_;
  bool held_ = false;
};

// Reads until ReadFile reports zero bytes (end of file) or fails. A failure partway through
// returns the text read so far. The read-only share mode lets other readers open the file while
// this one reads.
std::optional<std::string> ReadWholeFile(const std::wstring& path) {
  const OwnedHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) return std::nullopt;
  std::string text;
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(file.handle, buffer, sizeof buffer, &n, nullptr) && n > 0)
    text.append(buffer, n);
  return text;
}

Result<void> WriteWholeFile(const std::wstring& path, std::string_view text) {
  // Share mode 0 keeps any other opener out during the write, and CREATE_ALWAYS truncates an
  // existing file so that no tail of older, longer text remains.
  const OwnedHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) return windows::WindowsError(GetLastError());
  DWORD written = 0;
  if (!WriteFile(file.handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr))
    return windows::WindowsError(GetLastError());
  // A short write counts as a failure, so a partial file is never reported as saved.
  if (written != text.size()) return windows::WindowsError(ERROR_WRITE_FAULT);
  return {};
}

std::wstring StatePath(std::uint64_t luid) {
  // The LUID is written as 16 zero-padded hex digits. For example, LUID 0x2a gives
  // 000000000000002a.interface.
  return std::wstring(kDirectory) + L"\\" + WideFromUtf8(Format("%016x", luid)) + L".interface";
}

// The "key=value" lines of a text, in order.
std::vector<std::pair<std::string_view, std::string_view>> Lines(std::string_view text) {
  std::vector<std::pair<std::string_view, std::string_view>> lines;
  while (!text.empty()) {
    // Handles CRLF and LF endings and skips blank lines. Only the first '=' splits a line, so
    // "a=b=c" gives ("a", "b=c"). A line with no '=' gives the whole line as key and an empty
    // value.
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      lines.emplace_back(line, std::string_view());
    } else {
      lines.emplace_back(line.substr(0, equals), line.substr(equals + 1));
    }
  }
  return lines;
}

std::optional<std::uint64_t> Number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check rejects trailing text, so "12x" gives nullopt. from_chars also rejects a sign,
  // leading spaces and values that overflow 64 bits.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> Number32(std::string_view text) {
  const std::optional<std::uint64_t> value = Number(text);
  if (!value || *value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// The space-separated words of a value.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  while (!text.empty()) {
    // Splits on each single space. "a  b" gives three words, the middle one empty, so the callers'
    // word counts reject it. A single trailing space adds no word.
    const std::size_t space = text.find(' ');
    words.push_back(text.substr(0, space));
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
  }
  return words;
}

bool ProcessAlive(DWORD process) {
  const OwnedHandle handle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process));
  // A process that exists but may not be opened (access denied) counts as alive. Any other failure
  // to open it, such as an unknown ID, counts as dead.
  if (!handle.Valid()) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  return GetExitCodeProcess(handle.handle, &code) && code == STILL_ACTIVE;
}

// Keys it does not know are ignored. A bad luid or creator_process number rejects the whole
// record, as does a missing luid, creator or name. When a key repeats, its last line wins.
std::optional<IphlpapiDoubleAdapter> ParseAdapterRecord(std::string_view text) {
  IphlpapiDoubleAdapter adapter;
  bool haveLuid = false;
  bool haveCreator = false;
  for (const auto& [key, value] : Lines(text)) {
    if (key == "name") {
      adapter.name = std::string(value);
    } else if (key == "luid") {
      const std::optional<std::uint64_t> luid = Number(value);
      if (!luid) return std::nullopt;
      adapter.luid = *luid;
      haveLuid = true;
    } else if (key == "creator_process") {
      const std::optional<std::uint32_t> creator = Number32(value);
      if (!creator) return std::nullopt;
      adapter.creator = *creator;
      haveCreator = true;
    }
  }
  if (!haveLuid || !haveCreator || adapter.name.empty()) return std::nullopt;
  return adapter;
}

}  // namespace

// Writes one line per scalar field, then one line per address and per route in stored order. For
// example, a route line is "route=<prefix> <next hop> <metric> <protocol>".
// ParseIphlpapiDoubleInterface reads exactly this layout.
std::string SerializeIphlpapiDoubleInterface(const IphlpapiDoubleInterface& state) {
  std::string text;
  text += "adapter_name=" + state.adapterName + "\n";
  text += Format("adapter_creator=%d\n", state.adapterCreator);
  text += Format("ipv4=%d\nipv6=%d\n", state.ipv4 ? 1 : 0, state.ipv6 ? 1 : 0);
  text += Format("mtu4=%d\nmtu6=%d\n", state.mtu4, state.mtu6);
  for (const IphlpapiDoubleAddress& address : state.addresses)
    text += Format("address=%s %d\n", address.address.String(), address.dadState);
  for (const IphlpapiDoubleRoute& route : state.routes) {
    text += Format("route=%s %s %d %d\n", route.destination.String(), route.nextHop.String(),
                   route.metric, route.protocol);
  }
  return text;
}

// The parse is strict: an unknown key or a malformed line fails the whole text. A repeated scalar
// key keeps its last value, while address and route lines accumulate. A key that is absent keeps
// the default of IphlpapiDoubleInterface.
Result<IphlpapiDoubleInterface> ParseIphlpapiDoubleInterface(std::string_view text) {
  IphlpapiDoubleInterface state;
  for (const auto& [key, value] : Lines(text)) {
    // The key is copied in with an init-capture because a structured binding cannot be captured
    // directly before C++20.
    const auto bad = [&, key = key] { return Errorf("iphlpapi double state: bad %q line", key); };
    if (key == "adapter_name") {
      state.adapterName = std::string(value);
    } else if (key == "adapter_creator" || key == "mtu4" || key == "mtu6") {
      const std::optional<std::uint32_t> number = Number32(value);
      if (!number) return bad();
      (key == "adapter_creator" ? state.adapterCreator
       : key == "mtu4"          ? state.mtu4
                                : state.mtu6) = *number;
    } else if (key == "ipv4" || key == "ipv6") {
      if (value != "0" && value != "1") return bad();
      (key == "ipv4" ? state.ipv4 : state.ipv6) = value == "1";
    } else if (key == "address") {
      const std::vector<std::string_view> words = Words(value);
      if (words.size() != 2) return bad();
      Result<IPPrefix> address = IPPrefix::Parse(words[0]);
      const std::optional<std::uint32_t> dad = Number32(words[1]);
      if (!address || !dad) return bad();
      state.addresses.push_back({*address, *dad});
    } else if (key == "route") {
      const std::vector<std::string_view> words = Words(value);
      if (words.size() != 4) return bad();
      Result<IPPrefix> destination = IPPrefix::Parse(words[0]);
      Result<IPAddr> nextHop = IPAddr::Parse(words[1]);
      const std::optional<std::uint32_t> metric = Number32(words[2]);
      const std::optional<std::uint32_t> protocol = Number32(words[3]);
      if (!destination || !nextHop || !metric || !protocol) return bad();
      state.routes.push_back({*destination, *nextHop, *metric, *protocol});
    } else {
      return bad();
    }
  }
  return state;
}

// Waits without a timeout, and every process opens the same named mutex. An abandoned mutex counts
// as held, as it does in HeldMutex.
IphlpapiDoubleLock::IphlpapiDoubleLock() : mutex_(CreateMutexW(nullptr, FALSE, kMutexName)) {
  if (mutex_ != nullptr) {
    const DWORD waited = WaitForSingleObject(mutex_, INFINITE);
    held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
  }
}

IphlpapiDoubleLock::~IphlpapiDoubleLock() {
  // The mutex is released before its handle is closed, since ReleaseMutex needs an open handle.
  if (held_) ReleaseMutex(mutex_);
  if (mutex_ != nullptr) CloseHandle(mutex_);
}

// The lock parameter only shows that the caller holds the state lock. The adapters' mutex is taken
// inside it, so the order is always state lock first, then adapter records. A record that cannot
// be read or parsed is skipped.
std::vector<IphlpapiDoubleAdapter> LiveIphlpapiDoubleAdapters(const IphlpapiDoubleLock&) {
  std::vector<IphlpapiDoubleAdapter> adapters;
  const HeldMutex records(kAdapterMutexName);
  if (!records.Held()) return adapters;
  WIN32_FIND_DATAW found;
  const std::wstring pattern = std::wstring(kAdapterDirectory) + L"\\*.adapter";
  HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  // A missing directory or no .adapter files gives an empty list.
  if (search == INVALID_HANDLE_VALUE) return adapters;
  do {
    const std::optional<std::string> text =
        ReadWholeFile(std::wstring(kAdapterDirectory) + L"\\" + found.cFileName);
    if (!text) continue;
    std::optional<IphlpapiDoubleAdapter> adapter = ParseAdapterRecord(*text);
    // An adapter whose creator has exited is left out, so its state file is no longer found
    // through any export.
    if (adapter && ProcessAlive(adapter->creator)) adapters.push_back(std::move(*adapter));
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return adapters;
}

Result<IphlpapiDoubleInterface> LoadIphlpapiDoubleInterface(const IphlpapiDoubleLock&,
                                                            const IphlpapiDoubleAdapter& adapter) {
  IphlpapiDoubleInterface fresh;
  fresh.adapterName = adapter.name;
  fresh.adapterCreator = adapter.creator;
  const std::optional<std::string> text = ReadWholeFile(StatePath(adapter.luid));
  // With no file, or one that cannot be opened, the adapter starts from the default state,
  // carrying only its name and creator.
  if (!text) return fresh;
  Result<IphlpapiDoubleInterface> stored = ParseIphlpapiDoubleInterface(*text);
  // A file that fails to parse is an error, not fresh state. The exports turn this into
  // ERROR_INVALID_DATA.
  if (!stored) return stored;
  // For example, an adapter recreated with the same LUID by a new process has a different creator.
  // Its old file is ignored here, and the next save overwrites it.
  if (stored->adapterName != adapter.name || stored->adapterCreator != adapter.creator)
    return fresh;
  return stored;
}

Result<void> SaveIphlpapiDoubleInterface(const IphlpapiDoubleLock&, std::uint64_t luid,
                                         const IphlpapiDoubleInterface& state) {
  // Only these two levels are created. A directory that already exists is not a failure.
  for (const wchar_t* path : {L"C:\\ProgramData", kDirectory}) {
    if (!CreateDirectoryW(path, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      return windows::WindowsError(GetLastError());
  }
  // Every save rewrites the whole file from the state in memory.
  return WriteWholeFile(StatePath(luid), SerializeIphlpapiDoubleInterface(state));
}

namespace {

// Matches by LUID only, unlike the exports' lookup, which also accepts an interface index. Not
// found is wrapped as ERROR_FILE_NOT_FOUND.
Result<IphlpapiDoubleAdapter> FindAdapter(const IphlpapiDoubleLock& lock, std::uint64_t luid) {
  for (IphlpapiDoubleAdapter& adapter : LiveIphlpapiDoubleAdapters(lock)) {
    if (adapter.luid == luid) return std::move(adapter);
  }
  return Errorf("no adapter with LUID %x: %w", luid, windows::WindowsError(ERROR_FILE_NOT_FOUND));
}

}  // namespace

Result<IphlpapiDoubleInterface> ReadIphlpapiDoubleInterface(std::uint64_t luid) {
  const IphlpapiDoubleLock lock;
  if (!lock.Held()) return windows::WindowsError(ERROR_LOCK_VIOLATION);
  Result<IphlpapiDoubleAdapter> adapter = FindAdapter(lock, luid);
  if (!adapter) return adapter.error();
  return LoadIphlpapiDoubleInterface(lock, *adapter);
}

// Load, change and save happen under one lock, so a change made by another process in between
// cannot be lost. Only the binding flag changes; the addresses, routes and MTUs stay even when a
// family is unbound.
Result<void> SetIphlpapiDoubleFamily(std::uint64_t luid, int family, bool bound) {
  if (family != 4 && family != 6) return windows::WindowsError(ERROR_INVALID_PARAMETER);
  const IphlpapiDoubleLock lock;
  if (!lock.Held()) return windows::WindowsError(ERROR_LOCK_VIOLATION);
  Result<IphlpapiDoubleAdapter> adapter = FindAdapter(lock, luid);
  if (!adapter) return adapter.error();
  Result<IphlpapiDoubleInterface> state = LoadIphlpapiDoubleInterface(lock, *adapter);
  if (!state) return state.error();
  (family == 4 ? state->ipv4 : state->ipv6) = bound;
  return SaveIphlpapiDoubleInterface(lock, luid, *state);
}

}  // namespace tvn::testing
