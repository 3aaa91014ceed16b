#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <tuple>

#include "platform/fsutil/errors.h"
#include "install/harnessconfig/internal.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::harnessconfig {
namespace {

using zv::testing::ReadFile;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

constexpr const char* kEmptySHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Fingerprint, AbsentAndEmptyFilesShareTheFingerprintOfEmptyInput) {
  TempDir dir;
  auto absent = ReadFingerprint(dir.Join("missing.json"));
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent->fingerprint, kEmptySHA256);
  EXPECT_EQ(absent->bytes, "");
  WriteFile(dir.Join("empty.json"), "");
  EXPECT_EQ(ReadFingerprint(dir.Join("empty.json"))->fingerprint, kEmptySHA256);
  WriteFile(dir.Join("abc"), "abc");
  EXPECT_EQ(ReadFingerprint(dir.Join("abc"))->fingerprint,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Fingerprint, UnreadableFileIsAReadFailure) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.Join("folder.json").c_str(), 0700), 0);
  auto r = ReadFingerprint(dir.Join("folder.json"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), ErrReadOrWrite()));
  EXPECT_EQ(r.error().Message().rfind("harnessconfig: read or write failed: read \"", 0), 0u)
      << r.error().Message();
}

TEST(Normalized, RefusesBlankPathsAndResolvesRelativeOnes) {
  auto blank = Normalized(Source{" \t "});
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Message(), "harnessconfig: path is required");
  EXPECT_TRUE(errors::Is(blank.error(), ErrInvalidEdit()));
  ASSERT_NE(errors::As<ValidationError>(blank.error()), nullptr);
  EXPECT_EQ(errors::As<ValidationError>(blank.error())->Message, "path is required");

  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  auto rel = Normalized(Source{"sub/../.mcp.json"});
  ASSERT_TRUE(rel.ok());
  EXPECT_EQ(rel->Path, std::string(cwd) + "/.mcp.json");
  EXPECT_EQ(rel->BackupKind, "harness-config");

  Source kept{"/a/b.json", FormatCodexTOML, "/a", "/h", "mcp-json"};
  auto k = Normalized(kept);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->BackupKind, "mcp-json");
  EXPECT_EQ(k->Format, FormatCodexTOML);
  EXPECT_EQ(k->AllowlistRoot, "/a");
  EXPECT_EQ(k->Home, "/h");
}

TEST(ValidatePath, AllowlistRootRefusesLinkedFoldersAndLinksLeadingOut) {
  TempDir root, outside;
  ASSERT_EQ(::mkdir(root.Join("real").c_str(), 0700), 0);
  WriteFile(root.Join("real/settings.json"), "{}");
  WriteFile(outside.Join("settings.json"), "{}");
  ASSERT_EQ(::symlink(outside.path().c_str(), root.Join("linked").c_str()), 0);
  ASSERT_EQ(::symlink(root.Join("real/settings.json").c_str(), root.Join("inside.json").c_str()),
            0);
  ASSERT_EQ(::symlink(outside.Join("settings.json").c_str(), root.Join("escape.json").c_str()), 0);
  ASSERT_EQ(::symlink(root.Join("nothing").c_str(), root.Join("dangling.json").c_str()), 0);

  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {root.Join("real/settings.json"), true},
      {root.Join("real/new/settings.json"), true},  // missing components end the check
      {root.path(), true},
      {root.Join("inside.json"), true},  // a link to a file inside the root
      {root.Join("linked/settings.json"), false},
      {root.Join("escape.json"), false},  // a link leading out of the root
      {outside.Join("settings.json"), false},
      {root.Join("dangling.json"), false},  // a final link must resolve
  };
  for (const auto& c : cases) {
    Error err = ValidatePath(Source{c.path, FormatClaudeJSON, root.path()});
    EXPECT_EQ(!err, c.ok) << c.path << ": " << err.Message();
    if (err) {
      EXPECT_TRUE(errors::Is(err, ErrInvalidEdit())) << err.Message();
    }
  }
  Error linked =
      ValidatePath(Source{root.Join("linked/settings.json"), FormatClaudeJSON, root.path()});
  EXPECT_EQ(linked.Message(), "harnessconfig: path \"" + root.Join("linked/settings.json") +
                                  "\" outside allowlist root \"" + root.path() + "\"");
  EXPECT_FALSE(ValidatePath(Source{outside.Join("settings.json")}));  // no root: anything goes
}

TEST(ResolveZolvaneHome, OverrideThenEnvironmentAsItIsThenUserHome) {
  ScopedHome home;
  ScopedEnv env;
  EXPECT_EQ(*ResolveZolvaneHome("/over"), "/over");
  env.Set("ZOLVANE_HOME", " /zh ");
  EXPECT_EQ(*ResolveZolvaneHome(""), " /zh ");
  EXPECT_EQ(*ResolveZolvaneHome("/over"), "/over");
  env.Set("ZOLVANE_HOME", "");
  EXPECT_EQ(*ResolveZolvaneHome(""), home.home() + "/.zolvane");
  env.Unset("ZOLVANE_HOME");
  EXPECT_EQ(*ResolveZolvaneHome(""), home.home() + "/.zolvane");
  env.Unset("HOME");
  EXPECT_FALSE(ResolveZolvaneHome("").ok());
}

struct WriteStep : ::testing::Test {
  ScopedHome home;
  TempDir dir;
  std::string path = dir.Join("settings.json");
  Source src() const {
    Source s{path};
    s.BackupKind = "mcp-json";
    return *Normalized(s);
  }
  std::vector<std::string> backups() const {
    std::vector<std::string> out;
    std::string folder = home.zolvane_home() + "/backups/mcp-json";
    if (DIR* d = ::opendir(folder.c_str())) {
      while (auto* e = ::readdir(d))
        if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..")
          out.push_back(folder + "/" + e->d_name);
      ::closedir(d);
    }
    return out;
  }
};

