// Rebuilding a native project install's ownership record through the install
// run: a forced run refuses an unreadable record and names the rebuild; the
// rebuild re-records the files whose bytes match the kit, keeps the others,
// and rolls back whole when it fails; a copied project that lost its record
// is rebuilt by a forced refresh on its own.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "adapters/framework/manifest.h"
#include "base/errors/error.h"
#include "base/strutil/strutil.h"
#include "kits/kitengine/apply.h"
#include "kits/kitengine/run.h"
#include "install/installtxn/ownership.h"
#include "kits/kitengine/errors.h"
#include "state/backups/restore.h"
#include "support/child.h"
#include "support/dirlist.h"
#include "support/faults.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

namespace fs = std::filesystem;
using zv::testing::TreeContents;
using zv::testing::ReadFile;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Looks for the text anywhere within a line, so callers can give just the stable part of a
// message. An empty list gives false, which the checks for an absent warning rely on.
bool HasLine(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// Joins the messages for a failed check's output, so the reader sees what was reported in place of
// the expected line.
std::string Lines(const std::vector<std::string>& lines) { return strutil::Join(lines, "\n"); }

// A kit with a skill, a rule and a session hook, installed natively into
// projects; the Claude home is pinned so no claude program is asked.
class OwnershipRebuildRun : public ::testing::Test {
 protected:
  // Each test gets its own kit source and home. The temporary folder is resolved first because the
  // ownership record holds absolute paths, and the tests search it for paths built from root_.
  void SetUp() override {
    char buf[PATH_MAX];
    ASSERT_NE(::realpath(tmp_.path().c_str(), buf), nullptr);
    root_ = buf;
    kits_ = root_ + "/kits";
    env_.Set("ZOLVANE_CLAUDE_HOME", home_.home() + "/.claude");
    env_.Unset("ZOLVANE_PLUGIN_DIR");
    // The script is exported beside hooks.json because the hook command refers to it. An install
    // of this kit records five files: the skill, the rule, hooks.json, session.cjs and a generated
    // .zolvane-runtime.json.
    WriteFile(kits_ + "/demo/kit.yaml",
              "name: demo\nversion: \"1.0.0\"\ndescription: demo kit\nexports:\n"
              "  skills:\n    - {path: skills/hello/, name: hello}\n"
              "  rules:\n    - {path: rules/style.md}\n"
              "  hooks:\n    - {path: hooks/hooks.json}\n    - {path: hooks/session.cjs}\n");
    WriteFile(kits_ + "/demo/skills/hello/SKILL.md",
              "---\nname: hello\ndescription: hi\n---\nHello.\n");
    WriteFile(kits_ + "/demo/rules/style.md", "Be terse.\n");
    WriteFile(kits_ + "/demo/hooks/hooks.json",
              "{\"hooks\":{\"SessionStart\":[{\"hooks\":[{\"type\":\"command\",\"command\":"
              "\"node\",\"args\":[\"${CLAUDE_PLUGIN_ROOT}/hooks/session.cjs\"]}]}]}}");
    WriteFile(kits_ + "/demo/hooks/session.cjs", "console.log('start')\n");
  }

  // A project with a fresh install of the kit.
  std::string Installed(const std::string& name) {
    // The name becomes a folder under the shared root, so a test that installs more than once must
    // pass a different name each time.
    const std::string proj = root_ + "/" + name;
    fs::create_directories(proj);
    // EXPECT is used here because ASSERT returns without a value and does not compile in a
    // function that returns a string. A failed install is reported, but the caller still goes on.
    auto r = RunInstall(ctx::Context::Background(), Install(proj));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    EXPECT_TRUE(fs::exists(Paths(proj))) << "the install wrote no ownership record";
    return proj;
  }
  // The base request that the others build on. A project install is chosen by baseDir, and the
  // user-scope test clears that field and sets global in its place.
  InstallRequest Install(const std::string& proj) const {
    InstallRequest p;
    p.kitName = "demo";
    p.kitsDir = kits_;
    p.targets = {"claude-code"};
    p.baseDir = proj;
    return p;
  }
  // What `kit refresh` asks of the install run.
  InstallRequest Refresh(const std::string& proj) const {
    InstallRequest p = Install(proj);
    p.refresh = true;
    p.force = true;
    p.yes = true;
    return p;
  }
  // A rebuild is a forced refresh with one more flag, so it differs from Refresh in nothing else.
  // Tests that compare the two outcomes depend on that.
  InstallRequest Rebuild(const std::string& proj) const {
    InstallRequest p = Refresh(proj);
    p.rebuildOwnership = true;
    return p;
  }
  // The folder that holds the install's own state for this kit and target, apart from the files
  // installed under .claude. The record, its hashes, the rebuild marker and the manifest all lie
  // in its .zolvane folder.
  static std::string Life(const std::string& proj) {
    return proj + "/.zolvane/adapters/claude-code/demo";
  }
  // The list of installed paths. It forms one record together with the hashes file, and damage to
  // either one makes the whole record unreadable.
  static std::string Paths(const std::string& proj) {
    return Life(proj) + "/.zolvane/native-skill-paths.json";
  }
  static std::string Hashes(const std::string& proj) {
    return Life(proj) + "/.zolvane/native-skill-hashes.json";
  }
  // Exists only while a rebuild is under way or was cut short. Its absence after a run is how the
  // tests see that the rebuild finished or was rolled back.
  static std::string Record(const std::string& proj) {
    return Life(proj) + "/.zolvane/ownership-rebuild.json";
  }
  static std::string Manifest(const std::string& proj) {
    return Life(proj) + "/.zolvane/install-manifest.json";
  }

  // Members are destroyed in reverse order, so the temporary folder goes first, then the
  // environment is put back, and the home goes last.
  ScopedHome home_;
  ScopedEnv env_;
  TempDir tmp_;
  std::string root_, kits_;
};

// How a record becomes unreadable: a file that is not JSON, or a path list
// whose hashes are gone.
struct Damage {
  // Also used as the project folder's name, so it has to be unique in the list and valid as a file
  // name.
  const char* name;
  bool hashes;           // damage the hashes file, else the paths file
  const char* content;   // nullptr removes the file
};

// The first two leave a file that starts as JSON and breaks off, as a half-finished write would.
// The third leaves a good path list with no hashes to back it.
const std::vector<Damage> kDamages = {
    {"paths-not-json", false, "[\"/half"},
    {"hashes-not-json", true, "{"},
    {"hashes-removed", true, nullptr},
};

void Apply(const Damage& d, const std::string& file) {
  if (d.content == nullptr) {
    fs::remove(file);
  } else {
    WriteFile(file, d.content);
  }
}

TEST_F(OwnershipRebuildRun, AnUnreadableRecordIsRefusedThenRebuiltAsACleanInstallWritesIt) {
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.name);
    const std::string proj = Installed(d.name);
    // Both files are read before the damage, since they are the measure for the rebuilt record at
    // the end.
    const std::string clean_paths = ReadFile(Paths(proj));
    const std::string clean_hashes = ReadFile(Hashes(proj));
    const std::string damaged = d.hashes ? Hashes(proj) : Paths(proj);
    Apply(d, damaged);
    // Taken after the damage, so the comparison below asks whether the refused run changed
    // anything, not whether the tree is still a clean install.
    const auto before = TreeContents(proj);

    // A forced run refuses, names the rebuild, and writes nothing.
    auto forced = RunInstall(ctx::Context::Background(), Refresh(proj));
    ASSERT_FALSE(forced.ok());
    const std::string command = "zv kit refresh demo --target claude-code --rebuild-ownership --yes";
    EXPECT_TRUE(strutil::HasPrefix(forced.error().Message(),
                                   "init: --force: load recorded install state: "))
        << forced.error().Message();
    EXPECT_NE(forced.error().Message().find("run `" + command + "` to rebuild"), std::string::npos)
        << forced.error().Message();
    // The same command must be available as data and not only within the message, so that a caller
    // can offer it without parsing text.
    auto remedy = errors::RemediationOf(forced.error());
    ASSERT_TRUE(remedy.has_value()) << forced.error().Message();
    EXPECT_EQ(remedy->reason, "ownership.index_unreadable");
    EXPECT_EQ(remedy->steps, std::vector<std::string>{command});
    // The recovery is read back from the error itself and must agree with the remedy step to the
    // letter.
    EXPECT_EQ(installtxn::RebuildOwnershipRecovery(forced.error()).command, command);
    EXPECT_EQ(TreeContents(proj), before);

    // The rebuild takes a snapshot holding the damaged record, then records
    // every file again: the new record is the clean install's.
    auto rebuilt = RunInstall(ctx::Context::Background(), Rebuild(proj));
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().Message();
    const InstallResult& res = rebuilt->Result;
    ASSERT_FALSE(res.ForceSnapshot.empty());
    // With the file removed there is no old content to find, so the snapshot is only required to
    // exist.
    if (d.content != nullptr) {
      // A snapshot stores each folder under a location of its own. This call maps the lifecycle
      // folder to that location, and the file's relative path is then added to it.
      auto data = backups::SnapshotRootDataDir(res.ForceSnapshot, Life(proj));
      ASSERT_TRUE(data.ok()) << data.error().Message();
      const std::string rel = d.hashes ? "/.zolvane/native-skill-hashes.json"
                                       : "/.zolvane/native-skill-paths.json";
      EXPECT_EQ(ReadFile(data.value() + rel), d.content);
    }
    // The text stops at the opening bracket because what follows is the reason, which differs with
    // the kind of damage.
    EXPECT_TRUE(HasLine(rebuilt->Notices,
                        "rebuilding the claude-code ownership record in " + Life(proj) + " ("))
        << Lines(rebuilt->Notices);
    // No installed file was edited, so each one matches the kit and none may be reported as left
    // alone.
    EXPECT_FALSE(HasLine(rebuilt->Warnings, "preserving")) << Lines(rebuilt->Warnings);
    // Byte equality covers order and formatting too, so a rebuilt record cannot be told from one
    // written by a fresh install.
    EXPECT_EQ(ReadFile(Paths(proj)), clean_paths);
    EXPECT_EQ(ReadFile(Hashes(proj)), clean_hashes);
    EXPECT_FALSE(fs::exists(Record(proj)));

    // The record is readable again: an ordinary forced refresh goes through.
    auto again = RunInstall(ctx::Context::Background(), Refresh(proj));
    EXPECT_TRUE(again.ok()) << again.error().Message();
  }
}

