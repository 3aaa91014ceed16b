/*
 * Exercises batch installation of kits in two phases: preparation checks the requests and copies
 * their kits into private folders, and Install then runs them in order and puts the project and
 * home back if one fails. The tests drive both phases through AtomicBatchServices, a set of
 * replaceable functions. The KitBatch fixture swaps the install run for a fake that records what
 * it was handed, while the KitBatchRealRun tests wrap RunInstall and compare directory trees
 * before and after. Install needs a context marked as holding the kit lifecycle lock, and a batch
 * can be installed once.
 */
#include "kits/kitengine/batch.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/claude_code/takeover.h"
#include "base/ctx/context.h"
#include "kits/kitengine/apply.h"
#include "core/kitsource/kitsource.h"
#include "platform/fsutil/atomic.h"
#include "platform/lockhome/lockhome.h"
#include "support/scoped_env.h"
#include "support/dirlist.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

namespace fs = std::filesystem;
using zv::testing::TreeContents;
using testing::ReadFile;
using testing::WriteFile;
using V = std::vector<std::string>;

// Maps each regular file's path relative to root to its content, so two results compare equal when
// names and bytes match. Directories are left out, which means an empty folder left behind does
// not show up here. A root that does not exist gives an empty map instead of an exception from the
// iterator.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = ReadFile(it->path());
  }
  return out;
}

// Kits "base", "alpha" (extends base), "beta" and "gamma" in a kits folder;
// a project; the temporary folder inside the test home, so the batch's
// private folders can be counted. The install run is a fake that writes the
// kit into the project's Claude Code folder the way the real run does.
class KitBatch : public ::testing::Test {
 protected:
  // The path helpers below are all built from this home. Members are destroyed in reverse order,
  // so env_ is gone before the home whose tmp folder it points to.
  testing::ScopedHome home_;
  testing::ScopedEnv env_;
  std::string kits() const { return home_.home() + "/kits"; }
  std::string project() const { return home_.home() + "/project"; }
  std::string tmp() const { return home_.home() + "/tmp"; }
  // Carries only the mark that the lock is held. Install checks for that mark and refuses a plain
  // background context, so tests pass this one wherever the lock itself is not the subject.
  ctx::Context locked = lockhome::WithKitLifecycleLockHeld(ctx::Context::Background());

  std::vector<InstallRequest> installs;  // install-mode runs, in order
  std::vector<InstallRequest> previews;  // build-only runs
  // Name of the kit whose fake install reports an error after it has written its files. While it
  // is unset no kit fails.
  std::string fail_kit;

  void SetUp() override {
    fs::create_directories(tmp());
    // PrivateFolders counts entries under tmp(), so the variable has to be redirected before a
    // batch creates its folders. The folder is made first because a temporary directory must exist
    // to be used.
    env_.Set("TMPDIR", tmp());
    for (const std::string k : {"base", "beta", "gamma"}) {
      WriteFile(kits() + "/" + k + "/kit.yaml",
                "name: " + k + "\nversion: \"1.0.0\"\ndescription: test kit\n");
      WriteFile(kits() + "/" + k + "/skills/" + k + "-skill/SKILL.md", k + " skill\n");
    }
    // alpha is written apart from the loop because its manifest carries the extends line. The
    // snapshot test compares this text byte for byte, so a change here has to be repeated there.
    WriteFile(kits() + "/alpha/kit.yaml",
              "name: alpha\nversion: \"1.0.0\"\ndescription: child\nextends: base\n");
    WriteFile(kits() + "/alpha/skills/alpha-skill/SKILL.md", "alpha skill\n");
    // This file is shared by the fake installs, each of which appends its kit name as a line.
    // After alpha and then beta it reads "{}\nalpha\nbeta\n", which makes both the order and the
    // undoing of installs visible.
    WriteFile(project() + "/.claude/settings.json", "{}\n");
    WriteFile(project() + "/notes.md", "mine\n");
  }

  // Starts from the default services and replaces the store switch and the install run; tests then
  // override further members on the copy they get. The run lambda captures the fixture, so the
  // result must not be used after the test ends.
  AtomicBatchServices Services() {
    AtomicBatchServices s = DefaultAtomicBatchServices();
    s.store_enabled_for = [](bool, const std::string&) { return false; };
    s.run = [this](const ctx::Context& c, InstallRequest p) -> Result<InstallOutcome> {
      // A build-only run is recorded and returns before any write, so previews cannot disturb the
      // project comparison or be counted among the installs.
      if (p.buildOnly) {
        previews.push_back(p);
        return InstallOutcome{};
      }
      installs.push_back(p);
      // The kit is read from the frozen copy only.
      auto body = p.source->Read(c, kitsource::KitID(p.kitName), "kit.yaml");
      if (!body.ok()) return body.error();
      std::string dir = project() + "/.claude/skills/" + p.kitName;
      // The skill file receives the manifest text, not the kit's real skill. A test can therefore
      // tell from the installed file which version of kit.yaml the run was given.
      WriteFile(dir + "/SKILL.md", *body);
      // Reads the file and writes it back longer, so undoing a batch cannot consist of deleting
      // new files alone: the earlier content of an existing file has to return.
      WriteFile(project() + "/.claude/settings.json",
                ReadFile(project() + "/.claude/settings.json") + p.kitName + "\n");
      // The error comes after both writes, so the failing kit has its own changes to undo as well
      // as those of the kits before it.
      if (p.kitName == fail_kit) return Error::New("hook merge failed");
      InstallOutcome vm;
      vm.Result.OutDir = dir;
      // Two matches the two files written above. The receipt flag has to be true, because the
      // batch turns a run without it into the error "destination receipt was not recorded".
      vm.Result.FilesWritten = 2;
      vm.Result.ReceiptRecorded = true;
      vm.Warnings = {p.kitName + " warning"};
      // The batch calls this later, when p no longer exists, so the name is copied into the
      // lambda. The strings it returns end up behind the run's own warnings in the result.
      vm.commitAgentModels = [k = p.kitName]() { return V{k + " models committed"}; };
      return vm;
    };
    return s;
  }

  // Builds a project-scope request that names its kits folder explicitly. Tests for global
  // installs, remote kits or the default kits folder change the returned copy.
  AtomicKitInstallRequest Req(const std::string& kit, const std::string& target = "claude-code") {
    AtomicKitInstallRequest r;
    r.Kit = kit;
    r.KitsDir = kits();
    r.Target = target;
    r.ProjectDir = project();
    return r;
  }

