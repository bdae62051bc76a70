/*
 * Wraps another Files so that tests can make a chosen call of a chosen operation fail with a given
 * Windows code, count calls, and see which files were created. Each method first asks the shared
 * State whether a fault is due. When one is, it returns the injected error instead of calling the
 * inner Files; otherwise it forwards the call unchanged. Files it creates or opens are wrapped
 * too, so their writes, flushes, closes and reads count and fail through the same State, whose
 * fields sit behind one mutex.
 */
#include "platform/windows/sim/faulty_files.h"

#include <array>
#include <mutex>
#include <optional>
#include <utility>

#include "base/format.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {

namespace {

// One counter slot per operation, indexed by its enumerator value up to kEnableRestorePrivilege.
constexpr std::size_t kOperationCount =
    static_cast<std::size_t>(FileOperation::kEnableRestorePrivilege) + 1;

// The label that begins an injected error's message; the final return covers a value outside the
// listed enumerators.
std::string_view OperationName(FileOperation operation) {
  switch (operation) {
    case FileOperation::kKnownFolderPath:
      return "known folder";
    case FileOperation::kExecutablePath:
      return "executable path";
    case FileOperation::kCreateDirectories:
      return "mkdir";
    case FileOperation::kLstat:
      return "lstat";
    case FileOperation::kAttributes:
      return "attributes";
    case FileOperation::kCreateExclusive:
      return "create";
    case FileOperation::kWrite:
      return "write";
    case FileOperation::kFlush:
      return "flush";
    case FileOperation::kClose:
      return "close";
    case FileOperation::kReadFile:
      return "read";
    case FileOperation::kReplaceFile:
      return "rename";
    case FileOperation::kDeleteFile:
      return "delete";
    case FileOperation::kListDirectory:
      return "readdir";
    case FileOperation::kApplySecurity:
      return "set security";
    case FileOperation::kReadSecurity:
      return "get security";
    case FileOperation::kOpenForReading:
      return "open";
    case FileOperation::kRead:
      return "read";
    case FileOperation::kDeleteAtReboot:
      return "schedule delete";
    case FileOperation::kCancelAtReboot:
      return "cancel scheduled delete";
    case FileOperation::kRemoveEmptyDirectory:
      return "rmdir";
    case FileOperation::kRemoveTree:
      return "remove";
    case FileOperation::kReadOwner:
      return "get owner";
    case FileOperation::kEnableRestorePrivilege:
      return "enable restore privilege";
  }
  return "file operation";
}

}  // namespace

// Held through shared_ptr by FaultyFiles and by every file it hands out, so a wrapped file keeps
// counting and failing after the FaultyFiles that made it is destroyed.
struct FaultyFiles::State {
  struct Fault {
    FileOperation operation;
    std::uint32_t code;
    int atCall;  // the value of the operation's call count that fails
  };

  // Guards every field below; it is mutable so that the const Calls and Created can lock it.
  mutable std::mutex mu;
  // Per-operation counts of calls made, including calls that failed by injection; no method here
  // resets them.
  std::array<int, kOperationCount> calls{};
  std::vector<Fault> faults;
  // Paths whose exclusive creation the inner Files accepted, in call order.
  std::vector<std::string> created;
  // Called before each forwarded OpenForReading, with its path and that call's count.
  std::function<void(std::string_view, int)> beforeOpen;

  // Counts the call and returns the injected error when a fault is due.
  std::optional<Error> Enter(FileOperation operation, std::string_view path) {
    const std::lock_guard lock(mu);
    // The count rises before faults are checked, so a call that fails still counts; the third open
    // is call 3 whether or not it fails.
    const int call = ++calls[static_cast<std::size_t>(operation)];
    // The first matching fault in list order wins and is erased at once. Another fault set for the
    // same call stays listed but never fires, because the count only grows.
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->operation == operation && it->atCall == call) {
        const std::uint32_t code = it->code;
        faults.erase(it);
        // Operations without a path, such as the known folder lookup, give a message of the form
        // "known folder: error".
        if (path.empty()) return Errorf("%s: %w", OperationName(operation), WindowsError(code));
        return Errorf("%s %s: %w", OperationName(operation), path, WindowsError(code));
      }
    }
    return std::nullopt;
  }
};

namespace {

class FaultyWritableFile : public WritableFile {
 public:
  FaultyWritableFile(std::unique_ptr<WritableFile> inner, std::string path,
                     std::shared_ptr<FaultyFiles::State> state)
      : inner_(std::move(inner)), path_(std::move(path)), state_(std::move(state)) {}

