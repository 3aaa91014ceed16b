#include "state/backups/util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/dirlist.h"
#include "support/testenv.h"

namespace zv::backups {
namespace {

using zv::testing::PathExists;
using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// A tree with folders of many files (unlinked a few threads at a time),
// nested folders and links: all of it goes, and a link is removed, never
// followed, so what it points at stays.
TEST(BackupsRemoveAll, RemovesAWholeTreeWithoutFollowingALink) {
  TempDir dir;
  TempDir outside;
  WriteFile(outside.Join("keep/file"), "outside");
  const std::string tree = dir.Join(".pruning-x");
  for (int i = 0; i < 200; ++i) {
    WriteFile(tree + "/data/files/" + std::to_string(i), "copy");
    if (i % 40 == 0) WriteFile(tree + "/data/roots/" + std::to_string(i) + "/deep/f", "f");
  }
  ASSERT_EQ(::symlink(outside.Join("keep").c_str(), (tree + "/data/files/link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Join("keep").c_str(), (tree + "/data/dirlink").c_str()), 0);
  WriteFile(tree + "/manifest.json", "{}");
  ASSERT_FALSE(RemoveAll(tree));
  EXPECT_FALSE(PathExists(tree));
  EXPECT_EQ(zv::testing::ListNames(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(ReadFile(outside.Join("keep/file")), "outside");
  // Nothing there is no failure.
  EXPECT_FALSE(RemoveAll(tree));
}

}  // namespace
}  // namespace zv::backups
