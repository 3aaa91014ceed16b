/*
 * Checks the path and rename primitives that keep a legacy migration inside the folders it planned
 * for. Real directories, links and hard links are swapped under open roots, and the tests expect a
 * refusal whenever a name no longer leads to the recorded object. Paths are first made relative to
 * a base, roots are opened without following links, and recorded identities are then compared with
 * what was opened. Many refusals are matched by exact message, so rewording an error or reordering
 * the checks can break these tests.
 */
#include "state/migrate/legacybound.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/fsutil/errors.h"
#include "state/migrate/legacyfiles.h"
#include "state/migrate/paths.h"
#include "support/testenv.h"

namespace zv::migrate {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Each file holds its own name in capitals, so reading a path later tells which of the two files
// ended up there.
class LegacyBoundTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Roots are opened without following links, so a temporary folder reached through a link would
    // be refused before a test began.
    base_ = fs::canonical(tmp_.path()).string();
    fs::create_directories(base_ + "/r/sub");
    WriteFile(base_ + "/r/a", "A");
    WriteFile(base_ + "/r/b", "B");
  }
  fsutil::Root Open(const std::string& rel) {
    return OpenLegacyAbsoluteRootNoFollow(base_ + "/" + rel).value();
  }
  TempDir tmp_;
  std::string base_;
};

// Both paths are cleaned before they are compared: "/a/b/c/../d" becomes "/a/b/d", which gives
// "d". The comparison goes by whole components, so "/a/bc" is outside "/a/b" although the text
// begins the same way.
TEST_F(LegacyBoundTest, RelativePathStaysBelowItsBase) {
  EXPECT_EQ(LegacyRelativePath("/a/b", "/a/b").value(), ".");
  EXPECT_EQ(LegacyRelativePath("/a/b/", "/a/b/c/../d").value(), "d");
  for (const char* t : {"/a", "/a/bc", "/x/b"}) {
    auto r = LegacyRelativePath("/a/b", t);
    ASSERT_FALSE(r.ok()) << t;
    EXPECT_TRUE(errors::Is(r.error(), ErrPathTraversal()));
    EXPECT_EQ(r.error().Message(),
              std::string("migrate: path traversal rejected: ") + t + " escapes /a/b");
  }
}

TEST_F(LegacyBoundTest, AbsoluteRootOpensWithoutFollowingLinks) {
  auto rel = OpenLegacyAbsoluteRootNoFollow("r/sub");
  ASSERT_FALSE(rel.ok());
  EXPECT_TRUE(errors::Is(rel.error(), ErrPathNotAbsolute()));
  auto top = OpenLegacyAbsoluteRootNoFollow("/");
  ASSERT_TRUE(top.ok());
  // Either name is enough, as the aim is only to show that the handle on "/" can look up entries.
  EXPECT_TRUE(top->Lstat("tmp").ok() || top->Lstat("proc").ok());
  auto sub = OpenLegacyAbsoluteRootNoFollow(base_ + "/r/sub");
  ASSERT_TRUE(sub.ok()) << sub.error().Message();
  fs::create_directory_symlink(base_ + "/r", base_ + "/link");
  // The link is in the middle of the path and the final folder is real, so checking the last
  // component alone would miss it.
  auto through = OpenLegacyAbsoluteRootNoFollow(base_ + "/link/sub");
  ASSERT_FALSE(through.ok());
  EXPECT_TRUE(IsPathTraversal(through.error()));
  // A descendant has to lie strictly below its root, which is why "." is refused along with the
  // paths that climb out or are absolute.
  for (const char* bad : {".", "..", "../r", "/etc"}) {
    auto d = OpenLegacyDescendantRootNoFollow(Open("r"), bad);
    ASSERT_FALSE(d.ok()) << bad;
    EXPECT_TRUE(errors::Is(d.error(), ErrPathTraversal())) << bad;
  }
}

