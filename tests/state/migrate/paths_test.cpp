/*
 * Checks the path rules a migration depends on, from joining and comparing names to resolving real
 * folders and symlinks. The first two tests use names such as /r/a that need not exist, while the
 * ValidatePath and MigrationMetadataDir tests build their own tree in a TempDir. Most refusals are
 * matched by error identity with errors::Is, not by message, so an error must keep its identity
 * when it is wrapped.
 */
#include "state/migrate/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fsutil/errors.h"
#include "state/legacytransition/transition.h"
#include "support/testenv.h"

namespace zv::migrate {
namespace {

namespace fs = std::filesystem;
using zv::testing::TempDir;
using zv::testing::WriteFile;

TEST(MigratePathsTest, IsUnderBaseCases) {
  struct Case {
    std::string base, path;
    bool want;
  };
  // Containment goes by whole components: /r/ab shares the text /r/a but is a sibling, and
  // /r/a/../b begins with the base yet resolves to /r/b. The base counts as inside itself, and
  // letter case matters.
  const std::vector<Case> cases = {
      {"/r/a", "/r/a", true},       {"/r/a", "/r/a/b/c", true}, {"/r/a", "/r/ab", false},
      {"/r/a", "/r", false},        {"/r/a", "r/a", false},     {"/r/a", "/r/a/../b", false},
      {"/r/a", "/r/A/b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsUnderBase(c.base, c.path), c.want) << c.path;
}

TEST(MigratePathsTest, SafeJoinRefusesEscapes) {
  EXPECT_EQ(*SafeJoin("/r/a", ""), "/r/a");
  EXPECT_EQ(*SafeJoin("/r/a", "."), "/r/a");
  EXPECT_EQ(*SafeJoin("/r/a", "x/../y"), "/r/a/y");
  // Dot-dot is judged on the joined result: x/../y above stays inside, while x/../../b ends at
  // /r/b. ../a2 ends at /r/a2, which a plain string prefix test would accept.
  for (const std::string rel : {"../b", "x/../../b", "../a2"}) {
    auto r = SafeJoin("/r/a", rel);
    ASSERT_FALSE(r.ok()) << rel;
    EXPECT_TRUE(errors::Is(r.error(), ErrPathTraversal()));
    // The file layer's refusal matches too.
    EXPECT_TRUE(errors::Is(r.error(), fsutil::ErrPathTraversal()));
  }
}

TEST(MigratePathsTest, ValidatePathErrors) {
  TempDir t;
  fs::create_directories(t.Join("base/in"));
  fs::create_directories(t.Join("out"));
  WriteFile(t.Join("base/file"), "x");
  // The target of a link decides, not the place where the link lies: both links sit in base, but
  // only the one leading to base/in passes.
  fs::create_directory_symlink(t.Join("out"), t.Join("base/link-out"));
  fs::create_directory_symlink(t.Join("base/in"), t.Join("base/link-in"));
  struct Case {
    std::string path;
    const Error* want;
  };
  const std::vector<Case> cases = {
      {"rel/x", &ErrPathNotAbsolute()},
      {t.Join("base/missing"), &ErrCandidateGone()},
      {t.Join("base/file"), &ErrNotDirectory()},
      {t.Join("base/link-out"), &ErrPathTraversal()},
  };
  for (const Case& c : cases) {
    auto r = ValidatePath(t.Join("base"), c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_TRUE(errors::Is(r.error(), *c.want)) << r.error().Message();
  }
  auto ok = ValidatePath(t.Join("base"), t.Join("base/link-in"));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(*ok, fs::canonical(t.Join("base/in")).string());
  // An empty base lifts the containment rule, so a folder outside base is accepted.
  EXPECT_TRUE(ValidatePath("", t.Join("out")).ok());
}

TEST(MigratePathsTest, MetadataDirRefusesLinksAndFiles) {
  TempDir t;
  fs::create_directories(t.Join("plain"));
  auto none = MigrationMetadataDir(t.Join("plain"), false);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, t.Join("plain/.zolvane"));
  // Without create the path is only computed; the disk stays as it was.
  EXPECT_FALSE(fs::exists(t.Join("plain/.zolvane")));
  auto made = MigrationMetadataDir(t.Join("plain"), true);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_TRUE(fs::is_directory(t.Join("plain/.zolvane")));

  fs::create_directories(t.Join("linked"));
  fs::create_directories(t.Join("elsewhere"));
  fs::create_directory_symlink(t.Join("elsewhere"), t.Join("linked/.zolvane"));
  // A linked metadata folder is refused even when nothing is to be created, since later writes
  // would land in elsewhere.
  for (bool create : {false, true}) {
    auto r = MigrationMetadataDir(t.Join("linked"), create);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(errors::Is(r.error(), ErrPathTraversal()));
  }
  fs::create_directories(t.Join("filed"));
  WriteFile(t.Join("filed/.zolvane"), "x");
  EXPECT_FALSE(MigrationMetadataDir(t.Join("filed"), true).ok());
  EXPECT_FALSE(MigrationMetadataDir(t.Join("missing"), false).ok());
}

TEST(MigratePathsTest, LegacyTransitionSharesTheConflictValue) {
  const Error wrapped = Errorf("install: {}", legacytransition::ErrUnresolvedConflict());
  EXPECT_TRUE(errors::Is(wrapped, ErrUnresolvedConflict()));
}

}  // namespace
}  // namespace zv::migrate
