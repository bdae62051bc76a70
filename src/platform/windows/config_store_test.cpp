/*
 * Checks ConfigStore against a simulated Windows machine whose paths map onto host files, so tests
 * can both drive the store and inspect or plant the raw protected files beside it. The fixture's
 * SimConfigMachine supplies the store, the simulated file system, its data protection and a
 * fault-injecting file layer that records every file it creates. Tests cover the protection of the
 * "Data" directory and refusal of reparse points, naming rules, the tie between a blob's
 * description and its tunnel name, listing, and that every failing step of a save leaves the
 * previous file untouched with no temporary behind.
 */
#include "platform/windows/config_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/base64.h"
#include "platform/windows/path.h"
#include "platform/windows/sim_config_store_test.h"
#include "platform/windows/tunnel_config_text.h"
#include "platform/windows/tunnel_name.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

namespace fs = std::filesystem;
using testing_config::kConfigDirectory;
using testing_config::SimConfigMachine;

constexpr std::string_view kName = "tvn-0123456789";

// Byte i is seed + i, wrapping past 255; the seeds 1, 50 and 100 keep the public, preshared and
// private keys of Config apart.
KeyBytes Bytes(std::uint8_t seed) {
  KeyBytes key{};
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(seed + i);
  return key;
}

// A parse failure is recorded as a test failure and yields a default prefix, so the test goes on.
IPPrefix P(std::string_view text) {
  Result<IPPrefix> prefix = IPPrefix::Parse(text);
  EXPECT_TRUE(prefix.has_value()) << text;
  return prefix.value_or(IPPrefix());
}

// Only the port differs between the saves of a test, so listenPort shows which save is on disk.
TunnelConfig Config(std::string_view name, std::uint16_t port) {
  TunnelConfig config;
  config.name = name;
  config.iface.privateKey = SecretKey(Bytes(100));
  config.iface.addresses = {P("10.1.2.3/32"), P("fd00::1/128")};
  config.iface.listenPort = port;
  config.iface.dns = {"192.0.2.53"};
  TunnelPeer peer;
  peer.publicKey = Bytes(1);
  peer.presharedKey = SecretKey(Bytes(50));
  peer.allowedIPs = {P("10.0.0.2/32")};
  peer.endpoint = {"fd00::9", 51820};
  peer.persistentKeepalive = 25;
  config.peers = {peer};
  return config;
}

// The text of a configuration: configurations read from a file carry the
// layout of their lines, those made here do not, so they compare by text.
std::string Text(const TunnelConfig& config) {
  Result<SecretBytes> text = RenderTunnelConfig(config);
  EXPECT_TRUE(text.has_value());
  return text ? std::string(text->View()) : std::string();
}

// Built independently of the store, so comparing it with Path() checks where the store puts files.
std::string FilePath(std::string_view name) {
  return path::Join(kConfigDirectory, std::string(name) + ".conf.dpapi");
}

