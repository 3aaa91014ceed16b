// What a failed `zv new` takes back: only what it made itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "commands/newcmd/newcmd.h"
#include "support/testenv.h"

namespace zv::newcmd {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

TEST(NewUndo, RemovesItsOwnFilesAndEmptyFoldersOnly) {
  TempDir d;
  std::filesystem::create_directories(d.Join("t/made"));
  WriteFile(d.Join("t/made/own.md"), "own");
  WriteFile(d.Join("t/made/replaced.md"), "first");
  struct stat own {}, first {};
  // The stamps are read before the swap below, so the one kept for replaced.md describes the first
  // file and no longer fits what ends up at that path.
  ASSERT_EQ(::stat(d.Join("t/made/own.md").c_str(), &own), 0);
  ASSERT_EQ(::stat(d.Join("t/made/replaced.md").c_str(), &first), 0);
  Created c;
  // Outer folder first, then the inner one. Both still stand at the end, because replaced.md keeps
  // t/made non-empty, which in turn keeps t non-empty.
  c.dir(d.Join("t"));
  c.dir(d.Join("t/made"));
  c.file(d.Join("t/made/own.md"), Created::StampOf(own));
  c.file(d.Join("t/made/replaced.md"), Created::StampOf(first));
  // Someone else puts a new file at one of the paths meanwhile (it may get
  // the freed inode number again).
  std::filesystem::remove(d.Join("t/made/replaced.md"));
  WriteFile(d.Join("t/made/replaced.md.tmp"), "theirs");
  std::filesystem::rename(d.Join("t/made/replaced.md.tmp"), d.Join("t/made/replaced.md"));
  c.Undo();
  EXPECT_FALSE(std::filesystem::exists(d.Join("t/made/own.md")));
  EXPECT_EQ(ReadFile(d.Join("t/made/replaced.md")), "theirs");
  EXPECT_TRUE(std::filesystem::exists(d.Join("t/made"))) << "a folder still holding a file stays";
}

TEST(NewKits, SplitsTrimsAndKeepsOrder) {
  // Blank entries vanish and spaces go, but the second b stays: duplicates are not merged here.
  EXPECT_EQ(SplitKits(" b , a,, b ,"), (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_TRUE(SplitKits("").empty());
}

TEST(NewParams, ChecksInOrder) {
  newParams p;
  EXPECT_EQ(ValidateParams(p).Message(), "new: empty cwd");
  p.CWD = "/tmp";
  p.ProjectName = "ok";
  p.Template = "Bad";
  // Template and kit are both bad on purpose, so the message shows which check comes first.
  // Clearing the template, which is valid when empty, then lets the kit error through.
  p.Kits = {"Worse"};
  EXPECT_EQ(ValidateParams(p).Message(), "new: invalid --template \"Bad\"");
  p.Template = "";
  EXPECT_EQ(ValidateParams(p).Message(), "new: invalid --kits entry \"Worse\"");
  p.Kits = {"good-1"};
  EXPECT_FALSE(ValidateParams(p));
  EXPECT_EQ(DefaultSeedFiles("x").size(), 2u);
}

}  // namespace
}  // namespace zv::newcmd
