// The host side of the simulated file system: the few operations SimFiles
// performs on real files, each failing with the Windows error code that the
// same operation gets on Windows (errno is translated on POSIX hosts).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/windows/files.h"

namespace tvn::windows::sim_host {

// A value or a Windows error code.
template <class T>
using HostResult = std::expected<T, std::uint32_t>;

struct HostEntry {
  FileKind kind = FileKind::kOther;
  std::uint64_t size = 0;
  // For a link: whether it leads to a directory.
  bool linksToDirectory = false;
};

// The entry itself, not what a link leads to.
HostResult<HostEntry> Lstat(const std::filesystem::path& path);

// Whether the path is a directory or a link to one.
bool IsDirectory(const std::filesystem::path& path);

// One directory; code 183 when something already exists there.
HostResult<void> MakeDirectory(const std::filesystem::path& path);

// A file open for writing, closed when dropped.
class HostFile {
 public:
  HostFile(HostFile&& other) noexcept;
  HostFile& operator=(HostFile&& other) noexcept;
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;
  ~HostFile();

  HostResult<void> Write(std::span<const std::uint8_t> data);
  // Reads at most `buffer.size()` bytes; 0 at the end.
  HostResult<std::size_t> Read(std::span<std::uint8_t> buffer);
  // Data and metadata to the disk.
  HostResult<void> Sync();
  HostResult<void> Close();
  bool IsOpen() const;

 private:
  friend HostResult<HostFile> CreateNew(const std::filesystem::path& path);
  friend HostResult<HostFile> OpenExisting(const std::filesystem::path& path);
  explicit HostFile(std::intptr_t handle) : handle_(handle) {}

  // A file descriptor on POSIX, a HANDLE on Windows; kClosed when closed.
  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t handle_ = kClosed;
};

// A new file that must not exist: code 80 if it does.
HostResult<HostFile> CreateNew(const std::filesystem::path& path);

// An existing file, open for reading.
HostResult<HostFile> OpenExisting(const std::filesystem::path& path);

HostResult<std::vector<std::uint8_t>> ReadAll(const std::filesystem::path& path);

// Moves `from` over `to` (a file, not a directory) and returns once the move
// is on the disk.
HostResult<void> RenameReplacing(const std::filesystem::path& from,
                                 const std::filesystem::path& to);

// Removes a file or a link; a directory is refused with code 5.
HostResult<void> RemoveFile(const std::filesystem::path& path);

// Removes an empty directory: code 145 when it holds anything.
HostResult<void> RemoveEmptyDirectory(const std::filesystem::path& path);

// The entry names (UTF-8), "." and ".." left out.
HostResult<std::vector<std::string>> List(const std::filesystem::path& path);

}  // namespace tvn::windows::sim_host
