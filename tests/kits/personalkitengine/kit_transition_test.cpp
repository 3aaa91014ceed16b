/*
 * Drives the personal kit through apply, rollback and remove in a temporary home and compares the
 * projected files, the lock's record and the whole home before and after. Tests usually apply a
 * plain revision, add an overlay, take the plan token from a dry run and pass it to the real
 * apply, because a changed script is held back without it. Two tests stop an apply in a child
 * process and check that the parent can recover from what is left on disk. The last ones call the
 * error texts directly and need no kit on disk.
 */
#include <gtest/gtest.h>

#include "install/skillstore/recover.h"
#include "kits/kitengine/skill_store_personal_handover.h"
#include "kits/personalkitengine/kit_fixture.h"
#include "support/child.h"
#include "support/faults.h"
#include "support/killpoint.h"

namespace zv::personalkitengine {
namespace {

using zv::testing::ReadFile;
using zv::testing::WriteFile;

// The script as Claude Code sees it in the project. Its text tells which revision is projected:
// the foundation's or the overlay's.
std::string Review(const std::string& project) {
  return project + "/.claude/skills/zv-review/scripts/run.sh";
}

// Follows one kit through its whole life, with c1 as the plain composition and c2 as the overlaid
// one. Each step starts from the state the one before it left, so their order matters.
TEST_F(KitTest, ReviewGateAndTheRevisionTableOfApplyRollbackAndRemove) {
  auto first = Apply();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->status, "clean");
  ASSERT_TRUE(Record());
  // Copied, since the next apply moves this revision to previous and the later comparisons still
  // need it.
  const kitRevision c1 = Record()->current;
  EXPECT_FALSE(Record()->previous);
  EXPECT_EQ(c1.runtimes, std::vector<std::string>{"claude-code"});
  EXPECT_EQ(ReadFile(Review(project_)), "echo run\n");
  EXPECT_EQ(PermOf(Review(project_)), 0644u);

  // After a single apply there is nothing to go back to, so rollback ends with exit 5.
  auto early = Stored(kOpKitRollback);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(ExitOf(early.error()), 5);
  EXPECT_NE(
      early.error().Message().find("local/mine has no previous revision in the project scope"),
      std::string::npos);

  // An overlay that changes a script needs review: shown by the dry run,
  // refused without the token, applied with it.
  WriteManifest("1.0.0", true);
  // Covers the next three calls together: the dry run, the apply without a token and the one with
  // a token of another plan must leave the home as it is.
  const auto before = Snapshot(scoped_.home());
  auto dry = Apply("", true);
  ASSERT_TRUE(dry.ok()) << dry.error().Message();
  EXPECT_EQ(dry->status, "needs-review");
  EXPECT_EQ(dry->requiredApproval, "review");
  ASSERT_FALSE(dry->findings.empty());
  EXPECT_EQ(dry->findings[0].Identity, "@zolvane/review");
  EXPECT_EQ(dry->findings[0].Path, "scripts/run.sh");
  auto refused = Apply();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(ExitOf(refused.error()), 6);
  EXPECT_EQ(JSONCodeOf(refused.error()), "conflict");
  // A token of the right form that does not belong to this plan is refused with
  // lock.generation_conflict.
  auto stale = Apply("sha256:" + std::string(64, '0'));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(skilltransition::LifecycleCode(stale.error()), "lock.generation_conflict");
  EXPECT_EQ(Snapshot(scoped_.home()), before);

  auto applied = Apply(dry->planToken);
  ASSERT_TRUE(applied.ok()) << applied.error().Message();
  EXPECT_TRUE(applied->plan.Changed);
  // The status still says needs-review after the token was accepted, so it tells what the plan
  // called for and not that something is left to do.
  EXPECT_EQ(applied->status, "needs-review");
  EXPECT_EQ(ReadFile(Review(project_)), "echo changed\n");
  EXPECT_EQ(PermOf(Review(project_)), 0644u);
  const kitRevision c2 = Record()->current;
  ASSERT_TRUE(Record()->previous);
  EXPECT_TRUE(SameComposition(*Record()->previous, c1));