  // A batch whose build preview has Codex's layout of kit beta (its folder
  // with hooks and a skill, and the build's own skills root), reporting the
  // prepared roots named by *prepared below the preview.
  AtomicBatchServices CodexPreview(const std::vector<std::string>* prepared) {
    // The list is passed by pointer so that a test can change the reported roots between calls
    // without building new services. It has to outlive every call of the run.
    AtomicBatchServices s = Services();
    s.run = [prepared](const ctx::Context&, InstallRequest p) -> Result<InstallOutcome> {
      WriteFile(p.outDir + "/beta/.codex/hooks.json", "{}");
      WriteFile(p.outDir + "/beta/.agents/skills/beta-skill/SKILL.md", "s");
      // Lies inside the kit's folder but is neither a skill nor Codex configuration. The expected
      // root lists leave it out, which shows that not every built file becomes an output root.
      WriteFile(p.outDir + "/beta/README.md", "r");
      WriteFile(p.outDir + "/.agents/skills/beta-skill/SKILL.md", "s");
      InstallOutcome vm;
      // Turns a relative name into a path below this run's preview, whose location is known only
      // once the run is called. An empty list reports no roots at all.
      for (const auto& rel : *prepared) vm.preparedOutputRoots.push_back(p.outDir + "/" + rel);
      return vm;
    };
    return s;
  }
  // The Codex tests call the projection preflight directly, without preparing a batch, so they
  // have to supply the install parameters themselves.
  static InstallRequest CodexParams() {
    InstallRequest params;
    params.kitName = "beta";
    params.targets = {"codex"};
    return params;
  }

  // Counts entries directly under tmp() whose name starts with the prefix; rfind with position 0
  // is a starts-with test. Snapshot folders are named "zv-atomic-kit-source-..." and so are
  // included. Zero means that nothing private was left behind.
  size_t PrivateFolders() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(tmp())) {
      std::string name = e.path().filename().string();
      if (name.rfind("zv-atomic-", 0) == 0) ++n;
    }
    return n;
  }
};

// Failing the last of three kits is the strongest case: alpha and beta have already finished and
// gamma has written its files when the error arrives.
TEST_F(KitBatch, AFailureInTheLastKitLeavesTheFirstKitsUninstalled) {
  auto before = Tree(project());
  fail_kit = "gamma";
  auto batch = PrepareKitRequestsAtomically(locked, {Req("alpha"), Req("beta"), Req("gamma")},
                                            Services());
  ASSERT_TRUE(batch.ok()) << batch.error().Message();
  EXPECT_EQ(Tree(project()), before);  // preparing writes nothing into the runtime

  auto r = Install(batch->get(), locked);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "atomic install gamma/claude-code: hook merge failed");
  // Three recorded runs prove that the unchanged tree below comes from undoing work, not from
  // stopping before the first install.
  EXPECT_EQ(installs.size(), 3u);
  EXPECT_EQ(Tree(project()), before);
  // Install removes the snapshots on failure too, so the caller need not call Close for that. The
  // batch also counts as consumed, so a retry needs a fresh preparation.
  EXPECT_EQ(PrivateFolders(), 0u);
  EXPECT_TRUE(batch.value()->consumed);
}

TEST_F(KitBatch, ASuccessfulBatchKeepsEveryKitAndReportsInRequestOrder) {
  // The kit id is checked as given; the target is trimmed.
  AtomicKitInstallRequest beta = Req("beta", " claude-code ");
  auto batch = PrepareKitRequestsAtomically(locked, {Req("alpha"), beta}, Services());
  ASSERT_TRUE(batch.ok()) << batch.error().Message();
  auto r = Install(batch->get(), locked);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].Kit, "alpha");
  EXPECT_EQ((*r)[1].Kit, "beta");
  EXPECT_EQ((*r)[1].Target, "claude-code");
  EXPECT_EQ((*r)[1].OutputPath, project() + "/.claude/skills/beta");
  EXPECT_EQ((*r)[1].FilesWritten, 2);
  // The order matters: the run's own warnings come first, then what commitAgentModels returned.
  // The second string proves that the batch called the deferred commit.
  EXPECT_EQ((*r)[1].Warnings, (V{"beta warning", "beta models committed"}));
  EXPECT_EQ(ReadFile(project() + "/.claude/settings.json"), "{}\nalpha\nbeta\n");
  EXPECT_EQ(PrivateFolders(), 0u);
  // Close returns an Error that converts to false when there is none. Calling it after Install has
  // already removed the folders is harmless.
  EXPECT_FALSE(Close(batch->get()));

  // What every install run was handed.
  ASSERT_EQ(installs.size(), 2u);
  const InstallRequest& p = installs[1];
  EXPECT_EQ(p.kitName, "beta");
  EXPECT_EQ(p.targets, V{"claude-code"});
  // Req does not set an intent, so this value comes from the preparation. The last check of this
  // test shows it written back into the stored request as well, keeping the request and its
  // parameters in agreement.
  EXPECT_EQ(p.installLifecycleIntent, "migration-owned");
  // With the commit deferred, the run hands back commitAgentModels and leaves the call to the
  // batch.
  EXPECT_TRUE(p.deferAgentModelCommit);
  EXPECT_FALSE(p.buildOnly);
  // The two fields split one role: kitsDir points at the private copy that is read, while
  // kitsDirSnapshotOf keeps the folder the caller named.
  EXPECT_EQ(p.kitsDirSnapshotOf, kits());
  EXPECT_EQ(fs::path(p.kitsDir).filename().string().rfind("zv-atomic-kit-source-", 0), 0u);
  EXPECT_EQ(batch.value()->prepared[1].request.Mode.LifecycleIntent, "migration-owned");
}

TEST_F(KitBatch, InstallRefusesASecondCallAndACallWithoutTheLock) {
  auto batch = PrepareKitRequestsAtomically(locked, {Req("beta")}, Services());
  ASSERT_TRUE(batch.ok()) << batch.error().Message();

  auto unlocked = Install(batch->get(), ctx::Context::Background());
  ASSERT_FALSE(unlocked.ok());
  EXPECT_EQ(unlocked.error().Message(), "atomic install: kit lifecycle lock is required");
  // The lock is checked before the batch is marked as used. A caller who forgot the lock can
  // therefore take it and call Install again with the same batch, as the next step does.
  EXPECT_FALSE(batch.value()->consumed);
  EXPECT_EQ(PrivateFolders(), 1u);  // the snapshot is still there

  ASSERT_TRUE(Install(batch->get(), locked).ok());
  auto again = Install(batch->get(), locked);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "atomic install: prepared batch was already consumed");
  // The refused calls never reached the run; the one entry belongs to the call that succeeded.
  EXPECT_EQ(installs.size(), 1u);

  // A null batch is answered with an error of its own. OutputRoots and Close accept null quietly,
  // as the empty batch test shows.
  auto absent = Install(nullptr, locked);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().Message(), "atomic install: prepared batch is required");
}