TEST_F(OwnershipRebuildRun, AFileTheUserChangedStaysAndIsListedAsPreserved) {
  const std::string proj = Installed("proj");
  const std::string rule = proj + "/.claude/rules/style.md";
  auto clean = framework::ReadInstallManifest(Life(proj));
  const std::string clean_paths = ReadFile(Paths(proj));
  // Makes sure the rule was recorded to begin with. Without this, finding it absent after the
  // rebuild would prove nothing.
  ASSERT_NE(clean_paths.find(rule), std::string::npos);
  WriteFile(rule, "My own style.\n");
  // With the hashes gone there is no record of what the rule looked like when installed. The
  // rebuild can only compare the file with the kit, and "My own style." does not match "Be terse."
  WriteFile(Hashes(proj), "{");

  auto rebuilt = RunInstall(ctx::Context::Background(), Rebuild(proj));
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().Message();
  EXPECT_EQ(ReadFile(rule), "My own style.\n");
  EXPECT_TRUE(HasLine(rebuilt->Warnings, "preserving untracked native file \"rules/style.md\""))
      << Lines(rebuilt->Warnings);
  // Everything else is recorded again; the changed file no longer is.
  const std::string paths = ReadFile(Paths(proj));
  const std::string hashes = ReadFile(Hashes(proj));
  // The path must vanish from both files. If it stayed in the record, a later refresh could take
  // the user's file for one of the kit's.
  EXPECT_EQ(paths.find(rule), std::string::npos) << paths;
  EXPECT_EQ(hashes.find(rule), std::string::npos) << hashes;
  for (const char* kept : {"/.claude/skills/hello/SKILL.md", "/.claude/hooks/session.cjs",
                           "/.claude/hooks/.zolvane-runtime.json"}) {
    EXPECT_NE(paths.find(proj + kept), std::string::npos) << kept << "\n" << paths;
    EXPECT_NE(hashes.find(proj + kept), std::string::npos) << kept << "\n" << hashes;
  }
  auto m = framework::ReadInstallManifest(Life(proj));
  // Two layers are checked before use: the read may fail, and a successful read may find no
  // manifest.
  ASSERT_TRUE(m.ok() && m->has_value());
  ASSERT_TRUE((*m)->LastEmit.has_value());
  // The rebuild succeeds as a whole, but the manifest still records that something was left alone.
  EXPECT_EQ((*m)->LastEmit->Result, "preserved");
  EXPECT_FALSE(fs::exists(Record(proj)));
}

