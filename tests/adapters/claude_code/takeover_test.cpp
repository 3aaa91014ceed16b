/*
 * Exercises the takeover of an existing .claude folder against real files: classifying the home,
 * taking a snapshot, migrating preferences, removing legacy files and settings entries, and
 * stamping an ownership marker. The result struct is the thread between the steps: the takeover
 * fills it with the class, snapshot ID, removals and warnings, and the stamping step then reads it
 * to decide whether a marker is due. Order matters, because the snapshot has to exist before
 * anything is deleted, and the marker comes last since it turns a foreign home into an owned one.
 * An Error tests as true when it holds a failure, so ASSERT_FALSE around a call means success.
 */
#include "adapters/claude_code/takeover.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "adapters/claude_code/residue.h"
#include "adapters/framework/observer.h"
#include "base/json/json.h"
#include "install/install/install.h"
#include "state/backups/restore.h"
#include "state/backups/store.h"
#include "support/backups_fixture.h"

namespace zv::claude_code {
namespace {

using backups::testing::Bg;
using backups::testing::Exists;
using zv::testing::ReadFile;
using zv::testing::WriteFile;

// The shipped script names are process-wide state, so each test sets them and clears them again.
// With this list, only qm-session.cjs counts as a shipped hook script, which is what lets a user's
// own hook such as mine.sh be told apart.
class TakeoverTest : public ::testing::Test {
 protected:
  void SetUp() override { SetShippedHookScriptNamesForTesting({"qm-session.cjs"}); }
  void TearDown() override { SetShippedHookScriptNamesForTesting({}); }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed listing
  // yields an empty vector, but the recorded failure still fails a test that expects no snapshots.
  std::vector<backups::BackupRecord> Snapshots() {
    auto list = backups::List(Bg());
    EXPECT_TRUE(list.ok()) << list.error().Message();
    return list.ok() ? *list : std::vector<backups::BackupRecord>{};
  }

  // Must stay declared before claude, whose initializer calls it; members are initialized in
  // declaration order.
  backups::testing::Home home;
  std::string claude = home.claude();
};

// Registers the shipped script twice, under Stop and PreToolUse, beside one foreign hook, mine.sh,
// in a separate Stop group. The two registrations are the count that the removal warning reports.
constexpr const char* kLegacySettings =
    R"({"model":"opus","statusLine":{"type":"command","command":"node ~/.claude/statusline.cjs"},)"
    R"("hooks":{"Stop":[{"hooks":[{"type":"command","command":"node ~/.claude/hooks/qm-session.cjs"}]},)"
    R"({"hooks":[{"type":"command","command":"mine.sh"}]}],)"
    R"("PreToolUse":[{"hooks":[{"type":"command","command":"node ~/.claude/hooks/qm-session.cjs"}]}]}})";

// Class 0 is a fresh home and class 1 one that already carries the marker. Both end without a
// snapshot, but only the fresh one still needs stamping.
TEST_F(TakeoverTest, FreshAndOwnedHomesAreOnlyClassified) {
  ClaudeTakeoverResult fresh;
  ASSERT_FALSE(TakeOverForeignClaudeHomeWithProgress(Bg(), claude, false, nullptr, fresh));
  EXPECT_EQ(fresh.Class, 0);
  EXPECT_FALSE(fresh.SnapshotTaken);
  EXPECT_TRUE(fresh.Warnings.empty());
  EXPECT_TRUE(TakeoverStampsMarker(fresh));

  WriteFile(claude + "/settings.json", "{}");  // the install wrote into the home
  ASSERT_TRUE(StampOwnershipMarker(claude, "").ok());
  ClaudeTakeoverResult owned;
  ASSERT_FALSE(TakeOverForeignClaudeHomeWithProgress(Bg(), claude, false, nullptr, owned));
  EXPECT_EQ(owned.Class, 1);
  EXPECT_FALSE(TakeoverStampsMarker(owned));
  // Covers both runs above, since they share one home.
  EXPECT_TRUE(Snapshots().empty());
}

// Class 2 is a home with content but no marker. Even with nothing legacy to remove it gets a
// snapshot, as the install that follows may overwrite the user's files.
TEST_F(TakeoverTest, ForeignHomeWithoutLegacyTracesGetsOnlyAProtectedSnapshot) {
  WriteFile(claude + "/settings.json", R"({"model":"opus"})");
  WriteFile(claude + "/agents/mine.md", "mine");
  int progress_calls = 0;
  ClaudeTakeoverResult r;
  ASSERT_FALSE(TakeOverForeignClaudeHomeWithProgress(Bg(), claude, false,
                                                     [&] { ++progress_calls; }, r));
  EXPECT_EQ(r.Class, 2);
  // Progress is reported once here, while the runs that pass nullptr show that the callback is
  // optional.
  EXPECT_EQ(progress_calls, 1);
  ASSERT_TRUE(r.SnapshotTaken);
  EXPECT_TRUE(r.Removed.empty());
  EXPECT_EQ(ReadFile(claude + "/settings.json"), R"({"model":"opus"})");
  auto snaps = Snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].ID, r.SnapshotID);
  EXPECT_EQ(snaps[0].Label, "pre-kit-init takeover");
  // The takeover snapshot is the way back to the user's earlier setup, so it carries the protected
  // flag.
  EXPECT_TRUE(snaps[0].Protected);