TEST_F(KitBatch, PreparationFailuresNameTheRequestAndLeaveNothing) {
  struct Row {
    std::vector<AtomicKitInstallRequest> reqs;
    std::string want;
  };
  // Blanks alone count as a missing value, because the target is trimmed before it is checked. The
  // project folder below is treated the same way.
  AtomicKitInstallRequest no_target = Req("beta", "  ");
  AtomicKitInstallRequest no_project = Req("beta");
  no_project.ProjectDir = " ";
  AtomicKitInstallRequest missing_kits = Req("beta");
  missing_kits.KitsDir = home_.home() + "/nowhere";
  // The number in each message is the request's zero-based position: "Bad_ID" is third, so it is
  // reported as 2. "core" has the same shape as the accepted names and is refused too. "nosuchkit"
  // gets further and fails only when its files are to be copied.
  const std::vector<Row> rows = {
      {{Req("alpha"), Req("beta"), Req("Bad_ID")}, "atomic install preflight 2: "},
      {{Req("alpha"), Req("beta"), Req("core")}, "atomic install preflight 2: "},
      {{no_target}, "atomic install preflight 0: kit and target are required"},
      {{Req("alpha"), no_project}, "atomic install preflight 1: projectDir is required for "
                                   "project install"},
      {{missing_kits}, "atomic install preflight 0: open prepared kit source: "},
      {{Req("alpha"), Req("nosuchkit")}, "atomic install preflight 1: snapshot prepared kit "
                                         "source: "},
  };
  for (const Row& row : rows) {
    previews.clear();
    auto b = PrepareKitRequestsAtomically(locked, row.reqs, Services());
    ASSERT_FALSE(b.ok()) << row.want;
    // The expected text is compared as a prefix, since several rows end where the detail of the
    // underlying error begins.
    EXPECT_EQ(b.error().Message().rfind(row.want, 0), 0u) << b.error().Message();
    // In the row with "nosuchkit" the request for alpha comes first, so a snapshot made for an
    // earlier request must be removed as well when a later one fails.
    EXPECT_EQ(PrivateFolders(), 0u) << row.want;
  }
  // An invalid kit id is refused before any request is prepared.
  previews.clear();
  (void)PrepareKitRequestsAtomically(locked, {Req("alpha"), Req("beta"), Req("Bad_ID")},
                                     Services());
  EXPECT_TRUE(previews.empty());
}

// Both halves of the promise are checked: the copy holds the requested kit and its parent, and
// later edits to the original folder have no effect.
TEST_F(KitBatch, TheSnapshotFreezesTheKitAndTheKitItExtends) {
  auto batch = PrepareKitRequestsAtomically(locked, {Req("alpha")}, Services());
  ASSERT_TRUE(batch.ok()) << batch.error().Message();
  const PreparedAtomicKitInstall& p = batch.value()->prepared[0];
  ASSERT_FALSE(p.snapshotDir.empty());
  // An exact comparison of the whole copy. It proves that base came along through the extends line
  // and that beta and gamma, which alpha does not use, did not. It has to run before Install,
  // which removes the folder.
  EXPECT_EQ(Tree(p.snapshotDir),
            (std::map<std::string, std::string>{
                {"alpha/kit.yaml",
                 "name: alpha\nversion: \"1.0.0\"\ndescription: child\nextends: base\n"},
                {"alpha/skills/alpha-skill/SKILL.md", "alpha skill\n"},
                {"base/kit.yaml", "name: base\nversion: \"1.0.0\"\ndescription: test kit\n"},
                {"base/skills/base-skill/SKILL.md", "base skill\n"}}));

  // A change to the kits folder after preparation does not reach the install.
  WriteFile(kits() + "/alpha/kit.yaml", "changed\n");
  ASSERT_TRUE(Install(batch->get(), locked).ok());
  // The fake run writes the manifest it read into this file, so seeing the old text here means
  // that the install read the copy and not the edited original.
  EXPECT_EQ(ReadFile(project() + "/.claude/skills/alpha/SKILL.md"),
            "name: alpha\nversion: \"1.0.0\"\ndescription: child\nextends: base\n");
  EXPECT_EQ(PrivateFolders(), 0u);
}

TEST_F(KitBatch, OnlyAKitsFolderTheCallerNamedIsRecordedAsCopied) {
  // Supplies the kits folder for the request that names none. Both requests thus draw on the same
  // folder and differ only in whether the caller chose it.
  env_.Set("ZOLVANE_KITS_DIR", kits());
  AtomicKitInstallRequest def = Req("beta");
  def.KitsDir = "";
  auto batch = PrepareKitRequestsAtomically(locked, {Req("alpha"), def}, Services());
  ASSERT_TRUE(batch.ok()) << batch.error().Message();
  EXPECT_EQ(batch.value()->prepared[0].params.kitsDirSnapshotOf, kits());
  EXPECT_FALSE(batch.value()->prepared[0].params.kitsDirAutoResolved);
  // A folder found automatically is marked as auto-resolved and no origin is recorded for it, even
  // though its kit is copied just like alpha's.
  EXPECT_EQ(batch.value()->prepared[1].params.kitsDirSnapshotOf, "");
  EXPECT_TRUE(batch.value()->prepared[1].params.kitsDirAutoResolved);
  EXPECT_FALSE(Close(batch->get()));
  // A second Close must succeed too, and the batch is never installed here, so Close alone is
  // responsible for removing the snapshots.
  EXPECT_FALSE(Close(batch->get()));
  EXPECT_EQ(PrivateFolders(), 0u);
}

TEST_F(KitBatch, OneRequestIsPreparedWithItsKitTargetAndProjectTrimmed) {
  // The blanks around the kit name are accepted when a single request is prepared directly. A
  // batch is stricter, since it checks the kit id as given.
  AtomicKitInstallRequest q = Req("  beta ", " claude-code ");
  q.ProjectDir = " " + project() + " ";
  auto p = PrepareAtomicKitInstall(locked, {}, q, Services());
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->request.Kit, "beta");
  EXPECT_EQ(p->request.Target, "claude-code");
  EXPECT_EQ(p->params.baseDir, project());
  ASSERT_EQ(p->routes.size(), 1u);
  // The route has to carry the trimmed project as well, because a blank left in either place would
  // make the parameters and the route name different folders.
  EXPECT_EQ(p->routes[0].ProjectDir, project());
  // No batch owns this snapshot, so there is nothing to close and the caller has to remove the
  // folder.
  fs::remove_all(p->snapshotDir);
}