// The old record is replaced by a rebuild, so the snapshot is its only copy. Turning backups off
// is therefore refused before any work starts.
TEST_F(OwnershipRebuildRun, NoBackupRefusesARebuildWithExitTwoAndWritesNothing) {
  const std::string proj = Installed("proj");
  WriteFile(Hashes(proj), "{");
  const auto before = TreeContents(proj);
  InstallRequest p = Rebuild(proj);
  p.noBackup = true;
  auto r = RunInstall(ctx::Context::Background(), p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "refresh --rebuild-ownership needs the recovery snapshot that holds the old ownership "
            "record; remove --no-backup");
  // Exit code 2 sets this apart from the refusal over an unproven folder, which gives 1. Both
  // carry the mark that no install was attempted.
  EXPECT_EQ(errors::ExitCodeFor(r.error()), 2);
  EXPECT_TRUE(errors::Is(r.error(), kitengine::ErrInstallNotAttempted()));
  EXPECT_EQ(TreeContents(proj), before);
}

TEST_F(OwnershipRebuildRun, NothingToRebuildRunsAnOrdinaryRefreshEvenWithoutBackups) {
  const std::string proj = Installed("proj");
  const std::string paths = ReadFile(Paths(proj));
  InstallRequest p = Rebuild(proj);
  // The same pair of flags that is refused for a damaged record. Here the record is readable, so
  // no snapshot of an old record is needed and the run goes ahead.
  p.noBackup = true;
  auto r = RunInstall(ctx::Context::Background(), p);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(HasLine(r->Notices,
                      "--rebuild-ownership: every ownership record is readable, so nothing is "
                      "rebuilt; running an ordinary refresh"))
      << Lines(r->Notices);
  EXPECT_EQ(ReadFile(Paths(proj)), paths);
  EXPECT_FALSE(fs::exists(Record(proj)));
}

