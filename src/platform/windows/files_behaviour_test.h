// The behaviours every Files implementation shares, written once: each test
// file that includes this instantiates FilesBehaviourTest with a factory of
// its environment (the simulated machine, the real API under Wine).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/files.h"
#include "platform/windows/path.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows::testing_files {

// A host directory of its own, removed with everything in it.
class HostTempDir {
 public:
  // The name joins two random_device draws, so parallel runs are unlikely to share a directory;
  // create_directories here throws if it cannot make it.
  HostTempDir() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("tvn-files-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  HostTempDir(const HostTempDir&) = delete;
  HostTempDir& operator=(const HostTempDir&) = delete;
  // The error_code overload keeps the destructor from throwing; whatever cannot be removed is left
  // behind.
  ~HostTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// What an implementation's test file supplies: its Files, an empty root, and a way to make links
// that does not go through Files.
class FilesEnvironment {
 public:
  virtual ~FilesEnvironment() = default;
  virtual Files& files() = 0;
  // The Windows path of an empty directory the test may fill.
  virtual std::string Root() const = 0;
  // Makes `link` a symbolic link to `target` (both Windows paths) behind the
  // files' back; false when this environment cannot make links.
  virtual bool MakeSymlink(const std::string& link, const std::string& target) = 0;
};

using FilesEnvironmentFactory = std::unique_ptr<FilesEnvironment> (*)();

inline std::vector<std::uint8_t> Bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// The cast to unsigned char keeps tolower away from negative values; folder and executable names
// are compared lower-case because their case may vary.
inline std::string Lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// SetUp builds a new environment for each test, so every test starts from an empty Root.
class FilesBehaviourTest : public ::testing::TestWithParam<FilesEnvironmentFactory> {
 protected:
  void SetUp() override { env_ = GetParam()(); }

  Files& files() { return env_->files(); }
  // Joins a relative Windows path onto the root, e.g. At(R"(a\b)") names b inside a under the
  // root.
  std::string At(std::string_view relative) const { return path::Join(env_->Root(), relative); }

  // A new file with `content`, written the way the stores write theirs.
  void WriteNew(const std::string& path, std::string_view content) {
    // Create, write, flush, close, in that order. An ASSERT failing here returns only from this
    // helper; the test goes on, but it is already marked failed.
    auto file = files().CreateExclusive(path);
    ASSERT_TRUE(file) << file.error().Text();
    ASSERT_TRUE((*file)->Write(Bytes(content)));
    ASSERT_TRUE((*file)->Flush());
    ASSERT_TRUE((*file)->Close());
  }

  // A failed read returns its error text in angle brackets instead of stopping the test, so an
  // EXPECT_EQ on the result shows the error.
  std::string ReadText(const std::string& path) {
    auto data = files().ReadFile(path);
    if (!data) return "<" + data.error().Text() + ">";
    return {data->begin(), data->end()};
  }

  std::unique_ptr<FilesEnvironment> env_;
};

// Each known folder must be an absolute path to a directory whose last element matches the
// expected name in any case.
TEST_P(FilesBehaviourTest, KnownFoldersAndExecutablePathAreAbsolute) {
  struct Case {
    KnownFolder folder;
    std::string base;
  };
  for (const Case& c : {Case{KnownFolder::kProgramData, "programdata"},
                        Case{KnownFolder::kProgramFiles, "program files"}}) {
    auto folder = files().KnownFolderPath(c.folder);
    ASSERT_TRUE(folder) << folder.error().Text();
    EXPECT_TRUE(path::IsAbs(*folder)) << *folder;
    EXPECT_EQ(Lower(path::Base(*folder)), c.base) << *folder;
    auto info = files().Lstat(*folder);
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_EQ(info->kind, FileKind::kDirectory) << *folder;
  }
  auto executable = files().ExecutablePath();
  ASSERT_TRUE(executable) << executable.error().Text();
  EXPECT_TRUE(path::IsAbs(*executable)) << *executable;
  EXPECT_TRUE(Lower(*executable).ends_with(".exe")) << *executable;
}

TEST_P(FilesBehaviourTest, CreateDirectoriesMakesEveryMissingElement) {
  const std::string deepest = At(R"(a\b\c)");
  ASSERT_TRUE(files().CreateDirectories(deepest));
  // Checks every level of the path, not only the deepest, and that Lstat's attributes agree with
  // Attributes for each.
  for (const std::string& dir : {At("a"), At(R"(a\b)"), deepest}) {
    auto info = files().Lstat(dir);
    ASSERT_TRUE(info) << dir << ": " << info.error().Text();
    EXPECT_EQ(info->kind, FileKind::kDirectory) << dir;
    EXPECT_NE(info->attributes & kFileAttributeDirectory, 0u) << dir;
    EXPECT_EQ(info->attributes & kFileAttributeReparsePoint, 0u) << dir;
    auto attributes = files().Attributes(dir);
    ASSERT_TRUE(attributes) << attributes.error().Text();
    EXPECT_EQ(*attributes, info->attributes) << dir;
  }
  // Existing directories are fine, also with a trailing separator.
  EXPECT_TRUE(files().CreateDirectories(deepest));
  // The same directory with a trailing backslash, then the root itself.
  EXPECT_TRUE(files().CreateDirectories(At("a") + "\\"));
  EXPECT_TRUE(files().CreateDirectories(env_->Root()));

  // A file in the way.
  WriteNew(At("file"), "x");
  // A directory onto an existing file gives already-exists; one beneath a file gives
  // path-not-found, because a file cannot be a parent.
  auto over = files().CreateDirectories(At("file"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Code(), kErrorAlreadyExists) << over.error().Text();
  auto under = files().CreateDirectories(At(R"(file\sub)"));
  ASSERT_FALSE(under);
  EXPECT_EQ(under.error().Code(), kErrorPathNotFound) << under.error().Text();
}

TEST_P(FilesBehaviourTest, WrittenFileReadsBackWithItsMetadata) {
  struct Case {
    std::string name;
    std::string content;
  };
  // The binary case keeps a leading zero byte through its explicit length of 6, and holds "\r\n"
  // and 0x1A, bytes a text-mode write or read would alter.
  const Case cases[] = {
      {"empty", ""},
      {"small.conf.dpapi", "[Interface]\nPrivateKey = x\n"},
      {"binary", std::string("\0\x01\xff\r\n\x1a", 6)},
      {"large", std::string(300000, 'z')},
  };
  for (const Case& c : cases) {
    const std::string path = At(c.name);
    auto file = files().CreateExclusive(path);
    ASSERT_TRUE(file) << file.error().Text();
    // In two writes, to see that the second does not overwrite the first.
    const std::size_t half = c.content.size() / 2;
    ASSERT_TRUE((*file)->Write(Bytes(std::string_view(c.content).substr(0, half))));
    ASSERT_TRUE((*file)->Write(Bytes(std::string_view(c.content).substr(half))));
    ASSERT_TRUE((*file)->Flush());
    ASSERT_TRUE((*file)->Close());
    EXPECT_EQ(ReadText(path), c.content) << c.name;
    auto info = files().Lstat(path);
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_EQ(info->kind, FileKind::kRegular) << c.name;
    EXPECT_EQ(info->size, c.content.size()) << c.name;
    EXPECT_EQ(info->attributes & (kFileAttributeDirectory | kFileAttributeReparsePoint), 0u)
        << c.name;
  }
}

// After Close, both Write and a second Close must fail with invalid-handle, and the late write
// must not reach the file.
TEST_P(FilesBehaviourTest, ClosedFileRefusesMoreWork) {
  auto file = files().CreateExclusive(At("closed"));
  ASSERT_TRUE(file) << file.error().Text();
  ASSERT_TRUE((*file)->Close());
  auto write = (*file)->Write(Bytes("late"));
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().Code(), kErrorInvalidHandle) << write.error().Text();
  auto close = (*file)->Close();
  ASSERT_FALSE(close);
  EXPECT_EQ(close.error().Code(), kErrorInvalidHandle) << close.error().Text();
  EXPECT_EQ(ReadText(At("closed")), "");
}

// The file leaves this scope without Close; its destructor must close it and keep what was
// written.
TEST_P(FilesBehaviourTest, DroppedFileIsClosed) {
  {
    auto file = files().CreateExclusive(At("dropped"));
    ASSERT_TRUE(file) << file.error().Text();
    ASSERT_TRUE((*file)->Write(Bytes("kept")));
  }
  // Deleting a file that is still open fails on Windows.
  EXPECT_EQ(ReadText(At("dropped")), "kept");
  EXPECT_TRUE(files().DeleteFile(At("dropped")));
}

// The failure must leave the first file's content as it was and read exactly in FileError's
// wording.
TEST_P(FilesBehaviourTest, CreateExclusiveRefusesAnExistingFile) {
  WriteNew(At("taken"), "first");
  auto again = files().CreateExclusive(At("taken"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Code(), kErrorFileExists) << again.error().Text();
  EXPECT_EQ(again.error().Text(), "create " + At("taken") + ": The file exists.");
  EXPECT_EQ(ReadText(At("taken")), "first");
}

TEST_P(FilesBehaviourTest, MissingEntriesGiveFileOrPathNotFound) {
  ASSERT_TRUE(files().CreateDirectories(At("present")));
  struct Case {
    std::string relative;
    std::uint32_t code;
  };
  // File-not-found when only the last element is missing, path-not-found when a parent directory
  // is missing.
  const Case cases[] = {
      {"missing", kErrorFileNotFound},
      {R"(present\missing)", kErrorFileNotFound},
      {R"(missing\x)", kErrorPathNotFound},
      {R"(missing\deeper\x)", kErrorPathNotFound},
  };
  for (const Case& c : cases) {
    const std::string path = At(c.relative);
    std::vector<std::pair<std::string, Error>> failures;
    // Generic so that results of any type can be collected; a success is reported at once, and
    // each failure is kept for the checks below.
    auto collect = [&](std::string_view what, const auto& result) {
      if (result) {
        ADD_FAILURE() << what << " " << path << " succeeded";
      } else {
        failures.emplace_back(std::string(what), result.error());
      }
    };
    collect("Lstat", files().Lstat(path));
    collect("Attributes", files().Attributes(path));
    collect("ReadFile", files().ReadFile(path));
    collect("DeleteFile", files().DeleteFile(path));
    collect("ReadSecurity", files().ReadSecurity(path));
    collect("ApplySecurity", files().ApplySecurity(path, "O:SYG:SYD:PAI(A;;FA;;;SY)"));
    collect("ReplaceFile from", files().ReplaceFile(path, At("present\\target")));
    // Each failure must carry the expected code, both as its own code and through HasWindowsCode,
    // and must name the path in its text.
    for (const auto& [what, err] : failures) {
      EXPECT_EQ(err.Code(), c.code) << what << " " << path << ": " << err.Text();
      EXPECT_TRUE(HasWindowsCode(err, c.code)) << what;
      EXPECT_NE(err.Text().find(path), std::string::npos) << what << ": " << err.Text();
    }
    // A new file in a missing directory.
    if (c.code == kErrorPathNotFound) {
      auto created = files().CreateExclusive(path);
      ASSERT_FALSE(created) << path;
      EXPECT_EQ(created.error().Code(), kErrorPathNotFound) << created.error().Text();
    }
  }
  // The exact wording: the "read" operation, the path, then the system's message.
  auto read = files().ReadFile(At("missing"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text(),
            "read " + At("missing") + ": The system cannot find the file specified.");
  // A missing directory to list gives path-not-found, not file-not-found.
  auto list = files().ListDirectory(At("missing"));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Code(), kErrorPathNotFound) << list.error().Text();
}

TEST_P(FilesBehaviourTest, ReplaceFileMovesOverTheTarget) {
  WriteNew(At("state"), "old state");
  WriteNew(At("next.tmp"), "new state");
  ASSERT_TRUE(files().ReplaceFile(At("next.tmp"), At("state")));
  EXPECT_EQ(ReadText(At("state")), "new state");
  auto gone = files().Lstat(At("next.tmp"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Code(), kErrorFileNotFound);

  // A target that does not exist yet.
  WriteNew(At("first.tmp"), "first");
  ASSERT_TRUE(files().ReplaceFile(At("first.tmp"), At("fresh")));
  EXPECT_EQ(ReadText(At("fresh")), "first");

  // Sorted because the listing order is unspecified; only the two targets may remain, with no .tmp
  // file left behind.
  auto names = files().ListDirectory(env_->Root());
  ASSERT_TRUE(names) << names.error().Text();
  std::ranges::sort(*names);
  EXPECT_EQ(*names, (std::vector<std::string>{"fresh", "state"}));

  // A directory is never replaced; the source stays.
  ASSERT_TRUE(files().CreateDirectories(At("dir")));
  WriteNew(At("other.tmp"), "other");
  // A directory target is refused with access-denied, and the source file must still hold its
  // content.
  auto ontoDirectory = files().ReplaceFile(At("other.tmp"), At("dir"));
  ASSERT_FALSE(ontoDirectory);
  EXPECT_EQ(ontoDirectory.error().Code(), kErrorAccessDenied) << ontoDirectory.error().Text();
  EXPECT_EQ(ReadText(At("other.tmp")), "other");

  // A target directory that does not exist.
  auto nowhere = files().ReplaceFile(At("other.tmp"), At(R"(missing\x)"));
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().Code(), kErrorPathNotFound) << nowhere.error().Text();
  EXPECT_EQ(ReadText(At("other.tmp")), "other");
}

TEST_P(FilesBehaviourTest, DeleteFileRemovesFilesOnly) {
  WriteNew(At("doomed"), "x");
  ASSERT_TRUE(files().DeleteFile(At("doomed")));
  auto info = files().Lstat(At("doomed"));
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Code(), kErrorFileNotFound);

  ASSERT_TRUE(files().CreateDirectories(At("dir")));
  // DeleteFile on a directory fails with access-denied.
  auto directory = files().DeleteFile(At("dir"));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Code(), kErrorAccessDenied) << directory.error().Text();
}

// A fresh root lists as empty. Only the root's own entries are named, so "inner" and "hidden"
// under "sub" must not appear.
TEST_P(FilesBehaviourTest, ListDirectoryNamesFilesAndDirectories) {
  auto empty = files().ListDirectory(env_->Root());
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->empty());

