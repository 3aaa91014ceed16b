// A switch from native to plugin delivery killed at every step: after the
// next taker of the kit lifecycle lock, Claude Code and the product home hold
// the kit in its previous mode or in its new one, never a mix.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/fault/fault.h"
#include "install/installtxn/lifecycle.h"
#include "install/installtxn/modetxn.h"
#include "support/backups_fixture.h"
#include "support/child.h"
#include "support/killpoint.h"

namespace zv::installtxn {
namespace {

namespace fs = std::filesystem;
using backups::testing::Tree;
using zv::testing::WriteFile;

// Shared scaffolding: Seed puts the native state in place, Switch moves it to plugin delivery
// inside a transaction, TakeLock triggers recovery, and State captures the result for comparison.
class ModeTxnCrashTest : public ::testing::Test {
 protected:
  backups::testing::Home home;

  std::string claude() const { return home.claude(); }
  std::string metadata() const { return home.zolvane() + "/adapters/claude-code/demo"; }

  // Points the transaction's path lookups into the temporary home. The lambdas capture this, so
  // the services must not outlive the fixture.
  InstallModeServices Services() const {
    InstallModeServices svc;
    svc.home = home.zolvane();
    svc.transition_project_dir = [this](const InstallModeParams&) -> Result<std::string> {
      return home.Join("work");
    };
    svc.runtime_homes.ByRow["claude-code"] = [this]() -> Result<std::string> { return claude(); };
    svc.native_metadata_dir = [this](const std::string& kit) -> Result<std::string> {
      return home.zolvane() + "/adapters/claude-code/" + kit;
    };
    svc.project_runtime_ownership_dir = [this](const std::string&,
                                               const std::string& plugin) -> Result<std::string> {
      return home.zolvane() + "/runtime-ownership/0/" + plugin;
    };
    return svc;
  }

  // Clears both trees first, so that leftovers of a killed or committed switch cannot leak into
  // the next round. The user's own skill and the session file are not touched by the switch and
  // must come through either outcome unchanged.
  void Seed() {
    fs::remove_all(claude());
    fs::remove_all(metadata());
    WriteFile(claude() + "/settings.json", "{\"model\":\"x\"}\n");
    WriteFile(claude() + "/skills/demo/SKILL.md", "native demo\n");
    WriteFile(claude() + "/skills/mine/SKILL.md", "the user's own\n");
    WriteFile(claude() + "/projects/p1/session.jsonl", "{\"turn\":1}\n");
    WriteFile(metadata() + "/.zolvane/install-manifest.json", "{\"version\":1}\n");
  }

  // Puts both trees in one map, with prefixes keeping their paths apart, so a single comparison
  // catches a mix between Claude Code's files and the kit's metadata.
  std::map<std::string, std::string> State() {
    auto out = Tree(claude(), "claude/");
    for (auto& [k, v] : Tree(metadata(), "metadata/")) out[k] = v;
    return out;
  }

  // The switch as the repair command drives it: begin, change, record the
  // images once the change stops writing, commit. 0 when it committed.
  int Switch() {
    // Adds a fault point between plain file operations, so that the kill loop can also stop the
    // process there and not just inside the transaction code.
    auto mark = [] { (void)fault::Hit("test.switch-step"); };
    InstallModeTransactionOperation op;
    op.params.kitName = "demo";
    op.params.targets = {"claude-code"};
    op.pending.Kind = "native-to-plugin";
    op.pending.PluginTargets = {{"user", "", claude() + "/plugins/zv-demo"}};
    op.parentDir = claude();
    auto txn = BeginInstallModeTransaction(ctx::Context::Background(), {op}, Services());
    // Exit codes 10 and 11 tell a failed begin from a failed recording when the child's status is
    // checked.
    if (!txn.ok()) return 10;
    mark();
    fs::remove_all(claude() + "/skills/demo");
    mark();
    fs::remove_all(metadata() + "/.zolvane");
    mark();
    WriteFile(claude() + "/plugins/zv-demo/.claude-plugin/plugin.json", "{}\n");
    mark();
    WriteFile(claude() + "/plugins/installed_plugins.json", "{\"zv-demo\":{}}\n");
    mark();
    WriteFile(claude() + "/settings.json", "{\"enabledPlugins\":{\"zv-demo@zolvane-local\":true}}\n");
    mark();
    // A true value means an error. Anything written to the root after this call differs from the
    // recorded images, and recovery would then treat it as a foreign change and keep it.
    if ((*txn)->RecordPostImages()) return 11;
    mark();
    (*txn)->MarkCommitted();
    mark();
    return 0;
  }