TEST_F(OwnershipRebuildRun, AFailureAfterTheQuarantineRestoresTheOldRecord) {
  struct Case {
    const char* project;
    const char* fault;
  };
  // The two faults stop the run early and late: directly after the old record is moved away, and
  // just before the commit. The second shows that work done in between is undone as well.
  const std::vector<Case> cases = {
      {"after-quarantine", "kitcmd.install.after-ownership-quarantine=fail"},
      {"before-commit", "kitcmd.install.before-commit=fail"},
  };
  for (const Case& c : cases) {
    const char* fault = c.fault;
    SCOPED_TRACE(fault);
    const std::string proj = Installed(c.project);
    WriteFile(Hashes(proj), "{");
    const auto before = TreeContents(proj);
    // A starting value, needed because the result is assigned inside the inner block and read
    // after it. If the run were never reached, the test would fail with this text.
    Result<InstallOutcome> r = Error::New("not run");
    {
      // The block limits the fault to the rebuild, so it is no longer armed when the tree is
      // inspected.
      zv::testing::ScopedFault f(fault);
      r = RunInstall(ctx::Context::Background(), Rebuild(proj));
    }
    ASSERT_FALSE(r.ok());
    // Confirms that the planted fault stopped the run. Another failure could leave the tree
    // unchanged too and make the checks below pass for the wrong reason.
    EXPECT_TRUE(errors::Is(r.error(), zv::testing::ErrInjectedFault())) << r.error().Message();
    // The whole project is compared, not just the record, and it must return to its damaged state.
    // Rolling back does not repair the record.
    EXPECT_EQ(TreeContents(proj), before) << r.error().Message();
    EXPECT_EQ(ReadFile(Hashes(proj)), "{");
    EXPECT_FALSE(fs::exists(Record(proj)));
  }
}

