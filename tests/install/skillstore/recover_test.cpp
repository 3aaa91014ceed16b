// The recovery pass over journals left by interrupted store transactions.
#include "install/skillstore/recover.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "install/installtxn/lifecycle.h"
#include "platform/lockhome/lockhome.h"
#include "install/skillstate/document.h"
#include "install/skillstore/errors.h"
#include "install/skillstore/mode.h"
#include "support/child.h"
#include "support/dirlist.h"
#include "support/faults.h"
#include "support/skillstore_fixture.h"
#include "support/testenv.h"

namespace zv::skillstore {
namespace {

using zv::testing::ListNames;
using zv::testing::PathExists;
using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

// Sets up two skills roots in different states: codex already has a projection to be replaced,
// claude has none. Undoing an activation must therefore restore a file in one root and remove what
// was created in the other.
class RecoverTest : public zv::testing::SkillStoreTest {
 protected:
  void SetUp() override {
    SkillStoreTest::SetUp();
    codex_ = scoped_.home() + "/.codex/skills";
    claude_ = scoped_.home() + "/.claude/skills";
    WriteFile(codex_ + "/my-skill/SKILL.md", "old projection\n");
  }

  // Runs an activation that projects a new tree into both roots in a child
  // killed at point; returns the digest it published.
  std::string Crash(const std::string& point) {
    auto staged = store_->StageTree(ctx_, "", {"vendra"}, [](const std::string& dir) -> zv::Error {
      WriteFile(dir + "/SKILL.md", "new projection\n");
      return {};
    });
    EXPECT_TRUE(staged.ok());
    // The hash states which content the replaced file is expected to have. A test that calls Crash
    // again must first put "old projection" back into codex.
    auto changes = *store_->ProjectStaged(
        *staged, codex_, "my-skill", {{"SKILL.md", skillstate::SHA256Hex("old projection\n")}});
    auto more = *store_->ProjectStaged(*staged, claude_, "my-skill");
    changes.insert(changes.end(), more.begin(), more.end());
    zv::testing::ScopedFault fault(point + "=kill");
    // The kill ends the whole process, so the activation runs in a child and the parent goes on
    // with what was left on disk. Only codex is registered as a root here; claude is left out,
    // which the test of an unlisted root depends on.
    auto st = zv::testing::RunInChild(
        [&] { return store_->Activate(ctx_, {*staged}, changes, {codex_}).ok() ? 0 : 1; });
    // A child that exits normally never reached the fault point, and the test would then examine a
    // finished activation.
    EXPECT_TRUE(st.signaled);
    return staged->Digest();
  }

  // Lists both roots, because the activation in Crash registers codex alone and a journal that
  // touches claude would otherwise be judged invalid.
  RecoverOptions Trusting() {
    RecoverOptions o;
    o.TrustedRoots = {codex_, claude_};
    return o;
  }