// The path check asks where the name leads now, and the scope check also compares the directory
// with a recorded one. Both are needed, because a recreated folder has the right path but is a
// different object.
TEST_F(LegacyBoundTest, LogicalRootMustStillResolveToTheTrustedRoot) {
  const std::string root = base_ + "/r";
  EXPECT_FALSE(VerifyLegacyLogicalRootPath(root, root));
  // The logical root turned into a link to another folder.
  fs::create_directories(base_ + "/other");
  fs::rename(root, base_ + "/r.old");
  fs::create_directory_symlink(base_ + "/other", root);
  Error e = VerifyLegacyLogicalRootPath(root, root);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "logical scope no longer resolves to its trusted root");
  // Deleted altogether.
  fs::remove(root);
  e = VerifyLegacyLogicalRootPath(root, root);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "logical scope no longer resolves to its trusted root");
  // Back, but another directory than the one recorded.
  fs::create_directories(root);
  auto before = fsutil::Lstat(base_ + "/r.old");
  ASSERT_TRUE(before.ok());
  // The recorded details belong to the original folder, now at r.old. It still exists, so the new
  // folder at the old path must have another inode.
  e = VerifyLegacyLogicalScope(root, root, *before);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "logical scope identity changed");
  auto now = fsutil::Lstat(root);
  EXPECT_FALSE(VerifyLegacyLogicalScope(root, root, *now));
}

// A rename that replaced its target would lose data, so an occupied name has to fail with both
// files intact.
TEST_F(LegacyBoundTest, RenameInsideARootNeverReplaces) {
  fsutil::Root r = Open("r");
  Error e = RenameLegacyNoReplace(r, "a", "b");
  ASSERT_TRUE(e);
  EXPECT_TRUE(fsutil::IsExist(e));
  EXPECT_EQ(ReadFile(base_ + "/r/a"), "A");
  EXPECT_EQ(ReadFile(base_ + "/r/b"), "B");
  // Here a false Error means success, and the rename goes ahead because "c" is free.
  ASSERT_FALSE(RenameLegacyNoReplace(r, "a", "c"));
  EXPECT_EQ(ReadFile(base_ + "/r/c"), "A");
  EXPECT_FALSE(fs::exists(base_ + "/r/a"));

  struct Case {
    const char* src;
    const char* dst;
    const char* want;
  };
  fs::create_symlink(base_ + "/r/b", base_ + "/r/l");
  // Gives "b" a second name. Its link count becomes 2, which the third case below depends on.
  fs::create_hard_link(base_ + "/r/b", base_ + "/r/b2");
  // "c" is a regular file with a single link, so in the rows that use it as the source, the
  // destination name is the sole reason to refuse. Both names must be direct children, so
  // separators, ".." and the empty name all fail.
  const Case cases[] = {
      {"l", "x", "rename source is not a regular file"},
      {"sub", "x", "rename source is not a regular file"},
      {"b", "x", "link count is 2, want 1"},
      {"c", "..", "rename requires two direct child names"},
      {"c", "sub/x", "rename requires two direct child names"},
      {"c", "", "rename requires two direct child names"},
      {"../r/c", "x", "rename requires two direct child names"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.src) + " -> " + c.dst);
    Error err = RenameLegacyNoReplace(r, c.src, c.dst);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    // No case may create the destination, so a rename that happened before its check would show up
    // here.
    EXPECT_FALSE(fs::exists(base_ + "/r/x"));
  }
}