TEST_F(OwnershipRebuildRun, TheOldRecordIsOutOfTheWayBeforeAnyAdapterWrites) {
  const std::string proj = Installed("proj");
  const std::string rule = proj + "/.claude/rules/style.md";
  WriteFile(Hashes(proj), "{");
  const std::string damaged_paths = ReadFile(Paths(proj));
  // The first install left this file in place, so it is deleted here. If it is still absent at the
  // checkpoint, no adapter has written its files yet.
  fs::remove(rule);
  bool seen = false;
  InstallCheckpointHook previous = SetInstallCheckpointHook([&](std::string_view point) -> Error {
    // An empty Error lets the run continue, so the hook steps in at this one checkpoint and passes
    // the others by.
    if (point != "after-ownership-quarantine") return {};
    seen = true;
    // The rebuild record holds the old path list; the old record is gone;
    // nothing of the kit is written yet.
    EXPECT_EQ(ReadFile(Record(proj)),
              installtxn::EncodeOwnershipRebuildRecord(
                  {"demo", std::vector<std::string>{
                               proj + "/.claude/hooks/.zolvane-runtime.json",
                               proj + "/.claude/hooks/hooks.json",
                               proj + "/.claude/hooks/session.cjs", rule,
                               proj + "/.claude/skills/hello/SKILL.md"}}));
    // Both halves of the old record must be gone, although only the hashes were damaged. The path
    // list lives on in the rebuild record, which still names the deleted rule.
    EXPECT_FALSE(fs::exists(Paths(proj)));
    EXPECT_FALSE(fs::exists(Hashes(proj)));
    EXPECT_FALSE(fs::exists(rule));
    // Returning an error ends the run here, which also puts the rollback to the test below.
    return Error::New("stopped after the quarantine");
  });
  auto r = RunInstall(ctx::Context::Background(), Rebuild(proj));
  // Restored before any ASSERT, since a failed ASSERT leaves the test at once. The hook refers to
  // local variables, and a later install would call it after they are gone.
  SetInstallCheckpointHook(previous);
  // Without this a checkpoint that was never reached would skip all the checks inside the hook
  // unnoticed.
  ASSERT_TRUE(seen);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ReadFile(Paths(proj)), damaged_paths);
  EXPECT_EQ(ReadFile(Hashes(proj)), "{");
  EXPECT_FALSE(fs::exists(Record(proj)));
}

