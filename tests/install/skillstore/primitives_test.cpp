/*
 * Tests the file operations the store is built on, along with its name, digest, root identity and
 * error formats. Paths are given relative to a directory opened with OpenDir, and a symbolic link
 * on the way is reported or refused, not followed. An Error converts to true on failure, so
 * ASSERT_FALSE around a call expects success.
 */
#include "install/skillstore/primitives.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fsutil/errors.h"
#include "install/skillstore/errors.h"
#include "support/testenv.h"

namespace zv::skillstore {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

TEST(StorePrimitives, ObserveTellsWhatBlocksThePath) {
  TempDir dir;
  WriteFile(dir.Join("root/a/file"), "content");
  WriteFile(dir.Join("root/ro"), "read-only");
  ASSERT_EQ(::chmod(dir.Join("root/ro").c_str(), 0444), 0);
  WriteFile(dir.Join("outside/x"), "x");
  ASSERT_EQ(::symlink(dir.Join("outside").c_str(), dir.Join("root/link").c_str()), 0);
  auto root = OpenDir(dir.path(), "root", false);
  ASSERT_TRUE(root.ok());
  // Observe names the first thing that stops the walk. "link/x" is a Link even though outside/x
  // exists behind it, "a/file/x" has a file where a directory is needed, and "missing/deeper" is
  // Absent although its parent is missing too.
  struct Case {
    std::string rel;
    ObsKind kind;
  } cases[] = {
      {"a/file", ObsKind::File}, {"a", ObsKind::Directory}, {"missing/deeper", ObsKind::Absent},
      {"link/x", ObsKind::Link}, {"link", ObsKind::Link},   {"a/file/x", ObsKind::FileInTheWay},
  };
  for (const Case& c : cases) {
    auto obs = Observe(*root, c.rel);
    ASSERT_TRUE(obs.ok()) << c.rel;
    EXPECT_EQ(obs->kind, c.kind) << c.rel;
  }
  // For a regular file the observation also carries the permission bits and the content hash.
  auto ro = Observe(*root, "ro");
  ASSERT_TRUE(ro.ok());
  EXPECT_EQ(ro->perm, 0444u);
  EXPECT_EQ(ro->sha256, Sha256Hex("read-only"));
  auto refused = OpenDir(dir.path(), "root/link", false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(CodeOf(refused.error()), kCodeLinkRefused);
  // A link is refused here as well, while a missing directory counts as success because there is
  // nothing to sync.
  EXPECT_EQ(CodeOf(SyncDirOf(*root, "link")), kCodeLinkRefused);
  EXPECT_FALSE(SyncDirOf(*root, "missing"));
}

TEST(StorePrimitives, WriteExclusiveAndRemovals) {
  TempDir dir;
  WriteFile(dir.Join("root/existing"), "keep");
  WriteFile(dir.Join("target/precious"), "keep me");
  ASSERT_EQ(::mkdir(dir.Join("root/tree").c_str(), 0755), 0);
  WriteFile(dir.Join("root/tree/sub/ro"), "x");
  // The tree holds a read-only file and a link to a directory outside it. RemoveTree has to delete
  // the first, and remove the second without touching its target.
  ASSERT_EQ(::chmod(dir.Join("root/tree/sub/ro").c_str(), 0444), 0);
  ASSERT_EQ(::symlink(dir.Join("target").c_str(), dir.Join("root/tree/link").c_str()), 0);
  auto root = OpenDir(dir.path(), "root", false);
  ASSERT_TRUE(root.ok());

  zv::Error exists = WriteExclusive(*root, "existing", "new", 0644);
  ASSERT_TRUE(exists);
  // IsExist lets a caller tell a name that is already taken from other write failures. The old
  // content must survive.
  EXPECT_TRUE(fsutil::IsExist(exists));
  EXPECT_EQ(ReadFile(dir.Join("root/existing")), "keep");
  ASSERT_FALSE(WriteExclusive(*root, "fresh", "data", 0640));
  struct stat st;
  ASSERT_EQ(::stat(dir.Join("root/fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  ASSERT_FALSE(RemoveTree(*root, "tree"));
  EXPECT_NE(::lstat(dir.Join("root/tree").c_str(), &st), 0);
  EXPECT_EQ(ReadFile(dir.Join("target/precious")), "keep me");
  ASSERT_FALSE(RemoveTree(*root, "tree"));  // already gone

  ASSERT_EQ(::mkdir(dir.Join("root/empty").c_str(), 0755), 0);
  WriteFile(dir.Join("root/full/f"), "f");
  // The result tells whether the path is gone: true for a removed directory and for one that never
  // existed, false for one with content. Being full is not an error.
  EXPECT_TRUE(*RemoveEmptyDir(*root, "empty"));
  EXPECT_TRUE(*RemoveEmptyDir(*root, "never-there"));
  EXPECT_FALSE(*RemoveEmptyDir(*root, "full"));
  EXPECT_EQ(ReadFile(dir.Join("root/full/f")), "f");
}

TEST(StorePrimitives, NamesDigestsAndIdentities) {
  EXPECT_TRUE(IsTxId(NewTxId()));
  EXPECT_TRUE(IsTempName(NewTempName()));
  // A digest needs both the "sha256:" prefix and lower-case hex; either one missing is refused.
  EXPECT_FALSE(DigestHex("sha256:" + std::string(64, 'A')).ok());
  EXPECT_FALSE(DigestHex(std::string(64, 'a')).ok());
  EXPECT_EQ(*DigestHex("sha256:" + std::string(64, 'a')), std::string(64, 'a'));
  EXPECT_EQ(SplitRel("a/b/c"), (std::pair<std::string, std::string>{"a/b", "c"}));
  // A name without a slash gets "." as its parent, so callers always have a directory to open.
  EXPECT_EQ(SplitRel("c"), (std::pair<std::string, std::string>{".", "c"}));
  for (const char* ok :
       {"posix:dev-0000000000000803:0", "posix:uuid-0123456789abcdef0123456789abcdef:12",
        "win:0123456789abcdef:0123456789abcdef0123456789abcdef",
        "win32:0000000012345678:00000000000000000000000000000001"})
    EXPECT_TRUE(IsRootIdentity(ok)) << ok;
  // Each identity must have a single spelling: "012" has a leading zero, "dev-803" lacks the
  // padding to 16 digits, and the Windows form is too short in both fields.
  for (const char* bad : {"posix:dev-0000000000000803:012", "posix:dev-803:1", "win:0:0", ""})
    EXPECT_FALSE(IsRootIdentity(bad)) << bad;
  TempDir dir;
  auto root = OpenDir(dir.path(), ".", false);
  ASSERT_TRUE(root.ok());
  auto id = ReadRootIdentity(*root);
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(IsRootIdentity(*id)) << *id;
}

TEST(StorePrimitives, WindowsIdentityForms) {
  std::array<uint8_t, 16> id{};
  id[0] = 0x01;  // stored low byte first
  id[15] = 0xab;
  std::string win = WindowsRootIdentity(0x1234, id);
  // The id bytes are printed last to first, so id[15] = ab leads and id[0] = 01 ends the string.
  // The volume number is padded to 16 digits.
  EXPECT_EQ(win, "win:0000000000001234:ab000000000000000000000000000001");
  // The 64-bit index is padded to 32 digits: a high half of 2 and a low half of 0x10 end in
  // 0000000200000010.
  std::string win32 = Windows32RootIdentity(0xdeadbeef, (uint64_t{0x2} << 32) | 0x10);
  EXPECT_EQ(win32, "win32:00000000deadbeef:00000000000000000000000200000010");
  EXPECT_TRUE(IsRootIdentity(win));
  EXPECT_TRUE(IsRootIdentity(win32));
}

TEST(StoreErrors, CodesThroughWrappingAndRecoveryRequired) {
  zv::Error coded = NewError(kCodeCorrupt, "sha256:x", "bad");
  EXPECT_EQ(coded.Message(), "store.corrupt: \"sha256:x\": bad");
  // The code is still found after the error is wrapped in another message; a plain error has none.
  EXPECT_TRUE(HasCode(Errorf("outer: {}", coded), kCodeCorrupt));
  EXPECT_FALSE(HasCode(zv::Error::New("plain"), kCodeCorrupt));
  EXPECT_EQ(RecoveryRequiredError("tx", {}, "journal must be recovered first").Message(),
            "journal.recovery_required: \"tx\": journal must be recovered first");
  // Blocked paths are appended after the detail, joined by commas. With no paths, as above, the
  // message ends at the detail, and an empty subject is dropped along with its quotes.
  EXPECT_EQ(RecoveryRequiredError("tx", {"/a", "/b"}, "d").Message(),
            "journal.recovery_required: \"tx\": d: /a, /b");
  EXPECT_EQ(NewError(kCodeCorrupt, "", "bad").Message(), "store.corrupt: bad");
}

}  // namespace
}  // namespace zv::skillstore