  Result<void> Write(std::span<const std::uint8_t> data) override {
    if (auto fault = state_->Enter(FileOperation::kWrite, path_)) return *fault;
    return inner_->Write(data);
  }
  Result<void> Flush() override {
    if (auto fault = state_->Enter(FileOperation::kFlush, path_)) return *fault;
    return inner_->Flush();
  }
  // On an injected close failure the inner file is still closed so it does not stay open, and its
  // own result is dropped.
  Result<void> Close() override {
    if (auto fault = state_->Enter(FileOperation::kClose, path_)) {
      inner_->Close().IgnoreError();  // the injected failure is what the caller sees
      return *fault;
    }
    return inner_->Close();
  }

 private:
  std::unique_ptr<WritableFile> inner_;
  const std::string path_;
  std::shared_ptr<FaultyFiles::State> state_;
};

class FaultyReadableFile : public ReadableFile {
 public:
  FaultyReadableFile(std::unique_ptr<ReadableFile> inner, std::string path,
                     std::shared_ptr<FaultyFiles::State> state)
      : inner_(std::move(inner)), path_(std::move(path)), state_(std::move(state)) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    if (auto fault = state_->Enter(FileOperation::kRead, path_)) return *fault;
    return inner_->Read(buffer);
  }

 private:
  std::unique_ptr<ReadableFile> inner_;
  const std::string path_;
  std::shared_ptr<FaultyFiles::State> state_;
};

}  // namespace

// Borrows inner, which must outlive this object; each wrapper gets a fresh State with no faults
// and zero counts.
FaultyFiles::FaultyFiles(Files& inner) : inner_(inner), state_(std::make_shared<State>()) {}

FaultyFiles::FaultyFiles(std::unique_ptr<Files> inner)
    : owned_(std::move(inner)), inner_(*owned_), state_(std::make_shared<State>()) {}

FaultyFiles::~FaultyFiles() = default;

// The fault fires on the nth call counted from now. With 3 creates already made and nth 2, atCall
// is 5, so the next create succeeds and the one after it fails; an nth below 1 means the very next
// call.
void FaultyFiles::FailOn(FileOperation operation, std::uint32_t code, int nth) {
  const std::lock_guard lock(state_->mu);
  const int now = state_->calls[static_cast<std::size_t>(operation)];
  state_->faults.push_back({operation, code, now + (nth < 1 ? 1 : nth)});
}

// Drops pending faults but keeps the call counts, so later FailOn calls still count from the
// current totals.
void FaultyFiles::ClearFaults() {
  const std::lock_guard lock(state_->mu);
  state_->faults.clear();
}

int FaultyFiles::Calls(FileOperation operation) const {
  const std::lock_guard lock(state_->mu);
  return state_->calls[static_cast<std::size_t>(operation)];
}

// Returns a copy taken under the lock, so the caller can read it while other threads create files.
std::vector<std::string> FaultyFiles::Created() const {
  const std::lock_guard lock(state_->mu);
  return state_->created;
}

Result<std::string> FaultyFiles::KnownFolderPath(KnownFolder folder) {
  if (auto fault = state_->Enter(FileOperation::kKnownFolderPath, "")) return *fault;
  return inner_.KnownFolderPath(folder);
}

Result<std::string> FaultyFiles::ExecutablePath() {
  if (auto fault = state_->Enter(FileOperation::kExecutablePath, "")) return *fault;
  return inner_.ExecutablePath();
}

Result<void> FaultyFiles::CreateDirectories(std::string_view path) {
  if (auto fault = state_->Enter(FileOperation::kCreateDirectories, path)) return *fault;
  return inner_.CreateDirectories(path);
}

Result<FileInfo> FaultyFiles::Lstat(std::string_view path) {
  if (auto fault = state_->Enter(FileOperation::kLstat, path)) return *fault;
  return inner_.Lstat(path);
}

Result<std::uint32_t> FaultyFiles::Attributes(std::string_view path) {
  if (auto fault = state_->Enter(FileOperation::kAttributes, path)) return *fault;
  return inner_.Attributes(path);
}