TEST_F(OwnershipRebuildRun, ARebuildKilledAfterTheQuarantineIsRolledBackByTheNextRun) {
  // Installed before the child starts, so that the child inherits the hook and acts on the
  // variable it sets for itself. The parent's own environment stays as it was.
  zv::testing::InstallFaultHook();
  const std::string proj = Installed("proj");
  WriteFile(Hashes(proj), "{");
  const std::string damaged_paths = ReadFile(Paths(proj));
  zv::testing::ChildStatus st = zv::testing::RunInChild([&] {
    ::setenv(zv::testing::kFaultVariable, "kitcmd.install.after-ownership-quarantine=kill", 1);
    (void)RunInstall(ctx::Context::Background(), Rebuild(proj));
    // Reached only when the kill did not happen. The child then exits with 3, and the check below
    // shows that code.
    return 3;
  });
  ASSERT_TRUE(st.signaled) << "exit " << st.exit_code;
  // The process died with the old record gone and the rebuild record left.
  ASSERT_TRUE(fs::exists(Record(proj)));
  // With the hashes gone and the rebuild record present, the child must have died after the
  // quarantine and had no chance to roll back.
  ASSERT_FALSE(fs::exists(Hashes(proj)));

  // The next run rolls the dead transaction back under the lifecycle lock:
  // the old, still unreadable record is back, so it refuses as before the
  // rebuild, and a new rebuild then goes through.
  auto forced = RunInstall(ctx::Context::Background(), Refresh(proj));
  ASSERT_FALSE(forced.ok());
  auto remedy = errors::RemediationOf(forced.error());
  ASSERT_TRUE(remedy.has_value()) << forced.error().Message();
  EXPECT_EQ(remedy->reason, "ownership.index_unreadable");
  // The wording tells the two states apart. After the rollback the record is merely unreadable
  // again, so the message must not speak of an interrupted rebuild.
  EXPECT_EQ(forced.error().Message().find("interrupted"), std::string::npos)
      << forced.error().Message();
  EXPECT_FALSE(fs::exists(Record(proj)));
  // The rollback returns the damaged bytes as they were, and the rebuild that follows starts from
  // them.
  EXPECT_EQ(ReadFile(Hashes(proj)), "{");
  EXPECT_EQ(ReadFile(Paths(proj)), damaged_paths);
  auto rebuilt = RunInstall(ctx::Context::Background(), Rebuild(proj));
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().Message();
  EXPECT_FALSE(fs::exists(Record(proj)));
}

TEST_F(OwnershipRebuildRun, AForcedRunOverAnotherKitsManifestRefusesWithoutOfferingARebuild) {
  const std::string proj = Installed("proj");
  // Only the kit name in the manifest changes, and the ownership record stays readable. The
  // refusal is therefore about whose install this is, not about damage.
  WriteFile(Manifest(proj), strutil::ReplaceAll(ReadFile(Manifest(proj)), "\"kit\": \"demo\"",
                                                "\"kit\": \"other\""));
  const auto before = TreeContents(proj);
  auto r = RunInstall(ctx::Context::Background(), Refresh(proj));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "init: --force: load recorded install state: install manifest kit \"other\" does not "
            "match \"demo\"");
  // A rebuild would claim another kit's files for this one, so the error must carry no remedy at
  // all.
  EXPECT_FALSE(errors::RemediationOf(r.error()).has_value());
  EXPECT_EQ(TreeContents(proj), before);
}

TEST_F(OwnershipRebuildRun, AUserScopeRecordIsRefusedWithTheGlobalRebuildAndRebuilt) {
  InstallRequest install = Install("");
  // The user scope is selected by global, and no project folder may be given along with it.
  install.baseDir.clear();
  install.global = true;
  auto first = RunInstall(ctx::Context::Background(), install);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The location is taken from the result, because the Life helper describes the layout inside a
  // project.
  const std::string life = first->Result.OutDir;
  const std::string hashes = life + "/.zolvane/native-skill-hashes.json";
  ASSERT_TRUE(fs::exists(hashes)) << life;
  const std::string clean_hashes = ReadFile(hashes);
  WriteFile(hashes, "{");

  InstallRequest refresh = install;
  refresh.refresh = true;
  refresh.force = true;
  refresh.yes = true;
  auto forced = RunInstall(ctx::Context::Background(), refresh);
  ASSERT_FALSE(forced.ok());
  auto remedy = errors::RemediationOf(forced.error());
  ASSERT_TRUE(remedy.has_value()) << forced.error().Message();
  // The suggested command has to include --global. Without it, the command would address a project
  // and leave this record damaged.
  EXPECT_EQ(remedy->steps, std::vector<std::string>{
                               "zv kit refresh demo --global --target claude-code "
                               "--rebuild-ownership --yes"});
  EXPECT_TRUE(installtxn::RebuildOwnershipRecovery(forced.error()).global);

  // Only this flag is added to the request that was just refused, so it alone accounts for the
  // different outcome.
  refresh.rebuildOwnership = true;
  auto rebuilt = RunInstall(ctx::Context::Background(), refresh);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().Message();
  EXPECT_EQ(ReadFile(hashes), clean_hashes);
  EXPECT_FALSE(fs::exists(life + "/.zolvane/ownership-rebuild.json"));
}

