// A session's clipboard in memory, with the steps of the real one: a test
// can make any step fail, and the content changes the way the real
// clipboard's does when a late step fails (emptied, but no new text). It
// keeps the registered formats stored with the text, and what each memory
// block held when it was freed instead of handed to the clipboard.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
  // The registered formats on the clipboard beside its text, by name, with
  // the DWORD each holds.
  std::map<std::string, std::uint32_t> Formats() const;
  // The bytes of every text block freed rather than handed over, as they
  // were when freed, oldest first.
  std::vector<std::string> FreedBlocks() const;

  Result<void> SetText(std::string_view text, ClipboardText kind) override;
  Result<std::string> ReadText() override;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> text_;
  std::map<std::string, std::uint32_t> formats_;
  std::vector<std::string> freed_;
  std::optional<std::pair<ClipboardStep, std::uint32_t>> failure_;
  bool held_ = false;
  int stored_ = 0;
};

}  // namespace tvn::windows