  // Taking the lock is what runs recovery, so it is released at once. The returned lines are what
  // recovery had to report.
  std::vector<std::string> TakeLock() {
    std::vector<std::string> warnings;
    auto release = AcquireKitLifecycleLock(ctx::Context::Background(), home.zolvane(),
                                           [&](const std::string& l) { warnings.push_back(l); });
    EXPECT_TRUE(release.ok()) << release.error().Message();
    if (release.ok()) (*release)();
    return warnings;
  }
};

TEST_F(ModeTxnCrashTest, KilledAtAnyStepTheNextLockTakerLeavesOneModeWhole) {
  Seed();
  const auto before = State();
  // An undisturbed run in a child supplies the reference for the new mode; the seeded tree is the
  // reference for the old one.
  auto done = testing::RunInChild([&] { return Switch(); });
  ASSERT_TRUE(done.exited);
  ASSERT_EQ(done.exit_code, 0);
  const auto after = State();
  ASSERT_NE(after, before);

  int rolled_back = 0, committed = 0;
  // Each round kills the child at the n-th fault point, starting from 1. Once n exceeds the number
  // of points on the way, the child exits normally and the loop ends; the cap of 500 stops a run
  // that never gets there.
  for (int n = 1;; ++n) {
    ASSERT_LT(n, 500) << "the switch never ran to its end";
    Seed();
    auto st = testing::RunInChild([&] {
      testing::KillAtFaultPoint(n);
      return Switch();
    });
    if (st.exited) {
      ASSERT_EQ(st.exit_code, 0);
      break;
    }
    ASSERT_TRUE(st.signaled);
    const std::vector<std::string> warnings = TakeLock();
    const auto now = State();
    // A kill before the commit should bring back the seeded state exactly. Any other state must
    // equal the full result of the reference run.
    if (now == before) {
      ++rolled_back;
    } else {
      ASSERT_EQ(now, after) << "mixed state after a kill at fault point " << n;
      ++committed;
    }
    // An entry left here would mean that recovery had not finished with the transaction, and a
    // later lock taker would meet it again.
    const std::string journals = InstallModeJournalsDir(home.zolvane());
    EXPECT_TRUE(!fs::exists(journals) || fs::is_empty(journals)) << n;
  }
  // Guards against a loop that passes without testing much. The fault point after MarkCommitted
  // gives at least one kill on the far side of the commit, and the earlier ones give the
  // rollbacks.
  EXPECT_GT(rolled_back, 5);
  EXPECT_GT(committed, 0);
}

TEST_F(ModeTxnCrashTest, RecoveryKeepsARootChangedAfterTheKilledSwitchFinishedWriting) {
  Seed();
  // The child dies between recording and commit, so the journal survives with images of the
  // finished writes but no commit mark.
  auto st = testing::RunInChild([&] {
    InstallModeTransactionOperation op;
    op.params.kitName = "demo";
    op.params.targets = {"claude-code"};
    op.pending.Kind = "native-to-plugin";
    op.parentDir = claude();
    auto txn = BeginInstallModeTransaction(ctx::Context::Background(), {op}, Services());
    if (!txn.ok()) return 10;
    fs::remove_all(claude() + "/skills/demo");
    if ((*txn)->RecordPostImages()) return 11;
    ::kill(::getpid(), SIGKILL);
    return 12;
  });
  ASSERT_TRUE(st.signaled);
  // This edit makes the root differ from the recorded images, so a rollback would overwrite work
  // done after the switch died.
  WriteFile(claude() + "/skills/mine/SKILL.md", "edited since\n");
  const auto now = State();
  const std::vector<std::string> warnings = TakeLock();
  // Nothing is restored, not even the removed demo skill: on a conflict the root stays as found
  // and the warnings explain it.
  EXPECT_EQ(State(), now);
  std::string all;
  for (const auto& w : warnings) all += w + "\n";
  EXPECT_NE(all.find("rollback conflict: " + claude() + " changed after Zolvane mutation"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("is kept for a manual restore"), std::string::npos) << all;
  // Reported once: the journal is gone.
  EXPECT_TRUE(TakeLock().empty());
}

TEST_F(ModeTxnCrashTest, ALiveTransactionIsNotRecoveredByAnotherLockTaker) {
  Seed();
  InstallModeTransactionOperation op;
  op.params.kitName = "demo";
  op.params.targets = {"claude-code"};
  op.pending.Kind = "native-to-plugin";
  op.parentDir = claude();
  auto txn = BeginInstallModeTransaction(ctx::Context::Background(), {op}, Services());
  ASSERT_TRUE(txn.ok()) << txn.error().Message();
  fs::remove_all(claude() + "/skills/demo");
  const auto mid = State();
  // Calls recovery directly from another process while the transaction's owner is still alive. It
  // must neither touch the tree nor report anything.
  auto st = testing::RunInChild([&] {
    std::vector<std::string> warnings;
    InstallModeTransaction::RecoverInterrupted(ctx::Context::Background(), home.zolvane(),
                                               &warnings);
    return warnings.empty() ? 0 : 1;
  });
  ASSERT_TRUE(st.exited);
  EXPECT_EQ(st.exit_code, 0);
  EXPECT_EQ(State(), mid);
  // A false value means success. The owner can still record and roll back after the other
  // process's attempt, and the tree moving away from mid shows that the rollback did restore
  // something.
  ASSERT_FALSE((*txn)->RecordPostImages());
  ASSERT_FALSE((*txn)->Rollback(ctx::Context::Background()));
  EXPECT_NE(State(), mid);
}

}  // namespace
}  // namespace zv::installtxn
