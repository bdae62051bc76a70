// A session's clipboard in memory, with the steps of the real one: a test
// can make any step fail, and the content changes the way the real
// clipboard's does when a late step fails (emptied, but no new text).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/windows/clipboard.h"

namespace tvn::windows {

class SimClipboard : public Clipboard {
 public:
  // An empty clipboard.
  SimClipboard() = default;

  // --- What tests change.
  // The next SetText fails at `step` with the code its call leaves (0: none).
  void FailNext(ClipboardStep step, std::uint32_t code);
  // Another window holds the clipboard open: opening it fails with
  // WindowsError(5), as on Windows, until Release().
  void HoldOpen();
  void Release();

  // --- What tests read.
  // How many SetText calls the clipboard took text from.
  int StoredCount() const;

  Result<void> SetText(std::string_view text) override;
  Result<std::string> ReadText() override;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> text_;
  std::optional<std::pair<ClipboardStep, std::uint32_t>> failure_;
  bool held_ = false;
  int stored_ = 0;
};

}  // namespace tvn::windows