  std::vector<std::string> warnings;
  std::vector<std::string> registered;
  ASSERT_FALSE(StampTakenOverHome(
      claude, r,
      [&](const std::string& path, const std::string& bytes, uint32_t mode) {
        // The callback runs after the marker is on disk: reading the path back already gives the
        // bytes passed in.
        EXPECT_EQ(mode, 0644u);
        EXPECT_EQ(ReadFile(path), bytes);
        registered.push_back(path);
        return Error();
      },
      warnings));
  EXPECT_TRUE(warnings.empty());
  ASSERT_EQ(registered, std::vector<std::string>{claude + "/.zolvane-managed"});
  auto marker = json::Decode(ReadFile(claude + "/.zolvane-managed"));
  ASSERT_TRUE(marker.ok());
  // The marker's install ID is the snapshot ID, which ties the owned home to the copy made before
  // the takeover.
  EXPECT_EQ(marker->Get("install_id")->as_string(), r.SnapshotID);
  EXPECT_EQ(marker->Get("kit_hash")->as_string(), "");
  const std::string at = marker->Get("installed_at")->as_string();
  EXPECT_EQ(at.back(), 'Z') << at;
  // With the marker in place the same folder now classifies as owned, so a further run would take
  // the class 1 path and remove nothing.
  auto kind = install::ClassifyTarget(claude);
  ASSERT_TRUE(kind.ok());
  EXPECT_EQ(*kind, install::TargetKind::TargetOwned);
}