  std::string codex_, claude_;
};

TEST_F(RecoverTest, NeedsTheLockAndSweepsAnEmptyStore) {
  RecoveryReport report;
  // A background context carries no lock, and recovery must refuse to run on it.
  EXPECT_TRUE(
      errors::Is(Recover(*store_, ctx::Context::Background(), {}, &report), ErrLockNotHeld()));
  // Three kinds of leftovers without a journal: an entry directory with no manifest, a temporary
  // name, and a staged tree. The sweep removes them without listing them in the report.
  std::string incomplete = home_ + "/store/sha256/" + std::string(64, 'c');
  WriteFile(incomplete + "/SKILL.md", "half published");
  WriteFile(home_ + "/store/sha256/.zv-tmp." + std::string(32, '0'), "temp");
  WriteFile(home_ + "/store/staging/" + std::string(32, '1') + "/x", "left staged");
  ASSERT_FALSE(Recover(*store_, ctx_, {}, &report));
  EXPECT_TRUE(report.RolledBack.empty() && report.Invalid.empty() && report.Completed.empty());
  EXPECT_TRUE(ListNames(home_ + "/store/sha256").empty());
  EXPECT_TRUE(ListNames(home_ + "/store/staging").empty());
}

TEST_F(RecoverTest, RollsBackAnOpenJournalAndReportsInvalidOnes) {
  std::string digest = Crash("skillstore.activate.after-entry");
  std::string journals = home_ + "/state/journals";
  // Cut-off JSON cannot be rolled back, so the journal and its directory must both stay and be
  // reported. The directory named with 8s has no journal file and is removed.
  WriteFile(journals + "/" + std::string(32, '9') + ".json", "{\"schema\": ");
  ASSERT_EQ(::mkdir((journals + "/" + std::string(32, '9')).c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((journals + "/" + std::string(32, '8')).c_str(), 0700), 0);  // orphan

  RecoveryReport report;
  ASSERT_FALSE(Recover(*store_, ctx_, Trusting(), &report));
  ASSERT_EQ(report.RolledBack.size(), 1u);
  ASSERT_EQ(report.Invalid.size(), 1u);
  EXPECT_EQ(report.Invalid[0].TxID, std::string(32, '9'));
  EXPECT_EQ(report.Invalid[0].Reason, "journal is unreadable or invalid");
  EXPECT_EQ(ReadFile(codex_ + "/my-skill/SKILL.md"), "old projection\n");
  // .claude did not exist before the activation, so the rollback may not leave even an empty
  // parent directory.
  EXPECT_FALSE(PathExists(scoped_.home() + "/.claude"));
  // The entry published by the interrupted activation goes as well.
  EXPECT_FALSE(*store_->EntryComplete(digest));
  EXPECT_EQ(ListNames(journals),
            (std::vector<std::string>{std::string(32, '9'), std::string(32, '9') + ".json"}));
}

TEST_F(RecoverTest, UntrustedRootMakesTheJournalInvalidAndTouchesNothing) {
  Crash("skillstore.activate.after-entry");
  // Whatever the crash left in codex is the baseline. Codex itself is registered, but one unlisted
  // root makes the whole journal invalid, so not even the codex part may be undone.
  std::string projected = ReadFile(codex_ + "/my-skill/SKILL.md");
  RecoveryReport report;
  ASSERT_FALSE(Recover(*store_, ctx_, {}, &report));  // registers codex, but not claude
  ASSERT_EQ(report.Invalid.size(), 1u);
  EXPECT_NE(report.Invalid[0].Err.Message().find("is not a trusted root"), std::string::npos);
  EXPECT_TRUE(errors::Is(report.Invalid[0].Err, ErrInvalidJournal()));
  EXPECT_EQ(ReadFile(codex_ + "/my-skill/SKILL.md"), projected);
}

// A projected file the user edited between the crash and the recovery is
// kept, reported, and blocks writers until it is resolved.
TEST_F(RecoverTest, UserEditAfterCrashIsKeptAndBlocksWriters) {
  // Killed before the commit, the transaction must be rolled back, but the edit below matches
  // neither the old nor the new content, so that one file cannot be restored without losing the
  // user's text.
  Crash("skillstore.activate.before-commit");
  WriteFile(codex_ + "/my-skill/SKILL.md", "edited by the user\n");
  // An empty project means the global scope, which has both roots; a real project has none in this
  // test.
  auto skillsRoots = [&](const std::string& project) {
    return project.empty() ? std::vector<std::string>{codex_, claude_} : std::vector<std::string>{};
  };
  std::vector<std::string> warnings;
  ASSERT_FALSE(RecoverForCommand(ctx_, home_, scoped_.home(), skillsRoots, &warnings));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("is recovery-required (rollback left unresolved paths): " + codex_ +
                             "/my-skill/SKILL.md (ownership.modified); see "),
            std::string::npos)
      << warnings[0];
  EXPECT_EQ(ReadFile(codex_ + "/my-skill/SKILL.md"), "edited by the user\n");
  EXPECT_FALSE(PathExists(claude_ + "/my-skill"));  // the rest was undone

  auto journals = OpenJournals(home_);
  ASSERT_TRUE(journals.ok());
  ASSERT_EQ(journals->size(), 1u);
  EXPECT_TRUE((*journals)[0].BlocksLegacyWrites());
  // The refusal works by path: the skill directory that holds the unresolved file is refused,
  // while a path elsewhere in the home is allowed further down.
  zv::Error refused = RefuseBlockedWrites(home_, {codex_ + "/my-skill"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(CodeOf(refused), kCodeRecoveryRequired);
  EXPECT_NE(refused.Message().find((*journals)[0].TxID), std::string::npos);
  auto steps = errors::RemediationOf(refused);
  ASSERT_TRUE(steps.has_value());
  EXPECT_FALSE(steps->steps.empty());
  EXPECT_FALSE(RefuseBlockedWrites(home_, {scoped_.home() + "/elsewhere"}));
  // Staging names no target path, so it is refused for as long as the journal is unresolved,
  // whatever it would be used for.
  auto staged = store_->StageTree(ctx_, "", {}, [](const std::string&) { return zv::Error(); });
  ASSERT_FALSE(staged.ok());
  EXPECT_NE(staged.error().Message().find("journal is recovery-required"), std::string::npos);
  auto fix = errors::RemediationOf(staged.error());
  ASSERT_TRUE(fix.has_value());
  EXPECT_EQ(fix->steps.size(), 2u);

  // Putting the old content back by hand resolves it on the next pass.
  WriteFile(codex_ + "/my-skill/SKILL.md", "old projection\n");
  std::vector<std::string> again;
  ASSERT_FALSE(RecoverForCommand(ctx_, home_, scoped_.home(), skillsRoots, &again));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0].starts_with("skill store: rolled back interrupted transaction "));
  EXPECT_TRUE(OpenJournals(home_)->empty());
}

TEST_F(RecoverTest, CommittedJournalCompletesOrStaysUntilResolved) {
  // After the commit, recovery goes forward instead of back: the entry and the new projection
  // stay, and the journal counts as completed.
  std::string digest = Crash("skillstore.activate.after-commit");
  RecoveryReport report;
  ASSERT_FALSE(Recover(*store_, ctx_, Trusting(), &report));
  ASSERT_EQ(report.Completed.size(), 1u);
  EXPECT_TRUE(store_->VerifyEntry(ctx_, digest).ok());
  EXPECT_EQ(ReadFile(claude_ + "/my-skill/SKILL.md"), "new projection\n");

  // A committed journal whose path drifted: recovery-required until Resolve.
  ASSERT_EQ(::unlink((claude_ + "/my-skill/SKILL.md").c_str()), 0);
  ASSERT_EQ(::rmdir((claude_ + "/my-skill").c_str()), 0);
  WriteFile(codex_ + "/my-skill/SKILL.md", "old projection\n");
  Crash("skillstore.activate.after-commit");
  WriteFile(claude_ + "/my-skill/SKILL.md", "drifted\n");
  ASSERT_FALSE(Recover(*store_, ctx_, Trusting(), &report));
  ASSERT_EQ(report.RecoveryRequired.size(), 1u);
  EXPECT_EQ(report.RecoveryRequired[0].Reason, "committed paths no longer match their postimage");
  EXPECT_EQ(report.Modified, std::vector<std::string>{claude_ + "/my-skill/SKILL.md"});
  // Running the same pass again does not settle the drift. The report is filled afresh on each
  // call, so the count stays at 1 instead of growing.
  ASSERT_FALSE(Recover(*store_, ctx_, Trusting(), &report));
  EXPECT_EQ(report.RecoveryRequired.size(), 1u);  // still there, reported again
  RecoverOptions resolve = Trusting();
  // Resolve accepts what is on disk: the drifted file is kept as it is, and the journal is closed.
  resolve.Resolve = true;
  ASSERT_FALSE(Recover(*store_, ctx_, resolve, &report));
  EXPECT_EQ(report.Completed.size(), 1u);
  EXPECT_EQ(ReadFile(claude_ + "/my-skill/SKILL.md"), "drifted\n");
  EXPECT_TRUE(OpenJournals(home_)->empty());
}

TEST_F(RecoverTest, GarbageCollectionIsRolledForward) {
  auto staged = store_->StageTree(ctx_, "", {"kit"}, [](const std::string& dir) -> zv::Error {
    WriteFile(dir + "/SKILL.md", "keep\n");
    return {};
  });
  ASSERT_TRUE(store_->Activate(ctx_, {*staged}, {}, {}).ok());
  std::string kept = staged->Digest();
  std::string gone = "sha256:" + std::string(64, 'd');
  // This entry has no manifest, so it is incomplete and the sweep would normally delete it.
  WriteFile(home_ + "/store/sha256/" + std::string(64, 'd') + "/SKILL.md", "x");
  // Written by hand as a garbage collection stopped before removing anything. It lists a complete
  // entry, kept, and an incomplete one, gone.
  Journal gc;
  gc.TxID = std::string(32, '7');
  gc.State = "open";
  gc.Operation = "gc";
  gc.StoreRemovals = {kept, gone};
  ASSERT_FALSE(store_->WriteJournal(gc));

  // Without a References callback recovery cannot tell which entries are still in use, so the
  // journal stays pending and its entries are not touched.
  RecoveryReport report;
  ASSERT_FALSE(Recover(*store_, ctx_, {}, &report));
  EXPECT_EQ(report.PendingGC, std::vector<std::string>{gc.TxID});
  EXPECT_TRUE(PathExists(home_ + "/store/sha256/" + std::string(64, 'd')));  // spared by the sweep

  RecoverOptions withRefs;
  // Says that kept is in use now. The list in the journal is checked against this set, so kept
  // survives although it is named for removal, and only gone is deleted.
  withRefs.References = [&](const ctx::Context&) -> Result<std::set<std::string>> {
    return std::set<std::string>{kept};
  };
  ASSERT_FALSE(Recover(*store_, ctx_, withRefs, &report));
  EXPECT_EQ(report.Completed, std::vector<std::string>{gc.TxID});
  EXPECT_TRUE(store_->VerifyEntry(ctx_, kept).ok());
  EXPECT_FALSE(PathExists(home_ + "/store/sha256/" + std::string(64, 'd')));
}

TEST_F(RecoverTest, TakingTheLifecycleLockRecoversInterruptedTransactions) {
  std::string digest = Crash("skillstore.activate.after-entry");
  // Installing empty hooks hands back the current ones, which are process-wide and must be put
  // back later.
  installtxn::SkillStoreHooks previous = installtxn::SetSkillStoreHooks({});
  InstallLifecycleHooks([&](const std::string& project) {
    return project.empty() ? std::vector<std::string>{codex_, claude_} : std::vector<std::string>{};
  });
  std::vector<std::string> lines;
  // The caller asks only for the lock; the installed hooks run the recovery and pass its messages
  // to the callback.
  auto release = installtxn::AcquireKitLifecycleLock(
      ctx::Context::Background(), home_, [&](const std::string& line) { lines.push_back(line); });
  // Restored before the assertion, because a failed ASSERT returns from the test at once and would
  // leave these hooks, which capture the fixture, installed for later tests.
  installtxn::SetSkillStoreHooks(std::move(previous));
  ASSERT_TRUE(release.ok()) << release.error().Message();
  (*release)();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("skill store: rolled back interrupted transaction "))
      << lines[0];
  EXPECT_EQ(ReadFile(codex_ + "/my-skill/SKILL.md"), "old projection\n");
  EXPECT_FALSE(*store_->EntryComplete(digest));
}

TEST(RecoverForCommand, HomeWithoutStoreStateRunsNothing) {
  // ScopedHome does not create the store home, so there is no state to recover. The call must
  // succeed without warnings, even with no roots callback given.
  ScopedHome scoped;
  std::vector<std::string> w;
  ASSERT_FALSE(RecoverForCommand(ctx::Context::Background(), scoped.zolvane_home(), "", {}, &w));
  EXPECT_TRUE(w.empty());
  EXPECT_EQ(SkippedWarning(scoped.zolvane_home()), "");
}

}  // namespace
}  // namespace zv::skillstore