TEST_F(WriteStep, ReplacesTheFileAfterCopyingItToABackup) {
  WriteFile(path, "old bytes");
  ::chmod(path.c_str(), 0644);
  auto fp = ReadFingerprint(path)->fingerprint;
  auto backup = CommitWrite(src(), fp, path, "before", "after", true);
  ASSERT_TRUE(backup.ok()) << backup.error().Message();
  EXPECT_EQ(ReadFile(path), "after");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_EQ(*backup, backups()[0]);
  EXPECT_EQ(ReadFile(*backup), "old bytes");
}

TEST_F(WriteStep, NewFileGetsItsFolderAndNoBackup) {
  path = dir.Join("a/b/.mcp.json");
  auto backup = CommitWrite(src(), kEmptySHA256, path, "x", "new", true);
  ASSERT_TRUE(backup.ok()) << backup.error().Message();
  EXPECT_EQ(*backup, "");
  EXPECT_EQ(ReadFile(path), "new");
  struct stat st;
  ASSERT_EQ(::stat(dir.Join("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_TRUE(backups().empty());
}

TEST_F(WriteStep, EmptyOldFileIsNotBackedUp) {
  WriteFile(path, "");
  auto backup = CommitWrite(src(), kEmptySHA256, path, "", "{}", true);
  ASSERT_TRUE(backup.ok());
  EXPECT_EQ(*backup, "");
  EXPECT_EQ(ReadFile(path), "{}");
  EXPECT_TRUE(backups().empty());
}

TEST_F(WriteStep, WritesNothingWhenNothingChanges) {
  WriteFile(path, "same");
  struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
  auto fp = ReadFingerprint(path)->fingerprint;
  for (auto [before, after, changed] : {std::tuple{"a", "b", false}, std::tuple{"a", "a", true}}) {
    auto backup = CommitWrite(src(), fp, path, before, after, changed);
    ASSERT_TRUE(backup.ok());
    EXPECT_EQ(*backup, "");
  }
  // A missing parent folder is not made for an edit that writes nothing.
  std::string ghost = dir.Join("ghost/.mcp.json");
  ASSERT_TRUE(CommitWrite(*Normalized(Source{ghost}), kEmptySHA256, ghost, "a", "a", true).ok());
  EXPECT_NE(::access(dir.Join("ghost").c_str(), F_OK), 0);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(ReadFile(path), "same");
  EXPECT_TRUE(backups().empty());
}

TEST_F(WriteStep, RefusesAFileThatChangedSinceItWasRead) {
  WriteFile(path, "first");
  auto fp = ReadFingerprint(path)->fingerprint;
  WriteFile(path, "someone else");
  auto r = CommitWrite(src(), fp, path, "a", "b", true);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), ErrConfigChanged()));
  const ConflictError* c = errors::As<ConflictError>(r.error());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Expected, fp);
  EXPECT_EQ(c->Actual, ReadFingerprint(path)->fingerprint);
  EXPECT_EQ(r.error().Message(), "harnessconfig: " + path +
                                     " changed since last read (expected fingerprint " + fp +
                                     ", got " + c->Actual + ")");
  EXPECT_EQ(ReadFile(path), "someone else");
  EXPECT_TRUE(backups().empty());
}

TEST_F(WriteStep, BackupFailureWritesNothing) {
  WriteFile(path, "keep me");
  // A file where the backup folder belongs makes the backup fail.
  WriteFile(home.zolvane_home() + "/backups", "not a folder");
  auto r = CommitWrite(src(), ReadFingerprint(path)->fingerprint, path, "a", "b", true);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), ErrReadOrWrite()));
  EXPECT_EQ(r.error().Message().rfind(
                "harnessconfig: read or write failed: backup: create mcp-json backup dir: ", 0),
            0u)
      << r.error().Message();
  EXPECT_EQ(ReadFile(path), "keep me");
}

TEST_F(WriteStep, EmptyBackupKindFilesUnderHarnessConfig) {
  WriteFile(path, "old");
  Source s = *Normalized(Source{path});
  auto backup = CommitWrite(s, ReadFingerprint(path)->fingerprint, path, "a", "b", true);
  ASSERT_TRUE(backup.ok());
  EXPECT_EQ(backup->rfind(home.zolvane_home() + "/backups/harness-config/settings.json-", 0), 0u)
      << *backup;
}

TEST(AsIO, PassesOwnErrorsAndWrapsOthers) {
  for (const Error& own : {NewValidationError("x"), NewSecretMaskError("k"),
                           NewConflictError("/p", "a", "b"), ErrReadOrWrite()}) {
    Error out = AsIO(own);
    EXPECT_EQ(out.node(), own.node()) << own.Message();
  }
  Error wrapped = AsIO(Error::New("disk on fire"));
  EXPECT_EQ(wrapped.Message(), "harnessconfig: read or write failed: disk on fire");
  EXPECT_TRUE(errors::Is(wrapped, ErrReadOrWrite()));
  EXPECT_FALSE(AsIO(Error()));
}

TEST(SecretMaskError, MessageWithAndWithoutKey) {
  EXPECT_EQ(NewSecretMaskError("").Message(),
            "harnessconfig: value looks masked; re-enter the real secret before saving");
  EXPECT_EQ(NewSecretMaskError("a\"b").Message(),
            "harnessconfig: env key \"a\\\"b\" looks masked; re-enter the real secret before "
            "saving");
  EXPECT_TRUE(errors::Is(NewSecretMaskError("k"), ErrMaskedSecret()));
}

}  // namespace
}  // namespace zv::harnessconfig
