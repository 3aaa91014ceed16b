/*
 * Exercises hard links made by name within one held folder, through a single Root over a temporary
 * directory. A success must share the inode of its source, while an occupied name or one leading
 * outside the folder must be refused. An Error that tests true is a failure, so ASSERT_FALSE here
 * means the link was made.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/root.h"
#include "support/testenv.h"

namespace zv::fsutil {
namespace {

TEST(LinkRootNoReplace, LinksANewNameAndNeverReplaces) {
  zv::testing::TempDir dir;
  zv::testing::WriteFile(dir.Join("a"), "bytes");
  zv::testing::WriteFile(dir.Join("taken"), "theirs");
  std::filesystem::create_symlink(dir.Join("a"), dir.Join("link"));
  Root root = Root::Open(dir.path()).value();

  ASSERT_FALSE(LinkRootNoReplace(root, "a", "b"));
  struct stat a, b;
  ASSERT_EQ(::stat(dir.Join("a").c_str(), &a), 0);
  ASSERT_EQ(::stat(dir.Join("b").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);

  Error taken = LinkRootNoReplace(root, "a", "taken");
  EXPECT_TRUE(IsExist(taken));
  EXPECT_EQ(zv::testing::ReadFile(dir.Join("taken")), "theirs");

  // A link at the old name is linked itself, never followed.
  ASSERT_FALSE(LinkRootNoReplace(root, "link", "link2"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.Join("link2")));

  // The source exists in both calls, so it is the new name that is refused.
  EXPECT_TRUE(LinkRootNoReplace(root, "a", "../escape"));
  EXPECT_TRUE(LinkRootNoReplace(root, "a", "sub/name"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/../escape"));
}

}  // namespace
}  // namespace zv::fsutil