  WriteNew(At("b.conf.dpapi"), "1");
  WriteNew(At("a.conf.dpapi"), "2");
  ASSERT_TRUE(files().CreateDirectories(At(R"(sub\inner)")));
  WriteNew(At(R"(sub\hidden)"), "3");
  auto names = files().ListDirectory(env_->Root());
  ASSERT_TRUE(names) << names.error().Text();
  std::ranges::sort(*names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a.conf.dpapi", "b.conf.dpapi", "sub"}));
}

// Skipped where the environment cannot make links. Both Lstat and Attributes must report the
// link's own reparse-point attribute rather than its target's.
TEST_P(FilesBehaviourTest, LstatReportsALinkItself) {
  WriteNew(At("target"), "content");
  if (!env_->MakeSymlink(At("link"), At("target")))
    GTEST_SKIP() << "this environment makes no links";
  auto info = files().Lstat(At("link"));
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->kind, FileKind::kSymlink);
  EXPECT_NE(info->attributes & kFileAttributeReparsePoint, 0u) << info->attributes;
  auto attributes = files().Attributes(At("link"));
  ASSERT_TRUE(attributes) << attributes.error().Text();
  EXPECT_NE(*attributes & kFileAttributeReparsePoint, 0u) << *attributes;
  // The target itself is a plain file.
  EXPECT_EQ(files().Lstat(At("target")).value().kind, FileKind::kRegular);
}