TEST_F(KitBatch, AnEmptyBatchPreparesAndInstallsNothing) {
  // An empty request list is valid and yields a real batch object, not an error. Install then
  // succeeds with an empty result.
  auto batch = PrepareKitRequestsAtomically(locked, {}, Services());
  ASSERT_TRUE(batch.ok());
  EXPECT_TRUE(OutputRoots(batch->get()).empty());
  auto r = Install(batch->get(), locked);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(OutputRoots(nullptr).empty());
  EXPECT_FALSE(Close(nullptr));
}

TEST_F(KitBatch, CompanionTargetsAreTheOtherTargetsOfTheSameKitAndScope) {
  auto r = [](std::string kit, std::string target, std::string project, bool global) {
    AtomicKitInstallRequest q;
    q.Kit = kit;
    q.Target = target;
    q.ProjectDir = project;
    q.Global = global;
    return q;
  };
  // Positions 0, 1 and 6 are one group: the kit and target are trimmed, and "/p", "/p/" and
  // "/p/./" name the same folder. Position 2 stands alone in "/q". Positions 3 and 4 are both
  // global, so their differing project values do not separate them. Position 5 shares the folder
  // but is another kit.
  std::vector<AtomicKitInstallRequest> reqs = {
      r("k", "codex", "/p", false),       r("k", " claude-code", "/p/", false),
      r("k", "cursor", "/q", false),      r("k", "codex", "", true),
      r("k", "claude-code", "/x", true),  r("other", "codex", "/p", false),
      r(" k ", "cursor", "/p/./", false),
  };
  // A request's own target is not listed as its companion, so "codex" is missing here although the
  // request at position 0 asks for it.
  EXPECT_EQ(AtomicCompanionTargets(reqs, 0), (V{"claude-code", "cursor"}));
  EXPECT_EQ(AtomicCompanionTargets(reqs, 2), V{});
  EXPECT_EQ(AtomicCompanionTargets(reqs, 3), V{"claude-code"});
  EXPECT_EQ(AtomicCompanionTargets(reqs, 5), V{});

  // The same kit into two runtimes of one project: each is the other's
  // companion, and the install run receives them.
  auto batch = PrepareKitRequestsAtomically(
      locked, {Req("beta"), Req("gamma"), Req("beta", "cursor")}, Services());
  ASSERT_TRUE(batch.ok()) << batch.error().Message();
  EXPECT_EQ(batch.value()->prepared[0].params.companionTargets, V{"cursor"});
  // gamma sits between the two beta requests and gets no companions, so neighbours in the list do
  // not matter, only the same kit in the same scope.
  EXPECT_EQ(batch.value()->prepared[1].params.companionTargets, V{});
  EXPECT_EQ(batch.value()->prepared[2].params.companionTargets, V{"claude-code"});
}

TEST_F(KitBatch, NativeGlobalClaudeRootsComeFromTheDryRun) {
  AtomicBatchServices s = Services();
  std::string preview;
  std::string escape;
  // Stands in for the dry run and checks how it is called. The request is global, yet the run is
  // told global is false and is given an outDir, so its output lands in a preview folder and not
  // in the user's home.
  s.run = [&](const ctx::Context&, InstallRequest p) -> Result<InstallOutcome> {
    EXPECT_TRUE(p.buildOnly);
    EXPECT_TRUE(p.force);
    EXPECT_EQ(p.installLifecycleIntent, "build-only");
    EXPECT_TRUE(p.companionTargets.empty());
    EXPECT_FALSE(p.global);
    preview = p.outDir;
    InstallOutcome vm;
    // Roots are reported inside the preview and then mapped to the Claude home:
    // <outDir>/zv-beta/agents becomes <home>/.claude/agents. The "zv-beta" folder corresponds to
    // .claude itself.
    vm.preparedOutputRoots = {p.outDir + "/zv-beta/agents", p.outDir + "/zv-beta/commands/x"};
    if (!escape.empty()) vm.preparedOutputRoots.push_back(p.outDir + escape);
    return vm;
  };
  AtomicKitInstallRequest g = Req("beta");
  g.Global = true;
  g.ProjectDir = "";
  auto roots = PreflightKitRequestsAtomicallyWithOutputRoots(locked, {g}, s);
  ASSERT_TRUE(roots.ok()) << roots.error().Message();
  std::string claude = home_.home() + "/.claude";
  EXPECT_EQ(*roots, (V{claude + "/agents", claude + "/commands/x"}));
  // The path was saved by the run, so the test can check that this very folder is gone and that
  // only the mapped roots survive the dry run.
  EXPECT_FALSE(fs::exists(preview));
  EXPECT_EQ(PrivateFolders(), 0u);

  // This is the build root itself, which would map to the whole Claude home. A root has to lie
  // strictly below it, so the preflight refuses this one as escaping.
  escape = "/zv-beta";
  auto bad = PreflightKitRequestsAtomicallyWithOutputRoots(locked, {g}, s);
  ASSERT_FALSE(bad.ok());
  // preview now holds the folder of the second dry run, because the lambda overwrites it on each
  // call. The message names the path as the run reported it, before any mapping.
  EXPECT_EQ(bad.error().Message(), "atomic install preflight 0: prepare target projection: "
                                   "output root \"" + preview + "/zv-beta\" escapes Claude build "
                                   "root");
  EXPECT_EQ(PrivateFolders(), 0u);

  // Plugin delivery and project installs have no output roots.
  escape.clear();
  // Copied from g, so it is still global and differs only in plugin mode. The fake run would
  // report roots if its answer were used, which gives the empty result below its meaning.
  AtomicKitInstallRequest plugin = g;
  plugin.Mode.PluginMode = true;
  auto none = PreflightKitRequestsAtomicallyWithOutputRoots(locked, {plugin, Req("gamma")}, s);
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_TRUE(none->empty());
}

TEST_F(KitBatch, ATransitionRefusalStopsTheInstallBeforeAnyWrite) {
  auto before = Tree(project());
  AtomicBatchServices s = Services();
  int checks = 0;
  s.check_transition = [&](const ctx::Context&, const InstallRequest& p,
                           const installtxn::PendingInstallModeTransition&) -> Error {
    ++checks;
    // Preparation passes; at install the state has changed for gamma.
    if (checks > 2 && p.kitName == "gamma") return Error::New("transition not approved");
    return {};
  };
  auto batch = PrepareKitRequestsAtomically(locked, {Req("beta"), Req("gamma")}, s);
  ASSERT_TRUE(batch.ok()) << batch.error().Message();
  auto r = Install(batch->get(), locked);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "atomic install transition 1: transition not approved");
  // beta had passed its own check and still was not installed. All transitions are checked before
  // the first run starts, so a refusal needs no undoing.
  EXPECT_TRUE(installs.empty());
  EXPECT_EQ(Tree(project()), before);
  EXPECT_EQ(PrivateFolders(), 0u);
  EXPECT_TRUE(batch.value()->consumed);
}

