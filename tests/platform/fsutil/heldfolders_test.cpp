/*
 * Exercises a store of open folders below one root, and the opening of regular files in such a
 * root, on a real temporary tree. The first test keeps one HeldFolders while folders are renamed,
 * rebuilt and relinked beneath it, so its steps depend on their order. The others expect links,
 * escapes and special files to be refused as traversals, and a missing name to be reported as not
 * existing.
 */
#include "platform/fsutil/heldfolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fsutil/errors.h"
#include "support/testenv.h"

namespace zv::fsutil {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

// lstat does not follow a final link, so a symlink to a folder gives false.
bool IsDir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(HeldFolders, MakesEachFolderOnceAndHandsOutTheHeldOne) {
  TempDir tmp;
  auto root = Root::Open(tmp.path());
  ASSERT_TRUE(root.ok());
  HeldFolders folders(*root);
  auto self = folders.Get(".", false, 0);
  ASSERT_TRUE(self.ok());
  // Compares addresses: "." hands back the very Root that was passed in, not a second handle on
  // the same folder.
  EXPECT_EQ(*self, &*root);

  auto deep = folders.Get("a/b/c", true, 0750);
  ASSERT_TRUE(deep.ok()) << deep.error().Message();
  EXPECT_TRUE(IsDir(tmp.Join("a/b/c")));
  struct stat st;
  ASSERT_EQ(::stat(tmp.Join("a/b").c_str(), &st), 0);
  // a/b is only a step on the way to c, yet it gets the mode asked for. 0750 holds no bit that a
  // umask of 022 would clear.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // Later files in the same folder get the same handle, by any spelling.
  auto again = folders.Get("a/b/./c", false, 0);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *deep);
  // A sibling reuses the shared part of the way.
  auto sibling = folders.Get("a/b/d", true, 0755);
  ASSERT_TRUE(sibling.ok());
  EXPECT_TRUE(IsDir(tmp.Join("a/b/d")));
  auto up = folders.Get("a", false, 0);
  ASSERT_TRUE(up.ok());
  // A held folder whose name now leads elsewhere is opened again by the
  // name: moved away, replaced by a fresh folder, or by a link.
  ASSERT_EQ(::rename(tmp.Join("a").c_str(), tmp.Join("moved").c_str()), 0);
  auto moved = folders.Get("a/b/c", false, 0);
  ASSERT_FALSE(moved.ok());
  EXPECT_TRUE(IsNotExist(moved.error())) << moved.error().Message();
  ASSERT_TRUE(std::filesystem::create_directories(tmp.Join("a/b/c")));
  auto fresh = folders.Get("a/b/c", false, 0);
  ASSERT_TRUE(fresh.ok());
  auto f = (*fresh)->OpenFile("x", O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(std::filesystem::exists(tmp.Join("a/b/c/x")));
  ASSERT_TRUE(folders.Get("a/b", false, 0).ok());
  std::filesystem::remove_all(tmp.Join("a/b"));
  // moved/b still contains c, so following this link would succeed. The traversal error below
  // therefore shows that the link was refused.
  ASSERT_EQ(::symlink(tmp.Join("moved/b").c_str(), tmp.Join("a/b").c_str()), 0);
  auto linked = folders.Get("a/b/c", false, 0);
  ASSERT_FALSE(linked.ok());
  EXPECT_TRUE(errors::Is(linked.error(), ErrPathTraversal())) << linked.error().Message();
}

TEST(HeldFolders, RefusesLinksFilesAndEscapesAndReportsMissingFolders) {
  TempDir tmp;
  TempDir outside;
  ASSERT_EQ(::symlink(outside.path().c_str(), tmp.Join("link").c_str()), 0);
  WriteFile(tmp.Join("file"), "x");
  auto root = Root::Open(tmp.path());
  ASSERT_TRUE(root.ok());
  HeldFolders folders(*root);
  struct Case {
    std::string rel;
    bool create;
    bool traversal;  // refused as a traversal, else missing
  };
  // The last case leaves create off, so the folder must be reported missing and must not appear on
  // disk.
  const Case cases[] = {
      {"link/sub", true, true},  {"link", false, true},     {"file/sub", true, true},
      {"../x", true, true},      {"/etc", true, true},      {"missing/sub", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    auto got = folders.Get(c.rel, c.create, 0755);
    ASSERT_FALSE(got.ok());
    if (c.traversal)
      EXPECT_TRUE(errors::Is(got.error(), ErrPathTraversal())) << got.error().Message();
    else
      EXPECT_TRUE(IsNotExist(got.error())) << got.error().Message();
  }
  // Creating link/sub through the link would have left a folder here.
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  EXPECT_FALSE(std::filesystem::exists(tmp.Join("missing")));
}

}  // namespace
}  // namespace zv::fsutil

namespace zv::fsutil {
namespace {

TEST(OpenRegularIn, OpensOnlyARegularFileAndNeverWaits) {
  TempDir tmp;
  WriteFile(tmp.Join("plain"), "bytes");
  ASSERT_EQ(::symlink(tmp.Join("plain").c_str(), tmp.Join("link").c_str()), 0);
  // Opening a pipe for reading normally blocks until a writer comes. None ever does here, so a
  // waiting open would hang the test.
  ASSERT_EQ(::mkfifo(tmp.Join("pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(tmp.Join("dir").c_str(), 0755), 0);
  auto root = Root::Open(tmp.path());
  ASSERT_TRUE(root.ok());
  auto plain = OpenRegularIn(*root, "plain");
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_EQ(plain->info.size, 5);
  auto bytes = plain->file.ReadAllSized(plain->info.size);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, "bytes");
  // dir/x does not exist, yet the expected answer is a traversal and not a missing file.
  for (const char* name : {"link", "pipe", "dir", "../plain", "dir/x"}) {
    SCOPED_TRACE(name);
    auto got = OpenRegularIn(*root, name);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(errors::Is(got.error(), ErrPathTraversal())) << got.error().Message();
  }
  auto missing = OpenRegularIn(*root, "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
}

}  // namespace
}  // namespace zv::fsutil
