// The WireGuardNT adapter API through the real loader, against the
// wireguard.dll test double that the build puts beside this executable.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "base/hex.h"
#include "base/utf16.h"
#include "platform/windows/adapter_config.h"
#include "platform/windows/win32/win32_wireguard.h"
#include "platform/windows/windows_error.h"
#include "tests/support/process.h"

namespace tvn::windows {
namespace {

using Key = std::array<std::uint8_t, 32>;

// The adapter a child run of this executable reads.
constexpr char kChildAdapterVariable[] = "TVN_WIREGUARD_DOUBLE_TEST_ADAPTER";

// Decodes the hex and copies it into a 32-byte key. Input shorter than 32 bytes leaves the
// remaining bytes zero, and `.value()` assumes the hex is valid.
Key KeyFromHex(std::string_view hex) {
  Key key{};
  const std::vector<std::uint8_t> bytes = HexDecode(hex).value();
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// RFC 7748, section 6.1: Bob's private key, clamped as a driver keeps it, and
// its public key.
const Key kPrivate = KeyFromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
const Key kPrivateClamped =
    KeyFromHex("58ab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e06b");
const Key kPublic = KeyFromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");

// Gives each test peer a distinct key with no real key material, for example all bytes 0x10 for
// the first peer.
Key Filled(std::uint8_t byte) {
  Key key;
  key.fill(byte);
  return key;
}

// 32768 characters covers the longest extended path. The string is resized to the returned length,
// and a failure (return 0) leaves it empty.
std::wstring ExecutablePath() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

// Cuts at the last backslash. A path with no backslash comes back whole, because substr with npos
// keeps everything.
std::wstring DirectoryOf(const std::wstring& path) {
  return path.substr(0, path.rfind(L'\\'));
}

// True for any existing path, directories included.
bool FileExists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Where the double keeps an adapter: test knowledge of the double, not of
// the library.
std::wstring DoubleRecordPath(std::string_view name) {
  return L"C:\\ProgramData\\WireGuardDouble\\" + WideFromUtf8(name) + L".adapter";
}

// Adapter names of their own per process, so that runs never meet.
std::string UniqueName(std::string_view what) {
  // For example, process 4242 and "life" give "tvn-4242-life".
  return Format("tvn-%d-%s", static_cast<int>(GetCurrentProcessId()), what);
}

AdapterConfiguration SetWithPeers(std::size_t peers, std::size_t allowedPerPeer) {
  AdapterConfiguration set;
  set.iface.flags = kInterfaceHasPrivateKey | kInterfaceHasListenPort | kInterfaceReplacePeers;
  set.iface.privateKey = SecretKeyMaterial(kPrivate);
  set.iface.listenPort = 51820;
  for (std::size_t i = 0; i < peers; ++i) {
    AdapterPeer& peer = set.peers.emplace_back();
    peer.flags =
        kPeerHasPublicKey | kPeerHasPersistentKeepalive | kPeerHasEndpoint | kPeerReplaceAllowedIPs;
    peer.publicKey = Filled(static_cast<std::uint8_t>(0x10 + i));
    peer.persistentKeepalive = static_cast<std::uint16_t>(25 + i);
    peer.endpoint = AdapterEndpoint::From(*IPAddr::Parse("203.0.113.5"), 40000);
    for (std::size_t j = 0; j < allowedPerPeer; ++j) {
      peer.allowedIPs.push_back(AdapterAllowedIP::From(
          *IPPrefix::Parse(Format("10.%d.%d.0/24", static_cast<int>(i), static_cast<int>(j)))));
    }
  }
  return set;
}

// What the driver reports after `set` on a new adapter: flags of what each
// record has, the public key of the private key, no replace flags.
AdapterConfiguration ExpectedView(const AdapterConfiguration& set) {
  // Starts from a copy, so the peers and their allowed IPs carry over unchanged; only the flags
  // and keys are rewritten.
  AdapterConfiguration view = set;
  view.iface.flags = kInterfaceHasPublicKey | kInterfaceHasPrivateKey | kInterfaceHasListenPort;
  view.iface.privateKey = SecretKeyMaterial(kPrivateClamped);
  view.iface.publicKey = kPublic;
  for (AdapterPeer& peer : view.peers)
    peer.flags = kPeerHasPublicKey | kPeerHasPersistentKeepalive | kPeerHasEndpoint;
  return view;
}

// Comparisons are made in hex so that a mismatch prints readable bytes.
std::string HexOf(const AdapterConfiguration& configuration) {
  return HexEncode(EncodeAdapterConfiguration(configuration).value());
}

// Runs `program` (this executable or a copy of it) for one disabled child
// test and returns what it printed.
testing::ProcessOutput RunChild(const std::wstring& program, std::string_view test) {
  Result<testing::ProcessOutput> output =
      testing::RunProcess(Utf8FromWide(program),
                          {"--gtest_also_run_disabled_tests", Format("--gtest_filter=%s", test)});
  EXPECT_TRUE(output.has_value()) << (output ? "" : output.error().Text());
  return output.value_or(testing::ProcessOutput{});
}

// The line a child printed after "CHILD ".
std::string ChildLine(const testing::ProcessOutput& output) {
  // The marker is six characters, so the line starts at at+6. With no newline after it, the count
  // becomes huge and the rest of the output is taken. A trailing carriage return is dropped.
  const std::size_t at = output.standard_output.find("CHILD ");
  if (at == std::string::npos) return "(no child line) " + output.standard_output;
  const std::size_t end = output.standard_output.find('\n', at);
  std::string line = output.standard_output.substr(at + 6, end - at - 6);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void PrintChildLine(const std::string& line) {
  // Flushing makes the line reach standard output even if the child ends right after it.
  std::printf("CHILD %s\n", line.c_str());
  std::fflush(stdout);
}

class Win32WireGuardTest : public ::testing::Test {
 protected:
  // Each test loads the library afresh. A failed load stops the test before driver_ is used.
  void SetUp() override {
    Result<std::unique_ptr<Win32WireGuardDriver>> loaded = Win32WireGuardDriver::Load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
    driver_ = std::move(*loaded);
  }

  // Uses the fixed tunnel type "WireGuard". A failure is recorded and null is returned, so callers
  // assert on the result.
  std::unique_ptr<WireGuardAdapter> Create(const std::string& name,
                                           std::optional<Guid> guid = std::nullopt) {
    Result<std::unique_ptr<WireGuardAdapter>> adapter =
        driver_->CreateAdapter(name, "WireGuard", guid);
    EXPECT_TRUE(adapter.has_value()) << (adapter ? "" : adapter.error().Text());
    return adapter ? std::move(*adapter) : nullptr;
  }

  std::unique_ptr<Win32WireGuardDriver> driver_;
};

TEST_F(Win32WireGuardTest, LoadsTheLibraryBesideTheExecutable) {
  EXPECT_TRUE(FileExists(DirectoryOf(ExecutablePath()) + L"\\wireguard.dll"));
  EXPECT_EQ(driver_->RunningDriverVersion().value(), 0x00010000u);
}

TEST_F(Win32WireGuardTest, CreatesConfiguresAndRemovesAnAdapter) {
  const std::string name = UniqueName("life");
  std::unique_ptr<WireGuardAdapter> adapter =
      Create(name, Guid{0xdeadbeef, 0x0102, 0x0304, {5, 6, 7, 8, 9, 10, 11, 12}});
  ASSERT_TRUE(adapter);
  EXPECT_TRUE(FileExists(DoubleRecordPath(name)));
  const NetLuid luid = adapter->Luid().value();
  // Checks only the top 16 bits of the LUID, the field where NET_LUID keeps the interface type.
  EXPECT_EQ(luid.value >> 48, 53u);

  // A new adapter reports an interface with nothing set.
  AdapterConfiguration empty;
  // A new adapter reports only the listen-port flag.
  empty.iface.flags = kInterfaceHasListenPort;
  EXPECT_EQ(HexEncode(adapter->GetConfiguration().value()), HexOf(empty));

  const AdapterConfiguration set = SetWithPeers(2, 2);
  std::vector<std::uint8_t> bytes = EncodeAdapterConfiguration(set).value();
  ASSERT_TRUE(adapter->SetConfiguration(bytes).has_value());
  // The encoded bytes hold the private key, so they are wiped once they have been sent.
  SecureZero(bytes);
  Result<std::vector<std::uint8_t>> read = adapter->GetConfiguration();
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(HexEncode(*read), HexOf(ExpectedView(set)));

  // A new adapter starts down, and each SetState is read back through GetState.
  EXPECT_EQ(adapter->GetState().value(), AdapterState::kDown);
  ASSERT_TRUE(adapter->SetState(AdapterState::kUp).has_value());
  EXPECT_EQ(adapter->GetState().value(), AdapterState::kUp);
  ASSERT_TRUE(adapter->SetState(AdapterState::kDown).has_value());
  EXPECT_EQ(adapter->GetState().value(), AdapterState::kDown);

  // Closing the creating handle removes the adapter.
  adapter.reset();
  EXPECT_FALSE(FileExists(DoubleRecordPath(name)));
  Result<std::unique_ptr<WireGuardAdapter>> gone = driver_->OpenAdapter(name);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Code(), kErrorFileNotFound);
}

TEST_F(Win32WireGuardTest, FailuresKeepTheLibrarysErrorCodes) {
  Result<std::unique_ptr<WireGuardAdapter>> missing = driver_->OpenAdapter(UniqueName("none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Code(), kErrorFileNotFound);
  EXPECT_EQ(missing.error().Text(), "The system cannot find the file specified.");

  const std::string name = UniqueName("dup");
  std::unique_ptr<WireGuardAdapter> adapter = Create(name);
  ASSERT_TRUE(adapter);
  Result<std::unique_ptr<WireGuardAdapter>> duplicate =
      driver_->CreateAdapter(name, "WireGuard", std::nullopt);
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().Code(), kErrorAlreadyExists);

  // Bytes that are no configuration are refused and change nothing.
  const std::vector<std::uint8_t> cut(40, 0);
  Result<void> refused = adapter->SetConfiguration(cut);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Code(), kErrorInvalidParameter);

  // A handle of an adapter removed since stays safe to use and fails.
  Result<std::unique_ptr<WireGuardAdapter>> reader = driver_->OpenAdapter(name);
  ASSERT_TRUE(reader.has_value());
  adapter.reset();
  Result<AdapterState> stale = (*reader)->GetState();
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().Code(), kErrorFileNotFound);
}

TEST_F(Win32WireGuardTest, ReadsAConfigurationLargerThanTheFirstBuffer) {
  std::unique_ptr<WireGuardAdapter> adapter = Create(UniqueName("large"));
  ASSERT_TRUE(adapter);
  // 80 + 30 * (136 + 4 * 24) bytes: several times the first buffer offered.
  const AdapterConfiguration set = SetWithPeers(30, 4);
  ASSERT_GT(AdapterConfigurationSize(set), 4096u);
  ASSERT_TRUE(adapter->SetConfiguration(EncodeAdapterConfiguration(set).value()).has_value());
  Result<std::vector<std::uint8_t>> read = adapter->GetConfiguration();
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(HexEncode(*read), HexOf(ExpectedView(set)));
}

TEST_F(Win32WireGuardTest, AnotherProcessSeesTheAdapter) {
  const std::string name = UniqueName("shared");
  std::unique_ptr<WireGuardAdapter> adapter = Create(name);
  ASSERT_TRUE(adapter);
  ASSERT_TRUE(adapter->SetConfiguration(EncodeAdapterConfiguration(SetWithPeers(3, 1)).value())
                  .has_value());
  ASSERT_TRUE(adapter->SetState(AdapterState::kUp).has_value());
  // The child finds the adapter name in its environment.
  ASSERT_TRUE(SetEnvironmentVariableW(WideFromUtf8(kChildAdapterVariable).c_str(),
                                      WideFromUtf8(name).c_str()));

  // The expected line is built from the parent's own view, so the child must read exactly the same
  // LUID, state and bytes.
  const std::string expected = Format("luid=%d state=1 configuration=%s", adapter->Luid()->value,
                                      HexEncode(adapter->GetConfiguration().value()));
  const testing::ProcessOutput first =
      RunChild(ExecutablePath(), "Win32WireGuardChild.DISABLED_ReadsTheAdapter");
  EXPECT_EQ(first.exit_code, 0) << first.standard_output;
  EXPECT_EQ(ChildLine(first), expected);

  // The child's handle did not create the adapter: closing it left it.
  EXPECT_TRUE(driver_->OpenAdapter(name).has_value());
  EXPECT_EQ(ChildLine(RunChild(ExecutablePath(), "Win32WireGuardChild.DISABLED_ReadsTheAdapter")),
            expected);

  // Closing the creating handle removes the adapter, so the next child's open must fail.
  adapter.reset();
  EXPECT_EQ(ChildLine(RunChild(ExecutablePath(), "Win32WireGuardChild.DISABLED_ReadsTheAdapter")),
            "open failed: code=2");
}

TEST(Win32WireGuardLoadTest, MissingExportIsAClearError) {
  // A system library that is no WireGuardNT library.
  Result<std::unique_ptr<Win32WireGuardDriver>> loaded = Win32WireGuardDriver::Load("version.dll");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(
      loaded.error().Text(),
      "version.dll lacks WireGuardCreateAdapter: The specified procedure could not be found.");
  EXPECT_EQ(loaded.error().Code(), kErrorProcNotFound);
}

// A copy of this executable in a directory without wireguard.dll, started
// from a current directory that has one: the library is searched for only
// beside the executable and in System32, so the copy cannot load it.
TEST(Win32WireGuardLoadTest, MissingLibraryIsAClearError) {
  const std::wstring here = DirectoryOf(ExecutablePath());
  // The current directory holds a wireguard.dll, so a failure in the copy shows the current
  // directory is not searched.
  ASSERT_TRUE(SetCurrentDirectoryW(here.c_str()));
  ASSERT_TRUE(FileExists(here + L"\\wireguard.dll"));

  std::wstring temp(MAX_PATH + 1, L'\0');
  // GetTempPathW ends the path with a backslash, so the name can be appended directly.
  temp.resize(GetTempPathW(static_cast<DWORD>(temp.size()), temp.data()));
  const std::wstring directory =
      temp + WideFromUtf8(Format("tvn-wireguard-load-%d", static_cast<int>(GetCurrentProcessId())));
  // A directory left by an earlier run with the same process id is reused.
  ASSERT_TRUE(CreateDirectoryW(directory.c_str(), nullptr) ||
              GetLastError() == ERROR_ALREADY_EXISTS);
  const std::wstring copy = directory + L"\\alone.exe";
  // FALSE lets the copy overwrite a leftover alone.exe.
  ASSERT_TRUE(CopyFileW(ExecutablePath().c_str(), copy.c_str(), FALSE));

  const testing::ProcessOutput output =
      RunChild(copy, "Win32WireGuardChild.DISABLED_LoadsTheLibrary");
  // The copy and its directory are removed before the checks run.
  DeleteFileW(copy.c_str());
  RemoveDirectoryW(directory.c_str());
  EXPECT_EQ(output.exit_code, 0) << output.standard_output;
  EXPECT_EQ(ChildLine(output),
            "load failed: loading wireguard.dll: The specified module could not be found. "
            "code=126");
}

// Child runs of this executable, started by the tests above.
TEST(Win32WireGuardChild, DISABLED_ReadsTheAdapter) {
  // The DISABLED_ prefix keeps these tests out of normal runs. Run by hand, the variable is
  // missing and the test fails here.
  const char* name = std::getenv(kChildAdapterVariable);
  ASSERT_NE(name, nullptr);
  Result<std::unique_ptr<Win32WireGuardDriver>> driver = Win32WireGuardDriver::Load();
  ASSERT_TRUE(driver.has_value()) << driver.error().Text();
  Result<std::unique_ptr<WireGuardAdapter>> adapter = (*driver)->OpenAdapter(name);
  // A failed open still lets the child exit 0, so the parent compares the printed line rather than
  // the exit code.
  if (!adapter) {
    PrintChildLine(Format("open failed: code=%d", adapter.error().Code().value_or(0)));
    return;
  }
  Result<AdapterState> state = (*adapter)->GetState();
  Result<std::vector<std::uint8_t>> configuration = (*adapter)->GetConfiguration();
  ASSERT_TRUE(state.has_value() && configuration.has_value());
  PrintChildLine(Format("luid=%d state=%d configuration=%s", (*adapter)->Luid()->value,
                        static_cast<int>(*state), HexEncode(*configuration)));
}

TEST(Win32WireGuardChild, DISABLED_LoadsTheLibrary) {
  Result<std::unique_ptr<Win32WireGuardDriver>> driver = Win32WireGuardDriver::Load();
  if (driver) {
    PrintChildLine("loaded");
    return;
  }
  // The error code defaults to 0 when the error carries none.
  PrintChildLine(
      Format("load failed: %s code=%d", driver.error().Text(), driver.error().Code().value_or(0)));
}

}  // namespace
}  // namespace tvn::windows