std::vector<std::uint8_t> HostBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteHost(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Sorted, so comparisons do not depend on directory order; tests use it to show no temporary file
// is left.
std::vector<std::string> HostEntries(const fs::path& directory) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool Contains(const std::vector<std::uint8_t>& haystack, std::string_view needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

class ConfigStoreTest : public ::testing::Test {
 protected:
  ConfigStore& store() { return machine_.store(); }
  fs::path Host(std::string_view windowsPath) { return machine_.Host(windowsPath); }

  void MustSave(const TunnelConfig& config, bool overwrite) {
    Result<void> saved = store().Save(config, overwrite);
    ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  }

  // A failed load is recorded and returns an empty configuration, so later checks fail instead of
  // crashing.
  TunnelConfig MustLoad(std::string_view name) {
    Result<TunnelConfig> loaded = store().Load(name);
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().Text());
    return loaded.value_or(TunnelConfig());
  }

  // Protects `text` as the tunnel `description` would have it and puts it
  // where the tunnel `name` is stored.
  void PlantFile(std::string_view name, std::string_view text,
                 std::optional<std::string_view> description) {
    // Bypasses the store: the blob is made directly, and a nullopt description gives one with no
    // description at all.
    ASSERT_TRUE(machine_.sim().CreateDirectories(kConfigDirectory));
    const std::vector<std::uint8_t> plain(text.begin(), text.end());
    Result<std::vector<std::uint8_t>> blob =
        machine_.protection().Protect(plain, description, ProtectionScope::kUser);
    ASSERT_TRUE(blob.has_value());
    WriteHost(Host(FilePath(name)), *blob);
  }

  SimConfigMachine machine_;
};

// The file must hide the key, the section header and the addresses, carry the tunnel name as its
// description, and load back the same way by name and by path.
TEST_F(ConfigStoreTest, SavesProtectedFilesThatLoadBack) {
  const TunnelConfig config = Config(kName, 51820);
  MustSave(config, /*overwrite=*/false);

  const fs::path file = Host(FilePath(kName));
  ASSERT_TRUE(fs::is_regular_file(file));
  const std::vector<std::uint8_t> blob = HostBytes(file);
  // Nothing of the text is readable in the file.
  EXPECT_FALSE(Contains(blob, Base64Encode(Bytes(100))));
  EXPECT_FALSE(Contains(blob, "[Interface]"));
  EXPECT_FALSE(Contains(blob, "10.1.2.3"));

  // The blob holds the text, with the tunnel name as description.
  Result<Unprotected> opened = machine_.protection().Unprotect(blob);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->description, std::optional<std::string>(std::string(kName)));
  Result<SecretBytes> text = RenderTunnelConfig(config);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(opened->plaintext.View(), text->View());

  const TunnelConfig loaded = MustLoad(kName);
  EXPECT_EQ(loaded.name, kName);
  EXPECT_EQ(Text(loaded), Text(config));
  Result<std::string> path = store().Path(kName);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, FilePath(kName));
  Result<TunnelConfig> byPath = store().LoadPath(*path);
  ASSERT_TRUE(byPath.has_value()) << byPath.error().Text();
  EXPECT_EQ(Text(*byPath), Text(config));
}

// Only "Data" gets the store's own security; its parent keeps what the simulation gives inherited
// folders.
TEST_F(ConfigStoreTest, ProtectsTheDataDirectoryItMakes) {
  MustSave(Config(kName, 1), false);
  Result<std::string> data = machine_.sim().ReadSecurity(R"(C:\Program Files\WireGuard\Data)");
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(*data, kConfigDataSecurity);
  // The folder above keeps what it inherits from Program Files.
  Result<std::string> wireGuard = machine_.sim().ReadSecurity(R"(C:\Program Files\WireGuard)");
  ASSERT_TRUE(wireGuard.has_value());
  EXPECT_EQ(*wireGuard, kSimInheritedSecurity);
}

// Even a Load that finds no file gives an existing, unprotected "Data" its protection.
TEST_F(ConfigStoreTest, ProtectsADataDirectoryFoundUnprotected) {
  ASSERT_TRUE(machine_.sim().CreateDirectories(R"(C:\Program Files\WireGuard\Data)"));
  Result<TunnelConfig> missing = store().Load(kName);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsConfigNotFound(missing.error()));
  Result<std::string> data = machine_.sim().ReadSecurity(R"(C:\Program Files\WireGuard\Data)");
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(*data, kConfigDataSecurity);
}

// A directory link at "Data" makes Save, Load and List fail; Load's error is not a not-found, and
// nothing is written into the link's target.
TEST_F(ConfigStoreTest, RefusesADataDirectoryThatIsALink) {
  const fs::path elsewhere = Host(R"(C:\elsewhere)");
  ASSERT_TRUE(machine_.sim().CreateDirectories(R"(C:\elsewhere)"));
  ASSERT_TRUE(machine_.sim().CreateDirectories(R"(C:\Program Files\WireGuard)"));
  std::error_code err;
  fs::create_directory_symlink(elsewhere, Host(R"(C:\Program Files\WireGuard\Data)"), err);
  // Hosts without the right to make directory links skip this test.
  if (err) GTEST_SKIP() << "this host cannot make directory links: " << err.message();

  Result<void> saved = store().Save(Config(kName, 1), true);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().Text(),
            R"(refusing to use C:\Program Files\WireGuard\Data: it is a reparse point)");
  Result<TunnelConfig> loaded = store().Load(kName);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_FALSE(IsConfigNotFound(loaded.error()));
  EXPECT_FALSE(store().List().has_value());
  EXPECT_TRUE(HostEntries(elsewhere).empty());
}

