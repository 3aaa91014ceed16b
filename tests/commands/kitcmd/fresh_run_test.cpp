// A fresh reset through the install run: what it removes and keeps, the
// snapshots it takes first, the acceptance it re-checks under the lock, the
// rollback when a file changes under the sweep, and the Codex agent
// registrations it prunes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/ctx/context.h"
#include "base/errors/error.h"
#include "commands/kitcmd/report.h"
#include "install/installtxn/anchor.h"
#include "install/installtxn/lifecycle.h"
#include "install/skillstore/mode.h"
#include "kits/kitengine/errors.h"
#include "kits/kitengine/fresh.h"
#include "kits/kitengine/kitengine.h"
#include "kits/kitengine/run.h"
#include "state/backups/restore.h"
#include "support/child.h"
#include "support/faults.h"
#include "support/filelook.h"
#include "support/testenv.h"

namespace zv::kitcmd {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

bool Has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// Most tests here install a small kit into a project, change files in its output folder and then
// run a fresh reset through the same entry point. Fresh plans and runs in one call, and TokenNow
// gives the acceptance token for the files as they are at that moment.
class FreshRun : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteKit({"helper"});
    // Makes the project folder exist before the first run, without putting anything into the kit's
    // output folder.
    WriteFile(project() + "/.keep", "");
  }
  // The old kit source is deleted first, so a second call with fewer agents really takes an agent
  // away instead of leaving its file behind. With no agents the agents key is omitted from the
  // YAML altogether.
  void WriteKit(const std::vector<std::string>& agents) {
    fs::remove_all(kits() + "/torvik");
    std::string yaml =
        "name: torvik\nversion: \"1.0.0\"\ndescription: test kit\nexports:\n  skills:\n"
        "    - {path: skills/hello/, name: hello}\n";
    if (!agents.empty()) yaml += "  agents:\n";
    for (const std::string& a : agents) {
      yaml += "    - {path: agents/" + a + ".md, name: " + a + "}\n";
      WriteFile(kits() + "/torvik/agents/" + a + ".md",
                "---\nname: " + a + "\ndescription: the " + a + " agent\n---\nHelp.\n");
    }
    WriteFile(kits() + "/torvik/kit.yaml", yaml);
    WriteFile(kits() + "/torvik/skills/hello/SKILL.md",
              "---\nname: hello\ndescription: hi\n---\nHello.\n");
  }
  std::string kits() const { return home_.home() + "/kits"; }
  std::string project() const { return home_.home() + "/project"; }
  // The folder that holds one target's output for this kit. Tests plant their stray files here,
  // since this is what the reset sweeps.
  std::string root(const std::string& target = "claude-code") const {
    return project() + "/.zolvane/adapters/" + target + "/torvik";
  }
  kitengine::InstallRequest Params(const std::string& target = "claude-code") const {
    kitengine::InstallRequest p;
    p.kitName = "torvik";
    p.kitsDir = kits();
    p.targets = {target};
    p.baseDir = project();
    // This general consent does not replace a risk token: a reset with unproven ownership is still
    // refused with it set.
    p.yes = true;
    return p;
  }
  Result<kitengine::InstallOutcome> Install(const std::string& target = "claude-code") {
    return kitengine::RunInstall(ctx::Context::Background(), Params(target));
  }
  // The fresh request as the command makes it once the plan was accepted
  // with the given token; between runs the files change as between.
  Result<kitengine::InstallOutcome> Fresh(const std::string& token,
                                          const std::string& target = "claude-code",
                                          const std::function<void()>& between = nullptr) {
    kitengine::InstallRequest p = Params(target);
    p.fresh = true;
    // The plan is made before the run, just as the user would see it, and a planning error is
    // returned as if the run had failed.
    auto plan = kitengine::PlanFreshResetFor(p);
    if (!plan.ok()) return plan.error();
    p.freshAcceptedRiskToken = token;
    // The token is matched against the plan just made and not the one it came from, so a token
    // taken before a new file appeared does not cover the present risks.
    p.freshAcceptedRisks = kitengine::FreshAcceptedRiskSet(token, *plan);
    if (plan->inventory)
      p.freshConfirmedInventory = std::make_shared<kitengine::FreshInventory>(*plan->inventory);
    // Runs after the inventory was copied and before the install starts, so a change made here is
    // one the confirmed plan cannot know about.
    if (between) between();
    return kitengine::RunInstall(ctx::Context::Background(), std::move(p));
  }
  // The snapshot risk is added to the plan on request, so that the token also covers a failure the
  // run meets later, when it verifies its snapshot. A gtest ASSERT cannot be used in a function
  // that returns a value, hence the expectation followed by an empty return.
  std::string TokenNow(bool with_snapshot = false) {
    kitengine::InstallRequest p = Params();
    p.fresh = true;
    auto plan = kitengine::PlanFreshResetFor(p);
    EXPECT_TRUE(plan.ok()) << plan.error().Message();
    if (!plan.ok()) return "";
    return with_snapshot ? kitengine::FreshRiskToken(kitengine::WithFreshSnapshotRisk(*plan))
                         : kitengine::FreshRiskToken(plan->Risks);
  }
  ScopedHome home_;
};

