#include "platform/fsutil/staged.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fsutil/atomic.h"
#include "support/dirlist.h"
#include "support/testenv.h"

namespace zv::fsutil {
namespace {

using zv::testing::ListNames;
using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

uint32_t PermOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Names in dir that are staged temporaries.
std::vector<std::string> Temps(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& n : ListNames(dir))
    if (IsAtomicTempName(n)) out.push_back(n);
  return out;
}

// Nothing changes at a destination until its rename; then it holds the new
// bytes with exactly the mode asked for, whatever the umask, and no
// temporary is left.
TEST(StagedReplaces, DestinationsChangeOnlyWhenRenamed) {
  TempDir dir;
  WriteFile(dir.Join("a/old.md"), "old");
  ASSERT_EQ(::mkdir(dir.Join("b").c_str(), 0750), 0);
  const mode_t saved = ::umask(077);
  StagedReplaces staged;
  auto one = staged.Stage(dir.Join("a/old.md"), "new", 0640);
  auto two = staged.Stage(dir.Join("b/fresh.md"), "fresh", 0640);
  auto three = staged.Stage(dir.Join("a/exec.sh"), "#!/bin/sh\n", 0750);
  ::umask(saved);
  ASSERT_TRUE(one.ok() && two.ok() && three.ok());
  EXPECT_EQ(ReadFile(dir.Join("a/old.md")), "old");
  EXPECT_FALSE(zv::testing::PathExists(dir.Join("b/fresh.md")));
  EXPECT_EQ(Temps(dir.Join("a")).size(), 2u);
  ASSERT_FALSE(staged.Sync());
  for (size_t i : {*one, *two, *three}) ASSERT_FALSE(staged.Replace(i));
  ASSERT_FALSE(staged.Replace(*one));  // once done, done
  EXPECT_EQ(ReadFile(dir.Join("a/old.md")), "new");
  EXPECT_EQ(PermOf(dir.Join("a/old.md")), 0640u);
  EXPECT_EQ(ReadFile(dir.Join("b/fresh.md")), "fresh");
  EXPECT_EQ(PermOf(dir.Join("a/exec.sh")), 0750u);
  EXPECT_EQ(ListNames(dir.Join("a")), (std::vector<std::string>{"exec.sh", "old.md"}));
  EXPECT_EQ(ListNames(dir.Join("b")), (std::vector<std::string>{"fresh.md"}));
  EXPECT_TRUE(staged.Replace(7));
}

// The last look before a rename, through the folder's handle: a link or a
// folder put at the name since it was staged is refused and left as it is
// (a link's target untouched); a file put there is replaced.
TEST(StagedReplaces, TheLastLookRefusesALinkOrAFolderPlantedSince) {
  struct Case {
    const char* name;
    void (*plant)(const std::string& dest, const std::string& target);
    std::string error;  // empty: replaced
  } cases[] = {
      {"link",
       [](const std::string& dest, const std::string& target) {
         ASSERT_EQ(::symlink(target.c_str(), dest.c_str()), 0);
       },
       "refusing to overwrite symlink <dest>"},
      {"folder",
       [](const std::string& dest, const std::string&) { ASSERT_EQ(::mkdir(dest.c_str(), 0700), 0); },
       "refusing to overwrite non-regular file <dest>"},
      {"file",
       [](const std::string& dest, const std::string&) { WriteFile(dest, "someone's"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string dest = dir.Join("kit/f.md");
    const std::string target = dir.Join("target");
    WriteFile(target, "target");
    ASSERT_EQ(::mkdir(dir.Join("kit").c_str(), 0750), 0);
    StagedReplaces staged;
    auto i = staged.Stage(dest, "new", 0640);
    ASSERT_TRUE(i.ok());
    c.plant(dest, target);
    Error e = staged.Replace(*i);
    EXPECT_EQ(ReadFile(target), "target");
    if (c.error.empty()) {
      EXPECT_FALSE(e);
      EXPECT_EQ(ReadFile(dest), "new");
      continue;
    }
    std::string want = c.error;
    want.replace(want.find("<dest>"), 6, dest);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), want);
    staged.Discard();
    EXPECT_EQ(Temps(dir.Join("kit")), std::vector<std::string>{});
    EXPECT_TRUE(staged.Replace(*i));  // discarded: gone for good
  }
}

// A folder moved away after its files were staged, a link to elsewhere put
// in its place: the renames go through the handle, into the folder itself.
TEST(StagedReplaces, RenamesGoThroughTheFolderOpenedWhenStaged) {
  TempDir dir;
  TempDir elsewhere;
  WriteFile(dir.Join("kit/f.md"), "old");
  StagedReplaces staged;
  auto i = staged.Stage(dir.Join("kit/f.md"), "new", 0640);
  ASSERT_TRUE(i.ok());
  ASSERT_EQ(::rename(dir.Join("kit").c_str(), dir.Join("kit.moved").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), dir.Join("kit").c_str()), 0);
  ASSERT_FALSE(staged.Replace(*i));
  EXPECT_EQ(ReadFile(dir.Join("kit.moved/f.md")), "new");
  EXPECT_EQ(ListNames(elsewhere.path()), std::vector<std::string>{});
}

// What is never renamed leaves no temporary behind: removed by Discard or,
// at the latest, when the batch goes away.
TEST(StagedReplaces, UnrenamedTemporariesAreRemoved) {
  TempDir dir;
  WriteFile(dir.Join("a"), "a");
  {
    StagedReplaces staged;
    ASSERT_TRUE(staged.Stage(dir.Join("a"), "A", 0640).ok());
    ASSERT_TRUE(staged.Stage(dir.Join("b"), "B", 0640).ok());
    EXPECT_EQ(Temps(dir.path()).size(), 2u);
  }
  EXPECT_EQ(ListNames(dir.path()), std::vector<std::string>{"a"});
  EXPECT_EQ(ReadFile(dir.Join("a")), "a");
  // A folder that is not there fails the staging and leaves nothing.
  StagedReplaces staged;
  EXPECT_TRUE(staged.Stage(dir.Join("missing/x"), "x", 0640).error());
  EXPECT_EQ(ListNames(dir.path()), std::vector<std::string>{"a"});
}

// A list staged by a few threads takes indices in the order given; a
// failure anywhere (the first in that order is named) leaves none of the
// list staged.
TEST(StagedReplaces, AListIsStagedInOrderOrNotAtAll) {
  TempDir dir;
  std::vector<StagedReplaces::Write> writes;
  std::vector<std::string> bodies;
  bodies.reserve(300);
  char name[32];
  for (int i = 0; i < 300; ++i) {
    std::snprintf(name, sizeof name, "d%d/f%03d.md", i / 50, i);
    if (i % 50 == 0) {
      ASSERT_EQ(::mkdir(dir.Join("d" + std::to_string(i / 50)).c_str(), 0750), 0);
    }
    bodies.push_back("body " + std::to_string(i));
    writes.push_back({dir.Join(name), bodies.back(), 0640});
  }
  {
    StagedReplaces staged;
    ASSERT_TRUE(staged.Stage(dir.Join("d0/first.md"), "first", 0640).ok());  // index 0
    ASSERT_FALSE(staged.StageAll(writes));
    ASSERT_FALSE(staged.Sync());
    for (size_t i = 0; i <= writes.size(); ++i) ASSERT_FALSE(staged.Replace(i)) << i;
    for (size_t i = 0; i < writes.size(); ++i) EXPECT_EQ(ReadFile(writes[i].path), bodies[i]);
    EXPECT_EQ(ReadFile(dir.Join("d0/first.md")), "first");
  }
  // Names Windows cannot carry, far apart: the earlier one is named, and no
  // temporary of the list is left, the ones staged before it included.
  writes[260].path = dir.Join("d5/NUL.md");
  writes[110].path = dir.Join("d2/CON.md");
  StagedReplaces staged;
  Error e = staged.StageAll(writes);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind(dir.Join("d2/CON.md") + ": ", 0), 0u) << e.Message();
  for (int d = 0; d < 6; ++d)
    EXPECT_EQ(Temps(dir.Join("d" + std::to_string(d))), std::vector<std::string>{}) << d;
  EXPECT_TRUE(staged.Replace(0));
}

}  // namespace
}  // namespace zv::fsutil
