// Damaged state files, exhaustively over a small one: every single-byte
// change is refused as a whole, never half read.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/windowsstate/store.h"
#include "platform/windowsstate/test_enrollments.h"
#include "platform/windowsstate/test_machine.h"

namespace tvn::windowsstate {
namespace {

using test::kStatePath;
using test::TestCheckpoint;
using test::TestMachine;
using test::TestNetworkKey;

const Context kBackground = Context::Background();
constexpr std::uint8_t kFlips[] = {0x01, 0x80, 0xff};

// Overwrites the state file's bytes in place (every variant has the same
// size): thousands of variants need neither a flush to the disk nor the
// flush some file systems make when a truncated file is closed.
void PutState(const std::filesystem::path& host, const std::vector<std::uint8_t>& bytes) {
  ASSERT_EQ(std::filesystem::file_size(host), bytes.size());
  std::fstream out(host, std::ios::binary | std::ios::in | std::ios::out);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << host;
}

struct Prepared {
  TestMachine machine;
  std::shared_ptr<Store> store;
  meshprofile::Enrollment enrollment;
  std::vector<std::uint8_t> blob;
  std::string plaintext;
};

// A state of one mesh with a checkpoint and a Network Key.
void Prepare(Prepared& p) {
  p.store = p.machine.MustNew();
  ASSERT_NE(p.store, nullptr);
  Result<meshprofile::Enrollment> made = test::TestEnrollment(1, {.ListenPort = 50001});
  ASSERT_TRUE(made.has_value());
  p.enrollment = *made;
  const std::string id = p.enrollment.Profile().ID;
  ASSERT_TRUE(p.store->SaveIfAbsent(kBackground, p.enrollment).has_value());
  ASSERT_TRUE(
      p.store->Checkpoints(id)->Save(kBackground, TestCheckpoint(1, "r1", true)).has_value());
  ASSERT_TRUE(p.store->SetNetworkKey(kBackground, id, TestNetworkKey(1)).has_value());
  p.blob = p.machine.StateBytes().value_or(std::vector<std::uint8_t>{});
  p.plaintext = p.machine.StatePlaintext();
  ASSERT_FALSE(p.blob.empty());
}

TEST(CorruptionTest, EverySingleByteChangeOfTheProtectedFileIsCorrupt) {
  Prepared p;
  ASSERT_NO_FATAL_FAILURE(Prepare(p));
  const std::filesystem::path host = p.machine.Host(kStatePath);
  int refused = 0;
  int changes = 0;
  for (std::size_t at = 0; at < p.blob.size(); ++at) {
    for (const std::uint8_t flip : kFlips) {
      std::vector<std::uint8_t> changed = p.blob;
      changed[at] ^= flip;
      ASSERT_NO_FATAL_FAILURE(PutState(host, changed));
      ++changes;
      Result<std::vector<meshprofile::Enrollment>> all = p.store->LoadAll(kBackground);
      if (all) {
        ADD_FAILURE() << "byte " << at << " ^ " << int{flip} << " was read";
      } else if (all.error().SameAs(ErrCorruptState)) {
        ++refused;
      } else {
        ADD_FAILURE() << "byte " << at << " ^ " << int{flip} << ": " << all.error().Text();
      }
    }
  }
  // The untouched file still reads.
  ASSERT_NO_FATAL_FAILURE(PutState(host, p.blob));
  ASSERT_TRUE(p.store->LoadAll(kBackground).has_value());
  EXPECT_EQ(refused, changes);
  std::printf(
      "single-byte changes of a %zu-byte protected state file: %d, refused as corrupt: %d\n",
      p.blob.size(), changes, refused);
  RecordProperty("changes", changes);
  RecordProperty("refused", refused);
}

// Damage that the protection layer cannot see: each byte of the plaintext
// changed and protected again. The state is either refused whole or read
// whole as the valid state the bytes now say: the enrollment read is exactly
// the record on disk (a change of an input such as the listen port or the
// creation time makes another valid record; a change of anything derived is
// refused).
TEST(CorruptionTest, EverySingleByteChangeOfThePlaintextIsRefusedOrValid) {
  Prepared p;
  ASSERT_NO_FATAL_FAILURE(Prepare(p));
  const std::filesystem::path host = p.machine.Host(kStatePath);
  const std::size_t recordStart = p.plaintext.find(R"({"version":2,)");
  const std::size_t recordEnd = p.plaintext.find('}', recordStart) + 1;
  ASSERT_NE(recordStart, std::string::npos);
  int refused = 0;
  int read = 0;
  int readInRecord = 0;
  for (std::size_t at = 0; at < p.plaintext.size(); ++at) {
    for (const std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
      std::string changed = p.plaintext;
      changed[at] = static_cast<char>(static_cast<std::uint8_t>(changed[at]) ^ flip);
      const std::span<const std::uint8_t> bytes(
          reinterpret_cast<const std::uint8_t*>(changed.data()), changed.size());
      Result<std::vector<std::uint8_t>> blob = p.machine.protection().Protect(
          bytes, std::string_view(kProtectionDescription), windows::ProtectionScope::kLocalMachine);
      ASSERT_TRUE(blob.has_value());
      ASSERT_NO_FATAL_FAILURE(PutState(host, *blob));
      Result<std::vector<meshprofile::Enrollment>> all = p.store->LoadAll(kBackground);
      if (!all) {
        EXPECT_TRUE(all.error().SameAs(ErrCorruptState))
            << "byte " << at << ": " << all.error().Text();
        ++refused;
        continue;
      }
      ++read;
      ASSERT_EQ(all->size(), 1u) << "byte " << at;
      EXPECT_EQ(test::TestRecord((*all)[0]), changed.substr(recordStart, recordEnd - recordStart))
          << "byte " << at;
      if (at >= recordStart && at < recordEnd) {
        ++readInRecord;
      } else {
        EXPECT_TRUE((*all)[0].Equal(p.enrollment)) << "byte " << at;
      }
    }
  }
  std::printf(
      "single-byte changes of a %zu-byte plaintext: refused %d, read as another valid "
      "state %d (%d of them inside the record)\n",
      p.plaintext.size(), refused, read, readInRecord);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace tvn::windowsstate