// A file system that reports the reparse-point attribute on one path, as
// Windows does for a mount point or a junction.
class ReparseAt : public FaultyFiles {
 public:
  ReparseAt(Files& inner, std::string path) : FaultyFiles(inner), path_(std::move(path)) {}
  // Matches the path string exactly, so only that spelling is reported as a reparse point.
  Result<FileInfo> Lstat(std::string_view path) override {
    Result<FileInfo> info = FaultyFiles::Lstat(path);
    if (info && path == path_) info->attributes |= kFileAttributeReparsePoint;
    return info;
  }

 private:
  std::string path_;
};

// A reparse attribute alone, with no real link, is enough for refusal, and Configurations is not
// created afterwards.
TEST_F(ConfigStoreTest, RefusesADataDirectoryWithTheReparseAttribute) {
  ReparseAt files(machine_.sim(), R"(C:\Program Files\WireGuard\Data)");
  ConfigStore store(files, machine_.protection());
  Result<void> saved = store.Save(Config(kName, 1), true);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().Text(),
            R"(refusing to use C:\Program Files\WireGuard\Data: it is a reparse point)");
  EXPECT_FALSE(fs::exists(Host(kConfigDirectory)));
  EXPECT_FALSE(store.Load(kName).has_value());
}

// Without overwrite the existing file fails with kErrorFileExists and keeps its bytes; with it the
// file is replaced, and only the target file remains.
TEST_F(ConfigStoreTest, OverwriteOnlyWhenAsked) {
  MustSave(Config(kName, 1), false);
  const std::vector<std::uint8_t> first = HostBytes(Host(FilePath(kName)));

  Result<void> again = store().Save(Config(kName, 2), false);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(HasWindowsCode(again.error(), kErrorFileExists)) << again.error().Text();
  EXPECT_EQ(HostBytes(Host(FilePath(kName))), first);
  EXPECT_EQ(MustLoad(kName).iface.listenPort, 1);

  MustSave(Config(kName, 2), true);
  EXPECT_EQ(MustLoad(kName).iface.listenPort, 2);
  EXPECT_EQ(HostEntries(Host(kConfigDirectory)),
            (std::vector<std::string>{std::string(kName) + ".conf.dpapi"}));
}

// Delete of a missing tunnel gives a not-found error too.
TEST_F(ConfigStoreTest, MissingFileIsRecognisable) {
  Result<TunnelConfig> loaded = store().Load(kName);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(IsConfigNotFound(loaded.error())) << loaded.error().Text();
  EXPECT_TRUE(HasWindowsCode(loaded.error(), kErrorFileNotFound));

  Result<void> deleted = store().Delete(kName);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_TRUE(IsConfigNotFound(deleted.error()));
}

// A reserved device name fails Save, and every name listed fails Load, Path and Delete; the
// configuration directory is never created by any of them.
TEST_F(ConfigStoreTest, RefusesInvalidNames) {
  TunnelConfig config = Config("COM1", 1);
  Result<void> saved = store().Save(config, true);
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().Is(kErrInvalidTunnelName));
  for (const std::string_view name : {"", "a/b", "..", "lpt3.x", "x\\y"}) {
    Result<TunnelConfig> loaded = store().Load(name);
    ASSERT_FALSE(loaded.has_value()) << name;
    EXPECT_TRUE(loaded.error().Is(kErrInvalidTunnelName)) << name;
    EXPECT_FALSE(store().Path(name).has_value()) << name;
    Result<void> deleted = store().Delete(name);
    ASSERT_FALSE(deleted.has_value()) << name;
    EXPECT_TRUE(deleted.error().Is(kErrInvalidTunnelName)) << name;
  }
  EXPECT_FALSE(fs::exists(Host(kConfigDirectory)));
}

