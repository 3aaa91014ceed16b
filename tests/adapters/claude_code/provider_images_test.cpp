/*
 * Exercises saving a provider's cache folder before an outside program runs and putting it back
 * afterwards. A test captures the folder, changes it as the program would, calls CapturePostimage
 * to record what the program left, and then calls Restore. Restore acts only if a post image
 * exists and the restore is marked pending, and it refuses when the folder no longer equals that
 * post image. The remaining tests cover what makes a capture fail: links, special files, too many
 * entries or too many bytes.
 */
#include "adapters/claude_code/provider_images.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// lstat looks at the entry itself, so a link with a missing target still counts as existing.
bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}
// A missing path gives 0, which no test expects as a mode, so a lost file fails the comparison.
uint32_t ModeOf(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// A cache folder <tmp>/plugins/cache/zolvane-local/zv-demo captured through
// a root at <tmp>/plugins, as activation does.
class ProviderImages : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(dir_.Join("plugins").c_str(), 0750);
    // The root must exist before it can be opened. The cache folder below it is not created here,
    // which leaves each test free to start with or without one.
    auto r = fsutil::Root::Open(dir_.Join("plugins"));
    ASSERT_TRUE(r.ok());
    root_ = std::make_shared<fsutil::Root>(std::move(r).value());
  }
  std::string Cache(const std::string& rel = "") const {
    return dir_.Join("plugins/cache/zolvane-local/zv-demo") + (rel.empty() ? "" : "/" + rel);
  }
  // The set names the top-level folders to read; other top-level folders become opaque entries.
  // Passing nullopt reads all of them.
  Result<ProviderDirectorySnapshot> Capture(std::optional<std::set<std::string>> children) {
    return CaptureProviderDirectorySnapshot(Cache(), root_, "cache/zolvane-local/zv-demo",
                                            std::move(children));
  }

  TempDir dir_;
  std::shared_ptr<fsutil::Root> root_;
};

TEST_F(ProviderImages, RestorePutsBackChangedFilesAndRemovesAddedOnes) {
  WriteFile(Cache("1.0.0/.claude-plugin/plugin.json"), "{\"version\":\"1.0.0\"}\n");
  ::chmod(Cache("1.0.0/.claude-plugin/plugin.json").c_str(), 0640);
  // The name 2.0.0 is listed before that folder exists. Left out, the folder would count as opaque
  // once the program created it, and its files would not be read.
  auto snap = Capture(std::set<std::string>{"1.0.0", "2.0.0"});
  ASSERT_TRUE(snap.ok()) << snap.error().Message();
  ASSERT_TRUE(snap->before.exists);

  // What the claude program does: a new version, a changed file, a new top-level file.
  WriteFile(Cache("2.0.0/skills/a/SKILL.md"), "new\n");
  WriteFile(Cache("1.0.0/.claude-plugin/plugin.json"), "{\"version\":\"changed\"}\n");
  ::chmod(Cache("1.0.0/.claude-plugin/plugin.json").c_str(), 0600);
  WriteFile(Cache("stray.txt"), "x");
  ASSERT_FALSE(snap->CapturePostimage(true));

  ASSERT_FALSE(snap->Restore());
  EXPECT_FALSE(Exists(Cache("2.0.0")));
  // This file was not in the set of names either. Only folders become opaque, so a loose file at
  // the top is still tracked and removed.
  EXPECT_FALSE(Exists(Cache("stray.txt")));
  EXPECT_EQ(ReadFile(Cache("1.0.0/.claude-plugin/plugin.json")), "{\"version\":\"1.0.0\"}\n");
  EXPECT_EQ(ModeOf(Cache("1.0.0/.claude-plugin/plugin.json")), 0640u);
  // The folder is captured anew with the same settings, so the comparison covers the whole tree
  // and not just the files checked above.
  auto again = CaptureProviderDirectoryImage(*snap);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(ProviderDirectoryImagesEqual(*again, snap->before));
}

TEST_F(ProviderImages, AbsentBeforeRemovesTheFolderOnlyWhileItEqualsThePostImage) {
  auto snap = Capture(std::nullopt);
  ASSERT_TRUE(snap.ok());
  // A missing folder is a valid before image, not an error. Restoring it means removing the
  // folder.
  EXPECT_FALSE(snap->before.exists);
  EXPECT_TRUE(snap->before.entries.empty());

  WriteFile(Cache("1.0.0/a.txt"), "a");
  ASSERT_FALSE(snap->CapturePostimage(true));
  // Someone else changes the folder after the program returned.
  WriteFile(Cache("1.0.0/b.txt"), "b");
  // b.txt is not in the post image, so removing the folder would destroy someone else's file.
  // Restore reports a conflict instead and leaves everything in place.
  Error err = snap->Restore();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "rollback conflict for " + Cache() +
                               ": provider cache changed after provider call; concurrent state "
                               "was preserved");
  EXPECT_TRUE(Exists(Cache("1.0.0/b.txt")));

  // The new post image includes b.txt, so the folder matches again and Restore may remove it
  // whole.
  ASSERT_FALSE(snap->CapturePostimage(true));
  ASSERT_FALSE(snap->Restore());
  EXPECT_FALSE(Exists(Cache()));
}

