/*
 * Exercises the cache file helpers against real temporary directories: how a path is split below
 * the cache directory, which modes new files get, how the read cap works, and how links are
 * refused. CacheParts is pure path arithmetic, while the other helpers touch the disk. A Status
 * converts to true when it holds an error, so ASSERT_FALSE on a call here means the call
 * succeeded.
 */
#include "core/vendrasource/cachefs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/fsutil/errors.h"
#include "support/testenv.h"

namespace zv::vendrasource {
namespace {

namespace fs = std::filesystem;

uint32_t ModeOf(const std::string& path) {
  // lstat reports on the link itself rather than its target, and the mask drops the file type bits
  // so that the result compares directly with values such as 0700.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(CachePartsTest, SplitsBelowTheCacheDirectoryAndRefusesEscapes) {
  Result<std::vector<std::string>> parts = CacheParts("/h/cache/vendra", "/h/cache/vendra/meta/./ab/x.json");
  ASSERT_TRUE(parts.ok()) << parts.error().Message();
  EXPECT_EQ(*parts, (std::vector<std::string>{"meta", "ab", "x.json"}));
  // The first path has the cache directory as a textual prefix yet resolves to /h/cache/x, so a
  // plain prefix comparison would let it through.
  for (std::string path : {"/h/cache/vendra/../x", "/h/cache/x", "/h/cache/vendra/../../etc"}) {
    Result<std::vector<std::string>> r = CacheParts("/h/cache/vendra", path);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().Message(), "vendrasource: cache path escapes the cache directory");
  }
  // Refused before any file access: nothing of this exists.
  Status err = WriteCacheFile("/nonexistent/cache/vendra", "/nonexistent/cache/vendra/../x",
                              "/nonexistent/cache/vendra/../x/f", "data");
  EXPECT_EQ(err.Message(), "vendrasource: cache path escapes the cache directory");
}

TEST(CacheFileTest, WritesPrivatelyAndReadsUpToItsCap) {
  testing::TempDir tmp;
  const std::string cache = tmp.Join("home/cache/vendra");
  const std::string dir = cache + "/blobs/ab";
  const std::string file = dir + "/abcd";
  // Nothing has created home/cache/vendra yet, so the first write has to make the whole chain of
  // directories as well as the file.
  Status first = WriteCacheFile(cache, dir, file, "12345");
  ASSERT_FALSE(first) << first.Message();
  EXPECT_EQ(ModeOf(cache), 0700u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(file), 0600u);
  ASSERT_FALSE(WriteCacheFile(cache, dir, file, "123456")) << "rewrite";

  // The cap is inclusive: the six bytes of the rewritten file pass with a cap of 6. With a cap of
  // 5 the read fails instead of returning a shortened body.
  Result<std::string> whole = ReadCacheFile(cache, file, 6);
  ASSERT_TRUE(whole.ok()) << whole.error().Message();
  EXPECT_EQ(*whole, "123456");
  Result<std::string> over = ReadCacheFile(cache, file, 5);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "body exceeds its size cap");

  // A missing path gives a not-exist error, which callers can tell apart from the refusal of a
  // link.
  Status missing = RefuseLinkedPath(cache, dir + "/none");
  EXPECT_TRUE(fsutil::IsNotExist(missing)) << missing.Message();
  EXPECT_FALSE(RefuseLinkedPath(cache, file));
  EXPECT_FALSE(EnsureCacheDir(cache));
}

// Where a link is planted: the cache directory, a folder below it, or the
// file itself. Neither a read nor a write goes through it, and what the
// link points at stays as it was.
TEST(CacheFileTest, NeverReadsOrWritesThroughALink) {
  struct Case {
    std::string name;
    std::string link;  // relative to the home; points at <home>/elsewhere
    std::string refused;
  };
  const std::vector<Case> cases = {
      {"cache directory", "cache/vendra", "cache/vendra"},
      {"folder below", "cache/vendra/blobs", "cache/vendra/blobs"},
      {"the file", "cache/vendra/blobs/f", "cache/vendra/blobs/f"},
  };
  for (const Case& c : cases) {
    testing::TempDir tmp;
    const std::string home = tmp.path();
    const std::string cache = home + "/cache/vendra";
    const std::string dir = cache + "/blobs";
    const std::string file = dir + "/f";
    // Both copies are needed so that a followed link would really reach a file. With the cache
    // directory linked, blobs/f lands on elsewhere/blobs/f; with the blobs folder linked, f lands
    // on elsewhere/f.
    fs::create_directories(home + "/elsewhere/blobs");
    testing::WriteFile(home + "/elsewhere/f", "outside");
    testing::WriteFile(home + "/elsewhere/blobs/f", "outside");
    // Only the parent is created, because the link needs its own name to be free.
    fs::create_directories(fs::path(home + "/" + c.link).parent_path());
    const std::string target = c.name == "the file" ? home + "/elsewhere/f" : home + "/elsewhere";
    fs::create_directory_symlink(target, home + "/" + c.link);
    // The target is a regular file in this case, so the directory link is replaced by a plain one.
    if (c.name == "the file") {
      fs::remove(home + "/" + c.link);
      fs::create_symlink(target, home + "/" + c.link);
    }
    const std::string want = "vendrasource: " + home + "/" + c.refused + " is a link or junction, refused";

    Result<std::string> read = ReadCacheFile(cache, file, 100);
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.error().Message(), want) << c.name;
    Status linked = RefuseLinkedPath(cache, file);
    EXPECT_EQ(linked.Message(), want) << c.name;
    Status write = WriteCacheFile(cache, dir, file, "inside");
    ASSERT_TRUE(write) << c.name;
    EXPECT_EQ(write.Message(), want) << c.name;
    EXPECT_EQ(testing::ReadFile(home + "/elsewhere/f"), "outside") << c.name;
    EXPECT_EQ(testing::ReadFile(home + "/elsewhere/blobs/f"), "outside") << c.name;
  }
}

TEST(CacheFileTest, RefuseLinkNamesTheLink) {
  testing::TempDir tmp;
  // The link dangles on purpose: a check that followed it would report a missing file instead of a
  // link.
  fs::create_symlink("nowhere", tmp.Join("l"));
  EXPECT_EQ(RefuseLink(tmp.Join("l")).Message(), "vendrasource: " + tmp.Join("l") + " is a link or junction, refused");
  EXPECT_TRUE(fsutil::IsNotExist(RefuseLink(tmp.Join("missing"))));
  EXPECT_FALSE(RefuseLink(tmp.path()));
}

}  // namespace
}  // namespace zv::vendrasource