// A copied blob keeps its tunnel's description, so under another name it is refused, and not as a
// missing file; a blob with no description gets the same refusal.
TEST_F(ConfigStoreTest, FileMustBelongToItsTunnel) {
  MustSave(Config(kName, 1), false);
  // The blob of one tunnel under the name of another.
  fs::copy_file(Host(FilePath(kName)), Host(FilePath("other")));
  Result<TunnelConfig> other = store().Load("other");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Text(),
            "the protected configuration " + FilePath("other") + " belongs to another tunnel");
  EXPECT_FALSE(IsConfigNotFound(other.error()));

  PlantFile("nodesc", "[Interface]\n", std::nullopt);
  Result<TunnelConfig> noDescription = store().Load("nodesc");
  ASSERT_FALSE(noDescription.has_value());
  EXPECT_EQ(noDescription.error().Text(),
            "the protected configuration " + FilePath("nodesc") + " belongs to another tunnel");
}

// One flipped bit makes unprotecting fail with kErrorInvalidData; an intact blob with bad text
// fails with the file and line, and the message leaves out the key text itself.
TEST_F(ConfigStoreTest, DamagedOrMalformedFilesDoNotLoad) {
  MustSave(Config(kName, 1), false);
  std::vector<std::uint8_t> blob = HostBytes(Host(FilePath(kName)));
  blob[blob.size() / 2] ^= 1;
  WriteHost(Host(FilePath(kName)), blob);
  Result<TunnelConfig> damaged = store().Load(kName);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_TRUE(HasWindowsCode(damaged.error(), kErrorInvalidData)) << damaged.error().Text();

  PlantFile("bad", "[Interface]\nPrivateKey = SECRET-KEY-TEXT\n", "bad");
  Result<TunnelConfig> malformed = store().Load("bad");
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().Text(),
            "reading the configuration in " + FilePath("bad") + ": invalid PrivateKey in line 2");
}

// "zz" is listed though its content does not parse, so List goes by file names alone; each planted
// name breaks one rule: a reserved name, the wrong or uppercase suffix, a temporary-style suffix,
// an empty name, a space.
TEST_F(ConfigStoreTest, ListsEveryValidTunnelFile) {
  MustSave(Config("b-tunnel", 1), false);
  MustSave(Config("a.tunnel", 1), false);
  // A tunnel another program made, whatever it holds, is listed; anything
  // that is no configuration of a valid tunnel name is not.
  PlantFile("zz", "not even a configuration", "zz");
  for (const std::string_view name :
       {"CON.conf.dpapi", "notes.txt", "x.conf", "y.conf.dpapi.1234.tmp", ".conf.dpapi",
        "c.CONF.DPAPI", "bad name.conf.dpapi"})
    WriteHost(Host(path::Join(kConfigDirectory, name)), {1, 2, 3});
  Result<std::vector<std::string>> names = store().List();
  ASSERT_TRUE(names.has_value()) << names.error().Text();
  EXPECT_EQ(*names, (std::vector<std::string>{"a.tunnel", "b-tunnel", "zz"}));

  ASSERT_TRUE(store().Delete("b-tunnel").has_value());
  names = store().List();
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{"a.tunnel", "zz"}));
  Result<TunnelConfig> gone = store().Load("b-tunnel");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(IsConfigNotFound(gone.error()));
}

// With no directory at all the list is empty rather than an error.
TEST_F(ConfigStoreTest, EmptyStoreListsNothing) {
  Result<std::vector<std::string>> names = store().List();
  ASSERT_TRUE(names.has_value()) << names.error().Text();
  EXPECT_TRUE(names->empty());
}