TEST_F(KitBatch, TheSkillAliasPreflightPlansOnlyStoreScopesAndChecksThemTogether) {
  AtomicBatchServices s = Services();
  std::string other = home_.home() + "/other";
  fs::create_directories(other);
  // The switch is on for the main project alone, so gamma, which goes to the other folder, should
  // be neither planned nor checked.
  s.store_enabled_for = [&](bool, const std::string& folder) { return folder == project(); };
  // The earlier run is copied out before s.run is replaced. Calling s.run from inside the new
  // lambda would make it call itself.
  auto inner = s.run;
  std::vector<std::string> planned;
  s.run = [&, inner](const ctx::Context& c, InstallRequest p) -> Result<InstallOutcome> {
    if (!p.skillProjectionPlanOnly) return inner(c, std::move(p));
    EXPECT_FALSE(p.progress);
    planned.push_back(p.kitName);
    InstallOutcome vm;
    vm.skillProjectionPlan = SkillProjectionPlan{p.kitName, p.baseDir, {}};
    return vm;
  };
  std::vector<std::string> checked;
  // Starts as true, the opposite of the expected value. The final check can then pass only if the
  // collision check was really called, and with force off.
  bool forced = true;
  s.check_alias_collisions = [&](const std::vector<SkillProjectionPlan>& plans, bool force,
                                 bool) -> Error {
    for (const auto& p : plans) checked.push_back(p.Kit);
    forced = force;
    return Error::New("skill alias \"x\" is claimed by two kits");
  };
  AtomicKitInstallRequest elsewhere = Req("gamma");
  elsewhere.ProjectDir = other;
  auto batch = PrepareKitRequestsAtomically(locked, {Req("alpha"), elsewhere, Req("beta")}, s);
  ASSERT_TRUE(batch.ok()) << batch.error().Message();
  auto r = Install(batch->get(), locked);
  ASSERT_FALSE(r.ok());
  // The collision error reaches the caller word for word. It concerns several kits at once, so it
  // carries no kit name or request position as other errors do.
  EXPECT_EQ(r.error().Message(), "skill alias \"x\" is claimed by two kits");
  EXPECT_EQ(planned, (V{"alpha", "beta"}));
  // Both plans are passed on in request order, with gamma missing from between them.
  EXPECT_EQ(checked, (V{"alpha", "beta"}));
  EXPECT_FALSE(forced);
  EXPECT_TRUE(installs.empty());
}

// A source whose walk reports one path, for the snapshot's path checks.
class OnePathSource final : public kitsource::Source, public kitsource::DirWalker {
 public:
  explicit OnePathSource(std::string path) : path_(std::move(path)) {}
  Result<bool> Exists(const ctx::Context&, const kitsource::KitID&,
                      std::string_view) const override {
    return true;
  }
  Result<std::vector<kitsource::KitID>> List(const ctx::Context&) const override {
    return std::vector<kitsource::KitID>{"k"};
  }
  Result<std::string> Read(const ctx::Context&, const kitsource::KitID&,
                           std::string_view rel) const override {
    // The manifest names no parent kit, so the snapshot has just this one kit to copy. Other paths
    // all return the same body.
    if (rel == "kit.yaml") return std::string("name: k\nversion: \"1.0.0\"\ndescription: d\n");
    return std::string("data");
  }
  Error WalkDir(const ctx::Context&, const kitsource::KitID&, std::string_view,
                const kitsource::WalkFunc& fn) const override {
    // The manifest is visited first, then the path under test. An Error converts to true when it
    // is set, so a refusal by the callback ends the walk and is handed back to the caller.
    if (Error e = fn("kit.yaml")) return e;
    return fn(path_);
  }

 private:
  std::string path_;
};

// Implements the source interface without DirWalker. Single files can be read but not enumerated,
// which is what a snapshot needs. The methods return bare placeholders because the snapshot is
// refused for the lacking walk.
class NoWalkSource final : public kitsource::Source {
 public:
  Result<bool> Exists(const ctx::Context&, const kitsource::KitID&,
                      std::string_view) const override {
    return true;
  }
  Result<std::vector<kitsource::KitID>> List(const ctx::Context&) const override {
    return std::vector<kitsource::KitID>{};
  }
  Result<std::string> Read(const ctx::Context&, const kitsource::KitID&,
                           std::string_view) const override {
    return std::string();
  }
};

TEST_F(KitBatch, TheSnapshotRefusesUnsafePathsAndSourcesWithoutWalks) {
  // One sample each of a parent step, a leading "./", an absolute path and a trailing slash.
  // "skills/../x" would resolve to "x" inside the kit and is refused all the same: paths have to
  // arrive in plain relative form and are not rewritten.
  for (const std::string bad : {"skills/../x", "./x", "/x", "x/"}) {
    OnePathSource src(bad);
    auto r = SnapshotAtomicKitSource(locked, &src, "k");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), "snapshot kit \"k\": kit source returned unsafe path \"" +
                                       bad + "\"");
    EXPECT_EQ(PrivateFolders(), 0u) << bad;
  }
  OnePathSource good("skills/a/SKILL.md");
  auto ok = SnapshotAtomicKitSource(locked, &good, "k");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  // The kit id becomes the first folder below dir, so the copy has the same layout as a kits
  // folder. The returned source reads from it by kit id and relative path.
  EXPECT_EQ(ReadFile(ok->dir + "/k/skills/a/SKILL.md"), "data");
  auto back = ok->source->Read(locked, kitsource::KitID("k"), "skills/a/SKILL.md");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "data");
  // The snapshot belongs to the caller once the call succeeds. Without this removal the folder
  // count at the end of the test would be 1.
  fs::remove_all(ok->dir);

  NoWalkSource flat;
  auto no_walk = SnapshotAtomicKitSource(locked, &flat, "k");
  ASSERT_FALSE(no_walk.ok());
  EXPECT_EQ(no_walk.error().Message(), "kit source cannot produce a stable directory snapshot");
  auto none = SnapshotAtomicKitSource(locked, nullptr, "k");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "kit source is required");
  EXPECT_EQ(PrivateFolders(), 0u);
}