// The caller looks at the entry first and passes in what it saw. The move goes ahead only if the
// source is still that same object, which covers a swap between the look and the move.
TEST_F(LegacyBoundTest, MoveBetweenRootsNeedsTheExpectedEntry) {
  fs::create_directories(base_ + "/dst");
  WriteFile(base_ + "/r/sub/f", "F");
  fsutil::Root src = Open("r"), dst = Open("dst");
  auto expected = src.Lstat("sub");
  ASSERT_TRUE(expected.ok());

  EXPECT_EQ(RenameLegacyBetweenRootsNoReplace(src, "sub", dst, "moved", nullptr).Message(),
            "legacy rename: bound roots and expected identity are required");
  EXPECT_EQ(RenameLegacyBetweenRootsNoReplace(src, "sub", dst, "..", &*expected).Message(),
            "legacy rename: source and destination must be direct child names");

  // The directory swapped for another inode, or for a link, between the look
  // and the move: refused, nothing moved.
  fs::rename(base_ + "/r/sub", base_ + "/r/sub.real");
  fs::create_directories(base_ + "/r/sub");
  Error e = RenameLegacyBetweenRootsNoReplace(src, "sub", dst, "moved", &*expected);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "legacy rename: source identity changed while opening");
  fs::remove(base_ + "/r/sub");
  // The link leads to the very directory that is expected, so following it would find a matching
  // identity. The refusal shows that the link itself is examined.
  fs::create_directory_symlink(base_ + "/r/sub.real", base_ + "/r/sub");
  e = RenameLegacyBetweenRootsNoReplace(src, "sub", dst, "moved", &*expected);
  ASSERT_TRUE(e);
  EXPECT_FALSE(fs::exists(base_ + "/dst/moved"));
  fs::remove(base_ + "/r/sub");
  // Renaming keeps the inode, so the details taken at the start hold again for the remaining
  // steps.
  fs::rename(base_ + "/r/sub.real", base_ + "/r/sub");

  // Occupied destination: already-exists, both left as they were.
  fs::create_directories(base_ + "/dst/taken");
  // The source is valid again here, so the failure comes from the destination alone, even though
  // that folder is empty.
  e = RenameLegacyBetweenRootsNoReplace(src, "sub", dst, "taken", &*expected);
  ASSERT_TRUE(e);
  EXPECT_TRUE(fsutil::IsExist(e));
  EXPECT_EQ(ReadFile(base_ + "/r/sub/f"), "F");

  ASSERT_FALSE(RenameLegacyBetweenRootsNoReplace(src, "sub", dst, "moved", &*expected));
  EXPECT_EQ(ReadFile(base_ + "/dst/moved/f"), "F");
  EXPECT_FALSE(fs::exists(base_ + "/r/sub"));
}

