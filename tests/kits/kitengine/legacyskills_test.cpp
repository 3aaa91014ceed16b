// Orphan legacy skill folders beside their current counterparts: removed
// only when provably the system's own and unchanged, behind a verified
// snapshot, and never when the skill store owns the name.
#include "kits/kitengine/legacyskills.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/ctx/context.h"
#include "base/errors/error.h"
#include "kits/uninstallplan/evidence.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::kitcmd {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

// The front matter name starts with `zv:`, which is the mark the clean-up accepts as its own. A
// legacy folder holding just this text counts as removable, and tests that want a folder kept
// either change this body or change something around it.
const char* kZvSkill = "---\nname: zv:hello\ndescription: hi\n---\nHello.\n";

kitengine::OwnedSkillAliases Owned(std::set<std::string> names) {
  return [names](const std::string&) -> Result<std::set<std::string>> { return names; };
}

TEST(LegacySkills, TheFrontMatterNameDecides) {
  struct Case {
    const char* name;
    std::string content;
    bool want;
  };
  // The value has to begin with `zv:` once surrounding quotes are gone, so `my zv:a` is refused
  // although it contains the text. Only a block opened by `---` at the top counts, and inside it
  // the first name line decides, so a later `zv:` name cannot claim a folder whose first name is
  // the user's.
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
    EXPECT_EQ(kitengine::SkillFrontmatterNameIsZV(c.content), c.want);
  }
  // Both old spellings lead to one current name: `qm-hello` has its prefix swapped, while `hello`
  // has `zv-` put in front.
  EXPECT_EQ(kitengine::LegacySkillCounterpart("qm-hello"), "zv-hello");
  EXPECT_EQ(kitengine::LegacySkillCounterpart("hello"), "zv-hello");
  EXPECT_TRUE(kitengine::IsLegacySkillCandidate("qm-hello"));
  // Current folders, dot names, underscore names and the empty name are ruled out by name alone.
  // Without the `zv-` case, the clean-up could take a current folder for a legacy one.
  for (const char* n : {"zv-hello", ".hidden", "_private", ""}) EXPECT_FALSE(kitengine::IsLegacySkillCandidate(n)) << n;
  EXPECT_TRUE(kitengine::IsLegacyNativeSkillPath("/h/.claude/skills/hello/SKILL.md"));
  EXPECT_FALSE(kitengine::IsLegacyNativeSkillPath("/h/.claude/skills/zv-hello/SKILL.md"));
  // A quarantine folder lies inside the skills root while a removal runs, so its SKILL.md must not
  // be taken for one more legacy skill.
  EXPECT_FALSE(kitengine::IsLegacyNativeSkillPath("/h/.claude/skills/.zv-legacy-cleanup-1/SKILL.md"));
  // A Markdown file under `rules` is refused although its name fits, because the path has to lie
  // in a skills folder.
  EXPECT_FALSE(kitengine::IsLegacyNativeSkillPath("/h/.claude/rules/hello.md"));
}