TEST_F(FreshRun, RemovesWhatTheKitDidNotWriteAfterAVerifiedSnapshot) {
  ASSERT_TRUE(Install().ok());
  // This file is in no install record, so it is swept, and the notes folder goes with it once
  // empty.
  WriteFile(root() + "/notes/custom.md", "mine\n");
  WriteFile(home_.home() + "/outside/kept.md", "behind a link\n");
  fs::create_directory_symlink(home_.home() + "/outside", root() + "/linked");

  auto vm = Fresh("");
  ASSERT_TRUE(vm.ok()) << vm.error().Message();
  ASSERT_TRUE(vm->Result.Fresh.has_value());
  const kitengine::FreshResetResult& r = *vm->Result.Fresh;
  // The exact list of one entry shows that neither the link nor the file behind it was counted as
  // removed.
  EXPECT_EQ(r.RemovedUnrecorded, std::vector<std::string>{root() + "/notes/custom.md"});
  EXPECT_TRUE(r.SnapshotVerified);
  ASSERT_FALSE(r.Snapshots.empty());
  EXPECT_TRUE(r.Reason.empty());
  EXPECT_FALSE(fs::exists(root() + "/notes"));
  EXPECT_TRUE(fs::is_symlink(root() + "/linked"));
  EXPECT_TRUE(fs::exists(home_.home() + "/outside/kept.md"));
  EXPECT_TRUE(fs::exists(root() + "/.zolvane/install-manifest.json"));
  EXPECT_TRUE(fs::exists(project() + "/.claude/skills/hello/SKILL.md"));
  // The shared .claude folder is reported as not reset, although the kit's skill inside it is
  // present again after the run.
  EXPECT_EQ(r.NotReset, std::vector<std::string>{project() + "/.claude"});
  const std::string text = InstallVM(*vm).Text(nullptr);
  EXPECT_TRUE(Has(text, "[i] Fresh reset: " + root() +
                            " now holds only torvik output (removed 1 custom/unrecorded and 0 "
                            "modified stale file(s))"))
      << text;
  EXPECT_TRUE(Has(text, "[i] Pre-reset target saved (verified " + r.Snapshots[0].ID + ")"));
}

TEST_F(FreshRun, UnprovenOwnershipNeedsTheTokenAndANewFileNeedsANewOne) {
  // Nothing was installed before, so no record says who wrote this file. That is what makes the
  // ownership unproven, in contrast to the test above, where an empty token is enough.
  WriteFile(root() + "/stray.md", "left by hand\n");
  auto refused = Fresh("");
  ASSERT_FALSE(refused.ok());
  // Exit code 3 together with the not-attempted error marks a refusal made before anything was
  // written. The file still in place and the missing .claude folder confirm it.
  EXPECT_EQ(errors::ExitCode(refused.error()).value_or(0), 3);
  EXPECT_TRUE(errors::Is(refused.error(), kitengine::ErrInstallNotAttempted()));
  const kitengine::FreshPlanRequired* req = kitengine::AsFreshPlanRequired(refused.error());
  ASSERT_NE(req, nullptr) << refused.error().Message();
  ASSERT_EQ(req->plan.Risks.size(), 1u);
  EXPECT_EQ(req->plan.Risks[0].Kind, "unproven-ownership");
  EXPECT_TRUE(fs::exists(root() + "/stray.md"));
  EXPECT_FALSE(fs::exists(project() + "/.claude"));

  // This token is made while stray.md is the only file there. Adding another.md changes the risk,
  // so the old token is refused and the second file survives.
  const std::string token = TokenNow();
  WriteFile(root() + "/another.md", "new since\n");
  auto stale = Fresh(token);
  ASSERT_FALSE(stale.ok());
  ASSERT_NE(kitengine::AsFreshPlanRequired(stale.error()), nullptr);
  EXPECT_TRUE(fs::exists(root() + "/another.md"));

  // A token taken now covers both files, and the removed list comes back in path order.
  auto vm = Fresh(TokenNow());
  ASSERT_TRUE(vm.ok()) << vm.error().Message();
  EXPECT_EQ(vm->Result.Fresh->RemovedUnrecorded,
            (std::vector<std::string>{root() + "/another.md", root() + "/stray.md"}));
}