TEST_F(ProviderImages, OpaqueFoldersAreNeitherReadNorRestored) {
  WriteFile(Cache("0.9.0/old.txt"), "old");
  WriteFile(Cache("1.0.0/a.txt"), "a");
  auto snap = Capture(std::set<std::string>{"1.0.0"});
  ASSERT_TRUE(snap.ok());
  bool saw_opaque = false;
  // The opaque folder itself is listed, but nothing inside it.
  for (const auto& e : snap->before.entries) {
    EXPECT_NE(e.rel, "0.9.0/old.txt");
    if (e.rel == "0.9.0") saw_opaque = e.opaque && e.dir;
  }
  EXPECT_TRUE(saw_opaque);

  WriteFile(Cache("0.9.0/old.txt"), "changed inside an opaque folder");
  WriteFile(Cache("1.0.0/a.txt"), "changed");
  ASSERT_FALSE(snap->CapturePostimage(true));
  ASSERT_FALSE(snap->Restore());
  EXPECT_EQ(ReadFile(Cache("0.9.0/old.txt")), "changed inside an opaque folder");
  EXPECT_EQ(ReadFile(Cache("1.0.0/a.txt")), "a");
}

TEST_F(ProviderImages, RestoreWithoutPostImageOrPendingMarkDoesNothing) {
  WriteFile(Cache("1.0.0/a.txt"), "a");
  auto snap = Capture(std::nullopt);
  ASSERT_TRUE(snap.ok());
  WriteFile(Cache("1.0.0/a.txt"), "b");
  snap->restorePending = true;
  EXPECT_FALSE(snap->Restore());  // no post image
  // Passing false stores a post image and clears the pending mark set above. Each of the two
  // Restore calls therefore lacks exactly one of the two conditions.
  ASSERT_FALSE(snap->CapturePostimage(false));
  EXPECT_FALSE(snap->Restore());  // not pending
  EXPECT_EQ(ReadFile(Cache("1.0.0/a.txt")), "b");
}

TEST_F(ProviderImages, LinksAndSpecialFilesFailTheCapture) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string message;
  };
  std::vector<Case> cases = {
      {"link below", [](const std::string& c) { ::symlink("/etc", (c + "/1.0.0/l").c_str()); },
       "plugin activation: provider cache contains symlink: "},
      {"named pipe", [](const std::string& c) { ::mkfifo((c + "/1.0.0/p").c_str(), 0600); },
       "plugin activation: provider cache contains non-regular file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder; otherwise the link from the first case would still be there
    // and could fail the second one.
    TempDir fresh;
    std::string cache = fresh.Join("cache");
    WriteFile(cache + "/1.0.0/a.txt", "a");
    c.make(cache);
    auto snap = CaptureProviderDirectorySnapshot(cache, nullptr, cache, std::nullopt);
    ASSERT_FALSE(snap.ok());
    // rfind with position 0 tests for a prefix, so the path at the end of the message is left
    // open.
    EXPECT_EQ(snap.error().Message().rfind(c.message, 0), 0u) << snap.error().Message();
  }
  // The folder itself as a link.
  ::mkdir(dir_.Join("plugins/cache").c_str(), 0750);
  ::mkdir(dir_.Join("plugins/cache/zolvane-local").c_str(), 0750);
  ::symlink(dir_.path().c_str(), Cache().c_str());
  auto snap = Capture(std::nullopt);
  ASSERT_FALSE(snap.ok());
  EXPECT_EQ(snap.error().Message(),
            "plugin activation: provider cache is not a real directory: " + Cache());
}

TEST_F(ProviderImages, EntryLimitCountsEveryEntry) {
  // One folder plus 9999 files is exactly the limit.
  ::mkdir(dir_.Join("plugins/cache").c_str(), 0750);
  ::mkdir(dir_.Join("plugins/cache/zolvane-local").c_str(), 0750);
  ::mkdir(Cache().c_str(), 0750);
  ::mkdir(Cache("v").c_str(), 0750);
  // Each stream is a temporary that creates an empty file and closes it at once, so the loop does
  // not pile up open descriptors.
  for (int i = 0; i < 9999; ++i) std::ofstream(Cache("v/f" + std::to_string(i)));
  auto ok = Capture(std::nullopt);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  // The folder v and its 9999 files make 10000 entries, which shows that the cache folder itself
  // is not counted. One more file gives 10001 and fails.
  EXPECT_EQ(ok->before.entries.size(), kProviderCacheMaxEntries);
  std::ofstream(Cache("v/one-more"));
  auto over = Capture(std::nullopt);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "plugin activation: provider cache exceeds 10000 entries");
}

TEST_F(ProviderImages, ByteLimitIsInclusive) {
  WriteFile(Cache("v/big"), std::string(kProviderCacheMaxBytes, 'x'));
  auto ok = Capture(std::nullopt);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  // The limit applies to the sum over all files: 67108864 bytes pass, and one byte in a second
  // file makes 67108865.
  WriteFile(Cache("v/one"), "y");
  auto over = Capture(std::nullopt);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "plugin activation: provider cache exceeds 67108864 bytes");
}

}  // namespace
}  // namespace zv::claude_code