TEST_F(OwnershipRebuildRun, AnInterruptedRebuildIsRefusedUntilARebuildFinishesItWithItsPaths) {
  const std::string proj = Installed("proj");
  const std::string skill = proj + "/.claude/skills/hello/SKILL.md";
  // What a rebuild that died after the quarantine leaves on disk: its record,
  // whose old path list here lacks the skill, and no ownership record.
  std::vector<std::string> old_paths = {proj + "/.claude/hooks/.zolvane-runtime.json",
                                        proj + "/.claude/hooks/hooks.json",
                                        proj + "/.claude/hooks/session.cjs",
                                        proj + "/.claude/rules/style.md"};
  // Called directly and not through an install run, so the next run finds the leftover but has no
  // transaction to roll back. A killed run, in contrast, is undone by the next one.
  ASSERT_FALSE(installtxn::QuarantineNativeOwnershipIndex(nullptr, Life(proj), "demo", old_paths));
  ASSERT_TRUE(fs::exists(Record(proj)));
  const auto before = TreeContents(proj);

  auto forced = RunInstall(ctx::Context::Background(), Refresh(proj));
  ASSERT_FALSE(forced.ok());
  EXPECT_NE(forced.error().Message().find(
                "an interrupted ownership rebuild left the native ownership record in " +
                Life(proj) + " incomplete (.zolvane/ownership-rebuild.json is present)"),
            std::string::npos)
      << forced.error().Message();
  // An interrupted rebuild gives the same reason as a damaged record, so one remedy serves both
  // and callers need no separate case.
  auto remedy = errors::RemediationOf(forced.error());
  ASSERT_TRUE(remedy.has_value());
  EXPECT_EQ(remedy->reason, "ownership.index_unreadable");
  EXPECT_EQ(TreeContents(proj), before);

  auto rebuilt = RunInstall(ctx::Context::Background(), Rebuild(proj));
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().Message();
  // The notice also states the limit of the rebuild: a file that neither the old list nor the
  // manifest names is not taken over, even when its bytes match the kit.
  EXPECT_TRUE(HasLine(rebuilt->Notices,
                      "rebuilding the claude-code ownership record in " + Life(proj) +
                          " (an earlier rebuild was interrupted): files whose bytes match the kit "
                          "are recorded again (only paths the old record or the install manifest "
                          "named can be recorded again)"))
      << Lines(rebuilt->Notices);
  // Only what the old list named is recorded again; the skill, unchanged but
  // not named, stays as it is and is no longer recorded.
  const std::string paths = ReadFile(Paths(proj));
  for (const std::string& p : old_paths) EXPECT_NE(paths.find(p), std::string::npos) << p;
  EXPECT_EQ(paths.find(skill), std::string::npos) << paths;
  EXPECT_TRUE(fs::exists(skill));
  // The user is told about the file that was left out, because from now on the record does not
  // cover it.
  EXPECT_TRUE(HasLine(rebuilt->Warnings, "skills/hello/SKILL.md")) << Lines(rebuilt->Warnings);
  EXPECT_FALSE(fs::exists(Record(proj)));
}