TEST_F(KitBatch, CodexRootsComeFromTheBuildLayout) {
  // Empty for the first call, so the global case works from the built files alone. The later cases
  // refill it, and the services see the change through the pointer.
  std::vector<std::string> prepared_rel;
  AtomicBatchServices s = CodexPreview(&prepared_rel);
  InstallRequest params = CodexParams();

  AtomicKitInstallRequest global = Req("beta", "codex");
  global.Global = true;
  auto g = PreflightAtomicKitProjection(locked, params, global, s);
  ASSERT_TRUE(g.ok()) << g.error().Message();
  std::string h = home_.home();
  // With no reported roots the skill appears as its single file. config.toml is listed although
  // the preview contains none, and the comparison also fixes the order of the entries.
  EXPECT_EQ(*g, (V{h + "/.codex/config.toml", h + "/.agents/skills/beta-skill/SKILL.md",
                   h + "/.codex/hooks.json"}));

  prepared_rel = {".agents/skills/beta-skill"};
  auto p = PreflightAtomicKitProjection(locked, params, Req("beta", "codex"), s);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  // Once the skill folder is reported as a root it takes the place of the SKILL.md entry, so the
  // list names the folder and not the file within it.
  EXPECT_EQ(*p, (V{project() + "/.agents/skills/beta-skill", project() + "/.codex/config.toml",
                   project() + "/.codex/hooks.json"}));

  // One level too deep: a reported root has to be an immediate child of the skills root, such as
  // beta-skill itself, and not a folder inside that skill.
  prepared_rel = {".agents/skills/beta-skill/scripts"};
  auto deep = PreflightAtomicKitProjection(locked, params, Req("beta", "codex"), s);
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().Message().find("is not a direct Codex skill"), std::string::npos)
      << deep.error().Message();
  EXPECT_EQ(PrivateFolders(), 0u);
}

// The skills root a batch binds for Codex is the one Codex itself reads:
// ZOLVANE_CODEX_SKILLS_ROOT without its blanks (blanks alone leave it
// unset), else the user's or the project's .agents/skills. The preview's
// own skills stay in the preview whatever the variable names, so the
// build's files are found there in every case.
TEST_F(KitBatch, CodexSkillsRootIsTheOneCodexReads) {
  const std::vector<std::string> prepared_rel = {".agents/skills/beta-skill"};
  AtomicBatchServices s = CodexPreview(&prepared_rel);
  InstallRequest params = CodexParams();
  AtomicKitInstallRequest global = Req("beta", "codex");
  global.Global = true;
  const std::string h = home_.home();
  const std::string moved = h + "/moved/skills";
  struct Row {
    // No value means that the variable is removed, which is a different input from a value made of
    // blanks. Both must give the default roots.
    std::optional<std::string> value;
    std::string user;     // the skills root of a user-level install
    std::string project;  // and of a project install
  };
  // A moved root serves user and project installs alike, so those rows repeat one path. The last
  // row shows a trailing slash being dropped; kept, it would produce a double slash in the joined
  // paths below.
  const Row rows[] = {
      {std::nullopt, h + "/.agents/skills", project() + "/.agents/skills"},
      {" \t", h + "/.agents/skills", project() + "/.agents/skills"},
      {"  " + moved + " ", moved, moved},
      {moved + "/", moved, moved},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value.value_or("<unset>"));
    if (row.value) {
      env_.Set("ZOLVANE_CODEX_SKILLS_ROOT", *row.value);
    } else {
      // The environment carries over from one row to the next and from outside the test, so a row
      // without a value has to clear it actively.
      env_.Unset("ZOLVANE_CODEX_SKILLS_ROOT");
    }
    auto g = PreflightAtomicKitProjection(locked, params, global, s);
    ASSERT_TRUE(g.ok()) << g.error().Message();
    EXPECT_EQ(*g, (V{h + "/.codex/config.toml", row.user + "/beta-skill/SKILL.md",
                     h + "/.codex/hooks.json"}));
    auto p = PreflightAtomicKitProjection(locked, params, Req("beta", "codex"), s);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    // Only the skills follow the variable. The .codex files stay under the project, and in the
    // global case above under the home.
    EXPECT_EQ(*p, (V{row.project + "/beta-skill", project() + "/.codex/config.toml",
                     project() + "/.codex/hooks.json"}));
  }
  EXPECT_EQ(PrivateFolders(), 0u);
}

TEST_F(KitBatch, ARemoteKitIsTakenFromItsVerifiedDownload) {
  AtomicBatchServices s = Services();
  std::string download = home_.home() + "/cache/beta-1.2.0";
  // Version 1.2.0 differs from the 1.0.0 of beta in the local kits folder, so the installed text
  // tells which of the two was used.
  WriteFile(download + "/beta/kit.yaml", "name: beta\nversion: \"1.2.0\"\ndescription: d\n");
  s.materialize_remote = [&](const ctx::Context&,
                             const InstallRequest& p) -> Result<MaterializedRemoteKit> {
    EXPECT_TRUE(p.remote);
    EXPECT_EQ(p.registryURL, "https://registry.test");
    EXPECT_EQ(p.version, "1.2.0");
    MaterializedRemoteKit m;
    m.kitsDir = download;
    m.notices = {"downloaded beta 1.2.0"};
    return m;
  };
  AtomicKitInstallRequest r = Req("beta");
  r.KitsDir = "";
  r.Remote = true;
  r.RegistryURL = "https://registry.test";
  r.Version = "1.2.0";
  auto batch = PrepareKitRequestsAtomically(locked, {r}, s);
  ASSERT_TRUE(batch.ok()) << batch.error().Message();
  const InstallRequest& p = batch.value()->prepared[0].params;
  // After the download the parameters describe a local install from a verified source. With remote
  // still set, the install run would be told to fetch a kit that is already at hand.
  EXPECT_FALSE(p.remote);
  EXPECT_TRUE(p.verifiedRemoteSource);
  EXPECT_FALSE(p.kitsDirAutoResolved);
  // The caller named no kits folder, so the download location is not recorded as one the caller
  // chose.
  EXPECT_EQ(p.kitsDirSnapshotOf, "");
  auto res = Install(batch->get(), locked);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  // The fake install run sets no notices, so this text has travelled from the download step during
  // preparation to the install result.
  EXPECT_EQ((*res)[0].Notices, V{"downloaded beta 1.2.0"});
  EXPECT_EQ(ReadFile(project() + "/.claude/skills/beta/SKILL.md"),
            "name: beta\nversion: \"1.2.0\"\ndescription: d\n");

  s.materialize_remote = [](const ctx::Context&,
                            const InstallRequest&) -> Result<MaterializedRemoteKit> {
    return Error::New("registry unreachable");
  };
  auto failed = PrepareKitRequestsAtomically(locked, {r}, s);
  ASSERT_FALSE(failed.ok());
  // A failed download is reported under the request's position, like any other preparation error,
  // and yields no batch.
  EXPECT_EQ(failed.error().Message(), "atomic install preflight 0: registry unreachable");
}

}  // namespace
}  // namespace zv::kitengine