// Each test gets a fresh fixture and so a fresh skills root. Members are destroyed in reverse
// order, so `env_` goes before the `home_` whose path it was given.
class OrphanLegacySkills : public ::testing::Test {
 protected:
  void SetUp() override {
    // The override and `root_` have to name the same place: the snapshot test calls functions that
    // take no root and must reach these folders through the environment.
    env_.Set("ZOLVANE_CLAUDE_HOME", home_.home() + "/.claude");
    root_ = home_.home() + "/.claude/skills";
  }
  // A legacy folder with only its SKILL.md beside a counterpart with a file.
  void Pair(const std::string& legacy, const std::string& content = kZvSkill) {
    WriteFile(root_ + "/" + legacy + "/SKILL.md", content);
    // The second folder's name comes from the production mapping, so `Pair("qm-hello")` writes
    // `qm-hello` and `zv-hello`. The counterpart gets a real file because an empty folder does not
    // count as one.
    WriteFile(root_ + "/" + kitengine::LegacySkillCounterpart(legacy) + "/SKILL.md", "current\n");
  }
  // Runs the clean-up over `root_` alone, with none of the three optional callbacks. The value
  // tells whether something was removed, and a run that keeps every folder is still a success with
  // false. The default lookup is a temporary that lives until the call returns.
  Result<bool> Clean(const kitengine::OwnedSkillAliases& owned = Owned({})) {
    return kitengine::CleanupLegacySkillDirsInRoot(root_, nullptr, nullptr, nullptr, owned);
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
  // The counterpart must come through byte for byte, since it is the folder that makes the removal
  // harmless to the user.
  EXPECT_EQ(ReadFile(root_ + "/zv-hello/SKILL.md"), "current\n");
  for (const auto& e : fs::directory_iterator(root_))
    EXPECT_EQ(e.path().filename().string().rfind(".zv-legacy-cleanup-", 0), std::string::npos)
        << "no quarantine folder stays behind";
}

TEST_F(OrphanLegacySkills, WhatCannotBeProvenTheSystemsOwnStays) {
  // Each folder below fails one condition only, so a check that went missing would show up as one
  // named folder being deleted. Here it is the extra file next to SKILL.md.
  Pair("qm-extra");
  WriteFile(root_ + "/qm-extra/notes.md", "the user's\n");
  // The pair is complete and there is no extra file, but the name in the front matter is not a
  // `zv:` name.
  Pair("qm-theirs", "---\nname: theirs\n---\n");
  // Written directly and not through `Pair`, so no `zv-lonely` exists and removal would leave the
  // user without the skill.
  WriteFile(root_ + "/qm-lonely/SKILL.md", kZvSkill);
  WriteFile(root_ + "/qm-emptypair/SKILL.md", kZvSkill);
  // The counterpart folder exists but holds no file, which must be treated like a missing one.
  fs::create_directories(root_ + "/zv-emptypair");
  // This folder would qualify in every other way; only its name in the set passed to `Clean` holds
  // it back.
  Pair("qm-stored");
  auto r = Clean(Owned({"qm-stored"}));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Keeping folders is an ordinary outcome, so the call succeeds and reports that nothing was
  // removed.
  EXPECT_FALSE(*r);
  for (const char* d : {"qm-extra", "qm-theirs", "qm-lonely", "qm-emptypair", "qm-stored"})
    EXPECT_TRUE(fs::exists(root_ + "/" + d + "/SKILL.md")) << d;
}

TEST_F(OrphanLegacySkills, AnUnreadableSkillStoreProtectsTheWholeRoot) {
  Pair("qm-hello");
  // With the store unreadable, no name can be shown to be free. The clean-up therefore keeps even
  // a folder that the first test saw removed, and it turns the lookup error into a successful
  // false and does not pass it on.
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
  // The call below goes straight to the removal step and skips the scan that judges folders, so a
  // file written now has the same effect as one that arrives between judging and removing.
  WriteFile(root_ + "/qm-hello/new.md", "appeared\n");
  Error e = kitengine::RemoveOwnedLegacySkillDir(root_ + "/qm-hello");
  // An `Error` tests true when it holds a failure. The checks after it show that the failure left
  // no half-done state: the skill file is back, the new file is still there and no quarantine
  // folder remains.
  ASSERT_TRUE(e);
  EXPECT_EQ(ReadFile(root_ + "/qm-hello/SKILL.md"), kZvSkill);
  EXPECT_TRUE(fs::exists(root_ + "/qm-hello/new.md"));
  for (const auto& ent : fs::directory_iterator(root_))
    EXPECT_EQ(ent.path().filename().string().rfind(".zv-legacy-cleanup-", 0), std::string::npos);

  // The removal reads the front matter again and does not rely on an earlier verdict, so a name
  // that is no longer a `zv:` name stops it.
  Pair("qm-mine", "---\nname: mine\n---\n");
  Error owned = kitengine::RemoveOwnedLegacySkillDir(root_ + "/qm-mine");
  EXPECT_EQ(owned.Message(),
            "legacy skill ownership changed before removal: " + root_ + "/qm-mine/SKILL.md");
  EXPECT_TRUE(fs::exists(root_ + "/qm-mine/SKILL.md"));
}

// A snapshot that never verifies skips the clean-up with the warning that
// names it; the folders stay.
TEST_F(OrphanLegacySkills, AnUnverifiedSnapshotSkipsTheCleanupWithAWarning) {
  Pair("qm-hello");
  // The ids are made up: a non-empty list of unverified snapshots is enough to skip the work. The
  // skip comes back as a successful result whose text is the warning, with the ids joined by a
  // comma.
  auto w = kitengine::CleanupOrphanLegacyNativeSkillDirsIfRecoverable({"snap-1", "snap-2"}, nullptr, nullptr,
                                                           Owned({}));
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_EQ(*w,
            "skipped orphan legacy native skill directory cleanup: snapshot snap-1, snap-2 failed "
            "verification after a retake, so the removal would not be recoverable; the next "
            "refresh retries it");
  EXPECT_TRUE(fs::exists(root_ + "/qm-hello/SKILL.md"));

  // The second half takes a real snapshot and feeds its own `unverified` list to the clean-up. The
  // order matters, because the snapshot must hold the folder before the folder goes.
  auto snaps = kitengine::SnapshotGlobalNativeSkillRoots(ctx::Context::Background(), {});
  ASSERT_TRUE(snaps.ok()) << snaps.error().Message();
  ASSERT_EQ(snaps->taken.size(), 1u);
  EXPECT_TRUE(snaps->unverified.empty());
  auto done = kitengine::CleanupOrphanLegacyNativeSkillDirsIfRecoverable(snaps->unverified, nullptr, nullptr,
                                                              Owned({}));
  ASSERT_TRUE(done.ok()) << done.error().Message();
  // An empty text means there is nothing to warn about, and the removed folder then confirms that
  // the work was done and not skipped.
  EXPECT_EQ(*done, "");
  EXPECT_FALSE(fs::exists(root_ + "/qm-hello"));
}

}  // namespace
}  // namespace zv::kitcmd