TEST_F(TakeoverTest, LegacyContentIsMigratedRemovedAndReported) {
  WriteFile(claude + "/.qm.json", R"({"codingLevel": 3})");
  WriteFile(claude + "/statusline.cjs", "legacy");
  WriteFile(claude + "/settings.json", kLegacySettings);
  std::vector<std::string> removed_seen;
  // Only the last callback, the one for removals, is set; the others stay null. Its Error return
  // lets an observer report failure, and an empty Error lets the removal go on.
  ctx::Context observed = framework::WithMutationObserverWithRemoval(
      Bg(), nullptr, nullptr, nullptr, [&](const std::string& path) {
        removed_seen.push_back(path);
        return Error();
      });
  ClaudeTakeoverResult r;
  ASSERT_FALSE(TakeOverForeignClaudeHomeWithProgress(observed, claude, false, nullptr, r));
  EXPECT_EQ(r.Class, 2);
  EXPECT_TRUE(r.SnapshotTaken);
  EXPECT_EQ(r.PreferencesMigrated, 1);
  // Whole files are listed by relative name, and keys edited out of a file as file:key. The order
  // is fixed: files first, then settings entries.
  EXPECT_EQ(r.Removed, (std::vector<std::string>{".qm.json", "statusline.cjs",
                                                 "settings.json:hooks",
                                                 "settings.json:statusLine"}));
  EXPECT_FALSE(Exists(claude + "/.qm.json"));
  EXPECT_FALSE(Exists(claude + "/statusline.cjs"));
  // The observer gets absolute paths, and only for deleted files. settings.json is rewritten
  // rather than removed, so it does not appear.
  EXPECT_EQ(removed_seen,
            (std::vector<std::string>{claude + "/.qm.json", claude + "/statusline.cjs"}));
  // The shipped hook goes from both events while the user's mine.sh, which shares the Stop event,
  // survives.
  EXPECT_EQ(ReadFile(claude + "/settings.json").find("qm-session"), std::string::npos);
  EXPECT_NE(ReadFile(claude + "/settings.json").find("mine.sh"), std::string::npos);
  EXPECT_NE(ReadFile(home.zolvane() + "/config.yaml").find("3"), std::string::npos);

  ASSERT_EQ(r.Warnings.size(), 1u);
  const std::string& w = r.Warnings[0];
  // rfind with position 0 can match only at the start, so a result of 0 means the warning begins
  // with this text.
  EXPECT_EQ(w.rfind("removed 2 Quillmere hook registration(s) from settings.json; if you added "
                    "one yourself, copy its original script from snapshot " +
                        r.SnapshotID,
                    0),
            0u)
      << w;
  EXPECT_NE(w.find(" to a new file name under " + claude + "/hooks and register that file:\n  - "),
            std::string::npos)
      << w;
  // Two hooks give two newlines: the heading line plus two list entries, with none after the last.
  EXPECT_EQ(std::count(w.begin(), w.end(), '\n'), 2);
  EXPECT_NE(w.back(), '\n');

  // The snapshot holds what the takeover removed.
  auto data = backups::SnapshotRootDataDir(r.SnapshotID, claude);
  ASSERT_TRUE(data.ok()) << data.error().Message();
  EXPECT_EQ(ReadFile(*data + "/statusline.cjs"), "legacy");
}

// Broken preferences do not abort the takeover. The file is kept, since deleting it would lose
// settings that were never migrated, and the remaining legacy items are still removed.
TEST_F(TakeoverTest, UnreadablePreferencesStayAndTheRestGoes) {
  WriteFile(claude + "/.qm.json", "{not json");
  WriteFile(claude + "/statusline.cjs", "legacy");
  WriteFile(claude + "/settings.json",
            R"({"statusLine":{"type":"command","command":"node ~/.claude/statusline.cjs"}})");
  ClaudeTakeoverResult r;
  ASSERT_FALSE(TakeOverForeignClaudeHomeWithProgress(Bg(), claude, false, nullptr, r));
  EXPECT_EQ(r.PreferencesMigrated, 0);
  EXPECT_TRUE(Exists(claude + "/.qm.json"));
  EXPECT_FALSE(Exists(claude + "/statusline.cjs"));
  EXPECT_EQ(r.Removed,
            (std::vector<std::string>{"statusline.cjs", "settings.json:statusLine"}));
  ASSERT_EQ(r.Warnings.size(), 1u);
  EXPECT_EQ(r.Warnings[0].rfind("kept ~/.claude/.qm.json: its preferences could not be migrated (",
                                0),
            0u);
  EXPECT_NE(r.Warnings[0].find("then run `zv migrate prefs --dry-run=false --yes`."),
            std::string::npos);
}

