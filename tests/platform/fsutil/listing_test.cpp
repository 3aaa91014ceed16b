#include "platform/fsutil/listing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/fsutil/errors.h"
#include "support/testenv.h"

namespace zv::fsutil {
namespace {

// The options sort and drop dot names; a link to a folder is listed
// through; a missing folder or a file is an "open" path error carrying its
// errno.
TEST(ListDir, OptionsAndFailures) {
  zv::testing::TempDir dir;
  const std::string root = dir.Join("d");
  ASSERT_EQ(::mkdir(root.c_str(), 0750), 0);
  for (const char* name : {"b", ".hidden", "a", "c"}) zv::testing::WriteFile(root + "/" + name, "");
  ASSERT_EQ(::symlink(root.c_str(), dir.Join("via").c_str()), 0);

  auto sorted = ListDirNames(dir.Join("via"), {.by_name = true});
  ASSERT_TRUE(sorted.ok()) << sorted.error().Message();
  EXPECT_EQ(*sorted, (std::vector<std::string>{".hidden", "a", "b", "c"}));
  auto visible = ListDirNames(root, {.by_name = true, .skip_hidden = true});
  ASSERT_TRUE(visible.ok());
  EXPECT_EQ(*visible, (std::vector<std::string>{"a", "b", "c"}));
  auto entries = ListDir(root);
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(entries->size(), 4u);

  auto missing = ListDir(dir.Join("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(), "open " + dir.Join("none") + ": " + Errno(ENOENT).Message());
  auto file = ListDir(root + "/a");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(ErrnoOf(file.error()), ENOTDIR);
}

// Only real folders count: a file, a link to a folder and a dangling link
// are left out, a folder reached through a linked parent is not.
TEST(ListDirFolders, RealFoldersOnly) {
  zv::testing::TempDir dir;
  const std::string root = dir.Join("d");
  ASSERT_EQ(::mkdir(root.c_str(), 0750), 0);
  for (const char* name : {"b", "a"}) ASSERT_EQ(::mkdir((root + "/" + name).c_str(), 0750), 0);
  zv::testing::WriteFile(root + "/file", "");
  ASSERT_EQ(::symlink((root + "/a").c_str(), (root + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/gone").c_str(), (root + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink(root.c_str(), dir.Join("via").c_str()), 0);

  auto folders = ListDirFolders(dir.Join("via"), {.by_name = true});
  ASSERT_TRUE(folders.ok()) << folders.error().Message();
  EXPECT_EQ(*folders, (std::vector<std::string>{"a", "b"}));
  auto missing = ListDirFolders(dir.Join("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
}

}  // namespace
}  // namespace zv::fsutil
