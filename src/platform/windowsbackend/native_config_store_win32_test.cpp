// The mesh's tunnel config store on the real Windows API: the configuration
// store in the machine's own Program Files, DPAPI, and the files written
// through handles. Each test uses a tunnel name of its own and removes its
// file.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "base/hex.h"
#include "base/random.h"
#include "platform/windows/config_store.h"
#include "platform/windows/path.h"
#include "platform/windows/win32/win32_data_protection.h"
#include "platform/windows/win32/win32_files.h"
#include "platform/windows/windows_error.h"
#include "platform/windowsbackend/native_config_store.h"

// Last, so that its A/W macros cannot rename the Files operations declared
// above (DeleteFile, ReplaceFile); they are not needed after it either.
#include <windows.h>
#undef DeleteFile
#undef ReplaceFile

namespace tvn::windowsbackend {
namespace {

windows::KeyBytes Bytes(std::uint8_t seed) {
  windows::KeyBytes key{};
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(seed + i);
  return key;
}

IPPrefix P(std::string_view text) {
  Result<IPPrefix> prefix = IPPrefix::Parse(text);
  EXPECT_TRUE(prefix.has_value()) << text;
  return prefix.value_or(IPPrefix());
}

bool RunningUnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string UniqueName() {
  std::array<std::uint8_t, 5> random{};
  if (!SecureRandomFill(random)) return "tvn-win32-test";
  return "tvn-" + HexEncode(random);
}

class Win32ConfigStoreTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Whatever the test left; a file that is already gone is fine.
    configs_.Delete(name_).IgnoreError();
  }

  windows::TunnelConfig Bootstrap() const {
    windows::TunnelConfig config;
    config.name = name_;
    config.iface.privateKey = windows::SecretKey(Bytes(100));
    config.iface.addresses = {P("10.1.2.3/32"), P("fd00::1/128")};
    config.iface.listenPort = 51820;
    return config;
  }

  const std::string name_ = UniqueName();
  windows::Win32Files files_;
  windows::Win32DataProtection protection_;
  windows::ConfigStore configs_{files_, protection_};
};

TEST_F(Win32ConfigStoreTest, SaveLoadAndReplaceTheProtectedFile) {
  Result<windows::TunnelConfig> none = configs_.Load(name_);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(windows::IsConfigNotFound(none.error())) << none.error().Text();

  Result<void> saved = configs_.Save(Bootstrap(), /*overwrite=*/false);
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  Result<void> again = configs_.Save(Bootstrap(), false);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(windows::HasWindowsCode(again.error(), windows::kErrorFileExists));

  // Where the WireGuard application keeps its own, encrypted.
  Result<std::string> programFiles = files_.KnownFolderPath(windows::KnownFolder::kProgramFiles);
  ASSERT_TRUE(programFiles.has_value());
  Result<std::string> path = configs_.Path(name_);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, windows::path::Join(
                       *programFiles, R"(WireGuard\Data\Configurations\)" + name_ + ".conf.dpapi"));
  Result<std::vector<std::uint8_t>> blob = files_.ReadFile(*path);
  ASSERT_TRUE(blob.has_value()) << blob.error().Text();
  const std::string_view header = "[Interface]";
  EXPECT_EQ(std::search(blob->begin(), blob->end(), header.begin(), header.end()), blob->end());
  Result<windows::Unprotected> opened = protection_.Unprotect(*blob);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  EXPECT_EQ(opened->description, std::optional<std::string>(name_));

  Result<std::string> security =
      files_.ReadSecurity(windows::path::Join(*programFiles, R"(WireGuard\Data)"));
  ASSERT_TRUE(security.has_value()) << security.error().Text();
  if (RunningUnderWine()) {
    // Wine keeps no owner or DACL of its own for a file; it reads back a
    // default one that names SYSTEM.
    EXPECT_NE(security->find(";FA;;;SY)"), std::string::npos) << *security;
  } else {
    EXPECT_EQ(*security, windows::kConfigDataSecurity);
  }

  Result<std::vector<std::string>> names = configs_.List();
  ASSERT_TRUE(names.has_value()) << names.error().Text();
  EXPECT_NE(std::find(names->begin(), names->end(), name_), names->end());

  // The mesh's view: load, give it peers, save, load again.
  nativeConfigStore store(name_, configs_);
  Result<tunnelConfig> loaded = store.Load(Context::Background());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(loaded->name, name_);
  EXPECT_EQ(loaded->listenPort, 51820);
  EXPECT_TRUE(loaded->peers.empty());
  peer::Peer p;
  p.PublicKey = Base64Encode(Bytes(1));
  p.PresharedKey = Base64Encode(Bytes(60));
  p.AllowedIPs = {P("10.0.0.2/32"), P("fd00::2/128")};
  p.Endpoint = "[2001:db8::1]:51820";
  p.PersistentKeepalive = 25;
  const std::vector<peer::Peer> peers = {p};
  Result<tunnelConfig> candidate = store.WithPeers(*loaded, peers);
  ASSERT_TRUE(candidate.has_value()) << candidate.error().Text();
  Result<void> written = store.Save(Context::Background(), *candidate);
  ASSERT_TRUE(written.has_value()) << written.error().Text();
  Result<tunnelConfig> reloaded = store.Load(Context::Background());
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().Text();
  EXPECT_EQ(reloaded->peers, peers);
  EXPECT_EQ(reloaded->publicKey, loaded->publicKey);

  // No temporary file is left beside it.
  Result<std::vector<std::string>> entries = files_.ListDirectory(windows::path::Dir(*path));
  ASSERT_TRUE(entries.has_value());
  for (const std::string& entry : *entries)
    EXPECT_FALSE(entry.starts_with(name_) && entry.ends_with(".tmp")) << entry;

  ASSERT_TRUE(configs_.Delete(name_).has_value());
  Result<tunnelConfig> gone = store.Load(Context::Background());
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Text(),
            "loading DPAPI-protected WireGuard tunnel config failed; protected config details were "
            "redacted");
}

}  // namespace
}  // namespace tvn::windowsbackend