namespace zv::kitcmd {
namespace {

// A kit's lifecycle folder under <home>/.zolvane/adapters/<runtime>/<kit>
// whose native index records files in the Claude Code skills root.
class StaleLegacyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    skills = home_.home() + "/.claude/skills";
    adapters = home_.home() + "/.zolvane/adapters";
  }
  std::string Lifecycle(const std::string& runtime, const std::string& kit) {
    return adapters + "/" + runtime + "/" + kit;
  }
  // Writes the files and records them, each at the hash of recorded_as.
  void Record(const std::string& lifecycle,
              const std::vector<std::pair<std::string, std::string>>& files) {
    // The JSON is put together by hand and the paths go in unescaped, so callers must pass paths
    // without quotes or backslashes. Only the two index files are written here; the test creates
    // the recorded files itself or leaves them absent.
    std::string paths = "[", hashes = "{";
    for (const auto& [path, recorded_as] : files) {
      // The hash is taken from a scratch file holding `recorded_as`, not from the recorded path.
      // That lets a test record one text while another is on disk, or record a file that does not
      // exist.
      const std::string tmp = home_.home() + "/hash-me";
      WriteFile(tmp, recorded_as);
      auto h = uninstallplan::HashPath(tmp);
      // A failed assertion in a helper leaves only the helper, so the test itself would carry on
      // without the indexes.
      ASSERT_TRUE(h.ok());
      fs::remove(tmp);
      // A length above one means an entry already follows the opening bracket, so a comma is due
      // before the next.
      if (paths.size() > 1) {
        paths += ",";
        hashes += ",";
      }
      paths += "\"" + path + "\"";
      hashes += "\"" + path + "\":\"" + *h + "\"";
    }
    WriteFile(lifecycle + "/.zolvane/native-skill-paths.json", paths + "]");
    WriteFile(lifecycle + "/.zolvane/native-skill-hashes.json", hashes + "}");
  }

  ScopedHome home_;
  std::string skills, adapters;
};