namespace zv::kitengine {
namespace {

// Writes a kit complete enough for the real install run: a manifest that exports one skill and one
// rule, and the files it points to. For "alpha" these are skills/alpha-hello/SKILL.md and
// rules/alpha.md, and the tests later look for the same names in the target.
void WriteKit(const std::string& kits, const std::string& name) {
  WriteFile(kits + "/" + name + "/kit.yaml",
            "name: " + name + "\nversion: \"1.0.0\"\ndescription: kit\nexports:\n"
            "  skills:\n    - {path: skills/" + name + "-hello/, name: " + name + "-hello}\n"
            "  rules:\n    - {path: rules/" + name + ".md}\n");
  WriteFile(kits + "/" + name + "/skills/" + name + "-hello/SKILL.md",
            "---\nname: " + name + "-hello\ndescription: hi\n---\nHello.\n");
  WriteFile(kits + "/" + name + "/rules/" + name + ".md", "Be terse.\n");
}

// With the real install run: two kits install, the third fails after its
// install ran, and the project is as before the batch.
TEST(KitBatchRealRun, AFailureInTheLastKitUndoesTheRealInstallsOfTheFirstKits) {
  testing::ScopedHome home;
  // Kits and project live outside the home, so the comparison of the home's files is not affected
  // by them.
  testing::TempDir work;
  const std::string kits = work.Join("kits");
  const std::string proj = work.Join("proj");
  for (const std::string k : {"alpha", "beta", "gamma"}) WriteKit(kits, k);
  WriteFile(proj + "/.claude/settings.json", "{\"theme\": \"dark\"}\n");
  WriteFile(proj + "/.zolvane/config.yaml", "{}\n");
  // Unlike Tree, this listing has entries for directories, with "<dir>" as their body. An empty
  // folder left in the project would therefore break the later comparison.
  const auto before = TreeContents(proj);
  auto home_files = [&] {
    // The home keeps its lock and journal folders; no file may stay behind.
    std::map<std::string, std::string> out;
    for (const auto& [path, body] : TreeContents(home.home()))
      if (body != "<dir>") out[path] = body;
    return out;
  };
  const auto home_before = home_files();

  AtomicBatchServices s = DefaultAtomicBatchServices();
  s.store_enabled_for = [](bool, const std::string&) { return false; };
  s.run = [](const ctx::Context& c, InstallRequest p) -> Result<InstallOutcome> {
    // Decided before the request is moved into RunInstall, since its fields cannot be relied on
    // afterwards. Build-only runs are spared so that the preparation succeeds.
    bool late_failure = p.kitName == "gamma" && !p.buildOnly;
    auto r = RunInstall(c, std::move(p));
    // The real install has already completed when this error replaces its result, so the batch
    // must take back a finished install and cannot count on the run to have cleaned up after
    // itself.
    if (r.ok() && late_failure) return Error::New("late failure");
    return r;
  };
  std::vector<AtomicKitInstallRequest> reqs;
  for (const std::string k : {"alpha", "beta", "gamma"}) {
    AtomicKitInstallRequest q;
    q.Kit = k;
    q.KitsDir = kits;
    q.Target = "claude-code";
    q.ProjectDir = proj;
    reqs.push_back(q);
  }
  // The held mark stands in for the caller's lock; the install runs then
  // do not take it again.
  ctx::Context marked = lockhome::WithKitLifecycleLockHeld(ctx::Context::Background());
  auto batch = PrepareKitRequestsAtomically(marked, reqs, s);
  ASSERT_TRUE(batch.ok()) << batch.error().Message();
  auto r = Install(batch->get(), marked);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("atomic install gamma/claude-code: late failure", 0), 0u)
      << r.error().Message();
  EXPECT_EQ(TreeContents(proj), before);
  EXPECT_EQ(home_files(), home_before);