// Empty text, text that is not SDDL, and text without an owner part must all fail with
// invalid-parameter.
TEST_P(FilesBehaviourTest, RefusesMalformedSecurityText) {
  WriteNew(At("file"), "x");
  for (const std::string_view sddl : {"", "garbage", "G:SYD:PAI(A;;FA;;;SY)"}) {
    auto applied = files().ApplySecurity(At("file"), sddl);
    ASSERT_FALSE(applied) << sddl;
    EXPECT_EQ(applied.error().Code(), kErrorInvalidParameter)
        << sddl << ": " << applied.error().Text();
  }
}

// With a 4-byte buffer the 10 bytes would come as 4, 4, 2, then 0; the test only requires that no
// read exceeds the buffer and that the pieces join up in order.
TEST_P(FilesBehaviourTest, OpenForReadingReadsInPieces) {
  WriteNew(At("source"), "0123456789");
  auto file = files().OpenForReading(At("source"));
  ASSERT_TRUE(file) << file.error().Text();
  std::vector<std::uint8_t> buffer(4);
  std::string seen;
  for (;;) {
    auto got = (*file)->Read(buffer);
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_LE(*got, buffer.size());
    if (*got == 0) break;
    seen.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
  }
  EXPECT_EQ(seen, "0123456789");

  auto missing = files().OpenForReading(At("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Code(), kErrorFileNotFound) << missing.error().Text();
}

// "full" holds "inner", so it cannot be removed until "inner" is gone; after that, removing it
// again must give file-not-found.
TEST_P(FilesBehaviourTest, RemoveEmptyDirectoryRefusesOneThatHoldsAnything) {
  ASSERT_TRUE(files().CreateDirectories(At(R"(full\inner)")));
  auto full = files().RemoveEmptyDirectory(At("full"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Code(), kErrorDirNotEmpty) << full.error().Text();

  ASSERT_TRUE(files().RemoveEmptyDirectory(At(R"(full\inner)")));
  ASSERT_TRUE(files().RemoveEmptyDirectory(At("full")));
  auto gone = files().Lstat(At("full"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Code(), kErrorFileNotFound);

  auto missing = files().RemoveEmptyDirectory(At("full"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Code(), kErrorFileNotFound) << missing.error().Text();
}

TEST_P(FilesBehaviourTest, RemoveTreeRemovesEverythingBeneathAndNotWhatALinkLeadsTo) {
  ASSERT_TRUE(files().CreateDirectories(At(R"(tree\a\b)")));
  WriteNew(At(R"(tree\top)"), "1");
  WriteNew(At(R"(tree\a\b\deep)"), "2");
  WriteNew(At("outside"), "kept");
  // False where the environment makes no links; then the link check after the removal is skipped.
  const bool linked = env_->MakeSymlink(At(R"(tree\a\link)"), At("outside"));

  // The whole tree must go, and if a link was made, the file it points at must keep its content.
  ASSERT_TRUE(files().RemoveTree(At("tree")));
  auto gone = files().Lstat(At("tree"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Code(), kErrorFileNotFound);
  if (linked) {
    EXPECT_EQ(ReadText(At("outside")), "kept");
  }

  // Already gone, and a single file.
  EXPECT_TRUE(files().RemoveTree(At("tree")));
  ASSERT_TRUE(files().RemoveTree(At("outside")));
  EXPECT_FALSE(files().Lstat(At("outside")));
}

}  // namespace tvn::windows::testing_files
