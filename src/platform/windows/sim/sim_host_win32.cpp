/*
 * Thin wrappers over the Win32 file calls the simulated host needs, each giving a HostResult that
 * holds the thread's GetLastError code when the call fails. HostFile owns one open handle, kept as
 * an integer and turned back into a HANDLE by AsHandle. Moving a HostFile hands over its handle
 * and leaves the source closed, and dropping or move-assigning over an open one closes it and
 * ignores the result. OpenExisting opens for reading and CreateNew for writing. ReadAll and List
 * hold their handles in small guard classes, so every return path closes them.
 */
#include <windows.h>
// Files has operations of these names; the A/W macros would rename them.
#undef DeleteFile
#undef ReplaceFile

#include <utility>

#include "platform/windows/sim/sim_host.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows::sim_host {
namespace {

namespace fs = std::filesystem;

// Must run straight after the failing call, before any other API call can overwrite the thread's
// last error code.
std::unexpected<std::uint32_t> LastError() {
  return std::unexpected(static_cast<std::uint32_t>(GetLastError()));
}

// Reverses the reinterpret_cast that OpenExisting and CreateNew apply when they store the handle
// in a HostFile.
HANDLE AsHandle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// Closes a handle that only a read needs.
class ReadHandle {
 public:
  // Takes the CreateFileW result unchecked, so a failed open can be wrapped first;
  // INVALID_HANDLE_VALUE is never closed.
  explicit ReadHandle(HANDLE handle) : handle_(handle) {}
  ReadHandle(const ReadHandle&) = delete;
  ReadHandle& operator=(const ReadHandle&) = delete;
  ~ReadHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// Handles from FindFirstFileW must be released with FindClose rather than CloseHandle.
class FindHandle {
 public:
  explicit FindHandle(HANDLE handle) : handle_(handle) {}
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  ~FindHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) FindClose(handle_);
  }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

}  // namespace

HostResult<HostEntry> Lstat(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return LastError();
  HostEntry entry;
  // Reparse points are tested before directories, so a directory link reports kSymlink with
  // linksToDirectory set, not kDirectory.
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    entry.kind = FileKind::kSymlink;
    entry.linksToDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    entry.kind = FileKind::kDirectory;
  } else {
    entry.kind = FileKind::kRegular;
    // Joins the two 32-bit halves, e.g. high 1 and low 16 give 4294967312; only regular files get
    // a size.
    entry.size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  }
  return entry;
}

bool IsDirectory(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, directory bit included, so without the first test a
  // missing path would count as a directory.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

HostResult<void> MakeDirectory(const fs::path& path) {
  if (!CreateDirectoryW(path.c_str(), nullptr)) return LastError();
  return {};
}

HostFile::HostFile(HostFile&& other) noexcept : handle_(std::exchange(other.handle_, kClosed)) {}

HostFile& HostFile::operator=(HostFile&& other) noexcept {
  // Without this check, a self-move would close the very handle it means to keep.
  if (this != &other) {
    static_cast<void>(Close());  // dropping an open file closes it quietly
    handle_ = std::exchange(other.handle_, kClosed);
  }
  return *this;
}

HostFile::~HostFile() {
  // Dropping an open file closes it quietly.
  static_cast<void>(Close());
}

bool HostFile::IsOpen() const {
  return handle_ != kClosed;
}

// WriteFile may write fewer bytes than asked, so the loop advances by what was written until the
// span is empty.
HostResult<void> HostFile::Write(std::span<const std::uint8_t> data) {
  if (!IsOpen()) return std::unexpected(kErrorInvalidHandle);
  while (!data.empty()) {
    // Caps each call at 0x40000000 bytes so the count fits in a DWORD, e.g. a 3 GiB span goes out
    // as three calls.
    const DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    DWORD wrote = 0;
    if (!WriteFile(AsHandle(handle_), data.data(), chunk, &wrote, nullptr)) return LastError();
    data = data.subspan(wrote);
  }
  return {};
}

HostResult<void> HostFile::Sync() {
  if (!IsOpen()) return std::unexpected(kErrorInvalidHandle);
  if (!FlushFileBuffers(AsHandle(handle_))) return LastError();
  return {};
}

HostResult<void> HostFile::Close() {
  if (!IsOpen()) return std::unexpected(kErrorInvalidHandle);
  // The handle is marked closed before the result is checked, so even a failed close leaves the
  // object closed, and a second Close gives kErrorInvalidHandle.
  if (!CloseHandle(AsHandle(std::exchange(handle_, kClosed)))) return LastError();
  return {};
}

// One ReadFile call may return fewer bytes than the buffer holds; zero with success means end of
// file.
HostResult<std::size_t> HostFile::Read(std::span<std::uint8_t> buffer) {
  if (!IsOpen()) return std::unexpected(kErrorInvalidHandle);
  const DWORD chunk = buffer.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(buffer.size());
  DWORD got = 0;
  if (!::ReadFile(AsHandle(handle_), buffer.data(), chunk, &got, nullptr)) return LastError();
  return static_cast<std::size_t>(got);
}

HostResult<HostFile> OpenExisting(const fs::path& path) {
  // The share mode admits other readers only, so the open fails while another handle has the file
  // open for writing.
  const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastError();
  return HostFile(reinterpret_cast<std::intptr_t>(handle));
}

HostResult<void> RemoveEmptyDirectory(const fs::path& path) {
  if (!RemoveDirectoryW(path.c_str())) return LastError();
  return {};
}

HostResult<HostFile> CreateNew(const fs::path& path) {
  // CREATE_NEW fails if the file already exists, and share mode 0 refuses any other open while
  // this handle lives.
  const HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastError();
  return HostFile(reinterpret_cast<std::intptr_t>(handle));
}

HostResult<std::vector<std::uint8_t>> ReadAll(const fs::path& path) {
  const ReadHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return LastError();
  std::vector<std::uint8_t> data;
  std::uint8_t buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return LastError();
    // A successful read of zero bytes marks end of file.
    if (got == 0) break;
    data.insert(data.end(), buffer, buffer + got);
  }
  return data;
}

HostResult<void> RenameReplacing(const fs::path& from, const fs::path& to) {
  // The target is overwritten if present, and MOVEFILE_WRITE_THROUGH makes the call return only
  // once the move reaches disk.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return LastError();
  }
  return {};
}

HostResult<void> RemoveFile(const fs::path& path) {
  if (!DeleteFileW(path.c_str())) return LastError();
  return {};
}

HostResult<std::vector<std::string>> List(const fs::path& path) {
  WIN32_FIND_DATAW data{};
  // Appending * matches every entry, so C:\d is searched as C:\d\*.
  const FindHandle find(FindFirstFileW((path / L"*").c_str(), &data));
  if (find.get() == INVALID_HANDLE_VALUE) return LastError();
  std::vector<std::string> names;
  do {
    const std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    // Converts each wide name to UTF-8 and copies the bytes into a std::string.
    const std::u8string utf8 = fs::path(name).u8string();
    names.emplace_back(utf8.begin(), utf8.end());
  } while (FindNextFileW(find.get(), &data));
  // The loop stops on any FindNextFileW failure, and only ERROR_NO_MORE_FILES means the listing is
  // complete.
  if (GetLastError() != ERROR_NO_MORE_FILES) return LastError();
  return names;
}

}  // namespace tvn::windows::sim_host
