#include "adapters/codex/outputs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "support/testenv.h"

namespace zv::codex {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

struct stat Look(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// A second name is given only to the very file that was written, only where
// nothing is, and only when no listener waits for the bytes; every refusal
// leaves the target as it was.
TEST(CodexManagedLink, LinksOnlyTheFileWrittenWhereNothingIs) {
  struct Case {
    const char* label;
    // Runs after the written file was looked at; may change the scene.
    std::function<void(const std::string& from, const std::string& to, const std::string& dir)>
        change;
    bool observed;
    bool linked;
    std::string left_at_target;  // "" when nothing may be there
  };
  const Case cases[] = {
      {"unchanged", nullptr, false, true, "written\n"},
      {"target taken",
       [](const std::string&, const std::string& to, const std::string&) {
         WriteFile(to, "user's\n");
       },
       false, false, "user's\n"},
      {"source replaced by another file",
       [](const std::string& from, const std::string&, const std::string& dir) {
         WriteFile(dir + "/other", "other\n");
         ASSERT_EQ(::rename((dir + "/other").c_str(), from.c_str()), 0);
       },
       false, false, ""},
      {"source rewritten in place",
       [](const std::string& from, const std::string&, const std::string&) {
         // A different size, so coarse timestamps cannot hide the change.
         FILE* f = std::fopen(from.c_str(), "a");
         ASSERT_NE(f, nullptr);
         std::fputs("more\n", f);
         std::fclose(f);
       },
       false, false, ""},
      {"source replaced by a link",
       [](const std::string& from, const std::string&, const std::string& dir) {
         WriteFile(dir + "/elsewhere", "elsewhere\n");
         ASSERT_EQ(::unlink(from.c_str()), 0);
         ASSERT_EQ(::symlink((dir + "/elsewhere").c_str(), from.c_str()), 0);
       },
       false, false, ""},
      {"a listener waits for the bytes", nullptr, true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string root = dir.Join("out");
    const std::string from = root + "/native/SKILL.md";
    const std::string to = root + "/plugin/SKILL.md";
    fs::create_directories(root + "/native");
    fs::create_directories(root + "/plugin");
    ASSERT_FALSE(fsutil::WriteFileAtomicNoFollow(from, "written\n", 0600));
    auto look = fsutil::Lstat(from);
    ASSERT_TRUE(look.ok());
    if (c.change) c.change(from, to, dir.path());

    ctx::Context ctx = ctx::Context::Background();
    int heard = 0;
    if (c.observed) {
      MutationObserver observer;
      observer.After = [&](const std::string&, std::string_view, uint32_t) {
        ++heard;
        return Error();
      };
      ctx = WithLinkedConfigMutationObserver(ctx, observer);
    }
    auto state = std::make_shared<MutationState>();
    ctx = WithMutationState(ctx, state);
    auto got = LinkCodexManagedFileTracked(ctx, root, to, from, *look);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.linked);
    EXPECT_EQ(state->Started, c.linked);
    EXPECT_EQ(heard, 0);
    if (c.left_at_target.empty()) {
      EXPECT_FALSE(Exists(to));
    } else {
      EXPECT_TRUE(S_ISREG(Look(to).st_mode));
      EXPECT_EQ(ReadFile(to), c.left_at_target);
    }
    if (c.linked) {
      EXPECT_EQ(Look(to).st_ino, Look(from).st_ino);
      EXPECT_EQ(Look(to).st_mode & 0777, 0600u);
    }
  }
}

// The boundary rule of every managed write holds for the new name: a link
// on the way is refused before anything is made.
TEST(CodexManagedLink, ALinkOnTheWayIsRefused) {
  TempDir dir;
  const std::string root = dir.Join("out");
  const std::string away = dir.Join("away");
  fs::create_directories(root + "/native");
  fs::create_directories(away);
  const std::string from = root + "/native/SKILL.md";
  ASSERT_FALSE(fsutil::WriteFileAtomicNoFollow(from, "written\n", 0600));
  auto look = fsutil::Lstat(from);
  ASSERT_TRUE(look.ok());
  fs::create_directory_symlink(away, root + "/plugin");

  auto got = LinkCodexManagedFileTracked(ctx::Context::Background(), root,
                                         root + "/plugin/SKILL.md", from, *look);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(errors::Is(got.error(), fsutil::ErrPathTraversal())) << got.error().Message();
  EXPECT_FALSE(Exists(away + "/SKILL.md"));
}

// Below a folder the walk validated only the last name is looked at again:
// a link planted there is refused with the words of the whole check, and
// what it points at is left alone.
TEST(CodexManagedWrite, ALinkAtTheLeafIsRefusedAlikeBelowAValidatedFolder) {
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "validated folder" : "no cache");
    TempDir dir;
    const std::string root = dir.Join("hooks");
    const std::string away = dir.Join("away.cjs");
    WriteFile(away, "theirs\n");
    ctx::Context ctx = ctx::Context::Background();
    if (cached) ctx = WithValidatedDirCache(ctx);
    ASSERT_FALSE(MakeCodexManagedParentTracked(ctx, root, root + "/kit/a.cjs", 0750));
    ASSERT_FALSE(WriteCodexManagedFileTracked(ctx, root, root + "/kit/a.cjs", "a\n", 0750));
    EXPECT_EQ(ReadFile(root + "/kit/a.cjs"), "a\n");
    ASSERT_EQ(::symlink(away.c_str(), (root + "/kit/b.cjs").c_str()), 0);
    Error err = WriteCodexManagedFileTracked(ctx, root, root + "/kit/b.cjs", "b\n", 0750);
    ASSERT_TRUE(err);
    EXPECT_TRUE(errors::Is(err, fsutil::ErrPathTraversal())) << err.Message();
    EXPECT_EQ(err.Message(), "validate managed output boundary: " +
                                 fsutil::ErrPathTraversal().Message() +
                                 ": linked path component " + root + "/kit/b.cjs");
    EXPECT_EQ(ReadFile(away), "theirs\n");
    EXPECT_TRUE(fs::is_symlink(root + "/kit/b.cjs"));
  }
}

