/*
 * Carries out SimFiles' host operations with POSIX calls and turns each errno into the Windows
 * code that the same operation gives on Windows. CodeFromErrno does the general mapping, and
 * MissingCode separates a missing entry from a missing parent. Some calls first check for cases
 * where POSIX is more lenient than Windows, such as renaming over a directory or opening one as a
 * file. HostFile owns a descriptor and closes it on move-assignment and destruction.
 * RenameReplacing syncs the affected directories, so a move is on disk before it returns.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/windows/sim/sim_host.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows::sim_host {
namespace {

namespace fs = std::filesystem;

// Windows codes the client does not name elsewhere.
constexpr std::uint32_t kErrorTooManyOpenFiles = 4;
constexpr std::uint32_t kErrorNotSameDevice = 17;
constexpr std::uint32_t kErrorWriteProtect = 19;
constexpr std::uint32_t kErrorGenFailure = 31;
constexpr std::uint32_t kErrorDiskFull = 112;
constexpr std::uint32_t kErrorFilenameExcedRange = 206;
constexpr std::uint32_t kErrorIoDevice = 1117;
constexpr std::uint32_t kErrorCantResolveFilename = 1921;
constexpr std::uint32_t kErrorDirectory = 267;

// stat follows links, so a link to a directory counts as a directory and a dangling link does not.
bool IsDirectoryPath(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Windows tells a missing entry (2) from a missing directory on the way to it
// (3); errno has only ENOENT for both.
std::uint32_t MissingCode(const fs::path& path) {
  // For C/a/b, an existing C/a gives kErrorFileNotFound; a missing C/a gives kErrorPathNotFound.
  return IsDirectoryPath(path.parent_path().c_str()) ? kErrorFileNotFound : kErrorPathNotFound;
}

std::uint32_t CodeFromErrno(int err, const fs::path& path) {
  switch (err) {
    case ENOENT:
      return MissingCode(path);
    case ENOTDIR:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
      return kErrorAccessDenied;
    case EEXIST:
      return kErrorFileExists;
    case ENOTEMPTY:
      return kErrorDirNotEmpty;
    case EBUSY:
    case ETXTBSY:
      return kErrorSharingViolation;
    case EINVAL:
      return kErrorInvalidParameter;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case EBADF:
      return kErrorInvalidHandle;
    case EMFILE:
    case ENFILE:
      return kErrorTooManyOpenFiles;
    case EXDEV:
      return kErrorNotSameDevice;
    case EROFS:
      return kErrorWriteProtect;
    case ENOSPC:
      return kErrorDiskFull;
    case ENAMETOOLONG:
      return kErrorFilenameExcedRange;
    case ELOOP:
      return kErrorCantResolveFilename;
    case EIO:
      return kErrorIoDevice;
    default:
      // Any errno not listed falls back to kErrorGenFailure.
      return kErrorGenFailure;
  }
}

// errno is read here, so this must be called straight after the failing call, before anything that
// could change errno.
std::unexpected<std::uint32_t> Failure(const fs::path& path) {
  return std::unexpected(CodeFromErrno(errno, path));
}

HostResult<void> SyncDirectory(const fs::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Failure(directory);
  const int synced = ::fsync(fd);
  // errno is saved before close, which could overwrite it.
  const int err = errno;
  ::close(fd);
  if (synced != 0) return std::unexpected(CodeFromErrno(err, directory));
  return {};
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

HostResult<HostEntry> Lstat(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Failure(path);
  HostEntry entry;
  // Sockets, devices and FIFOs keep kOther with size 0.
  if (S_ISLNK(st.st_mode)) {
    // A link's own size is not its target's; Windows reports 0 for it.
    entry.kind = FileKind::kSymlink;
    entry.linksToDirectory = IsDirectoryPath(path.c_str());
  } else if (S_ISDIR(st.st_mode)) {
    entry.kind = FileKind::kDirectory;
  } else if (S_ISREG(st.st_mode)) {
    entry.kind = FileKind::kRegular;
    entry.size = static_cast<std::uint64_t>(st.st_size);
  }
  return entry;
}

bool IsDirectory(const fs::path& path) {
  return IsDirectoryPath(path.c_str());
}

HostResult<void> MakeDirectory(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  // An existing entry gives kErrorAlreadyExists, not the kErrorFileExists that CreateNew gives.
  if (errno == EEXIST) return std::unexpected(kErrorAlreadyExists);
  return Failure(path);
}

HostFile::HostFile(HostFile&& other) noexcept : handle_(std::exchange(other.handle_, kClosed)) {}

HostFile& HostFile::operator=(HostFile&& other) noexcept {
  if (this != &other) {
    // Any descriptor this object already holds is closed before the other's is taken over.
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

HostResult<void> HostFile::Write(std::span<const std::uint8_t> data) {
  if (!IsOpen()) return std::unexpected(kErrorInvalidHandle);
  const int fd = static_cast<int>(handle_);
  // write may take only part of the data, so the loop advances past what was written and retries
  // after an interrupt.
  while (!data.empty()) {
    const ssize_t wrote = ::write(fd, data.data(), data.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(CodeFromErrno(errno, {}));
    }
    data = data.subspan(static_cast<std::size_t>(wrote));
  }
  return {};
}

HostResult<void> HostFile::Sync() {
  if (!IsOpen()) return std::unexpected(kErrorInvalidHandle);
  if (::fsync(static_cast<int>(handle_)) != 0) return std::unexpected(CodeFromErrno(errno, {}));
  return {};
}

HostResult<void> HostFile::Close() {
  if (!IsOpen()) return std::unexpected(kErrorInvalidHandle);
  const int fd = static_cast<int>(std::exchange(handle_, kClosed));
  // The descriptor is gone whatever close reports, so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(CodeFromErrno(errno, {}));
  return {};
}

HostResult<std::size_t> HostFile::Read(std::span<std::uint8_t> buffer) {
  if (!IsOpen()) return std::unexpected(kErrorInvalidHandle);
  for (;;) {
    const ssize_t got = ::read(static_cast<int>(handle_), buffer.data(), buffer.size());
    // A return of 0 means end of file and is passed on as a length of 0.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(CodeFromErrno(errno, {}));
  }
}

HostResult<HostFile> OpenExisting(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failure(path);
  struct stat st {};
  // Windows opens no directory as a file.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(kErrorAccessDenied);
  }
  return HostFile(fd);
}

HostResult<void> RemoveEmptyDirectory(const fs::path& path) {
  if (::rmdir(path.c_str()) == 0) return {};
  // POSIX may say EEXIST for a directory that is not empty.
  if (errno == EEXIST) return std::unexpected(kErrorDirNotEmpty);
  // A file given as a directory: Windows says the name is no directory.
  if (errno == ENOTDIR && ::access(path.c_str(), F_OK) == 0)
    return std::unexpected(kErrorDirectory);
  return Failure(path);
}

HostResult<HostFile> CreateNew(const fs::path& path) {
  // O_EXCL fails on any existing name, including a dangling link, and EEXIST maps to
  // kErrorFileExists.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Failure(path);
  return HostFile(fd);
}

HostResult<std::vector<std::uint8_t>> ReadAll(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failure(path);
  std::vector<std::uint8_t> data;
  // The file is read in 64 KiB chunks from a stack buffer, and the vector grows with each chunk.
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(CodeFromErrno(err, path));
    }
    if (got == 0) break;
    data.insert(data.end(), buffer, buffer + got);
  }
  ::close(fd);
  return data;
}

HostResult<void> RenameReplacing(const fs::path& from, const fs::path& to) {
  // Windows never replaces a directory, where rename(2) replaces an empty one.
  if (IsDirectoryPath(to.c_str())) return std::unexpected(kErrorAccessDenied);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    // ENOENT can mean the source or the target's directory is missing; lstat on the source tells
    // which one it is.
    if (err == ENOENT) {
      struct stat st {};
      if (::lstat(from.c_str(), &st) != 0) return std::unexpected(MissingCode(from));
      return std::unexpected(kErrorPathNotFound);  // the target's directory is missing
    }
    return std::unexpected(CodeFromErrno(err, to));
  }
  // The target directory is synced first; the source directory is synced too only when it is a
  // different one, so the removed entry is on disk as well.
  if (auto synced = SyncDirectory(to.parent_path()); !synced) return synced;
  if (from.parent_path() != to.parent_path()) return SyncDirectory(from.parent_path());
  return {};
}

HostResult<void> RemoveFile(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return Failure(path);
  return {};
}

HostResult<std::vector<std::string>> List(const fs::path& path) {
  const std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (dir == nullptr) {
    // Listing a missing directory names the directory, not an entry.
    if (errno == ENOENT) return std::unexpected(kErrorPathNotFound);
    return Failure(path);
  }
  std::vector<std::string> names;
  for (;;) {
    // errno is cleared because readdir returns null both at the end and on error, and only errno
    // tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return Failure(path);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

}  // namespace tvn::windows::sim_host