// The third argument, true, asks for no backup. Without a snapshot a deletion could not be undone,
// so the takeover succeeds but changes nothing and leaves one warning.
TEST_F(TakeoverTest, NoBackupLeavesAForeignHomeAloneAndUnstamped) {
  WriteFile(claude + "/statusline.cjs", "legacy");
  ClaudeTakeoverResult r;
  ASSERT_FALSE(TakeOverForeignClaudeHomeWithProgress(Bg(), claude, true, nullptr, r));
  EXPECT_EQ(r.Class, 2);
  EXPECT_FALSE(r.SnapshotTaken);
  EXPECT_EQ(r.Warnings,
            std::vector<std::string>{
                "--no-backup over existing ~/.claude: skipped Quillmere takeover to avoid "
                "unrecoverable deletion; QM content left active. Re-run without --no-backup for "
                "full takeover."});
  EXPECT_TRUE(Exists(claude + "/statusline.cjs"));
  EXPECT_TRUE(Snapshots().empty());
  // Class 2 alone is not enough to stamp. A marker here would make the next run see an owned home
  // and skip the legacy content for good.
  EXPECT_FALSE(TakeoverStampsMarker(r));
  std::vector<std::string> warnings;
  // The null callback is fine because no marker is written, so there is nothing to register.
  ASSERT_FALSE(StampTakenOverHome(claude, r, nullptr, warnings));
  EXPECT_FALSE(Exists(claude + "/.zolvane-managed"));
}

// Lean scope leaves out bulky data such as transcripts, but must not leave out a file the takeover
// is about to delete.
TEST_F(TakeoverTest, LeanScopeStillCapturesWhatTheTakeoverRemoves) {
  WriteFile(home.zolvane() + "/config.yaml", "backups:\n  scope: lean\n");
  WriteFile(claude + "/statusline.cjs", "legacy");
  WriteFile(claude + "/projects/x/transcript.jsonl", "big");
  WriteFile(claude + "/settings.json", "{}");
  ClaudeTakeoverResult r;
  ASSERT_FALSE(TakeOverForeignClaudeHomeWithProgress(Bg(), claude, false, nullptr, r));
  ASSERT_TRUE(r.SnapshotTaken);
  auto data = backups::SnapshotRootDataDir(r.SnapshotID, claude);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(ReadFile(*data + "/statusline.cjs"), "legacy");
  EXPECT_FALSE(Exists(*data + "/projects/x/transcript.jsonl"));
}

TEST_F(TakeoverTest, MutationPathsAndProvenance) {
  auto none = TakeoverMutationPaths(claude);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto clean = HasQuillmereProvenance(claude);
  ASSERT_TRUE(clean.ok());
  EXPECT_FALSE(*clean);

  // The settings entry alone is proof enough; no statusline.cjs exists on disk.
  WriteFile(claude + "/settings.json",
            R"({"statusLine":{"type":"command","command":"node ~/.claude/statusline.cjs"}})");
  auto by_settings = HasQuillmereProvenance(claude);
  ASSERT_TRUE(by_settings.ok());
  EXPECT_TRUE(*by_settings);

  ::mkdir((claude + "/.qm.json").c_str(), 0700);  // a folder of that name still counts
  auto paths = TakeoverMutationPaths(claude);
  ASSERT_TRUE(paths.ok());
  // statusline.cjs is missing from the list because it does not exist; only paths present in the
  // home are returned.
  EXPECT_EQ(*paths, (std::vector<std::string>{claude + "/.qm.json", claude + "/settings.json"}));
}

// With an empty snapshot ID the warning points to the user's own backup instead. The blank second
// field is the matcher, shown as a star so that the entry does not look incomplete.
TEST_F(TakeoverTest, RemovedHooksWarningWithoutSnapshotShowsTheBlankMatcherAsStar) {
  std::vector<RemovedSettingsHook> hooks = {{"Stop", "", "node a.cjs"}, {"Stop", "", "node b.cjs"}};
  std::string w = QuillmereRemovedHooksWarning("/h/.claude", "", hooks);
  EXPECT_EQ(w.substr(0, w.find('\n')),
            "removed 2 Quillmere hook registration(s) from settings.json; if you added one "
            "yourself, copy its original script from your Quillmere backup to a new file name "
            "under /h/.claude/hooks and register that file:");
  EXPECT_EQ(std::count(w.begin(), w.end(), '\n'), 2);
  EXPECT_NE(w.find("  - " + hooks[0].Describe()), std::string::npos);
  EXPECT_NE(hooks[0].Describe().find('*'), std::string::npos);
}

}  // namespace
}  // namespace zv::claude_code
