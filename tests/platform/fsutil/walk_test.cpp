#include "platform/fsutil/walk.h"

#include <dirent.h>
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

// "rel:type" for each entry, the type a letter: d(ir), f(ile), l(ink).
std::vector<std::string> Shape(const std::vector<WalkEntry>& entries) {
  std::vector<std::string> out;
  for (const WalkEntry& e : entries) {
    const char t = e.type == DT_DIR ? 'd' : e.type == DT_REG ? 'f' : e.type == DT_LNK ? 'l' : '?';
    out.push_back(e.rel + ":" + t + std::to_string(e.depth));
  }
  return out;
}

// root/ a/ {x, b/ {y}}, c, tolink -> a (a folder link), dangling -> nowhere,
// outside the root: elsewhere/ {secret}, reached by root/a/out.
struct Tree {
  zv::testing::TempDir dir;
  std::string root = dir.Join("root");
  Tree() {
    for (const char* d : {"root", "root/a", "root/a/b", "elsewhere"})
      EXPECT_EQ(::mkdir(dir.Join(d).c_str(), 0750), 0);
    for (const char* f : {"root/a/x", "root/a/b/y", "root/c", "elsewhere/secret"})
      zv::testing::WriteFile(dir.Join(f), "");
    EXPECT_EQ(::symlink(dir.Join("root/a").c_str(), dir.Join("root/tolink").c_str()), 0);
    EXPECT_EQ(::symlink(dir.Join("nowhere").c_str(), dir.Join("root/dangling").c_str()), 0);
    EXPECT_EQ(::symlink(dir.Join("elsewhere").c_str(), dir.Join("root/a/out").c_str()), 0);
  }
};

// Each folder comes before its entries, each folder's entries by name;
// links below the root are listed as links, dangling or not, and never
// entered; the root itself may be reached through a link.
TEST(Walk, FoldersBeforeTheirEntriesAndLinksNeverFollowed) {
  Tree t;
  const std::vector<std::string> want = {"a:d0",   "a/b:d1", "a/b/y:f2",    "a/out:l1",
                                         "a/x:f1", "c:f0",   "dangling:l0", "tolink:l0"};
  auto walked = Walk(t.root, {.by_name = true});
  ASSERT_TRUE(walked.ok()) << walked.error().Message();
  EXPECT_EQ(Shape(*walked), want);
  EXPECT_EQ((*walked)[2].path, t.root + "/a/b/y");

  ASSERT_EQ(::symlink(t.root.c_str(), t.dir.Join("via").c_str()), 0);
  auto via = Walk(t.dir.Join("via") + "/", {.by_name = true});
  ASSERT_TRUE(via.ok()) << via.error().Message();
  EXPECT_EQ(Shape(*via), want);
  EXPECT_EQ((*via)[0].path, t.dir.Join("via") + "/a");

  // In listing order the same entries come, each folder still before its own.
  auto unsorted = Walk(t.root);
  ASSERT_TRUE(unsorted.ok());
  ASSERT_EQ(unsorted->size(), want.size());
  for (size_t i = 0; i < unsorted->size(); ++i) {
    const std::string& rel = (*unsorted)[i].rel;
    const size_t slash = rel.rfind('/');
    if (slash == std::string::npos) continue;
    bool parent_before = false;
    for (size_t j = 0; j < i; ++j) parent_before |= (*unsorted)[j].rel == rel.substr(0, slash);
    EXPECT_TRUE(parent_before) << rel;
  }
}

// A folder the caller declines is listed, its entries are not; the
// question is asked before the folder is read.
TEST(Walk, EnterDecidesWhichFoldersAreRead) {
  Tree t;
  std::vector<std::string> asked;
  auto walked = Walk(t.root, {.by_name = true, .enter = [&](const WalkEntry& e) {
                                asked.push_back(e.rel);
                                return e.rel != "a/b";
                              }});
  ASSERT_TRUE(walked.ok());
  EXPECT_EQ(Shape(*walked), (std::vector<std::string>{"a:d0", "a/b:d1", "a/out:l1", "a/x:f1",
                                                      "c:f0", "dangling:l0", "tolink:l0"}));
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "a/b"}));
}

// A missing root or a file is an "open" path error with its errno, unless
// the partial walk (here none) is asked for.
TEST(Walk, RootFailures) {
  Tree t;
  auto missing = Walk(t.dir.Join("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(),
            "open " + t.dir.Join("none") + ": " + Errno(ENOENT).Message());
  auto file = Walk(t.root + "/c");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(ErrnoOf(file.error()), ENOTDIR);
  auto partial = Walk(t.dir.Join("none"), {.keep_partial = true});
  ASSERT_TRUE(partial.ok());
  EXPECT_TRUE(partial->empty());
}

// A folder below the root that may not be read fails the walk, or is
// listed and left unread with skip_denied; with keep_partial the entries
// before it are the walk.
TEST(Walk, AFolderThatMayNotBeRead) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  Tree t;
  ASSERT_EQ(::chmod((t.root + "/a/b").c_str(), 0), 0);
  auto failed = Walk(t.root, {.by_name = true});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(ErrnoOf(failed.error()), EACCES);
  EXPECT_EQ(failed.error().Message(), "open " + t.root + "/a/b: " + Errno(EACCES).Message());
  auto skipped = Walk(t.root, {.by_name = true, .skip_denied = true});
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(skipped->size(), 7u);
  auto partial = Walk(t.root, {.by_name = true, .keep_partial = true});
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(Shape(*partial), (std::vector<std::string>{"a:d0", "a/b:d1"}));
  ::chmod((t.root + "/a/b").c_str(), 0750);
}

}  // namespace
}  // namespace zv::fsutil