TEST_F(OwnershipRebuildRun, ACopiedProjectThatLostItsRecordIsRebuiltByAForcedRefresh) {
  const std::string original = Installed("original");
  const std::string copy = root_ + "/copy";
  // The copy brings the install manifest along, which still names the kit. That manifest is what
  // lets the refresh below treat the folder as this kit's.
  fs::copy(original, copy, fs::copy_options::recursive);
  // Both files are removed, so the record is missing altogether. One file missing without the
  // other counts as damage and is refused without the rebuild flag.
  fs::remove(Paths(copy));
  fs::remove(Hashes(copy));
  // What a clean install of the copy would record: the same files, at the
  // copy's paths.
  const std::string expected_paths =
      strutil::ReplaceAll(ReadFile(Paths(original)), original + "/", copy + "/");
  // The recorded paths are absolute, so the original's record cannot serve the copy as it stands.
  // The slash at the end limits the replacement to whole folder names: ".../original/x" becomes
  // ".../copy/x".
  const std::string expected_hashes =
      strutil::ReplaceAll(ReadFile(Hashes(original)), original + "/", copy + "/");

  // An ordinary forced refresh, without the rebuild flag. The rebuild starts by itself because the
  // manifest names the kit while the record is missing.
  auto r = RunInstall(ctx::Context::Background(), Refresh(copy));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(HasLine(r->Notices, "rebuilding the claude-code ownership record in " + Life(copy) +
                                      ": the install manifest names this kit but its ownership "
                                      "record is missing"))
      << Lines(r->Notices);
  // The rebuild that starts by itself must take a recovery snapshot too, just as one that was
  // asked for.
  EXPECT_FALSE(r->Result.ForceSnapshot.empty());
  EXPECT_EQ(ReadFile(Paths(copy)), expected_paths);
  EXPECT_EQ(ReadFile(Hashes(copy)), expected_hashes);
  EXPECT_FALSE(fs::exists(Record(copy)));
}

TEST_F(OwnershipRebuildRun, AFolderThatCannotBeProvenTheKitsIsNotRebuilt) {
  struct Case {
    const char* name;
    bool other_kit;  // else the manifest is removed
    const char* reason;
  };
  // The two ways proof can fail: the manifest contradicts the requested kit, or there is none to
  // consult. Each has its own wording after the shared start of the message.
  const std::vector<Case> cases = {
      {"other-kit", true, "because its install manifest names kit \"other\""},
      {"no-manifest", false, "because it has no install manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string proj = Installed(c.name);
    // The record is damaged in both cases so that there is something to rebuild. With a readable
    // record the run would not need to prove whose folder this is.
    WriteFile(Hashes(proj), "{");
    if (c.other_kit) {
      WriteFile(Manifest(proj), strutil::ReplaceAll(ReadFile(Manifest(proj)), "\"kit\": \"demo\"",
                                                    "\"kit\": \"other\""));
    } else {
      fs::remove(Manifest(proj));
    }
    const auto before = TreeContents(proj);
    auto r = RunInstall(ctx::Context::Background(), Rebuild(proj));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find("refresh --rebuild-ownership: cannot prove " + Life(proj) +
                                       " belongs to kit \"demo\" " + c.reason),
              std::string::npos)
        << r.error().Message();
    auto remedy = errors::RemediationOf(r.error());
    ASSERT_TRUE(remedy.has_value());
    EXPECT_EQ(remedy->reason, "ownership.root_unproven");
    // The remedy is a fresh install and not another rebuild, since repeating the rebuild would
    // meet the same missing proof.
    EXPECT_EQ(remedy->steps,
              std::vector<std::string>{"zv kit init demo --target claude-code --fresh"});
    EXPECT_EQ(errors::ExitCodeFor(r.error()), 1);
    EXPECT_TRUE(errors::Is(r.error(), kitengine::ErrInstallNotAttempted()));
    // The refusal comes before any write, so the damaged record and the manifest's state are
    // exactly as the test left them.
    EXPECT_EQ(TreeContents(proj), before);
  }
}

}  // namespace
}  // namespace zv::kitengine
