// The current user's Run key of a simulated machine, in memory: the key may
// be missing until it is created, values are matched without regard to
// (ASCII) letter case, and the test can inject failures and values of other
// types.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/windows/registry.h"

namespace tvn::windows {

// The calls a test can make fail.
enum class RegistryCall { kOpen, kSet, kDelete, kRead };

class SimRegistry : public Registry {
 public:
  // A user whose Run key exists and holds no values.
  SimRegistry();

  // --- What tests change.
  // Deletes the Run key with its values; keys opened before then give
  // WindowsError(kErrorKeyDeleted) until the key is created again.
  void RemoveRunKey();
  // Stores a value that is not a string (REG_DWORD), as other programs may.
  void PutDword(std::string_view name, std::uint32_t value);
  // The next call of that kind fails with WindowsError(code) and changes
  // nothing; later calls behave normally.
  void FailNext(RegistryCall call, std::uint32_t code);

  // --- What tests read.
  bool RunKeyExists() const;
  // The number of values in the Run key, of any type.
  std::size_t ValueCount() const;

  Result<std::unique_ptr<RunKey>> CreateRunKey() override;
  Result<std::unique_ptr<RunKey>> OpenRunKey() override;

  // Shared with every RunKey handed out, which may outlive this object.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tvn::windows