TEST_F(ConfigStoreTest, LoadsAConfigurationFileAnywhere) {
  MustSave(Config(kName, 7), false);
  ASSERT_TRUE(machine_.sim().CreateDirectories(R"(C:\work)"));
  const std::string copy = R"(C:\work\)" + std::string(kName) + ".conf.dpapi";
  fs::copy_file(Host(FilePath(kName)), Host(copy));
  Result<TunnelConfig> loaded = store().LoadPath(copy);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(loaded->iface.listenPort, 7);

  // The name comes from the file name, and the blob must agree with it.
  const std::string renamed = R"(C:\work\renamed.conf.dpapi)";
  fs::copy_file(Host(FilePath(kName)), Host(renamed));
  // The blob still names kName while the file name gives "renamed", so it is refused.
  EXPECT_FALSE(store().LoadPath(renamed).has_value());
  // "x.conf" lacks the suffix and "CON" is a reserved name, so both fail as invalid names before
  // anything is read.
  for (const std::string_view bad : {R"(C:\work\x.conf)", R"(C:\work\CON.conf.dpapi)"}) {
    Result<TunnelConfig> refused = store().LoadPath(bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_TRUE(refused.error().Is(kErrInvalidTunnelName)) << bad;
  }
  // A missing file outside the store is reported as not-found as well.
  Result<TunnelConfig> missing = store().LoadPath(R"(C:\work\missing.conf.dpapi)");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsConfigNotFound(missing.error()));
}