  // The same composition again writes nothing.
  const auto settled = Snapshot(scoped_.home());
  // No token is passed: the kit already runs this composition, so there is no script change left
  // to approve.
  auto again = Apply();
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_FALSE(again->plan.Changed);
  EXPECT_EQ(Snapshot(scoped_.home()), settled);

  // Rollback swaps the two revisions and needs no token. Current and previous go from (c2, c1) to
  // (c1, c2), and the second rollback brings them back to (c2, c1).
  auto back = Stored(kOpKitRollback);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(ReadFile(Review(project_)), "echo run\n");
  EXPECT_TRUE(SameComposition(Record()->current, c1));
  EXPECT_TRUE(SameComposition(*Record()->previous, c2));
  auto forth = Stored(kOpKitRollback);
  ASSERT_TRUE(forth.ok()) << forth.error().Message();
  EXPECT_EQ(ReadFile(Review(project_)), "echo changed\n");
  EXPECT_TRUE(SameComposition(Record()->current, c2));
  EXPECT_TRUE(SameComposition(*Record()->previous, c1));

  // Another runtime for the same composition keeps the older revision.
  auto wider = Apply("", false, {"codex"});
  ASSERT_TRUE(wider.ok()) << wider.error().Message();
  // The named runtime joins those the kit already has and does not replace them. As the
  // composition is unchanged, previous stays c1; storing c2 there would make the next rollback go
  // nowhere.
  EXPECT_EQ(Record()->current.runtimes, (std::vector<std::string>{"claude-code", "codex"}));
  EXPECT_TRUE(SameComposition(*Record()->previous, c1));
  EXPECT_EQ(ReadFile(CodexRoot() + "/zv-review/scripts/run.sh"), "echo changed\n");

  // Naming a runtime takes the kit out of that one alone. Its projection goes, while the record
  // and the ownership of zv-review stay for claude-code.
  auto narrower = Stored(kOpKitRemove, {"codex"});
  ASSERT_TRUE(narrower.ok()) << narrower.error().Message();
  EXPECT_EQ(Record()->current.runtimes, std::vector<std::string>{"claude-code"});
  EXPECT_FALSE(std::filesystem::exists(CodexRoot() + "/zv-review"));
  EXPECT_TRUE(Scope().lock.OwnerEntry("@zolvane/review", "personal:mine").has_value());

  // Without a runtime the whole kit goes. The personalKits member itself disappears from the lock
  // and is not left behind empty.
  auto gone = Stored(kOpKitRemove);
  ASSERT_TRUE(gone.ok()) << gone.error().Message();
  EXPECT_FALSE(Record());
  EXPECT_FALSE(Scope().lock.Member("personalKits").has_value());
  EXPECT_FALSE(Scope().lock.OwnerEntry("@zolvane/review", "personal:mine").has_value());
  EXPECT_FALSE(std::filesystem::exists(ClaudeRoot() + "/zv-review"));

