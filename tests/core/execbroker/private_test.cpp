/*
 * Checks which directories count as private and how their mode is tightened. One test takes a
 * temporary folder through a real directory, a link, a plain file and a missing name; as root it
 * goes on to a folder of another account.
 */
#include "core/execbroker/private.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/testenv.h"

namespace zv::execbroker {
namespace {

namespace fs = std::filesystem;

TEST(PrivatePathTest, OnlyTheUsersOwnRealDirectoriesArePrivate) {
  zv::testing::TempDir t;
  fs::create_directory(t.Join("mine"));
  ::chmod(t.Join("mine").c_str(), 0755);
  // The result is an error value, so false means success: the mode goes from 0755 to 0700, as the
  // stat below confirms.
  ASSERT_FALSE(ProtectPrivate(t.Join("mine"), 0700));
  struct stat st {};
  ASSERT_EQ(::stat(t.Join("mine").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(CheckPrivateDir(t.Join("mine")));
  fs::create_symlink(t.Join("mine"), t.Join("link"));
  EXPECT_FALSE(CheckPrivateDir(t.Join("link")));
  EXPECT_TRUE(ProtectPrivate(t.Join("link"), 0700)) << "a link is refused, not followed";
  zv::testing::WriteFile(t.Join("file"), "x");
  EXPECT_FALSE(CheckPrivateDir(t.Join("file")));
  EXPECT_FALSE(CheckPrivateDir(t.Join("gone")));
  if (::geteuid() != 0) GTEST_SKIP() << "another owner needs root to set up";
  // A folder of another account never counts, not even for root.
  fs::create_directory(t.Join("theirs"));
  ASSERT_EQ(::chown(t.Join("theirs").c_str(), 65534, 65534), 0);
  EXPECT_FALSE(CheckPrivateDir(t.Join("theirs")));
  EXPECT_EQ(ProtectPrivate(t.Join("theirs"), 0700).Message(),
            "execbroker: protect " + t.Join("theirs") + ": owned by uid 65534, not 0");
}

}  // namespace
}  // namespace zv::execbroker
