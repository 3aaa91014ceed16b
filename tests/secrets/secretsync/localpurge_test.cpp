// The sync folder's purge: the lock files stay, everything else goes with
// config.json last, and a link in the folder is removed as a link, never
// followed into what it points at.
#include "secrets/secretsync/localpurge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/fsutil/atomic.h"
#include "platform/fsutil/file.h"
#include "support/testenv.h"

namespace zv::secretsync {
namespace {

namespace fs = std::filesystem;

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(LocalPurge, TheFolderKeepsItsLocksAndNoLinkIsFollowed) {
  testing::TempDir tmp;
  const std::string dir = tmp.path() + "/sync";
  const std::string outside = tmp.path() + "/outside";
  ASSERT_FALSE(fsutil::MkdirAll(dir + "/nested/deeper", 0700));
  ASSERT_FALSE(fsutil::MkdirAll(outside, 0700));
  for (const char* name : {"sync.lock", "keystore.lock", "config.json", "sync.db", "keys.age"})
    ASSERT_FALSE(fsutil::WriteFileAtomic(dir + "/" + name, "x", 0600));
  ASSERT_FALSE(fsutil::WriteFileAtomic(dir + "/nested/deeper/kit.txt", "x", 0600));
  ASSERT_FALSE(fsutil::WriteFileAtomic(outside + "/theirs.txt", "keep", 0600));
  fs::create_directory_symlink(outside, dir + "/linked-folder");
  fs::create_symlink(outside + "/theirs.txt", dir + "/linked-file");

  ASSERT_FALSE(PurgeSyncDir(dir));
  EXPECT_EQ(Names(dir), (std::set<std::string>{"sync.lock", "keystore.lock"}));
  EXPECT_EQ(Names(outside), (std::set<std::string>{"theirs.txt"}));
  EXPECT_EQ(*fsutil::ReadFile(outside + "/theirs.txt"), "keep");
  // Run again on what is left: nothing more to do, and no failure.
  ASSERT_FALSE(PurgeSyncDir(dir));
  EXPECT_EQ(Names(dir), (std::set<std::string>{"sync.lock", "keystore.lock"}));
}

TEST(LocalPurge, AMissingFolderIsAnError) {
  testing::TempDir tmp;
  EXPECT_TRUE(PurgeSyncDir(tmp.path() + "/never-made"));
}

}  // namespace
}  // namespace zv::secretsync