  // Without the failure every kit is installed.
  s.run = [](const ctx::Context& c, InstallRequest p) { return RunInstall(c, std::move(p)); };
  // The failed batch is consumed, so the same requests are prepared again. This also shows that
  // the undone batch left nothing that blocks a second attempt.
  auto ok = PrepareKitRequestsAtomically(marked, reqs, s);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  auto done = Install(ok->get(), marked);
  ASSERT_TRUE(done.ok()) << done.error().Message();
  ASSERT_EQ(done->size(), 3u);
  for (const std::string k : {"alpha", "beta", "gamma"}) {
    EXPECT_TRUE(fs::exists(proj + "/.claude/skills/" + k + "-hello/SKILL.md")) << k;
    EXPECT_TRUE(fs::exists(proj + "/.claude/rules/" + k + ".md")) << k;
  }
}

// Global Claude Code installs write into the user's Claude home and mark it
// as taken over; a failing last kit must take all of that back as well,
// whether the last install fails on its own (and rolls itself back) or the
// batch refuses it after it wrote. Each Claude home starts as a user has it:
// missing, or already owned by an earlier install and holding their files.
TEST(KitBatchRealRun, AFailureInTheLastGlobalKitRestoresTheClaudeHomeAndTheProductHome) {
  struct Case {
    const char* name;
    bool owned_home;        // else the Claude home does not exist yet
    bool fail_inside_run;   // else the run succeeds without its receipt
    const char* message;
  };
  // The rows cross the two starting states of the Claude home with the two ways of failing. The
  // message depends on the way of failing alone.
  const Case cases[] = {
      {"missing home, run fails", false, true,
       "atomic install gamma/claude-code: gamma broke before its commit"},
      {"missing home, no receipt", false, false,
       "atomic install gamma/claude-code: destination receipt was not recorded"},
      {"owned home, run fails", true, true,
       "atomic install gamma/claude-code: gamma broke before its commit"},
      {"owned home, no receipt", true, false,
       "atomic install gamma/claude-code: destination receipt was not recorded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedHome home;
    testing::TempDir work;
    const std::string kits = work.Join("kits");
    for (const std::string k : {"alpha", "beta", "gamma"}) WriteKit(kits, k);
    const std::string claude = home.home() + "/.claude";
    const std::string product = home.zolvane_home();
    if (c.owned_home) {
      WriteFile(claude + "/settings.json", "{\"theme\": \"dark\"}\n");
      WriteFile(claude + "/CLAUDE.md", "My own notes.\n");
      // The stamp has to come before the listing is taken, because the marker then belongs to the
      // state that must return after the failure.
      ASSERT_TRUE(claude_code::StampOwnershipMarker(claude, "").ok());
    }
    WriteFile(product + "/config.yaml", "{}\n");
    auto files = [](const std::string& root) {
      // The product home keeps its lock and journal folders; no file may stay.
      std::map<std::string, std::string> out;
      for (const auto& [path, body] : TreeContents(root))
        if (body != "<dir>") out[path] = body;
      return out;
    };
    // Directories count in this comparison but are filtered out of the one for the product home. A
    // leftover empty folder is thus an error in the Claude home alone.
    const auto claude_before = TreeContents(claude);
    const auto product_before = files(product);

    AtomicBatchServices s = DefaultAtomicBatchServices();
    s.store_enabled_for = [](bool, const std::string&) { return false; };
    s.run = [&c](const ctx::Context& cx, InstallRequest p) -> Result<InstallOutcome> {
      const bool last = p.kitName == "gamma" && !p.buildOnly;
      // Setting a hook returns the one that was in place. It is kept here so that the hook is
      // active for this single run and the earlier one returns afterwards.
      InstallPreCommitHook previous;
      if (last && c.fail_inside_run) {
        previous =
            SetInstallPreCommitHook([] { return Error::New("gamma broke before its commit"); });
      }
      auto r = RunInstall(cx, std::move(p));
      // Put back at once, since the hook is not tied to one request: left in place, it would also
      // break the successful batch at the end of this case.
      if (last && c.fail_inside_run) SetInstallPreCommitHook(previous);
      // Reached with a good result only in the rows without the hook. The install has written its
      // files, and clearing the flag makes the batch refuse it and undo the writes itself.
      if (r.ok() && last) r.value().Result.ReceiptRecorded = false;
      return r;
    };
    std::vector<AtomicKitInstallRequest> reqs;
    for (const std::string k : {"alpha", "beta", "gamma"}) {
      AtomicKitInstallRequest q;
      q.Kit = k;
      q.KitsDir = kits;
      q.Target = "claude-code";
      q.Global = true;
      reqs.push_back(q);
    }
    ctx::Context marked = lockhome::WithKitLifecycleLockHeld(ctx::Context::Background());
    auto batch = PrepareKitRequestsAtomically(marked, reqs, s);
    ASSERT_TRUE(batch.ok()) << batch.error().Message();
    // The dry run tells where in the Claude home the installs will write.
    std::vector<std::string> roots = OutputRoots(batch->get());
    ASSERT_FALSE(roots.empty());
    // The slash in the prefix matters: the roots must lie below the Claude home, and neither the
    // home itself nor a sibling with a longer name would pass.
    for (const std::string& r : roots) EXPECT_EQ(r.rfind(claude + "/", 0), 0u) << r;
    auto r = Install(batch->get(), marked);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message().rfind(c.message, 0), 0u) << r.error().Message();
    EXPECT_EQ(TreeContents(claude), claude_before);
    EXPECT_EQ(files(product), product_before);

    // The same batch without the failure writes every kit into the home.
    s.run = [](const ctx::Context& cx, InstallRequest p) { return RunInstall(cx, std::move(p)); };
    auto ok = PrepareKitRequestsAtomically(marked, reqs, s);
    ASSERT_TRUE(ok.ok()) << ok.error().Message();
    auto done = Install(ok->get(), marked);
    ASSERT_TRUE(done.ok()) << done.error().Message();
    ASSERT_EQ(done->size(), 3u);
    for (const std::string k : {"alpha", "beta", "gamma"}) {
      EXPECT_TRUE(fs::exists(claude + "/skills/" + k + "-hello/SKILL.md")) << k;
      EXPECT_TRUE(fs::exists(claude + "/rules/" + k + ".md")) << k;
    }
    // The marker must be there in both starting states, whether it was stamped beforehand or the
    // home did not exist and the installs created it.
    EXPECT_TRUE(fs::exists(claude + "/.zolvane-managed"));
  }
}

// With the skill store on, the batch first asks every install for its skill
// projection plan; that look must not install anything outside the batch's
// journals, and a plan that passes lets the batch install.
TEST(KitBatchRealRun, TheSkillPlanLookOfTheRealRunWritesNothing) {
  testing::ScopedHome home;
  testing::TempDir work;
  const std::string kits = work.Join("kits");
  WriteKit(kits, "alpha");
  const std::string claude = home.home() + "/.claude";
  WriteFile(claude + "/CLAUDE.md", "My own notes.\n");
  ASSERT_TRUE(claude_code::StampOwnershipMarker(claude, "").ok());
  const auto claude_before = TreeContents(claude);

  AtomicBatchServices s = DefaultAtomicBatchServices();
  // The store is on for every scope, which is what makes the batch ask for a plan. The other
  // real-run tests turn it off and so go without this step.
  s.store_enabled_for = [](bool, const std::string&) { return true; };
  int looks = 0;
  s.run = [&](const ctx::Context& c, InstallRequest p) {
    // Read before the move, as the request is handed over to RunInstall on the next line.
    const bool look = p.skillProjectionPlanOnly;
    auto r = RunInstall(c, std::move(p));
    if (look) {
      ++looks;
      // The result is tested first, so the plan is not looked at when the run failed.
      EXPECT_TRUE(r.ok() && r->skillProjectionPlan.has_value());
      // Compared right after the look and not at the end, because the install that follows is
      // meant to change this folder.
      EXPECT_EQ(TreeContents(claude), claude_before);
    }
    return r;
  };
  AtomicKitInstallRequest q;
  q.Kit = "alpha";
  q.KitsDir = kits;
  q.Target = "claude-code";
  q.Global = true;
  ctx::Context marked = lockhome::WithKitLifecycleLockHeld(ctx::Context::Background());
  auto batch = PrepareKitRequestsAtomically(marked, {q}, s);
  ASSERT_TRUE(batch.ok()) << batch.error().Message();
  auto r = Install(batch->get(), marked);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // One request gives exactly one look. The dry run and the install itself pass through the same
  // lambda but do not carry the plan-only flag.
  EXPECT_EQ(looks, 1);
  // The user's own file survives a successful install too, not just one that is undone.
  EXPECT_EQ(testing::ReadFile(claude + "/CLAUDE.md"), "My own notes.\n");
}

}  // namespace
}  // namespace zv::kitengine