  const auto empty = Snapshot(scoped_.home());
  // Removing a kit that is not there succeeds, reports no change and writes nothing.
  auto nothing = Stored(kOpKitRemove);
  ASSERT_TRUE(nothing.ok()) << nothing.error().Message();
  EXPECT_FALSE(nothing->plan.Changed);
  EXPECT_EQ(Snapshot(scoped_.home()), empty);
}

TEST_F(KitTest, TheLockRecordsWhatTheKitInstallHandsOver) {
  WriteManifest("1.0.0", true);
  auto dry = Apply("", true);
  ASSERT_TRUE(dry.ok());
  ASSERT_TRUE(Apply(dry->planToken).ok());
  // What an install of torvik would project for claude-code, so the question is which of these two
  // it has to leave to the personal kit.
  const std::vector<framework::SkillProjection> planned = {
      {.Root = ClaudeRoot(), .Alias = "zv-review"}, {.Root = ClaudeRoot(), .Alias = "zv-plan"}};
  auto handed =
      kitengine::PersonalHandedOverSkills("torvik", planned, false, project_, "claude-code");
  ASSERT_TRUE(handed.ok()) << handed.error().Message();
  // The overlay took zv-review over; the unchanged foundation skill is
  // co-owned with the kit, so a kit install keeps refreshing it.
  EXPECT_EQ(*handed, std::set<std::string>{ClaudeRoot() + "/zv-review"});
}

// Moving the pin back below the version in use must not silently downgrade the foundation.
TEST_F(KitTest, AnOlderPinThanTheRunningFoundationIsRefused) {
  const std::string newer = scoped_.home() + "/kits2";
  WriteKit(newer, "2.0.0", "echo run\n");
  // The 2.0.0 pin is applied from the second folder. Then the pin returns to 1.0.0, which the
  // default folder still offers, so the manifest resolves and the refusal comes from the
  // comparison with the running version.
  WriteManifest("2.0.0", false);
  ASSERT_TRUE(Apply("", false, {}, newer).ok());
  WriteManifest("1.0.0", false);
  const auto before = Snapshot(scoped_.home());
  auto got = Apply();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(ExitOf(got.error()), 6);
  EXPECT_EQ(skilltransition::LifecycleCode(got.error()), "personal_kit.pin_behind");
  EXPECT_NE(
      got.error().Message().find("local/mine runs torvik 2.0.0 but personal-kit.yaml pins 1.0.0"),
      std::string::npos);
  EXPECT_EQ(Snapshot(scoped_.home()), before);
}

TEST_F(KitTest, AnEditedProjectionSurvivesRollbackAndRemoveAndIsReported) {
  ASSERT_TRUE(Apply().ok());
  WriteManifest("1.0.0", true);
  auto dry = Apply("", true);
  ASSERT_TRUE(Apply(dry->planToken).ok());
  // The edit is in zv-plan, which the overlay leaves alone, so a change in a skill that is the
  // same in both revisions is enough to stop the rollback.
  const std::string edited = ClaudeRoot() + "/zv-plan/SKILL.md";
  WriteFile(edited, "mine now\n");

  // A rollback that would project over the edit refuses and writes nothing.
  const auto before = Snapshot(scoped_.home());
  auto back = Stored(kOpKitRollback);
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(ExitOf(back.error()), 6);
  EXPECT_EQ(skilltransition::LifecycleCode(back.error()), "ownership.modified");
  EXPECT_EQ(Snapshot(scoped_.home()), before);

  // A remove drops everything else and keeps and reports the edit.
  auto got = Stored(kOpKitRemove);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  std::vector<std::string> preserved;
  // Gathers the kept files of all targets, so the comparison below also fails if a file that was
  // not edited is reported.
  for (const skilltransition::VendraPlanTarget& t : got->plan.Targets)
    preserved.insert(preserved.end(), t.Preserved.begin(), t.Preserved.end());
  EXPECT_EQ(preserved, std::vector<std::string>{edited});
  EXPECT_EQ(ReadFile(edited), "mine now\n");
  EXPECT_FALSE(std::filesystem::exists(ClaudeRoot() + "/zv-review"));
  EXPECT_FALSE(Record());
}

TEST_F(KitTest, ARollbackWithoutItsStoreEntryFailsWithTheRemoveHint) {
  ASSERT_TRUE(Apply().ok());
  WriteManifest("1.0.0", true);
  auto dry = Apply("", true);
  ASSERT_TRUE(Apply(dry->planToken).ok());
  // The overlaid revision is current now, so the package without the overlay, which a rollback
  // needs, is found through previous.
  const kitRevision prev = *Record()->previous;
  std::string digest;
  for (const KitRevisionPackage& p : prev.packages)
    if (p.identity == "@zolvane/review") digest = p.compositionDigest;
  ASSERT_FALSE(digest.empty());
  // The file name holds the bare hex digest, so the 7 characters of "sha256:" are cut off. With
  // this entry gone, the rollback cannot rebuild the old skill.
  std::filesystem::remove(home_ + "/store/sha256/" + digest.substr(7) + ".tree.json");
  auto got = Stored(kOpKitRollback);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(skilltransition::LifecycleCode(got.error()), "store.corrupt");
  EXPECT_NE(got.error().Message().find("Run `zv skills kit remove mine`, then apply it again"),
            std::string::npos);
}

TEST_F(KitTest, RemoveClearsOnlyThisScopesConflictReport) {
  ASSERT_TRUE(Apply().ok());
  const std::string report = home_ + "/" + ConflictReportRel("mine");
  struct Case {
    std::string content;
    std::vector<std::string> runtimes;
    bool kept;
  };
  // A report for another scope stays, and so does this scope's own when just one runtime is
  // removed. A report that cannot be read names no scope to keep it for, so a full remove deletes
  // it.
  const Case cases[] = {
      {R"({"scope":"global"})", {}, true},
      {R"({"scope":"project"})", {"codex"}, true},
      {"not json", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // Puts the kit back on both runtimes for each case, because the case before removed it fully
    // or in part. The report is written after that, just ahead of the remove being tested.
    ASSERT_TRUE(Apply("", false, {"claude-code", "codex"}).ok());
    WriteFile(report, c.content);
    auto got = Stored(kOpKitRemove, c.runtimes);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(std::filesystem::exists(report), c.kept);
  }
}

// Each fault point of the store transaction during an apply that moves the
// kit to a new revision: after the next command's recovery the root holds
// the old projection or the new one, matching the recorded revision.
TEST_F(KitTest, EveryStepOfAnApplySurvivesACrash) {
  const std::vector<std::string> points = {
      "skillstore.activate.before-journal", "skillstore.activate.after-journal",
      "skillstore.activate.after-roots",    "skillstore.activate.after-publish",
      "skillstore.activate.after-entry",    "skillstore.activate.after-temp",
      "skillstore.activate.before-commit",  "skillstore.activate.after-commit",
      "skillstore.publish.before-manifest", "skillstore.finish.before-journal-removal",
      "skillstore.stage.after-file",
  };
  int n = 0;
  for (const std::string& point : points) {
    SCOPED_TRACE(point);
    // A new project per fault point starts with no record or projection from the last one. The
    // counter goes up here, so the first round uses proj-0 and the script "echo crash 1".
    project_ = scoped_.home() + "/proj-" + std::to_string(n++);
    std::filesystem::create_directories(project_);
    WriteManifest("1.0.0", false);
    ASSERT_TRUE(Apply().ok());
    const kitRevision old = Record()->current;
    // The number in the script gives each round a composition that no earlier round has put in the
    // shared store, so the steps that stage and publish it really run.
    WriteManifest("1.0.0", true, "echo crash " + std::to_string(n) + "\n");
    auto dry = Apply("", true);
    ASSERT_TRUE(dry.ok());
    // The fault ends the process, so the apply runs in a child and the parent goes on with what it
    // left on disk. The special exit status proves the point was reached, as a normal end would
    // give 0 or 1.
    auto status = zv::testing::RunInChild([&] {
      zv::testing::ScopedFault fault(point + "=exit");
      return Apply(dry->planToken).ok() ? 0 : 1;
    });
    ASSERT_TRUE(status.exited);
    EXPECT_EQ(status.exit_code, zv::testing::kFaultExitStatus);
    // Recovery, as the next changing command runs it under the lock.
    {
      // Recovery gets the context that came with the lock. The lock is released before the result
      // is checked, so a failed check does not return while it is held.
      auto held = skilltransition::AcquireVendraLock(ctx::Context::Background(), home_);
      ASSERT_TRUE(held.ok());
      auto store = skilltransition::RecoverVendraStore(held->ctx, home_, project_);
      held->release();
      ASSERT_TRUE(store.ok()) << store.error().Message();
    }
    // Whether the crash came before or after the switch depends on the fault point, so both
    // outcomes are allowed. The record decides which script has to be there; a mix of the two
    // fails.
    const bool moved = !SameComposition(Record()->current, old);
    EXPECT_EQ(ReadFile(Review(project_)),
              moved ? "echo crash " + std::to_string(n) + "\n" : "echo run\n");
    EXPECT_EQ(ReadFile(ClaudeRoot() + "/zv-plan/SKILL.md"), "---\nname: zv-plan\n---\nplan\n");
    // Once moved, the plan is clean against the running revision and takes
    // no token.
    auto next = Apply(moved ? "" : dry->planToken);
    ASSERT_TRUE(next.ok()) << next.error().Message();
    EXPECT_EQ(ReadFile(Review(project_)), "echo crash " + std::to_string(n) + "\n");
    // A journal still open here would mean that the interrupted transaction was never settled.
    auto open = skillstore::OpenJournals(home_);
    ASSERT_TRUE(open.ok());
    EXPECT_TRUE(open->empty());
  }
}

// Killed at every fault point an apply passes (the projection's passes run
// on a few threads, so a kill can fall between any two of its renames, the
// project lock's and the roots register's among them): the next apply
// command recovers before it loads the scope, and ends on the new revision.
TEST_F(KitTest, KilledAnywhereTheNextApplyRecoversFirst) {
  // The loop moves the kill one fault point further per round until an apply passes fewer than n
  // of them and ends by itself. The 400 is just an upper bound that keeps a fault from looping for
  // ever.
  bool ranThrough = false;
  int killed = 0;
  for (int n = 1; n <= 400 && !ranThrough; ++n) {
    SCOPED_TRACE(::testing::Message() << "killed at hit " << n);
    project_ = scoped_.home() + "/kill-" + std::to_string(n);
    std::filesystem::create_directories(project_);
    WriteManifest("1.0.0", false);
    ASSERT_TRUE(Apply().ok());
    const kitRevision old = Record()->current;
    const std::string script = "echo kill " + std::to_string(n) + "\n";
    WriteManifest("1.0.0", true, script);
    auto dry = Apply("", true);
    ASSERT_TRUE(dry.ok()) << dry.error().Message();
    auto status = zv::testing::RunInChild([&] {
      // Armed inside the child, so the fault points the parent passes while setting up and
      // recovering are neither counted nor killed.
      zv::testing::KillAtFaultPoint(static_cast<size_t>(n));
      return Apply(dry->planToken).ok() ? 0 : 1;
    });
    if (status.signaled) {
      killed++;
    } else {
      // A child that was not killed has to have applied cleanly; an exit of 1 would be a refused
      // apply and must not count as having run through.
      ASSERT_TRUE(status.exited && status.exit_code == 0) << "exit " << status.exit_code;
      ranThrough = true;
    }
    // Any next command recovers first; one refused for want of the token
    // is enough.
    (void)Apply();
    // If the kill came before the switch, the apply above is refused for its missing token; if
    // after, it finds nothing to change. Either way the record now agrees with the files.
    auto rec = ReadKitRecords(Scope());
    ASSERT_TRUE(rec.ok()) << rec.error().Message();
    const bool moved = !SameComposition(rec->at("local/mine").current, old);
    EXPECT_EQ(ReadFile(Review(project_)), moved ? script : "echo run\n");
    // The dry run's token still fits when the kit has not moved, since recovery brought back the
    // state it was made for.
    auto next = Apply(moved ? "" : dry->planToken);
    ASSERT_TRUE(next.ok()) << next.error().Message();
    EXPECT_EQ(ReadFile(Review(project_)), script);
    auto open = skillstore::OpenJournals(home_);
    ASSERT_TRUE(open.ok());
    EXPECT_TRUE(open->empty());
  }
  // Both checks guard against an empty pass: the loop must have reached an apply that finished,
  // and at least one before it must really have been killed.
  EXPECT_TRUE(ranThrough);
  EXPECT_GT(killed, 0);
}

TEST_F(KitTest, TheReRunCommandAndTheDriftExplanation) {
  KitTransition t;
  t.name = "mine";
  skilltransition::VendraScope sc;
  sc.scope = "global";
  struct Case {
    std::string op;
    std::vector<std::string> runtimes;
    std::string want;
  };
  // Apply and remove can be tried again as a dry run, with scope and runtimes spelled out and the
  // runtimes in the order given. Sync and rebase get a phrase instead, which the surrounding
  // message has to read well with.
  const Case cases[] = {
      {"kit-apply", {}, "zv skills kit apply mine --scope global --dry-run"},
      {"kit-remove",
       {"codex", "claude-code"},
       "zv skills kit remove mine --scope global --runtime codex,claude-code --dry-run"},
      {"kit-sync", {}, "the `zv skills kit sync mine` command that failed"},
      {"kit-rebase-apply",
       {},
       "`zv skills kit rebase mine --dry-run` and apply its new plan token"},
  };
  for (const Case& c : cases) {
    t.operation = c.op;
    t.runtimes = c.runtimes;
    EXPECT_EQ(t.RerunCommand(sc), c.want);
  }
  t.operation = "kit-apply";
  t.runtimes = {};
  skilltransition::VendraTarget target;
  target.root = "/r";
  // Six aliases differ, and the message names five before it counts the rest, hence "and 1 more".
  KitDrift drift{{"claude-code", "codex"}, {"a", "b", "c", "d", "e", "f"}, true};
  Error err = t.OutOfSyncError(sc, target, "a", "kit:torvik", drift);
  EXPECT_EQ(ExitOf(err), 6);
  EXPECT_EQ(skilltransition::LifecycleCode(err), "skill.runtimes_out_of_sync");
  const std::string msg = err.Message();
  EXPECT_NE(msg.find("(a, b, c, d, e and 1 more)"), std::string::npos) << msg;
  // The owner kit:torvik loses its prefix here, because the command takes the bare kit name, and
  // the drifted runtimes become its targets.
  EXPECT_NE(msg.find("zv update --global --kits torvik --target claude-code,codex --yes"),
            std::string::npos);
  // With the project scope the suggested command must not carry --global, or it would update the
  // wrong scope.
  sc.scope = "project";
  EXPECT_EQ(t.OutOfSyncError(sc, target, "a", "kit:torvik", drift).Message().find("--global"),
            std::string::npos);
}

}  // namespace
}  // namespace zv::personalkitengine

