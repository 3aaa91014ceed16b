/*
 * Runs skill installs and removals end to end against an in-memory provider and checks what they
 * leave in the skills roots, the scope's lock, the receipts and the store. A typical test adds
 * releases to provider_, calls Install or Remove, and then opens a new Scope() to read the state
 * back from disk. The last two tests kill a child process at a named fault point, then take the
 * lock and run recovery before they look, because a killed run may leave an open journal behind.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "install/skillstate/state.h"
#include "install/skillstore/recover.h"
#include "kits/skilltransition/transition_fixture.h"
#include "platform/lockhome/lockhome.h"
#include "support/child.h"
#include "support/faults.h"

namespace zv::skilltransition {
namespace {

using zv::testing::ReadFile;
using zv::testing::WriteFile;

// Covers the whole result of a first install into two runtimes: the plan's actions, the copied
// files, the lock entry, the receipt with its owner, and the release kept in the store.
TEST_F(TransitionTest, InstallProjectsPlainCopiesAndRecordsOwnership) {
  provider_->Add(Release("@acme/review", "1.0.0"));
  auto got = Install("@acme/review@1.0.0", "project", {"claude-code", "codex"});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(got->Applied);
  EXPECT_TRUE(got->Changed);
  ASSERT_EQ(got->Targets.size(), 2u);
  EXPECT_EQ(got->Targets[0].Action, "create");
  EXPECT_EQ(got->Targets[1].Action, "create");
  // One write for each of the release's three files, counted per target and not over both roots.
  EXPECT_EQ(got->Targets[0].Writes.size(), 3u);
  for (const std::string& root : {ClaudeRoot(), CodexRoot()}) {
    EXPECT_EQ(ReadFile(root + "/review/SKILL.md"), "# Review\n");
    // Projected copies are plain 0644 even for the script. The store check at the end of the test
    // shows that the release does contain an executable file, so the mode is dropped on projection
    // and not missing from the source.
    for (const char* f : {"SKILL.md", "scripts/run.sh", "docs/guide.md"})
      EXPECT_EQ(PermOf(root + "/review/" + f), 0644u) << root << " " << f;
  }
  VendraScope sc = Scope();
  // A new lock starts at generation 0 and a committed change raises it by one, so a single install
  // over two targets still gives 1.
  EXPECT_EQ(sc.lock.Generation(), 1u);
  auto hit = sc.lock.OwnerEntry("@acme/review", "user");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->source.Str("provider"), "vendra");
  EXPECT_EQ(ReadFile(project_ + "/.zolvane/skill-state/.gitignore"), "*\n");
  // The project's state is trusted: its hashes are in the roots registry.
  auto t = sc.ResolveTarget("claude-code");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  // The receipt is optional, so it has to be present before the projection is looked up in it.
  ASSERT_TRUE((*t)->receipt);
  const skillstate::Object* p = (*t)->receipt->Projection("review");
  ASSERT_NE(p, nullptr);
  auto owners = skillstate::ProjectionOwners(*p);
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_EQ(owners[0].Owner, "user");
  for (const skillstate::ReceiptFile& f : skillstate::ProjectionFiles(*p))
    EXPECT_EQ(f.Mode, "100644");
  // The store keeps the release's own modes.
  auto stored = ReleaseFromStore(home_, got->Packages[0].ReleaseDigest);
  ASSERT_TRUE(stored.ok() && *stored);
  bool exec = false;
  for (const skillsource::File& f : (*stored)->files) exec = exec || f.Mode == "100755";
  EXPECT_TRUE(exec);
}

// Three installs of one release share a single download. The second must be a no-op, and the third
// must restore one deleted file from the store.
TEST_F(TransitionTest, ReinstallChangesNothingAndRepairRewritesOnlyTheMissingFile) {
  provider_->Add(Release("@acme/review", "1.0.0"));
  ASSERT_TRUE(Install("@acme/review").ok());
  // This snapshot is the reference for both later checks: the reinstall must leave the tree equal
  // to it, and the repair must bring it back to it.
  const auto before = Snapshot(project_);
  // Saved so the reinstall can be shown to contact the provider again. Only an increase is
  // checked, so the number of calls per install may change freely.
  const int requests = provider_->requests;

  auto again = Install("@acme/review");
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_FALSE(again->Applied);
  EXPECT_FALSE(again->Changed);
  EXPECT_EQ(again->Targets[0].Action, "unchanged");
  EXPECT_EQ(Snapshot(project_), before) << "nothing rewritten";
  // Still the one fetch from the first install; resolving again does not download again.
  EXPECT_EQ(provider_->fetches, 1);
  EXPECT_GT(provider_->requests, requests) << "an install resolves the reference";

  fs::remove(ClaudeRoot() + "/review/docs/guide.md");
  auto repair = Install("@acme/review");
  ASSERT_TRUE(repair.ok()) << repair.error().Message();
  EXPECT_EQ(repair->Targets[0].Action, "repair");
  // Exactly one write proves that the repair leaves the two intact files alone.
  ASSERT_EQ(repair->Targets[0].Writes.size(), 1u);
  EXPECT_EQ(repair->Targets[0].Writes[0], ClaudeRoot() + "/review/docs/guide.md");
  EXPECT_TRUE(repair->Packages[0].FromStore) << "content comes from the store entry";
  EXPECT_EQ(provider_->fetches, 1);
  EXPECT_EQ(Snapshot(project_), before) << "the repair restores the tree exactly";
}

// The dry run has to come first. After a real install the plan would be a different one, and the
// two digests could not be compared.
TEST_F(TransitionTest, DryRunCreatesNothingAndBindsTheSamePlanDigest) {
  provider_->Add(Release("@acme/review", "1.0.0"));
  auto dry = Install("@acme/review", "project", {"claude-code"}, true);
  ASSERT_TRUE(dry.ok()) << dry.error().Message();
  EXPECT_TRUE(dry->DryRun);
  EXPECT_FALSE(dry->Applied);
  EXPECT_FALSE(fs::exists(project_ + "/.claude")) << "not even a skills root";
  EXPECT_FALSE(fs::exists(home_ + "/locks/kit-lifecycle.lock")) << "no lock taken";
  // The skills root does not exist yet, so there is nothing to identify.
  EXPECT_EQ(dry->Targets[0].RootIdentity, "");
  auto real = Install("@acme/review", "project", {"claude-code"});
  ASSERT_TRUE(real.ok()) << real.error().Message();
  // Equal digests mean that a plan shown to the user can later be confirmed. The digest must
  // therefore not depend on anything that only a real run creates.
  EXPECT_EQ(real->PlanDigest, dry->PlanDigest);
}

// A confirmed digest ties an install to the plan the user saw. Both requests here are the same but
// for that digest, so it alone decides between refusal and success.
TEST_F(TransitionTest, ConfirmedDigestMustStillMatch) {
  provider_->Add(Release("@acme/review", "1.0.0"));
  auto dry = Install("@acme/review", "project", {}, true);
  ASSERT_TRUE(dry.ok()) << dry.error().Message();
  auto parsed = ParseVendraRef("@acme/review");
  ASSERT_TRUE(parsed.ok());
  // Has the shape of a digest but does not match the plan, so the request reaches the comparison.
  VendraInstallRequest stale{*parsed, "project", {}, false, "sha256:" + std::string(64, '0')};
  auto refused =
      RunVendraInstall(ctx::Context::Background(), home_, project_, provider_, warner(), stale);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(LifecycleCode(refused.error()), "confirm.plan_changed");
  EXPECT_EQ(ExitOf(refused.error()), 6);
  EXPECT_FALSE(fs::exists(project_ + "/.claude")) << "refused before any root is created";
  // Reuses the digest from the dry run, made before the refused attempt. It can match only if the
  // refusal left the planned state unchanged.
  VendraInstallRequest confirmed{*parsed, "project", {}, false, dry->PlanDigest};
  auto got =
      RunVendraInstall(ctx::Context::Background(), home_, project_, provider_, warner(), confirmed);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(got->Applied);
}

// The lock is passed on through the context. The install gets held->ctx and not a background
// context, which is how it knows that its caller already has the lock.
TEST_F(TransitionTest, ACallerHoldingTheLockIsNotMadeToWaitForItself) {
  provider_->Add(Release("@acme/review", "1.0.0"));
  auto held = AcquireVendraLock(ctx::Context::Background(), home_);
  ASSERT_TRUE(held.ok()) << held.error().Message();
  // With a wait this short, an install that tried to take the lock a second time would fail
  // quickly instead of stalling the test run.
  const auto prev = SetVendraLockWaitForTest(std::chrono::milliseconds(20));
  auto parsed = ParseVendraRef("@acme/review");
  ASSERT_TRUE(parsed.ok());
  VendraInstallRequest req{*parsed, "project", {}, false, ""};
  auto got = RunVendraInstall(held->ctx, home_, project_, provider_, warner(), req);
  // The old wait is restored and the lock released before the assertions, because a failed ASSERT
  // returns from the test at once and would leave both in place.
  SetVendraLockWaitForTest(prev);
  held->release();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(got->Applied);
}

// Two scopes, one directory: the files belong to both and may be deleted only when the last owner
// goes. The test adds the project as second owner and then takes it away again.
TEST_F(TransitionTest, SecondScopeCoOwnsTheSameRoot) {
  // The user's home as the project: both scopes project into ~/.claude/skills.
  project_ = scoped_.home();
  provider_->Add(Release("@acme/review", "1.0.0"));
  ASSERT_TRUE(Install("@acme/review", "global").ok());
  auto second = Install("@acme/review", "project");
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(second->Targets[0].Action, "co-own");
  // The global install already wrote the same files, so co-owning only adds a record.
  EXPECT_TRUE(second->Targets[0].Writes.empty());

  // Dropping the project's reference releases it; the files stay for the
  // global scope.
  auto drop = Remove("@acme/review", "project");
  ASSERT_TRUE(drop.ok()) << drop.error().Message();
  ASSERT_EQ(drop->Targets.size(), 1u);
  EXPECT_EQ(drop->Targets[0].Action, "release");
  EXPECT_TRUE(drop->Targets[0].Removes.empty()) << "the shared files stay";
  EXPECT_TRUE(fs::exists(scoped_.home() + "/.claude/skills/review/SKILL.md"));
  // The project's own lock loses the entry even though no file was touched.
  EXPECT_FALSE(Scope("project").lock.OwnerEntry("@acme/review", "user"));
}

// The second release changes SKILL.md, drops docs/guide.md and adds notes/new.md, so one
// replacement has to overwrite, delete and create.
TEST_F(TransitionTest, ReplaceWritesNewFilesRemovesStaleOnesAndPrunesDirectories) {
  provider_->Add(Release("@acme/review", "1.0.0"));
  auto v2 = Release("@acme/review", "2.0.0", "# Review 2\n");
  v2.files.erase("docs/guide.md");
  v2.files["notes/new.md"] = {"new\n", "100644"};
  provider_->Add(v2);
  ASSERT_TRUE(Install("@acme/review@1.0.0").ok());
  auto got = Install("@acme/review@2.0.0");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Targets[0].Action, "replace");
  // Only files are listed as removes. The docs directory, which this deletion empties, is not
  // reported but must be gone as well.
  EXPECT_EQ(got->Targets[0].Removes,
            std::vector<std::string>{ClaudeRoot() + "/review/docs/guide.md"});
  EXPECT_FALSE(fs::exists(ClaudeRoot() + "/review/docs")) << "the emptied directory goes";
  EXPECT_EQ(ReadFile(ClaudeRoot() + "/review/notes/new.md"), "new\n");
  EXPECT_EQ(ReadFile(ClaudeRoot() + "/review/SKILL.md"), "# Review 2\n");
  VendraScope sc = Scope();
  // One generation for the install and one for the replacement, which is a single commit and not a
  // removal followed by an install.
  EXPECT_EQ(sc.lock.Generation(), 2u);
  ASSERT_EQ(sc.lock.Packages().size(), 1u) << "the user's older pin goes";
  EXPECT_EQ(sc.lock.Packages()[0].Str("version"), "2.0.0");
}

// A file the user changed after the install is no longer the installed copy, so a removal must
// leave it and report it. The untouched files still go.
TEST_F(TransitionTest, RemoveKeepsAnEditedFileAndDropsTheReceipt) {
  provider_->Add(Release("@acme/review", "1.0.0"));
  ASSERT_TRUE(Install("@acme/review").ok());
  WriteFile(ClaudeRoot() + "/review/docs/guide.md", "my notes\n");
  auto got = Remove("@acme/review");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->Targets.size(), 1u);
  EXPECT_EQ(got->Targets[0].Action, "remove");
  EXPECT_EQ(got->Targets[0].Preserved,
            std::vector<std::string>{ClaudeRoot() + "/review/docs/guide.md"});
  EXPECT_EQ(ReadFile(ClaudeRoot() + "/review/docs/guide.md"), "my notes\n");
  EXPECT_FALSE(fs::exists(ClaudeRoot() + "/review/SKILL.md"));
  // This directory is pruned because its only file was removed; docs has to stay, since it still
  // holds the edited file.
  EXPECT_FALSE(fs::exists(ClaudeRoot() + "/review/scripts"));
  VendraScope sc = Scope();
  EXPECT_FALSE(sc.lock.OwnerEntry("@acme/review", "user"));
  // The removal commits a generation of its own, even though it kept a file.
  EXPECT_EQ(sc.lock.Generation(), 2u);
  auto t = sc.ResolveTarget("claude-code");
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE((*t)->receipt) << "the last projection's receipt is removed, not written empty";

  // Removing a skill that is no longer owned succeeds and reports no change, so a repeated removal
  // is harmless to callers.
  auto none = Remove("@acme/review");
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_FALSE(none->Changed);
}

// Naming a runtime narrows the removal to that target. The lock entry covers the skill in the
// whole scope, so it must stay while the Claude copy is still projected.
TEST_F(TransitionTest, RemoveFromOneRuntimeKeepsTheLockOwner) {
  provider_->Add(Release("@acme/review", "1.0.0"));
  ASSERT_TRUE(Install("@acme/review", "project", {"claude-code", "codex"}).ok());
  auto got = Remove("@acme/review", "project", {"codex"});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_FALSE(fs::exists(CodexRoot() + "/review"));
  EXPECT_TRUE(fs::exists(ClaudeRoot() + "/review/SKILL.md"));
  EXPECT_TRUE(Scope().lock.OwnerEntry("@acme/review", "user"));
}

// The refusals arise at different steps: the yanked warning comes from Resolve, the stale one from
// Inspect, and the missing skill is not found at all. Every case must give its own exit status and
// code and leave no trace.
TEST_F(TransitionTest, YankedCachedAndMismatchedReleasesAreRefused) {
  auto yanked = Release("@acme/yanked", "1.0.0");
  yanked.resolveWarnings = {"yanked"};
  provider_->Add(yanked);
  auto stale = Release("@acme/stale", "1.0.0");
  stale.inspectWarnings = {"offline_stale"};
  provider_->Add(stale);
  // Published so that the digest case finds a release and fails on the mismatch. Without it, that
  // case would end as not found.
  provider_->Add(Release("@acme/review", "1.0.0"));
  struct Case {
    std::string ref;
    int exit;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"@acme/yanked@1.0.0", 7, "security_violation"},
      {"@acme/stale", 1, "network_error"},
      {"@acme/review@sha256:" + std::string(64, 'a'), 7, "security_violation"},
      {"@acme/missing", 5, "not_found"},
  };
  // Taken over the user's whole home and not just the project, so leftovers outside the skills
  // roots count as well.
  const auto before = Snapshot(scoped_.home());
  for (const Case& c : cases) {
    auto got = Install(c.ref);
    ASSERT_FALSE(got.ok()) << c.ref;
    EXPECT_EQ(ExitOf(got.error()), c.exit) << c.ref << ": " << got.error().Message();
    EXPECT_EQ(JSONCodeOf(got.error()), c.code) << c.ref;
  }
  EXPECT_EQ(Snapshot(scoped_.home()), before);
}

// Each fault point of the store transaction: the killed run leaves either
// nothing or everything once recovery ran, and the next install completes.
TEST_F(TransitionTest, EveryTransactionStepSurvivesACrash) {
  const std::vector<std::string> points = {
      "skillstore.activate.before-journal", "skillstore.activate.after-journal",
      "skillstore.activate.after-roots",    "skillstore.activate.after-publish",
      "skillstore.activate.after-entry",    "skillstore.activate.after-temp",
      "skillstore.activate.before-commit",  "skillstore.activate.after-commit",
      "skillstore.publish.before-manifest", "skillstore.finish.before-journal-removal",
  };
  int n = 0;
  for (const std::string& point : points) {
    SCOPED_TRACE(point);
    // Each point gets its own project and its own skill, both numbered by n: proj-0 goes with
    // crash0. The lock thus starts at generation 0, and no store entry from an earlier round can
    // let the install skip the publishing steps.
    project_ = scoped_.home() + "/proj-" + std::to_string(n);
    fs::create_directories(project_);
    const std::string id = "@acme/crash" + std::to_string(n++);
    provider_->Add(Release(id, "1.0.0", "# " + id + "\n"));
    // The fault is set inside the child, so the exit ends only that process and the parent's later
    // install runs without it. The lambda returns 0 or 1 only if the point was never reached.
    auto status = zv::testing::RunInChild([&] {
      zv::testing::ScopedFault fault(point + "=exit");
      auto got = Install(id);
      return got.ok() ? 0 : 1;
    });
    ASSERT_TRUE(status.exited);
    // A misspelt or removed fault point would let the child finish normally. This status tells
    // that apart from a real crash.
    EXPECT_EQ(status.exit_code, zv::testing::kFaultExitStatus) << "the point was reached";

    // Recovery alone: all or nothing.
    {
      // Recovery works under the lock and is given the context that holds it. The release comes
      // before the assertion, so a failed recovery does not leave the lock held.
      auto held = AcquireVendraLock(ctx::Context::Background(), home_);
      ASSERT_TRUE(held.ok()) << held.error().Message();
      auto store = RecoverVendraStore(held->ctx, home_, project_);
      held->release();
      ASSERT_TRUE(store.ok()) << store.error().Message();
      VendraScope after = Scope();
      const std::string alias = IdentitySlug(id);
      const bool files = fs::exists(ClaudeRoot() + "/" + alias + "/SKILL.md");
      const bool owned = after.lock.OwnerEntry(id, "user").has_value();
      // Either outcome passes: no files, no owner and generation 0, or files, an owner and
      // generation 1. Files without an owner, or an owner without files, mean that recovery
      // stopped halfway.
      EXPECT_EQ(files, owned);
      EXPECT_EQ(after.lock.Generation(), owned ? 1u : 0u);
    }
    auto next = Install(id);
    ASSERT_TRUE(next.ok()) << next.error().Message();
    EXPECT_EQ(ReadFile(ClaudeRoot() + "/" + IdentitySlug(id) + "/SKILL.md"), "# " + id + "\n");
    EXPECT_EQ(PermOf(ClaudeRoot() + "/" + IdentitySlug(id) + "/scripts/run.sh"), 0644u);
    // The answer is 1 on both paths. After a rollback this install makes the first commit; after a
    // completed recovery it finds nothing to change and must not raise the generation.
    EXPECT_EQ(Scope().lock.Generation(), 1u);
    // A journal left open would be picked up by later recoveries, so recovery and the following
    // install have to close it.
    auto open = skillstore::OpenJournals(home_);
    ASSERT_TRUE(open.ok());
    EXPECT_TRUE(open->empty());
  }
}

// The same for a removal and a replacement: after a crash at any step and
// recovery, the alias holds the old projection or the new one, never a mix.
TEST_F(TransitionTest, RemovalAndReplacementSurviveACrash) {
  const std::vector<std::string> points = {
      "skillstore.activate.after-journal", "skillstore.activate.after-temp",
      "skillstore.activate.after-entry",   "skillstore.activate.before-commit",
      "skillstore.activate.after-commit",
  };
  int n = 0;
  for (const std::string& point : points) {
    for (const bool removal : {true, false}) {
      SCOPED_TRACE(point + (removal ? " remove" : " replace"));
      project_ = scoped_.home() + "/proj-" + std::to_string(n);
      fs::create_directories(project_);
      // The counter moves on in the inner loop, so the five points times two operations use ten
      // separate projects and skills. A removal cannot affect the replacement tested after it.
      const std::string id = "@acme/change" + std::to_string(n++);
      const std::string alias = IdentitySlug(id);
      provider_->Add(Release(id, "1.0.0", "# one\n"));
      auto two = Release(id, "2.0.0", "# two\n");
      // Dropping the guide gives the versions two independent marks: the text of SKILL.md and
      // whether docs/guide.md exists. A mix, such as "# two" beside the old guide, then fails.
      two.files.erase("docs/guide.md");
      provider_->Add(two);
      // The old version is installed in the parent with no fault set, so the crash hits only the
      // change under test.
      ASSERT_TRUE(Install(id + "@1.0.0").ok());
      auto status = zv::testing::RunInChild([&] {
        zv::testing::ScopedFault fault(point + "=exit");
        auto got = removal ? Remove(id) : Install(id + "@2.0.0");
        return got.ok() ? 0 : 1;
      });
      ASSERT_TRUE(status.exited);
      EXPECT_EQ(status.exit_code, zv::testing::kFaultExitStatus);
      {
        auto held = AcquireVendraLock(ctx::Context::Background(), home_);
        ASSERT_TRUE(held.ok());
        auto store = RecoverVendraStore(held->ctx, home_, project_);
        held->release();
        ASSERT_TRUE(store.ok()) << store.error().Message();
      }
      const std::string dir = ClaudeRoot() + "/" + alias;
      VendraScope after = Scope();
      auto owner = after.lock.OwnerEntry(id, "user");
      if (removal) {
        const bool kept = fs::exists(dir + "/SKILL.md");
        EXPECT_EQ(kept, owner.has_value());
        // Both files must share one fate. Checking SKILL.md alone would miss a removal that
        // stopped after the first file.
        EXPECT_EQ(kept, fs::exists(dir + "/docs/guide.md"));
      } else {
        // A replacement must never leave the skill without an owner: the lock names either the old
        // version or the new one, and that version decides which files are expected.
        ASSERT_TRUE(owner);
        const std::string version = owner->package->Str("version");
        EXPECT_EQ(ReadFile(dir + "/SKILL.md"), version == "2.0.0" ? "# two\n" : "# one\n");
        EXPECT_EQ(fs::exists(dir + "/docs/guide.md"), version == "1.0.0");
      }
      auto open = skillstore::OpenJournals(home_);
      ASSERT_TRUE(open.ok());
      EXPECT_TRUE(open->empty());
    }
  }
}

}  // namespace
}  // namespace zv::skilltransition