TEST_F(FreshRun, AnUnverifiableSnapshotStopsTheResetUnlessItsRiskWasAccepted) {
  ASSERT_TRUE(Install().ok());
  WriteFile(root() + "/custom.md", "mine\n");
  {
    // The fault lasts until the end of this block, so the refused run and the accepted one both
    // meet a failing verification.
    zv::testing::ScopedFault unverified("installtxn.fresh-snapshot.verify=fail");
    auto refused = Fresh("");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(errors::ExitCode(refused.error()).value_or(0), 3);
    const kitengine::FreshPlanRequired* req = kitengine::AsFreshPlanRequired(refused.error());
    ASSERT_NE(req, nullptr) << refused.error().Message();
    EXPECT_EQ(req->reason, "snapshot-unverified");
    ASSERT_FALSE(req->plan.Risks.empty());
    // The snapshot risk stands last in the plan, after any risks found earlier.
    EXPECT_EQ(req->plan.Risks.back().Kind, "snapshot-unverified");
    EXPECT_TRUE(fs::exists(root() + "/custom.md"));

    // The token must include the snapshot risk. The run then goes on with a snapshot that exists
    // but is marked unverified, and says so in a warning.
    auto vm = Fresh(TokenNow(true));
    ASSERT_TRUE(vm.ok()) << vm.error().Message();
    EXPECT_FALSE(vm->Result.Fresh->SnapshotVerified);
    EXPECT_TRUE(vm->Result.Fresh->Snapshots[0].Unverified);
    bool warned = false;
    for (const std::string& w : vm->Warnings)
      warned = warned || Has(w, "proceeding without a verified recovery snapshot, as accepted");
    EXPECT_TRUE(warned);
    EXPECT_FALSE(fs::exists(root() + "/custom.md"));
  }
}

TEST_F(FreshRun, AFileChangedUnderTheSweepRollsBackAndNamesTheSnapshot) {
  ASSERT_TRUE(Install().ok());
  WriteFile(root() + "/a.md", "first\n");
  WriteFile(root() + "/b.md", "second\n");
  // The hook sees a path just before it is swept. The replacement has the same length as the old
  // text, so a comparison of sizes alone would not notice it.
  auto previous = kitengine::SetFreshSweepHook([](const std::string& p) {
    if (p.find("/b.md") != std::string::npos) WriteFile(p, "SECOND\n");
  });
  auto vm = Fresh("");
  // Put back before the assertions, because a failing ASSERT returns at once and would leave the
  // hook active for later tests in this process.
  kitengine::SetFreshSweepHook(previous);
  ASSERT_FALSE(vm.ok());
  EXPECT_TRUE(Has(vm.error().Message(), "b.md changed during the reset; refusing to sweep it"));
  EXPECT_TRUE(Has(vm.error().Message(), "\nRecovery snapshot ")) << vm.error().Message();
  EXPECT_TRUE(Has(vm.error().Message(), " retained. Verify: zv backups verify "));
  // a.md comes before b.md in the sweep, so it had already been removed when the change was
  // noticed. Its content shows that the rollback restored it.
  EXPECT_EQ(ReadFile(root() + "/a.md"), "first\n");
}

