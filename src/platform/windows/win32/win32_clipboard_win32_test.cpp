// Win32Clipboard against this session's real clipboard, checked through the
// clipboard API directly.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/utf16.h"
#include "platform/windows/clipboard_behaviour_test.h"
#include "platform/windows/win32/win32_clipboard.h"
#include "platform/windows/win32/win32_handles.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

using namespace std::chrono_literals;

using testing_clipboard::ClipboardBehaviourTest;

INSTANTIATE_TEST_SUITE_P(Win32, ClipboardBehaviourTest,
                         ::testing::Values(+[]() -> std::unique_ptr<Clipboard> {
                           return std::make_unique<Win32Clipboard>();
                         }));

constexpr std::string_view kMesh = "Mesh \xc2\xb7 Z\xc3\xbcrich \xe2\x9c\x93";
constexpr std::wstring_view kWideMesh = L"Mesh \u00b7 Z\u00fcrich \u2713";

// What the clipboard holds as Unicode text, read without Win32Clipboard:
// the units up to the block's end, terminator included.
std::wstring RawClipboardText() {
  if (!OpenClipboard(nullptr)) return L"<OpenClipboard failed>";
  std::wstring text = L"<no CF_UNICODETEXT>";
  if (const HANDLE data = GetClipboardData(CF_UNICODETEXT); data != nullptr) {
    if (const auto* memory = static_cast<const wchar_t*>(GlobalLock(data)); memory != nullptr) {
      text.assign(memory, GlobalSize(data) / sizeof(wchar_t));
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return text;
}

TEST(Win32ClipboardTest, NonAsciiTextIsUnicodeTextOnTheClipboard) {
  Win32Clipboard clipboard;
  const Result<void> set = clipboard.SetText(kMesh, ClipboardText::kPlain);
  ASSERT_TRUE(set.has_value()) << set.error().Text();
  const std::wstring raw = RawClipboardText();
  // The block holds the text and its terminator (the system may round its
  // size up).
  ASSERT_GE(raw.size(), kWideMesh.size() + 1);
  EXPECT_EQ(raw.substr(0, kWideMesh.size() + 1), std::wstring(kWideMesh) + L'\0');
}

// The registered formats on the clipboard, by name, with the DWORD each
// holds (or 0xffffffff when the block is not one), read without
// Win32Clipboard.
std::map<std::string, std::uint32_t> RawRegisteredFormats() {
  std::map<std::string, std::uint32_t> formats;
  if (!OpenClipboard(nullptr)) return {{"<OpenClipboard failed>", 0}};
  for (UINT format = EnumClipboardFormats(0); format != 0; format = EnumClipboardFormats(format)) {
    wchar_t name[256];
    const int length = GetClipboardFormatNameW(format, name, 256);
    if (length <= 0) continue;  // a predefined format
    std::uint32_t value = 0xffffffff;
    if (const HANDLE data = GetClipboardData(format); data != nullptr) {
      if (const void* memory = GlobalLock(data); memory != nullptr) {
        if (GlobalSize(data) >= sizeof value) std::memcpy(&value, memory, sizeof value);
        GlobalUnlock(data);
      }
    }
    formats.emplace(Utf8FromWide(std::wstring_view(name, static_cast<std::size_t>(length))), value);
  }
  CloseClipboard();
  return formats;
}

// A Mesh Token goes on the clipboard with the formats that keep it out of
// clipboard history and cloud clipboard; other text goes without them.
TEST(Win32ClipboardTest, ASecretCarriesTheFormatsThatKeepItOutOfHistoryAndTheCloud) {
  const std::map<std::string, std::uint32_t> marks{
      {"ExcludeClipboardContentFromMonitorProcessing", 0},
      {"CanIncludeInClipboardHistory", 0},
      {"CanUploadToCloudClipboard", 0}};
  const struct {
    ClipboardText kind;
    std::map<std::string, std::uint32_t> formats;
  } cases[] = {
      {ClipboardText::kSecret, marks},
      {ClipboardText::kPlain, {}},
      {ClipboardText::kSecret, marks},
  };
  for (const auto& c : cases) {
    Win32Clipboard clipboard;
    const Result<void> set = clipboard.SetText("tvn1-mesh-token", c.kind);
    ASSERT_TRUE(set.has_value()) << set.error().Text();
    EXPECT_EQ(RawRegisteredFormats(), c.formats);
    EXPECT_EQ(clipboard.ReadText(), "tvn1-mesh-token");
  }
}

TEST(Win32ClipboardTest, ReadsTextAnotherProgramPut) {
  const std::wstring text(kWideMesh);
  const HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
  ASSERT_NE(block, nullptr);
  std::memcpy(GlobalLock(block), text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  GlobalUnlock(block);
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  const bool stored = SetClipboardData(CF_UNICODETEXT, block) != nullptr;
  if (!stored) GlobalFree(block);
  CloseClipboard();
  ASSERT_TRUE(stored);

  Win32Clipboard clipboard;
  EXPECT_EQ(clipboard.ReadText(), kMesh);
}

TEST(Win32ClipboardTest, AnEmptiedClipboardHasNoText) {
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  CloseClipboard();
  Win32Clipboard clipboard;
  const Result<std::string> read = clipboard.ReadText();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Code(), kErrorNotFound);
}

// The steps two threads of a test take in turn. Every wait is bounded, so a
// step that never comes fails the test instead of hanging it. Not
// std::atomic<>::wait: without futexes (this Windows build) the library's
// waiter reads the value, then blocks on a condition variable that the
// notifier signals without taking its lock, and a notification that falls
// in between is lost for good.
class Steps {
 public:
  void Reach(int step) {
    {
      const std::lock_guard lock(mutex_);
      step_ = step;
    }
    changed_.notify_all();
  }
  // Whether `step` was reached within `limit`.
  bool Await(int step, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return step_ >= step; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int step_ = 0;
};

TEST(Win32ClipboardTest, AClipboardAnotherThreadHoldsOpenIsNotChanged) {
  Win32Clipboard clipboard;
  ASSERT_TRUE(clipboard.SetText("before", ClipboardText::kPlain).has_value());
  constexpr int kOpened = 1;    // the holder has opened it (or failed to)
  constexpr int kMayClose = 2;  // the holder may close it
  Steps steps;
  bool opened = false;
  bool released = false;
  // Held by a window of another thread, as another program holds it (a
  // second open without an owner window would count as the same owner).
  std::thread holder([&] {
    const HWND window =
        CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    opened = window != nullptr && OpenClipboard(window) != 0;
    steps.Reach(kOpened);
    released = steps.Await(kMayClose, 30s);
    if (opened) CloseClipboard();
    if (window != nullptr) DestroyWindow(window);
  });
  const bool reached = steps.Await(kOpened, 30s);
  const Result<void> set = clipboard.SetText("after", ClipboardText::kPlain);
  steps.Reach(kMayClose);
  holder.join();
  ASSERT_TRUE(reached);
  ASSERT_TRUE(released);
  ASSERT_TRUE(opened);

  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().Text().rfind("opening the Windows clipboard", 0), 0u) << set.error().Text();
  EXPECT_EQ(clipboard.ReadText(), "before");
  RecordProperty("held_error", set.error().Text());
}

}  // namespace
}  // namespace tvn::windows