TEST_F(LegacyBoundTest, BindingRulesReportTheFirstBreach) {
  // SchemaVersion is left at its default and the record passes, so a newly built identity already
  // carries the supported version.
  LegacyFilesystemIdentity good;
  good.Runtime = "codex";
  good.Scope = "project";
  good.Root = "/p/.codex";
  good.RelativePath = "skills/x";
  good.Platform = "linux";
  good.PathType = "directory";
  EXPECT_FALSE(ValidateLegacyFilesystemIdentityBinding(&good));
  // A null record gives the same message as an unsupported schema, so callers cannot tell the two
  // apart by text.
  EXPECT_EQ(ValidateLegacyFilesystemIdentityBinding(nullptr).Message(),
            "filesystem identity schema is missing or unsupported");
  struct Case {
    const char* name;
    void (*edit)(LegacyFilesystemIdentity&);
    const char* want;
  };
  // The long root has 4097 characters and the long platform 33, and both get one shared message.
  // They show that such lengths are refused, not that shorter ones pass.
  const Case cases[] = {
      {"schema", [](LegacyFilesystemIdentity& i) { i.SchemaVersion = 2; },
       "filesystem identity schema is missing or unsupported"},
      {"runtime", [](LegacyFilesystemIdentity& i) { i.Runtime = "pi"; },
       "filesystem identity runtime is invalid"},
      {"scope", [](LegacyFilesystemIdentity& i) { i.Scope = "user"; },
       "filesystem identity scope is invalid"},
      {"relative root", [](LegacyFilesystemIdentity& i) { i.Root = "p/.codex"; },
       "filesystem identity root is not a clean absolute path"},
      {"unclean root", [](LegacyFilesystemIdentity& i) { i.Root = "/p/./.codex"; },
       "filesystem identity root is not a clean absolute path"},
      {"dot", [](LegacyFilesystemIdentity& i) { i.RelativePath = "."; },
       "filesystem identity relative path is invalid"},
      {"unclean rel", [](LegacyFilesystemIdentity& i) { i.RelativePath = "skills//x"; },
       "filesystem identity relative path is invalid"},
      {"climbs", [](LegacyFilesystemIdentity& i) { i.RelativePath = "../x"; },
       "filesystem identity relative path escapes its root"},
      {"long root", [](LegacyFilesystemIdentity& i) { i.Root = "/" + std::string(4096, 'r'); },
       "filesystem identity binding exceeds its limits"},
      {"long platform", [](LegacyFilesystemIdentity& i) { i.Platform = std::string(33, 'p'); },
       "filesystem identity binding exceeds its limits"},
      {"path type", [](LegacyFilesystemIdentity& i) { i.PathType = "symlink"; },
       "filesystem identity path type is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a fresh copy of the valid record each time, so one rule at a time is broken and
    // the expected message is unambiguous.
    LegacyFilesystemIdentity id = good;
    c.edit(id);
    EXPECT_EQ(ValidateLegacyFilesystemIdentityBinding(&id).Message(), c.want);
  }
}

// Reopening finds the path and returns what is there now, while the Verify calls compare that with
// the plan. A successful reopen therefore does not prove that the target is the planned one.
TEST_F(LegacyBoundTest, ReopenFindsThePlannedTargetOnly) {
  const std::string root = base_ + "/r";
  auto id = CaptureLegacyFilesystemIdentity("claude-code", "global", root, root + "/a", root);
  ASSERT_EQ(id.Status, "verified");
  auto re = ReopenLegacyFilesystemIdentity(id, root);
  ASSERT_TRUE(re.ok()) << re.error().Message();
  EXPECT_FALSE(VerifyLegacyOpenedRootIdentity(&id, re->Root, re->RootInfo));
  EXPECT_FALSE(VerifyLegacyOpenedTargetIdentity(&id, re->TargetInfo));

  // The extra name is outside the root, but link counts belong to the file, so the target is still
  // refused.
  fs::create_hard_link(root + "/a", base_ + "/alias");
  auto two = ReopenLegacyFilesystemIdentity(id, root);
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().Message(), "link count is 2, want 1");
  fs::remove(base_ + "/alias");

  // Same bytes, another file: the target identity no longer matches.
  WriteFile(root + "/a.new", "A");
  // The new file exists beside the old one before it takes its name, so the two cannot share an
  // inode.
  fs::rename(root + "/a.new", root + "/a");
  auto other = ReopenLegacyFilesystemIdentity(id, root);
  // The reopen succeeds because the path is still a regular file with one link. The swap appears
  // only in the identity check that follows.
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(VerifyLegacyOpenedTargetIdentity(&id, other->TargetInfo).Message(),
            "filesystem target identity changed since planning");

  auto gone = ReopenLegacyFilesystemIdentity(id, base_ + "/missing");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Message(), "logical scope no longer resolves to its trusted root");
  EXPECT_EQ(ReopenLegacyFilesystemIdentity(id, "").error().Message(),
            "trusted filesystem root is unavailable");
}

// The caller passes in the details from its own lookup, and the function tightens the directory to
// mode 0700 or refuses it.
TEST_F(LegacyBoundTest, PrivateDirectoryIsMadeOwnerOnly) {
  const std::string q = base_ + "/q";
  fs::create_directories(q);
  ::chmod(q.c_str(), 0755);
  auto info = fsutil::Lstat(q);
  ASSERT_FALSE(SecureLegacyPrivateDirectory(q, *info));
  struct stat st {};
  ::stat(q.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::create_directory_symlink(q, base_ + "/ql");
  // Lstat describes the link and not the directory behind it, so the call is refused although the
  // target would qualify.
  auto link = fsutil::Lstat(base_ + "/ql");
  EXPECT_EQ(SecureLegacyPrivateDirectory(base_ + "/ql", *link).Message(),
            "legacy quarantine: private path is not a direct directory: " + base_ + "/ql");
}

}  // namespace
}  // namespace zv::migrate