// A new folder straight below one the walk validated is made with one
// mkdir: whatever already holds its name (a link, a file, a folder) gets
// the same answer as from the whole check, and nothing lands behind a link.
TEST(CodexManagedDir, BelowAValidatedFolderEveryNameGetsTheWholeChecksAnswer) {
  struct Case {
    const char* label;
    std::function<void(const std::string& root, const std::string& away)> plant;
    const char* dir;  // made below root
    bool ok;
    bool made = false;  // by this call, with the mode asked for
  };
  const std::vector<Case> cases = {
      {"nothing there", [](const std::string&, const std::string&) {}, "a", true, true},
      {"a folder there",
       [](const std::string& root, const std::string&) { fs::create_directory(root + "/a"); },
       "a", true},
      {"a link there",
       [](const std::string& root, const std::string& away) {
         fs::create_directory_symlink(away, root + "/a");
       },
       "a", false},
      {"a link above",
       [](const std::string& root, const std::string& away) {
         fs::create_directory_symlink(away, root + "/a");
       },
       "a/b", false},
      {"a file there",
       [](const std::string& root, const std::string&) { WriteFile(root + "/a", "x\n"); }, "a",
       false},
  };
  const mode_t umask = ::umask(0);
  ::umask(umask);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string answer[2];
    for (bool cached : {false, true}) {
      TempDir dir;
      const std::string root = dir.Join("skills");
      const std::string away = dir.Join("away");
      fs::create_directories(away);
      ctx::Context ctx = ctx::Context::Background();
      if (cached) ctx = WithValidatedDirCache(ctx);
      ASSERT_FALSE(MakeCodexManagedDirTracked(ctx, root, root, 0750));
      c.plant(root, away);
      Error err = MakeCodexManagedDirTracked(ctx, root, root + "/" + c.dir, 0750);
      EXPECT_EQ(!err, c.ok) << err.Message();
      if (c.ok) {
        const std::string made = root + "/" + c.dir;
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(made))) << made;
        if (c.made) {
          EXPECT_EQ(Look(made).st_mode & 0777, 0750u & ~umask);
        }
      }
      EXPECT_TRUE(fs::is_empty(away));
      // Root-relative, so both runs' answers compare.
      answer[cached] = err.Message();
      for (size_t at; (at = answer[cached].find(dir.path())) != std::string::npos;)
        answer[cached].replace(at, dir.path().size(), "<dir>");
    }
    EXPECT_EQ(answer[true], answer[false]);
  }
}

}  // namespace
}  // namespace zv::codex
