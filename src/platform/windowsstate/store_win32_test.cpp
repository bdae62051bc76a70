// The store on the real Windows facilities (run under Wine here): files,
// security descriptors and DPAPI of the system.
#include <windows.h>
// Names of the file interface that windows.h makes macros.
#undef DeleteFile
#undef ReplaceFile

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/utf16.h"
#include "platform/windows/path.h"
#include "platform/windows/win32/win32_data_protection.h"
#include "platform/windows/win32/win32_files.h"
#include "platform/windowsstate/disk_state.h"
#include "platform/windowsstate/private_files.h"
#include "platform/windowsstate/state_protection.h"
#include "platform/windowsstate/store.h"
#include "platform/windowsstate/test_enrollments.h"

namespace tvn::windowsstate {
namespace {

const Context kBackground = Context::Background();

// Wine names itself through an export of its ntdll.
bool RunningUnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The security the path reads back with. Wine 8 accepts the descriptor but
// keeps its own, so there only the reading is checked.
void ExpectSecurity(windows::Files& files, std::string_view path, std::string_view sddl) {
  Result<std::string> read = files.ReadSecurity(path);
  ASSERT_TRUE(read.has_value()) << path << ": " << read.error().Text();
  if (RunningUnderWine()) {
    EXPECT_NE(read->find("D:"), std::string::npos) << *read;
    return;
  }
  EXPECT_EQ(*read, sddl) << path;
}

class SystemTempDir {
 public:
  SystemTempDir() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("tvn-state-win32-" + std::to_string(random()) + std::to_string(random()));
  }
  SystemTempDir(const SystemTempDir&) = delete;
  SystemTempDir& operator=(const SystemTempDir&) = delete;
  ~SystemTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string Utf8() const { return Utf8FromWide(path_.wstring()); }

 private:
  std::filesystem::path path_;
};

TEST(StoreWin32Test, DefaultRootIsUnderTheSystemsProgramData) {
  windows::Win32Files files;
  Result<std::string> programData = files.KnownFolderPath(windows::KnownFolder::kProgramData);
  ASSERT_TRUE(programData.has_value()) << programData.error().Text();
  Result<std::string> root = DefaultRoot(files);
  ASSERT_TRUE(root.has_value()) << root.error().Text();
  EXPECT_EQ(*root, windows::path::Join(*programData, R"(Quenlor\Talvane)"));
}

TEST(StoreWin32Test, StateOnRealFilesAndDataProtection) {
  SystemTempDir temp;
  const std::string root = windows::path::Join(temp.Utf8(), R"(Quenlor\Talvane)");
  const std::string statePath = windows::path::Join(root, kStateFileName);
  windows::Win32Files files;
  windows::Win32DataProtection protection;
  Result<std::shared_ptr<Store>> store = New(files, protection, root);
  ASSERT_TRUE(store.has_value()) << store.error().Text();
  ExpectSecurity(files, root, kDirectorySDDL);

  Result<meshprofile::Enrollment> first = test::TestEnrollment(1, {.ListenPort = 50001});
  Result<meshprofile::Enrollment> second = test::TestEnrollment(2);
  ASSERT_TRUE(first.has_value() && second.has_value());
  const std::string id = first->Profile().ID;
  ASSERT_TRUE((*store)->SaveIfAbsent(kBackground, *first).has_value());
  ASSERT_TRUE((*store)->SaveIfAbsent(kBackground, *second).has_value());
  ASSERT_TRUE((*store)->SetNetworkKey(kBackground, id, test::TestNetworkKey(1)).has_value());
  const checkpoint::Checkpoint saved = test::TestCheckpoint(1, "r1", true);
  ASSERT_TRUE((*store)->Checkpoints(id)->Save(kBackground, saved).has_value());

  Result<std::vector<meshprofile::Enrollment>> all = (*store)->LoadAll(kBackground);
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*store)->NetworkKey(kBackground, id).value_or(NetworkKeyLookup()).Key,
            test::TestNetworkKey(1));
  EXPECT_EQ((*store)->Checkpoints(id)->Load(kBackground).value_or(checkpoint::Checkpoint{}), saved);
  ExpectSecurity(files, statePath, kFileSDDL);
  EXPECT_EQ(files.ListDirectory(root).value_or(std::vector<std::string>{}),
            std::vector<std::string>{std::string(kStateFileName)});

  // The file is a DPAPI blob with the state's description over the
  // canonical text.
  Result<std::vector<std::uint8_t>> blob = files.ReadFile(statePath);
  ASSERT_TRUE(blob.has_value());
  Result<windows::Unprotected> opened = protection.Unprotect(*blob);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  EXPECT_EQ(opened->description, std::optional<std::string>(kProtectionDescription));
  Result<diskState> decoded = decodeState(opened->plaintext.View());
  ASSERT_TRUE(decoded.has_value());
  Result<secretText> encoded = encodeState(*decoded);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(encoded->View(), opened->plaintext.View());

  // A changed byte makes the whole state corrupt: a sample of positions over
  // the encrypted data and its signature at the end of the blob. (Wine's
  // DPAPI does not authenticate every header byte of its blobs, so header
  // positions are left to the exhaustive test on the simulated protection.)
  const std::filesystem::path hostPath(WideFromUtf8(statePath));
  const auto writeBlob = [&](const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(hostPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  };
  int refused = 0;
  const std::size_t sampled = std::min<std::size_t>(blob->size() / 2, 96);
  for (std::size_t back = 1; back <= sampled; back += 3) {
    std::vector<std::uint8_t> changed = *blob;
    changed[changed.size() - back] ^= static_cast<std::uint8_t>(back % 2 == 0 ? 0x40 : 0x01);
    writeBlob(changed);
    Result<std::vector<meshprofile::Enrollment>> broken = (*store)->LoadAll(kBackground);
    ASSERT_FALSE(broken.has_value()) << "byte " << back << " from the end";
    EXPECT_TRUE(broken.error().SameAs(ErrCorruptState)) << broken.error().Text();
    ++refused;
  }
  std::printf("real DPAPI corruption sample: %d single-byte changes refused as corrupt\n", refused);
  // The untouched blob still reads: the refusals came from the changes.
  writeBlob(*blob);
  EXPECT_TRUE((*store)->LoadAll(kBackground).has_value());
}

}  // namespace
}  // namespace tvn::windowsstate