// The run takes the confirmed plan's digest of a file only while the file
// looks as it did then: one rewritten since with the same size and its old
// mtime put back is hashed again, so the reset still sees it as the file
// to remove, and its snapshot holds the bytes it had when the run began.
TEST_F(FreshRun, AFileRewrittenSinceTheConfirmedPlanKeepingSizeAndMtimeIsHashedAgain) {
  ASSERT_TRUE(Install().ok());
  const std::string edited = root() + "/notes/edited.md";
  const std::string kept = root() + "/notes/kept.md";
  WriteFile(edited, "mine, first\n");
  WriteFile(kept, "left alone\n");
  // Without the wait, a file written a moment ago could get the same timestamps from a rewrite,
  // and the test would not show that a changed look leads to a new hash.
  zv::testing::WaitUntilLookSettles(edited);
  zv::testing::WaitUntilLookSettles(kept);
  auto vm = Fresh("", "claude-code",
                  [&] { zv::testing::RewriteKeepingSizeAndMtime(edited, "MINE, FIRST\n"); });
  ASSERT_TRUE(vm.ok()) << vm.error().Message();
  const kitengine::FreshResetResult& r = *vm->Result.Fresh;
  EXPECT_EQ(r.RemovedUnrecorded, (std::vector<std::string>{edited, kept}));
  EXPECT_FALSE(fs::exists(edited));
  EXPECT_FALSE(fs::exists(kept));
  const installtxn::RecoverySnapshot* snap = nullptr;
  // A reset may take several snapshots, so the one that lists the output folder itself among its
  // roots is picked.
  for (const auto& s : r.Snapshots)
    if (std::find(s.Roots.begin(), s.Roots.end(), root()) != s.Roots.end()) snap = &s;
  ASSERT_NE(snap, nullptr) << "no snapshot holds " << root();
  // Restoring is the way to see what the snapshot holds. The rewritten bytes must come back, not
  // those the confirmed plan had hashed.
  ASSERT_FALSE(backups::RestoreBundle(ctx::Context::Background(), snap->ID, snap->Roots));
  EXPECT_EQ(ReadFile(edited), "MINE, FIRST\n");
  EXPECT_EQ(ReadFile(kept), "left alone\n");
}

// Killed in the middle of the sweep, the reset is taken back by the next
// taker of the lifecycle lock: the files already removed come back from
// the transaction's capture, which links the snapshot's copies, with their
// own bits.
TEST_F(FreshRun, AResetKilledInTheSweepIsTakenBackWithEveryFileAndItsBits) {
  ASSERT_TRUE(Install().ok());
  WriteFile(root() + "/a.md", "first\n");
  // Under the common umask a new file gets 0644, so finding 0640 again means that the mode was
  // restored and not merely the content.
  ASSERT_EQ(::chmod((root() + "/a.md").c_str(), 0640), 0);
  WriteFile(root() + "/b.md", "second\n");
  // The kill needs a process of its own, because SIGKILL cannot be caught and no cleanup or
  // rollback code runs after it. The hook is set inside the child, so the parent has nothing to
  // put back.
  auto st = zv::testing::RunInChild([&] {
    kitengine::SetFreshSweepHook([](const std::string& p) {
      if (p.find("/b.md") != std::string::npos) ::kill(::getpid(), SIGKILL);
    });
    auto vm = Fresh("");
    return vm.ok() ? 0 : 1;
  });
  ASSERT_TRUE(st.signaled) << st.exit_code;
  // The missing file shows that the child died after a removal, so the recovery below has
  // something to undo.
  EXPECT_FALSE(fs::exists(root() + "/a.md"));
  std::vector<std::string> warnings;
  // Taking the lock is what starts the recovery, and the callback receives its messages. No
  // install run is needed for it.
  auto release = installtxn::AcquireKitLifecycleLock(
      ctx::Context::Background(), home_.zolvane_home(),
      [&](const std::string& l) { warnings.push_back(l); });
  ASSERT_TRUE(release.ok()) << release.error().Message();
  (*release)();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(Has(warnings[0], "rolled back interrupted transaction")) << warnings[0];
  EXPECT_EQ(ReadFile(root() + "/a.md"), "first\n");
  EXPECT_EQ(fs::status(root() + "/a.md").permissions(), fs::perms(0640));
  EXPECT_EQ(ReadFile(root() + "/b.md"), "second\n");
  // With the journal folder gone, no interrupted transaction is left for a later taker of the lock
  // to roll back again.
  EXPECT_FALSE(fs::exists(home_.zolvane_home() + "/state/emit-journals"));
}

TEST_F(FreshRun, NothingToSnapshotSaysNothingExistedToReset) {
  // The output folder does not exist yet, so there is no risk to accept and the empty token is
  // enough. The run still installs the kit and gives a reason in place of a snapshot.
  auto vm = Fresh("");
  ASSERT_TRUE(vm.ok()) << vm.error().Message();
  EXPECT_EQ(vm->Result.Fresh->Reason, "nothing existed to reset");
  EXPECT_FALSE(vm->Result.Fresh->SnapshotVerified);
  EXPECT_TRUE(
      Has(InstallVM(*vm).Text(nullptr), "[i] No pre-reset snapshot: nothing existed to reset\n"));
}