namespace zv::personalkitengine {
namespace {

// Only a collision with the extended kit itself, in a runtime that holds
// differing builds of it, at one of the differing aliases, is explained as
// drift; an overlaid skill another kit also installs gets the shared-skill
// explanation; everything else keeps the store's own refusal.
TEST(KitRefusalTest, DriftAndSharedSkillExplanations) {
  KitTransition t;
  t.name = "mine";
  t.operation = std::string(kOpKitApply);
  skilltransition::VendraScope sc;
  sc.scope = "project";
  skilltransition::VendraTarget claude;
  claude.runtime = "claude-code";
  claude.root = "/p/.claude/skills";
  skilltransition::VendraRelease overlay;
  overlay.identity = "@zolvane/review";
  overlay.alias = "zv-review";
  overlay.takesOver = "kit:torvik";
  // DivergedKit() gives access to a replaceable function shared by the process, so the present one
  // is kept to be put back after the loop.
  auto saved = DivergedKit();
  KitDrift drift{{"claude-code"}, {"ZV-Review"}, true};
  // The lambda captures drift by reference, so setting the variable in the loop changes what the
  // next call reports. The alias is spelled ZV-Review there while the release says zv-review, so
  // the match has to ignore case.
  DivergedKit() = [&](const skilltransition::VendraScope&, const std::string&) { return drift; };

  struct Case {
    std::string name;
    std::string code;
    std::vector<std::string> owners;
    KitDrift drift;
    std::string want;  // the explained code, or "" for the refusal unchanged
  };
  // A collision needs kit:torvik as its sole owner to be explained, while a modified file is
  // explained with no owner named. The runtime and the alias must both match the drift; codex, or
  // zv-plan, is not enough.
  const Case cases[] = {
      {"drift at the alias",
       "skill.alias_collision",
       {"kit:torvik"},
       drift,
       "skill.runtimes_out_of_sync"},
      {"a modified file", "ownership.modified", {}, drift, "skill.runtimes_out_of_sync"},
      {"another owner too", "skill.alias_collision", {"kit:torvik", "user"}, drift, ""},
      {"no owner named", "skill.alias_collision", {}, drift, ""},
      {"drift elsewhere",
       "skill.alias_collision",
       {"kit:torvik"},
       {{"codex"}, {"zv-review"}, true},
       ""},
      {"another alias",
       "skill.alias_collision",
       {"kit:torvik"},
       {{"claude-code"}, {"zv-plan"}, true},
       ""},
      {"no drift", "skill.alias_collision", {"kit:torvik"}, {}, ""},
      {"another code", "target.link_refused", {"kit:torvik"}, drift, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drift = c.drift;
    Error refusal = skilltransition::NewLifecycleError(c.code, "refused", {}, c.owners);
    Error got = t.ExplainCollision(sc, claude, overlay, refusal);
    if (c.want.empty()) {
      // The same identity means that the refusal itself came back and not a new error with similar
      // text.
      EXPECT_EQ(got.Identity(), refusal.Identity());
    } else {
      EXPECT_EQ(skilltransition::LifecycleCode(got), c.want);
      EXPECT_EQ(ExitOf(got), 6);
    }
  }
  // Put back at once, as the lambda refers to a local variable that is gone when the test ends.
  DivergedKit() = saved;

  // A skill another kit installs at the overlay's alias.
  skillstate::LegacyKitInstall other;
  other.Kit = "other";
  other.Runtime = "claude-code";
  const std::string file = claude.root + "/zv-review/SKILL.md";
  // Written files are looked up by their folded path, with the path as spelled for the value, so
  // the key has to be made with FoldPath.
  other.Written[skillstate::FoldPath(file)] = file;
  sc.legacy = std::vector<skillstate::LegacyKitInstall>{other};
  Error refusal = skilltransition::NewLifecycleError("skill.alias_collision", "zv-review is taken",
                                                     {}, {"kit:other"});
  Error shared = t.OverlayCollision(sc, claude, overlay, refusal);
  const skilltransition::LifecycleError* le = skilltransition::AsLifecycleError(shared);
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(ExitOf(shared), 6);
  EXPECT_NE(le->Detail.find("kit:other installs zv-review too, so the skill is shared and is never "
                            "overlaid"),
            std::string::npos)
      << le->Detail;
  // The explanation gives two steps in order: first the manifest to edit, then the dry run that
  // shows the new plan.
  ASSERT_EQ(le->Steps.size(), 2u);
  EXPECT_NE(le->Steps[0].find("ZOLVANE_HOME/kits/personal/mine/personal-kit.yaml"),
            std::string::npos);
  EXPECT_EQ(le->Steps[1], "zv skills kit apply mine --scope project --dry-run");
  // The same release without takesOver is not an overlay, so the sharing explanation would not fit
  // and the refusal has to come back as it was.
  skilltransition::VendraRelease foundation = overlay;
  foundation.takesOver.clear();
  EXPECT_EQ(t.OverlayCollision(sc, claude, foundation, refusal).Identity(), refusal.Identity());
}

}  // namespace
}  // namespace zv::personalkitengine
