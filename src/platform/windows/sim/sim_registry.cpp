/*
 * Simulates the Run key in one shared State. SimRegistry changes the State directly, and each
 * RunKey handed out holds a pointer to the same State plus the generation current when it was
 * opened. Every call takes State's mutex. A handle's calls first consume any injected failure for
 * their kind, then fail if the key no longer exists or has been deleted and created again since
 * the handle was opened.
 */
#include "platform/windows/sim/sim_registry.h"

#include <string>
#include <utility>
#include <variant>

#include "base/format.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {

// Shared by the registry and its handles through shared_ptr.
struct SimRegistry::State {
  struct Value {
    // Overwriting with a differently cased spelling replaces this, so the name reflects the latest
    // write.
    std::string name;  // as last written
    std::variant<std::string, std::uint32_t> data;
  };

  std::mutex mu;
  // Counts the lives of the key: an open key belongs to one of them.
  std::uint64_t generation = 1;
  bool exists = true;
  // By ASCII-lower-cased name.
  std::map<std::string, Value> values;
  // At most one pending failure per call kind; a second FailNext for the same kind overwrites the
  // first.
  std::map<RegistryCall, std::uint32_t> failures;

  // The injected failure of `call`, consumed; requires `mu`.
  std::optional<std::uint32_t> TakeFailure(RegistryCall call) {
    const auto it = failures.find(call);
    if (it == failures.end()) return std::nullopt;
    const std::uint32_t code = it->second;
    // Erased so only one call of the kind fails.
    failures.erase(it);
    return code;
  }
};

namespace {

using State = SimRegistry::State;

// Only ASCII letters are folded and other bytes are kept, so "Talvane" and "TALVANE" both become
// "talvane".
std::string FoldCase(std::string_view name) {
  std::string folded(name);
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return folded;
}

bool HasZero(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// A handle onto the shared state, tied to the key's generation at the time it was opened.
class SimRunKey : public RunKey {
 public:
  SimRunKey(std::shared_ptr<State> state, std::uint64_t generation)
      : state_(std::move(state)), generation_(generation) {}

  Result<void> SetString(std::string_view name, std::string_view data) override {
    const std::lock_guard lock(state_->mu);
    // Checked before validation, so an injected failure or a deleted key stops the call before
    // anything is written.
    if (const auto code = Check(RegistryCall::kSet))
      return Errorf("RegSetValueExW(%q): %w", name, WindowsError(*code));
    if (HasZero(name) || HasZero(data))
      return Errorf("RegSetValueExW(%q): %w", name, WindowsError(kErrorInvalidParameter));
    // Replaces both the data and its type, so a DWORD of the same folded name becomes a string.
    state_->values[FoldCase(name)] = State::Value{std::string(name), std::string(data)};
    return {};
  }

  Result<void> DeleteValue(std::string_view name) override {
    const std::lock_guard lock(state_->mu);
    if (const auto code = Check(RegistryCall::kDelete))
      return Errorf("RegDeleteValueW(%q): %w", name, WindowsError(*code));
    // Deleting a value that is absent fails with file-not-found.
    if (state_->values.erase(FoldCase(name)) == 0)
      return Errorf("RegDeleteValueW(%q): %w", name, WindowsError(kErrorFileNotFound));
    return {};
  }

  Result<std::string> ReadString(std::string_view name) override {
    const std::lock_guard lock(state_->mu);
    if (const auto code = Check(RegistryCall::kRead))
      return Errorf("RegGetValueW(%q): %w", name, WindowsError(*code));
    const auto it = state_->values.find(FoldCase(name));
    if (it == state_->values.end())
      return Errorf("RegGetValueW(%q): %w", name, WindowsError(kErrorFileNotFound));
    const std::string* text = std::get_if<std::string>(&it->second.data);
    // A value stored by PutDword is not a string and fails with the unsupported-type code.
    if (text == nullptr)
      return Errorf("RegGetValueW(%q): %w", name, WindowsError(kErrorUnsupportedType));
    return *text;
  }

 private:
  // The code this call fails with, if any: an injected failure, or the key
  // having been deleted since it was opened. Requires the state's lock.
  std::optional<std::uint32_t> Check(RegistryCall call) {
    // The injected failure is consumed even when the key has been deleted, since it is taken
    // first.
    if (const auto code = state_->TakeFailure(call)) return code;
    // For example, a handle opened at generation 1 sees RemoveRunKey raise it to 2 and
    // CreateRunKey raise it to 3. Since 1 differs from 3, the handle stays on key-deleted even
    // though the key exists again.
    if (!state_->exists || state_->generation != generation_) return kErrorKeyDeleted;
    return std::nullopt;
  }

  std::shared_ptr<State> state_;
  std::uint64_t generation_;
};

}  // namespace

// Starts with the key existing, empty, at generation 1.
SimRegistry::SimRegistry() : state_(std::make_shared<State>()) {}

void SimRegistry::RemoveRunKey() {
  const std::lock_guard lock(state_->mu);
  // Removing a missing key is a no-op and does not bump the generation.
  if (!state_->exists) return;
  state_->exists = false;
  state_->values.clear();
  // The bump retires every handle from this life of the key.
  ++state_->generation;
}

void SimRegistry::PutDword(std::string_view name, std::uint32_t value) {
  const std::lock_guard lock(state_->mu);
  // Writing to a missing key re-creates it as a new life, the same way CreateRunKey does.
  if (!state_->exists) {
    state_->exists = true;
    ++state_->generation;
  }
  state_->values[FoldCase(name)] = State::Value{std::string(name), value};
}

void SimRegistry::FailNext(RegistryCall call, std::uint32_t code) {
  const std::lock_guard lock(state_->mu);
  // Overwrites a pending failure of the same kind.
  state_->failures[call] = code;
}

bool SimRegistry::RunKeyExists() const {
  const std::lock_guard lock(state_->mu);
  return state_->exists;
}

std::size_t SimRegistry::ValueCount() const {
  const std::lock_guard lock(state_->mu);
  return state_->values.size();
}

Result<std::unique_ptr<RunKey>> SimRegistry::CreateRunKey() {
  const std::lock_guard lock(state_->mu);
  // CreateRunKey and OpenRunKey share the kOpen failure, and whichever runs first consumes it.
  if (const auto code = state_->TakeFailure(RegistryCall::kOpen))
    return Errorf("RegCreateKeyExW: %w", WindowsError(*code));
  // Creating an existing key keeps its values and generation, so handles already open stay valid.
  if (!state_->exists) {
    state_->exists = true;
    ++state_->generation;
  }
  // The handle records the current generation.
  return std::unique_ptr<RunKey>(std::make_unique<SimRunKey>(state_, state_->generation));
}

Result<std::unique_ptr<RunKey>> SimRegistry::OpenRunKey() {
  const std::lock_guard lock(state_->mu);
  if (const auto code = state_->TakeFailure(RegistryCall::kOpen))
    return Errorf("RegOpenKeyExW: %w", WindowsError(*code));
  // Opening a missing key fails and does not create it.
  if (!state_->exists) return Errorf("RegOpenKeyExW: %w", WindowsError(kErrorFileNotFound));
  return std::unique_ptr<RunKey>(std::make_unique<SimRunKey>(state_, state_->generation));
}

}  // namespace tvn::windows