TEST_F(FreshRun, ARefreshRunRefusesAFreshResetAndWritesNothing) {
  kitengine::InstallRequest p = Params();
  p.fresh = true;
  // Refresh and fresh exclude each other. This counts as wrong usage with exit code 2, unlike the
  // code 3 of a missing acceptance, and the absent .zolvane folder shows that the check comes
  // before any write.
  p.refresh = true;
  auto r = kitengine::RunInstall(ctx::Context::Background(), std::move(p));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "--fresh applies to `zv kit init` only");
  EXPECT_EQ(errors::ExitCode(r.error()).value_or(0), 2);
  EXPECT_FALSE(fs::exists(project() + "/.zolvane"));
}

// With the skill store on, a skill file the user changed that the kit owns
// alone is overwritten by the reset, and the reset's snapshots hold it.
TEST_F(FreshRun, AnEditedSkillAliasIsOverwrittenBehindTheSnapshot) {
  // The store mode belongs to the whole process, and the returned function puts the former mode
  // back.
  auto restore = skillstore::SetProcessMode(true);
  ASSERT_TRUE(Install().ok());
  const std::string skill = project() + "/.claude/skills/hello";
  ASSERT_TRUE(fs::exists(skill + "/SKILL.md"));
  WriteFile(skill + "/SKILL.md", "The user's own words.\n");
  // The empty token is enough here: an edited file of a recorded install needs no separate
  // acceptance, since its ownership is known.
  auto vm = Fresh("");
  restore();
  ASSERT_TRUE(vm.ok()) << vm.error().Message();
  EXPECT_EQ(ReadFile(skill + "/SKILL.md"), ReadFile(kits() + "/torvik/skills/hello/SKILL.md"));
  std::string id;
  // A snapshot holds the skill when one of its roots is the skill folder or a folder above it. If
  // several do, the last one is used.
  for (const auto& snap : vm->Result.Fresh->Snapshots)
    for (const std::string& r : snap.Roots)
      if (r == skill || installtxn::PathWithinRoot(skill, r)) id = snap.ID;
  ASSERT_FALSE(id.empty()) << "no snapshot holds " << skill;
  // Only the skill folder is restored from the bundle, so the rest of the reset's result stays as
  // it is.
  ASSERT_FALSE(backups::RestoreBundle(ctx::Context::Background(), id, {skill}));
  EXPECT_EQ(ReadFile(skill + "/SKILL.md"), "The user's own words.\n");
}

// An agent an earlier install registered outside the kit's fenced block
// dangles once its file goes: the reset drops exactly that table.
TEST_F(FreshRun, RemovingACodexAgentFilePrunesItsTableAndKeepsTheOthers) {
  // The agent old has to be installed first, so that its file and its table in the config are
  // written by a real run.
  WriteKit({"helper", "old"});
  ASSERT_TRUE(Install("codex").ok());
  const std::string config = project() + "/.codex/config.toml";
  ASSERT_TRUE(fs::exists(project() + "/.codex/agents/old.toml"));
  std::string text = ReadFile(config);
  const std::string table =
      "[agents.old]\ndescription = \"the old agent\"\nconfig_file = \"agents/old.toml\"\n";
  ASSERT_TRUE(Has(text, table)) << text;
  // Takes the table out of the place where the install wrote it and puts it at the top, outside
  // the fenced block. The model key must stand before it, because in TOML a key after a table
  // header belongs to that table.
  text.replace(text.find(table), table.size(), "");
  WriteFile(config, "model = \"gpt-5\"\n\n" + table + "\n" + text);

  // The kit no longer exports old, so the reset removes the agent's file and the moved table
  // points to nothing.
  WriteKit({"helper"});
  auto vm = Fresh("", "codex");
  ASSERT_TRUE(vm.ok()) << vm.error().Message();
  EXPECT_FALSE(fs::exists(project() + "/.codex/agents/old.toml"));
  const std::string after = ReadFile(config);
  EXPECT_FALSE(Has(after, "[agents.old]")) << after;
  // The remaining agent and the user's own key must survive, which shows that the pruning is
  // limited to the dangling table.
  EXPECT_TRUE(Has(after, "[agents.helper]")) << after;
  EXPECT_TRUE(Has(after, "model = \"gpt-5\"")) << after;
  bool noticed = false;
  for (const std::string& n : vm->Notices)
    noticed = noticed || Has(n, "removed dangling Codex agent registration(s) old from " + config);
  EXPECT_TRUE(noticed);
}

}  // namespace
}  // namespace zv::kitcmd
