/*
 * Runs CopyFixture on real temporary trees and checks the modes and digest of the copy, the
 * entries that make it refuse, and its limits on files and bytes. Plant lays down the base tree
 * that the tests start from or alter, and DigestOf reduces a copy to its digest so that two trees
 * can be compared. The table tests plant a new tree for each case, so one change cannot leak into
 * the next. Refusals are matched on the whole message, so rewording one in CopyFixture breaks
 * these tests.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/evaluation/evaluation.h"
#include "support/testenv.h"

namespace zv::evaluation {
namespace {

using zv::testing::TempDir;
namespace fs = std::filesystem;

// A small fixture: two files, one executable, in two folders.
void Plant(const std::string& dir) {
  zv::testing::WriteFile(dir + "/src/main.c", "int main(void) { return 0; }\n");
  // The executable bit comes from a separate chmod, which the umask does not affect, so the source
  // mode is exactly 0755.
  zv::testing::WriteFile(dir + "/run.sh", "#!/bin/sh\nexit 0\n");
  ::chmod((dir + "/run.sh").c_str(), 0755);
}

// Each call copies into a workspace of its own. ASSERT cannot be used in a function that returns a
// value, so a failed copy is recorded with EXPECT and gives an empty string; that string would
// satisfy an EXPECT_NE, but the recorded failure still fails the test.
std::string DigestOf(const std::string& fixture) {
  TempDir ws;
  auto d = CopyFixture(fixture, ws.path());
  EXPECT_TRUE(d.ok()) << d.error().Message();
  return d.ok() ? *d : "";
}

TEST(EvaluationFixture, CopiesTheTreeWithPrivateModes) {
  TempDir fixture, ws;
  Plant(fixture.path());
  auto d = CopyFixture(fixture.path(), ws.path());
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->size(), 64u);
  EXPECT_EQ(zv::testing::ReadFile(ws.Join("src/main.c")), "int main(void) { return 0; }\n");
  struct stat st {};
  ASSERT_EQ(::stat(ws.Join("run.sh").c_str(), &st), 0);
  // The source is 0755 and the copy 0700: the owner keeps the executable bit while group and
  // others lose all access. The mask 0777 drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(ws.Join("src/main.c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(ws.Join("src").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The digest is the content's, not the place's or the times': two copies
// agree; a renamed file, one byte or an executable bit changes it; excluded
// folders do not count.
TEST(EvaluationFixture, TheDigestFollowsPathsContentAndExecutableBits) {
  TempDir base;
  Plant(base.path());
  const std::string want = DigestOf(base.path());
  struct Case {
    const char* name;
    // Applied to the planted tree before it is copied. The executable bit case sets 0644 | 0100 =
    // 0744, so the owner's bit alone must be enough to change the digest.
    std::function<void(const std::string&)> change;
    bool same;
  } cases[] = {
      {"a copy elsewhere", [](const std::string&) {}, true},
      {"a .git folder", [](const std::string& d) { zv::testing::WriteFile(d + "/.git/HEAD", "ref\n"); }, true},
      {"excluded folders below",
       [](const std::string& d) {
         zv::testing::WriteFile(d + "/src/node_modules/x.js", "x");
         zv::testing::WriteFile(d + "/.claude/settings.json", "{}");
         zv::testing::WriteFile(d + "/.codex/a", "a");
         zv::testing::WriteFile(d + "/.zolvane/a", "a");
       },
       true},
      {"a renamed file", [](const std::string& d) { fs::rename(d + "/src/main.c", d + "/src/app.c"); }, false},
      {"one byte", [](const std::string& d) { zv::testing::WriteFile(d + "/src/main.c", "int main(void) { return 1; }\n"); },
       false},
      {"an executable bit", [](const std::string& d) { ::chmod((d + "/src/main.c").c_str(), 0644 | 0100); }, false},
      {"an added empty file", [](const std::string& d) { zv::testing::WriteFile(d + "/empty", ""); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir other;
    Plant(other.path());
    c.change(other.path());
    if (c.same) {
      EXPECT_EQ(DigestOf(other.path()), want);
    } else {
      EXPECT_NE(DigestOf(other.path()), want);
    }
  }
  // A .git folder's files are not copied either.
  TempDir with_git, ws;
  Plant(with_git.path());
  zv::testing::WriteFile(with_git.Join(".git/HEAD"), "ref\n");
  ASSERT_TRUE(CopyFixture(with_git.path(), ws.path()).ok());
  EXPECT_FALSE(fs::exists(ws.Join(".git")));
}

TEST(EvaluationFixture, RefusesLinksSpecialFilesAndNonFolders) {
  // The link named .git is refused although a .git folder is skipped: an excluded name exempts a
  // folder, not a link.
  struct Case {
    const char* name;
    // The path is returned because the last two cases pass something other than the planted root.
    std::function<std::string(const std::string&)> plant;  // returns the fixture path
    std::string want;
  } cases[] = {
      {"a link to a file", [](const std::string& d) { fs::create_symlink("main.c", d + "/src/alias.c"); return d; },
       "fixture contains a symlink"},
      {"a link deep down",
       [](const std::string& d) {
         fs::create_directories(d + "/a/b/c");
         // The target is an existing folder, so a walk that followed links would go into it
         // instead of meeting a symlink.
         fs::create_symlink("/etc", d + "/a/b/c/etc");
         return d;
       },
       "fixture contains a symlink"},
      {"a link named .git", [](const std::string& d) { fs::create_symlink("/tmp", d + "/.git"); return d; },
       "fixture contains a symlink"},
      {"a pipe", [](const std::string& d) { ::mkfifo((d + "/pipe").c_str(), 0600); return d; },
       "fixture contains a special file"},
      {"a regular file as the fixture", [](const std::string& d) { return d + "/run.sh"; },
       "fixture must be a real directory"},
      {"a link as the fixture",
       [](const std::string& d) {
         // The link leads to a real folder, so a check that followed it would accept the fixture;
         // the root must be judged by its own type.
         fs::create_symlink(d + "/src", d + "/src-link");
         return d + "/src-link";
       },
       "fixture must be a real directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fixture, ws;
    Plant(fixture.path());
    const std::string path = c.plant(fixture.path());
    auto d = CopyFixture(path, ws.path());
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().Message(), c.want);
  }
  // A link inside an excluded folder is never looked at.
  TempDir fixture, ws;
  Plant(fixture.path());
  fs::create_directories(fixture.Join("node_modules"));
  fs::create_symlink("/etc", fixture.Join("node_modules/etc"));
  EXPECT_TRUE(CopyFixture(fixture.path(), ws.path()).ok());
}

TEST(EvaluationFixture, TheBoundsOfFilesAndBytes) {
  {
    TempDir fixture, ws;
    // Exactly 10000 files are still accepted. They are empty, so the byte limit plays no part, and
    // the folder f does not count, or the total would already be 10001.
    for (int i = 0; i < 10000; ++i) zv::testing::WriteFile(fixture.Join("f/" + std::to_string(i)), "");
    EXPECT_TRUE(CopyFixture(fixture.path(), ws.path()).ok());
    // This is file 10001. The second copy gets an empty workspace, so leftovers of the first
    // cannot be the reason for the refusal.
    zv::testing::WriteFile(fixture.Join("one-more"), "");
    TempDir ws2;
    auto over = CopyFixture(fixture.path(), ws2.path());
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().Message(), "fixture exceeds 64 MiB or 10000 files");
  }
  {
    // Sparse files: the sizes count, not the disk they take.
    TempDir fixture, ws;
    zv::testing::WriteFile(fixture.Join("a"), "");
    zv::testing::WriteFile(fixture.Join("b"), "x");
    // File a grows to 64 * 1024 * 1024 = 67108864 bytes, the limit itself, and the single byte in
    // b makes 67108865. Neither file is over the limit alone, so the sum must be what is checked.
    ASSERT_EQ(::truncate(fixture.Join("a").c_str(), 64LL * 1024 * 1024), 0);
    auto over = CopyFixture(fixture.path(), ws.path());
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().Message(), "fixture exceeds 64 MiB or 10000 files");
  }
}

}  // namespace
}  // namespace zv::evaluation