Result<std::unique_ptr<WritableFile>> FaultyFiles::CreateExclusive(std::string_view path) {
  if (auto fault = state_->Enter(FileOperation::kCreateExclusive, path)) return *fault;
  auto file = inner_.CreateExclusive(path);
  if (!file) return file.error();
  {
    const std::lock_guard lock(state_->mu);
    state_->created.emplace_back(path);
  }
  // The returned file counts writes, flushes and closes against the same State, under the path it
  // was created with.
  return std::make_unique<FaultyWritableFile>(std::move(*file), std::string(path), state_);
}

Result<std::vector<std::uint8_t>> FaultyFiles::ReadFile(std::string_view path) {
  if (auto fault = state_->Enter(FileOperation::kReadFile, path)) return *fault;
  return inner_.ReadFile(path);
}

Result<void> FaultyFiles::ReplaceFile(std::string_view from, std::string_view to) {
  if (auto fault = state_->Enter(FileOperation::kReplaceFile, Format("%s %s", from, to))) {
    return *fault;
  }
  return inner_.ReplaceFile(from, to);
}

Result<void> FaultyFiles::DeleteFile(std::string_view path) {
  if (auto fault = state_->Enter(FileOperation::kDeleteFile, path)) return *fault;
  return inner_.DeleteFile(path);
}

Result<std::unique_ptr<ReadableFile>> FaultyFiles::OpenForReading(std::string_view path) {
  if (auto fault = state_->Enter(FileOperation::kOpenForReading, path)) return *fault;
  // The hook and the count are copied under the lock, and the hook runs after the lock is
  // released. A hook can therefore call FailOn or Calls without deadlocking on the non-recursive
  // mutex.
  std::function<void(std::string_view, int)> hook;
  int call = 0;
  {
    const std::lock_guard lock(state_->mu);
    hook = state_->beforeOpen;
    // This count already includes the current call because Enter raised it; a call that failed by
    // injection never reaches the hook.
    call = state_->calls[static_cast<std::size_t>(FileOperation::kOpenForReading)];
  }
  if (hook) hook(path, call);
  auto file = inner_.OpenForReading(path);
  if (!file) return file.error();
  return std::make_unique<FaultyReadableFile>(std::move(*file), std::string(path), state_);
}

Result<void> FaultyFiles::DeleteAtReboot(std::string_view path) {
  if (auto fault = state_->Enter(FileOperation::kDeleteAtReboot, path)) return *fault;
  return inner_.DeleteAtReboot(path);
}

Result<void> FaultyFiles::CancelAtReboot(std::string_view path) {
  if (auto fault = state_->Enter(FileOperation::kCancelAtReboot, path)) return *fault;
  return inner_.CancelAtReboot(path);
}

Result<void> FaultyFiles::RemoveEmptyDirectory(std::string_view path) {
  if (auto fault = state_->Enter(FileOperation::kRemoveEmptyDirectory, path)) return *fault;
  return inner_.RemoveEmptyDirectory(path);
}

Result<void> FaultyFiles::RemoveTree(std::string_view path) {
  if (auto fault = state_->Enter(FileOperation::kRemoveTree, path)) return *fault;
  return inner_.RemoveTree(path);
}

Result<std::vector<std::string>> FaultyFiles::ListDirectory(std::string_view path) {
  if (auto fault = state_->Enter(FileOperation::kListDirectory, path)) return *fault;
  return inner_.ListDirectory(path);
}

Result<void> FaultyFiles::ApplySecurity(std::string_view path, std::string_view sddl) {
  if (auto fault = state_->Enter(FileOperation::kApplySecurity, path)) return *fault;
  return inner_.ApplySecurity(path, sddl);
}

Result<std::string> FaultyFiles::ReadSecurity(std::string_view path) {
  if (auto fault = state_->Enter(FileOperation::kReadSecurity, path)) return *fault;
  return inner_.ReadSecurity(path);
}

Result<EntryOwner> FaultyFiles::ReadOwner(std::string_view path) {
  if (auto fault = state_->Enter(FileOperation::kReadOwner, path)) return *fault;
  return inner_.ReadOwner(path);
}

Result<std::unique_ptr<PrivilegeScope>> FaultyFiles::EnableRestorePrivilege() {
  if (auto fault = state_->Enter(FileOperation::kEnableRestorePrivilege, "")) return *fault;
  return inner_.EnableRestorePrivilege();
}

// Replaces any earlier hook; an empty function turns the hook off, since OpenForReading calls it
// only when it is set.
void FaultyFiles::BeforeOpenForReading(std::function<void(std::string_view, int)> hook) {
  const std::lock_guard lock(state_->mu);
  state_->beforeOpen = std::move(hook);
}

}  // namespace tvn::windows
