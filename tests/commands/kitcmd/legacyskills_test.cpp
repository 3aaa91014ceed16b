// Orphan legacy skill folders beside their current counterparts: removed
// only when provably the system's own and unchanged, behind a verified
// snapshot, and never when the skill store owns the name.
#include "commands/kitcmd/legacyskills.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/ctx/context.h"
#include "base/errors/error.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::kitcmd {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

// Runs the legacy skill clean-up on real files under a temporary home and then looks at what is
// left on disk. The name and front matter rules are checked first as plain functions. After that
// the fixture's Pair lays out a legacy folder with its counterpart, Clean sweeps root_, and later
// tests call the single-folder removal and the snapshot-gated clean-up directly. The content below
// is what makes a folder removable: its front matter name starts with "zv:".
const char* kZvSkill = "---\nname: zv:hello\ndescription: hi\n---\nHello.\n";

// Stands in for the skill store lookup: it ignores its argument and gives the same names each
// time. The set is captured by value because the lambda outlives this call.
OwnedSkillAliases Owned(std::set<std::string> names) {
  return [names](const std::string&) -> Result<std::set<std::string>> { return names; };
}

TEST(LegacySkills, TheFrontMatterNameDecides) {
  struct Case {
    const char* name;
    std::string content;
    bool want;
  };
  // The name must start with "zv:" once quotes are stripped, so "my zv:a" fails although it
  // contains the prefix. Only the block between the "---" lines is read, and its first name line
  // settles the answer even if a later one would match.
  const std::vector<Case> cases = {
      {"plain", "---\nname: zv:a\n---\n", true},
      {"double quoted", "---\nname: \"zv:a\"\n---\n", true},
      {"single quoted", "---\nname: 'zv:a'\n---\n", true},
      {"contains later", "---\nname: my zv:a\n---\n", false},
      {"other skill", "---\nname: hello\n---\n", false},
      {"after the front matter", "---\ndescription: x\n---\nname: zv:a\n", false},
      {"no front matter", "name: zv:a\n", false},
      {"first name line wins", "---\nname: mine\nname: zv:a\n---\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SkillFrontmatterNameIsZV(c.content), c.want);
  }
  // A "qm-" prefix is replaced while a bare name gains "zv-", so two different legacy folders can
  // share one counterpart.
  EXPECT_EQ(LegacySkillCounterpart("qm-hello"), "zv-hello");
  EXPECT_EQ(LegacySkillCounterpart("hello"), "zv-hello");
  EXPECT_TRUE(IsLegacySkillCandidate("qm-hello"));
  for (const char* n : {"zv-hello", ".hidden", "_private", ""}) EXPECT_FALSE(IsLegacySkillCandidate(n)) << n;
  EXPECT_TRUE(IsLegacyNativeSkillPath("/h/.claude/skills/hello/SKILL.md"));
  EXPECT_FALSE(IsLegacyNativeSkillPath("/h/.claude/skills/zv-hello/SKILL.md"));
  // The quarantine folder sits inside the skills root, so a SKILL.md held there must not be taken
  // for another legacy skill.
  EXPECT_FALSE(IsLegacyNativeSkillPath("/h/.claude/skills/.zv-legacy-cleanup-1/SKILL.md"));
  EXPECT_FALSE(IsLegacyNativeSkillPath("/h/.claude/rules/hello.md"));
}

class OrphanLegacySkills : public ::testing::Test {
 protected:
  void SetUp() override {
    // The snapshot-gated clean-up is given no root and finds it through this variable, so it has
    // to agree with root_, which Clean passes explicitly.
    env_.Set("ZOLVANE_CLAUDE_HOME", home_.home() + "/.claude");
    root_ = home_.home() + "/.claude/skills";
  }
  // A legacy folder with only its SKILL.md beside a counterpart with a file.
  void Pair(const std::string& legacy, const std::string& content = kZvSkill) {
    WriteFile(root_ + "/" + legacy + "/SKILL.md", content);
    // The counterpart has no front matter at all: a file inside it is enough, and its own name is
    // not judged.
    WriteFile(root_ + "/" + LegacySkillCounterpart(legacy) + "/SKILL.md", "current\n");
  }
  // The bool tells whether anything was removed, apart from whether the sweep itself succeeded. By
  // default the store owns no name.
  Result<bool> Clean(const OwnedSkillAliases& owned = Owned({})) {
    return CleanupLegacySkillDirsInRoot(root_, nullptr, nullptr, nullptr, owned);
  }

  ScopedHome home_;
  ScopedEnv env_;
  std::string root_;
};

TEST_F(OrphanLegacySkills, AnOrphanBesideItsCounterpartIsRemoved) {
  Pair("qm-hello");
  auto r = Clean();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(*r);
  EXPECT_FALSE(fs::exists(root_ + "/qm-hello"));
  EXPECT_EQ(ReadFile(root_ + "/zv-hello/SKILL.md"), "current\n");
  // Removal passes through a sibling folder with this prefix. rfind with position 0 is a
  // starts-with test, giving npos when the name does not begin with it.
  for (const auto& e : fs::directory_iterator(root_))
    EXPECT_EQ(e.path().filename().string().rfind(".zv-legacy-cleanup-", 0), std::string::npos)
        << "no quarantine folder stays behind";
}

// Each folder misses exactly one condition: an extra file, a foreign name, no counterpart, an
// empty counterpart, or a name the store owns. They share one sweep, so a false result covers all
// five.
TEST_F(OrphanLegacySkills, WhatCannotBeProvenTheSystemsOwnStays) {
  Pair("qm-extra");
  WriteFile(root_ + "/qm-extra/notes.md", "the user's\n");
  Pair("qm-theirs", "---\nname: theirs\n---\n");
  WriteFile(root_ + "/qm-lonely/SKILL.md", kZvSkill);
  WriteFile(root_ + "/qm-emptypair/SKILL.md", kZvSkill);
  fs::create_directories(root_ + "/zv-emptypair");
  Pair("qm-stored");
  // Apart from its name, qm-stored matches the pair removed in the previous test, so only this set
  // keeps it.
  auto r = Clean(Owned({"qm-stored"}));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(*r);
  for (const char* d : {"qm-extra", "qm-theirs", "qm-lonely", "qm-emptypair", "qm-stored"})
    EXPECT_TRUE(fs::exists(root_ + "/" + d + "/SKILL.md")) << d;
}

TEST_F(OrphanLegacySkills, AnUnreadableSkillStoreProtectsTheWholeRoot) {
  Pair("qm-hello");
  // A failed lookup leaves ownership unknown. The sweep then removes nothing and still reports
  // success, so the error does not reach the caller.
  auto r = Clean([](const std::string&) -> Result<std::set<std::string>> {
    return Error::New("store locked");
  });
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(*r);
  EXPECT_TRUE(fs::exists(root_ + "/qm-hello/SKILL.md"));
}

// A file that appears in the folder after it was judged keeps the folder:
// the emptied folder cannot go, so SKILL.md is put back and the removal
// fails; a changed front matter refuses before anything moves.
TEST_F(OrphanLegacySkills, AFolderThatChangedAfterItWasJudgedIsPutBack) {
  Pair("qm-hello");
  WriteFile(root_ + "/qm-hello/new.md", "appeared\n");
  // Calling the removal directly skips the sweep's own judgement, so new.md plays the file that
  // arrived in between. An Error converts to true when it holds a failure.
  Error e = RemoveOwnedLegacySkillDir(root_ + "/qm-hello");
  ASSERT_TRUE(e);
  EXPECT_EQ(ReadFile(root_ + "/qm-hello/SKILL.md"), kZvSkill);
  EXPECT_TRUE(fs::exists(root_ + "/qm-hello/new.md"));
  for (const auto& ent : fs::directory_iterator(root_))
    EXPECT_EQ(ent.path().filename().string().rfind(".zv-legacy-cleanup-", 0), std::string::npos);

  Pair("qm-mine", "---\nname: mine\n---\n");
  Error owned = RemoveOwnedLegacySkillDir(root_ + "/qm-mine");
  // The exact text shows that the ownership check refused, not the later failure to remove a
  // folder that still has files.
  EXPECT_EQ(owned.Message(),
            "legacy skill ownership changed before removal: " + root_ + "/qm-mine/SKILL.md");
  EXPECT_TRUE(fs::exists(root_ + "/qm-mine/SKILL.md"));
}

// A snapshot that never verifies skips the clean-up with the warning that
// names it; the folders stay.
TEST_F(OrphanLegacySkills, AnUnverifiedSnapshotSkipsTheCleanupWithAWarning) {
  Pair("qm-hello");
  // Any unverified id blocks the clean-up. The skip is a successful result whose text is the
  // warning, with the ids joined by a comma.
  auto w = CleanupOrphanLegacyNativeSkillDirsIfRecoverable({"snap-1", "snap-2"}, nullptr, nullptr,
                                                           Owned({}));
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_EQ(*w,
            "skipped orphan legacy native skill directory cleanup: snapshot snap-1, snap-2 failed "
            "verification after a retake, so the removal would not be recoverable; the next "
            "refresh retries it");
  EXPECT_TRUE(fs::exists(root_ + "/qm-hello/SKILL.md"));

  // The same folder goes once a real snapshot verifies. The snapshot must come before the
  // clean-up, and an empty text means there is nothing to warn about.
  auto snaps = SnapshotGlobalNativeSkillRoots(ctx::Context::Background(), {});
  ASSERT_TRUE(snaps.ok()) << snaps.error().Message();
  ASSERT_EQ(snaps->taken.size(), 1u);
  EXPECT_TRUE(snaps->unverified.empty());
  auto done = CleanupOrphanLegacyNativeSkillDirsIfRecoverable(snaps->unverified, nullptr, nullptr,
                                                              Owned({}));
  ASSERT_TRUE(done.ok()) << done.error().Message();
  EXPECT_EQ(*done, "");
  EXPECT_FALSE(fs::exists(root_ + "/qm-hello"));
}

}  // namespace
}  // namespace zv::kitcmd