TEST(ConfigPathTest, ProtectedPathsAndTheirNames) {
  struct Case {
    std::string path;
    bool isProtected;
    std::string name;  // empty: no valid tunnel name
  };
  // A trailing separator is dropped before the base name is taken, the suffix on a directory
  // component does not count, and the suffix match is case-sensitive.
  const Case cases[] = {
      {R"(C:\Program Files\WireGuard\Data\Configurations\tvn-1.conf.dpapi)", true, "tvn-1"},
      {R"(C:\x\a.b.conf.dpapi)", true, "a.b"},
      {"rel.conf.dpapi", true, "rel"},
      {R"(C:\x\.conf.dpapi)", true, ""},
      {R"(C:\x\nul.conf.dpapi)", true, ""},
      {R"(C:\x\a.conf)", false, ""},
      {R"(C:\x\a.conf.dpapi.tmp)", false, ""},
      {R"(C:\x\a.CONF.DPAPI)", false, ""},
      {R"(C:\x.conf.dpapi\a)", false, ""},
      {R"(C:\x\a.conf.dpapi\)", true, "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsProtectedPath(c.path), c.isProtected) << c.path;
    Result<std::string> name = TunnelNameOfPath(c.path);
    if (c.name.empty()) {
      ASSERT_FALSE(name.has_value()) << c.path;
      EXPECT_TRUE(name.error().Is(kErrInvalidTunnelName));
    } else {
      ASSERT_TRUE(name.has_value()) << c.path;
      EXPECT_EQ(*name, c.name);
    }
  }
}

// Every step of a save that can fail leaves the previous file as it was and
// no temporary file behind, and reports the step's error code.
TEST_F(ConfigStoreTest, FailedSaveKeepsThePreviousFile) {
  struct Case {
    FileOperation operation;
    // Write, flush, close and replace fail after the temporary exists, so exactly one more file is
    // recorded as created for them.
    bool temporaryCreated;  // whether the failure comes after the temporary file exists
  };
  const Case cases[] = {
      {FileOperation::kKnownFolderPath, false},
      {FileOperation::kCreateDirectories, false},
      {FileOperation::kLstat, false},
      {FileOperation::kApplySecurity, false},
      {FileOperation::kCreateExclusive, false},
      {FileOperation::kWrite, true},
      {FileOperation::kFlush, true},
      {FileOperation::kClose, true},
      {FileOperation::kReplaceFile, true},
  };
  MustSave(Config(kName, 1), false);
  const std::vector<std::uint8_t> previous = HostBytes(Host(FilePath(kName)));
  constexpr std::uint32_t kCode = 1117;  // ERROR_IO_DEVICE
  for (const Case& c : cases) {
    FaultyFiles& faulty = machine_.faulty();
    // Created() accumulates across cases, so each case counts only the files it adds.
    const std::size_t created = faulty.Created().size();
    faulty.FailOn(c.operation, kCode);
    Result<void> saved = store().Save(Config(kName, 2), true);
    // Cleared right after the save, so the checks below and the next case run without the fault.
    faulty.ClearFaults();
    ASSERT_FALSE(saved.has_value()) << static_cast<int>(c.operation);
    EXPECT_TRUE(HasWindowsCode(saved.error(), kCode)) << saved.error().Text();
    EXPECT_EQ(HostBytes(Host(FilePath(kName))), previous) << static_cast<int>(c.operation);
    // The target being the only entry shows the temporary was removed after the failure.
    EXPECT_EQ(HostEntries(Host(kConfigDirectory)),
              (std::vector<std::string>{std::string(kName) + ".conf.dpapi"}))
        << static_cast<int>(c.operation);
    const std::vector<std::string> temporaries = faulty.Created();
    EXPECT_EQ(temporaries.size(), created + (c.temporaryCreated ? 1 : 0))
        << static_cast<int>(c.operation);
    EXPECT_EQ(MustLoad(kName).iface.listenPort, 1);
  }
  // The temporary files were made beside the target.
  for (const std::string& temporary : machine_.faulty().Created())
    EXPECT_EQ(path::Dir(temporary), kConfigDirectory) << temporary;
}

// When both the replace and the removal of the temporary fail, only the replace's code is
// reported.
TEST_F(ConfigStoreTest, FailedCleanUpReportsTheSavesOwnError) {
  MustSave(Config(kName, 1), false);
  machine_.faulty().FailOn(FileOperation::kReplaceFile, kErrorAccessDenied);
  machine_.faulty().FailOn(FileOperation::kDeleteFile, kErrorSharingViolation);
  Result<void> saved = store().Save(Config(kName, 2), true);
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(HasWindowsCode(saved.error(), kErrorAccessDenied));
  EXPECT_FALSE(HasWindowsCode(saved.error(), kErrorSharingViolation));
  EXPECT_EQ(MustLoad(kName).iface.listenPort, 1);
}

// Failures while preparing the directory end the save before any temporary file is created.
TEST_F(ConfigStoreTest, FailedDirectorySetUpWritesNothing) {
  for (const FileOperation operation :
       {FileOperation::kCreateDirectories, FileOperation::kApplySecurity, FileOperation::kLstat}) {
    machine_.faulty().FailOn(operation, kErrorAccessDenied);
    Result<void> saved = store().Save(Config(kName, 1), true);
    machine_.faulty().ClearFaults();
    ASSERT_FALSE(saved.has_value()) << static_cast<int>(operation);
    EXPECT_TRUE(HasWindowsCode(saved.error(), kErrorAccessDenied)) << saved.error().Text();
    EXPECT_TRUE(machine_.faulty().Created().empty());
  }
}

// One clash on creating the temporary is retried with a second creation; when every arranged
// attempt clashes, the save fails with kErrorFileExists and the old file stays.
TEST_F(ConfigStoreTest, TemporaryNameClashesAreRetried) {
  machine_.faulty().FailOn(FileOperation::kCreateExclusive, kErrorFileExists);
  MustSave(Config(kName, 1), false);
  EXPECT_EQ(machine_.faulty().Calls(FileOperation::kCreateExclusive), 2);

  for (int nth = 1; nth <= 4; ++nth)
    machine_.faulty().FailOn(FileOperation::kCreateExclusive, kErrorFileExists, nth);
  Result<void> saved = store().Save(Config(kName, 2), true);
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(HasWindowsCode(saved.error(), kErrorFileExists));
  EXPECT_EQ(MustLoad(kName).iface.listenPort, 1);
}

// A value the text format cannot hold fails during rendering, before any file is created, and the
// error names the tunnel.
TEST_F(ConfigStoreTest, UnwritableConfigurationWritesNothing) {
  TunnelConfig config = Config(kName, 1);
  config.iface.postUp = "a\nb";
  Result<void> saved = store().Save(config, true);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().Text(),
            "writing the configuration of tvn-0123456789: [Interface]: PostUp cannot be written");
  EXPECT_TRUE(machine_.faulty().Created().empty());
}

}  // namespace
}  // namespace tvn::windows