TEST_F(StaleLegacyFiles, OnlyUnchangedRecordedFilesOfOldFoldersGoFromEveryKit) {
  const std::string ours = skills + "/review/SKILL.md";          // old layout, unchanged
  const std::string edited = skills + "/qm-tidy/SKILL.md";       // old layout, user edited
  const std::string current = skills + "/zv-review/SKILL.md";    // today's layout
  const std::string other_kit = skills + "/lint/SKILL.md";       // another kit, unchanged
  const std::string gone = skills + "/plan/SKILL.md";            // recorded, no longer there
  const std::string todays = skills + "/notes/SKILL.md";         // no zv- folder took its place
  WriteFile(ours, "review v1\n");
  WriteFile(todays, "notes v1\n");
  // These give `lint`, `tidy` and `plan` a current folder, and `current` does the same for
  // `review`. `notes` gets none, which keeps it although its hash matches.
  WriteFile(skills + "/zv-lint/SKILL.md", "lint v2\n");
  WriteFile(skills + "/zv-tidy/SKILL.md", "tidy v2\n");
  WriteFile(skills + "/zv-plan/SKILL.md", "plan v2\n");
  WriteFile(edited, "tidy, as the user changed it\n");
  WriteFile(current, "review v2\n");
  WriteFile(other_kit, "lint v1\n");
  // For `qm-tidy` the record holds the hash of `tidy v1` while the disk holds the user's text, so
  // the mismatch marks it as edited.
  Record(Lifecycle("claude-code", "demo"), {{ours, "review v1\n"},
                                           {edited, "tidy v1\n"},
                                           {current, "review v2\n"},
                                           {gone, "plan v1\n"},
                                           {todays, "notes v1\n"}});
  // Recorded under another runtime and kit, whose folder is not passed to the call below. Its
  // removal shows that the indexes of all adapters are searched.
  Record(Lifecycle("codex", "other"), {{other_kit, "lint v1\n"}});
  // Indexes that do not read are passed over, not fatal.
  WriteFile(Lifecycle("claude-code", "broken") + "/.zolvane/native-skill-paths.json", "{oops");

  std::vector<std::string> prepared, recorded, missing;
  // Returning an empty `Error` from the first two callbacks means success and lets the removal go
  // on.
  auto removed = kitengine::CleanupStaleLegacyNativeSkillSlugs(
      {Lifecycle("claude-code", "demo")},
      [&](const std::string& p) {
        prepared.push_back(p);
        return Error();
      },
      [&](const std::string& p) {
        recorded.push_back(p);
        return Error();
      },
      [&](const std::string& p) { missing.push_back(p); });
  ASSERT_TRUE(removed.ok()) << removed.error().Message();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(ours));
  EXPECT_FALSE(fs::exists(other_kit));
  EXPECT_EQ(ReadFile(edited), "tidy, as the user changed it\n");
  EXPECT_EQ(ReadFile(current), "review v2\n");
  EXPECT_EQ(ReadFile(todays), "notes v1\n");
  // The vector comparison also fixes the order: the file of the lifecycle passed in comes before
  // the one found by searching. Edited, current and counterpart-less files never reach these
  // callbacks.
  EXPECT_EQ(prepared, (std::vector<std::string>{ours, other_kit}));
  EXPECT_EQ(recorded, prepared);
  // A recorded file that is already gone is reported through its own callback and never as
  // prepared or removed.
  EXPECT_EQ(missing, std::vector<std::string>{gone});
  // No quarantine folder is left behind.
  for (const auto& e : fs::directory_iterator(skills))
    EXPECT_NE(e.path().filename().string().rfind(".zv-legacy-cleanup-", 0), 0u) << e.path();
}

TEST_F(StaleLegacyFiles, AFileThatIsNoLongerWhatWasRecordedIsPutBack) {
  const std::string path = skills + "/review/SKILL.md";
  WriteFile(path, "review v1\n");
  const std::string tmp = home_.home() + "/h";
  WriteFile(tmp, "something else\n");
  // This is the hash of a different text, so the file at `path` cannot match what the caller
  // claims was recorded.
  auto other = uninstallplan::HashPath(tmp);
  ASSERT_TRUE(other.ok());
  Error e = kitengine::QuarantineAndRemoveIndexedLegacySkill(path, *other);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("legacy native skill file changed before removal"), std::string::npos);
  EXPECT_EQ(ReadFile(path), "review v1\n");
  // A link where the file was is not followed.
  fs::remove(path);
  // The link's target has exactly the content whose hash is passed, so following the link would
  // make the comparison succeed. The refusal has to come from the kind of file, before content
  // matters.
  fs::create_symlink(tmp, path);
  e = kitengine::QuarantineAndRemoveIndexedLegacySkill(path, *other);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "legacy skill leaf is no longer a regular file");
  // `is_symlink` looks at the link itself, so this proves that the link stayed and not merely that
  // its target exists.
  EXPECT_TRUE(fs::is_symlink(path));
}

}  // namespace
}  // namespace zv::kitcmd
