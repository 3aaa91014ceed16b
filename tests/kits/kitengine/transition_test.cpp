// Deciding and confirming a switch between native and plugin delivery: the
// detection by destination, the prompt's answers, and the authorisation an
// install run checks under the lock.
#include "kits/kitengine/transition.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "adapters/framework/manifest.h"
#include "base/io/writer.h"
#include "base/json/json.h"
#include "kits/kitengine/paths.h"
#include "kits/kitengine/run.h"
#include "kits/kitengine/errors.h"
#include "support/dirlist.h"
#include "support/faults.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

namespace fs = std::filesystem;
using zv::testing::TreeContents;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Follows a change of Claude Code delivery mode from the yes/no question down to the files left on
// disk. The first tests feed string streams to the prompt and plain structs to the authorisation
// check. A fixture with a temporary project then asks the detector which switch is pending and
// hands that result to the precondition check. The later tests share a second fixture that writes
// a small kit, installs it in one mode and runs the install again in the other. Several of them
// snapshot the tree, inject a named fault, and require the same tree afterwards before the switch
// is run without the fault.
struct PromptCase {
  std::string input;
  bool approved;
};

TEST(InstallModeTransitionPrompt, AnswersInAnyCaseWithBlanksApprove) {
  // The answer must be the whole word y or yes once blanks are stripped and case is ignored, so
  // "ye" is a refusal. A last line without a newline still counts, and end of input, the empty
  // string, means no.
  const std::vector<PromptCase> cases = {
      {"y\n", true},   {"YES\n", true}, {"  Yes \n", true}, {"y", true},
      {"ye\n", false}, {"no\n", false}, {"\n", false},      {"", false},
  };
  for (const auto& c : cases) {
    io::StringWriter out;
    std::istringstream in(c.input);
    InstallModeTransitionPrompt req;
    req.Kit = "demo";
    req.Kind = kPluginToNative;
    req.Out = &out;
    req.In = &in;
    // The prompt goes by this flag and not by the stream, which is how a string stream can play
    // the terminal here.
    req.StdinIsTerminal = true;
    Error err = RunInstallModeTransitionPrompt(req);
    // An Error tests true on failure, so its negation means approved.
    EXPECT_EQ(!err, c.approved) << "input " << ::testing::PrintToString(c.input);
    EXPECT_NE(out.str().find("[i] " + InstallModeTransitionDescription("demo", kPluginToNative) +
                             ".\nContinue? [y/N]: "),
              std::string::npos)
        << out.str();
    if (!c.approved) {
      // A refusal has its own error kind, which lets a caller tell a user's no from a run that
      // broke.
      EXPECT_TRUE(errors::Is(err, kitengine::ErrInstallAborted())) << err.Message();
      EXPECT_NE(out.str().find("[!] aborted by user\n"), std::string::npos);
    }
  }
}

TEST(InstallModeTransitionPrompt, YesQuietAndNonInteractiveRuns) {
  io::StringWriter out;
  // The waiting answer is a no, so the approval under --yes below cannot have come from reading
  // it.
  std::istringstream in("n\n");
  InstallModeTransitionPrompt req;
  req.Kit = "demo";
  req.Kind = kPluginToNative;
  req.Out = &out;
  req.In = &in;
  req.StdinIsTerminal = true;

  // With --yes the switch back to native goes through without a word of output, the description
  // included.
  req.Yes = true;
  EXPECT_FALSE(RunInstallModeTransitionPrompt(req));
  EXPECT_EQ(out.str(), "");

  req.Yes = false;
  // When nobody may be asked, the prompt fails and points to --yes; it neither assumes an answer
  // nor waits for one.
  req.NoInteractive = true;
  Error err = RunInstallModeTransitionPrompt(req);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), InstallModeTransitionDescription("demo", kPluginToNative) +
                               "; re-run with --yes to switch modes safely");
  req.NoInteractive = false;
  // An input that is no terminal is refused in the same way, even though interaction is allowed.
  req.StdinIsTerminal = false;
  EXPECT_TRUE(RunInstallModeTransitionPrompt(req));
  // The same writer has served the runs so far, so this shows that none of them printed anything.
  EXPECT_EQ(out.str(), "");

  req.StdinIsTerminal = true;
  req.Quiet = true;
  // A fresh stream is needed because the first one holds a no.
  std::istringstream yes("y\n");
  req.In = &yes;
  EXPECT_FALSE(RunInstallModeTransitionPrompt(req));
  // Quiet drops the description but not the question, since an answer is still required. The exact
  // match relies on the writer being empty until this run.
  EXPECT_EQ(out.str(), "Continue? [y/N]: ");

  // Native to plugin needs the explicit switch, --yes or not.
  req.Kind = kNativeToPlugin;
  // The kind is now native to plugin, where --yes does not stand in for the switch option: this
  // direction removes a native install, and confirming prompts is not the same as asking for that.
  req.Yes = true;
  err = RunInstallModeTransitionPrompt(req);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("--yes only confirms prompts and cannot authorize removal of a "
                               "native install"),
            std::string::npos);
  // With the explicit switch added to --yes, the same request passes.
  req.SwitchToPlugin = true;
  EXPECT_FALSE(RunInstallModeTransitionPrompt(req));
}

TEST(InstallModeTransitionAuthorization, NeedsApprovalAndTheExplicitSwitch) {
  InstallRequest p;
  p.kitName = "demo";
  PendingInstallModeTransition none;
  // A default transition has an empty kind: nothing is pending, so a request without any approval
  // is accepted.
  EXPECT_FALSE(ValidateInstallModeTransitionAuthorization(p, none));
  PendingInstallModeTransition to_plugin;
  to_plugin.Kind = kNativeToPlugin;
  // Neither the switch nor the approval is given yet, and the missing switch is reported first.
  // The next steps add one at a time, so each refusal has a single cause.
  Error err = ValidateInstallModeTransitionAuthorization(p, to_plugin);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), NativeToPluginExplicitIntentError("demo").Message());
  p.capabilityOptions.PluginDelivery.SwitchToPlugin = true;
  err = ValidateInstallModeTransitionAuthorization(p, to_plugin);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("re-run with --yes to switch modes safely"), std::string::npos);
  // Approval without a recorded kind is enough: approvedTransitionKind is still empty here and is
  // not compared. Once it is set, it has to equal the pending kind.
  p.modeTransitionApproved = true;
  EXPECT_FALSE(ValidateInstallModeTransitionAuthorization(p, to_plugin));
  // The state changed between the prompt and the run.
  p.approvedTransitionKind = kPluginToNative;
  err = ValidateInstallModeTransitionAuthorization(p, to_plugin);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "init: Claude Code install-mode state changed after confirmation; re-run to review "
            "and approve the current transition");
  p.approvedTransitionKind = kNativeToPlugin;
  EXPECT_FALSE(ValidateInstallModeTransitionAuthorization(p, to_plugin));
}

class ProjectDetection : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[PATH_MAX];
    // The tests compare paths as text, so the project root is resolved through links first; a
    // temporary directory reached through a link would otherwise have two spellings.
    ASSERT_NE(::realpath(tmp_.path().c_str(), buf), nullptr);
    project_ = buf;
    env_.Set("ZOLVANE_CLAUDE_HOME", home_.home() + "/.claude");
    // A value inherited from the environment of whoever runs the tests could move the plugin
    // folder away from the place these tests expect.
    env_.Unset("ZOLVANE_PLUGIN_DIR");
    p_.kitName = "demo";
    p_.targets = {"claude-code"};
    p_.baseDir = project_;
  }
  // Stands for a native install by its record alone: a manifest for demo with no skills or rules
  // beside it. A failed ASSERT in this helper leaves the helper but does not stop the test that
  // called it.
  void Native() {
    const std::string lc = project_ + "/.zolvane/adapters/claude-code/demo";
    fs::create_directories(lc);
    ASSERT_FALSE(framework::RecordInstallManifestWithOptions(lc, "demo", {}));
  }
  // Replaces the whole settings file with one that enables the plugin. No plugin folder is
  // created, so a test can vary the two independently.
  void Enabled() {
    WriteFile(project_ + "/.claude/settings.json",
              "{\"enabledPlugins\": {\"zv-demo@zolvane-local\": true}}\n");
  }
  // Members are destroyed in reverse order, so the environment overrides go before the home
  // directory they point into.
  ScopedHome home_;
  ScopedEnv env_;
  TempDir tmp_;
  std::string project_;
  InstallRequest p_;
};

TEST_F(ProjectDetection, KindFollowsTheDestinationAndTheOtherActiveMode) {
  Native();
  // The folder alone must not count as an active plugin: with a native destination and nothing
  // enabled in the settings, the kind stays empty.
  WriteFile(project_ + "/zv-demo/skills/x/SKILL.md", "x\n");  // present, not enabled
  auto d = DetectPendingInstallModeTransition(p_);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->Kind, "");

  p_.capabilityOptions.PluginDelivery.SwitchToPlugin = true;
  d = DetectPendingInstallModeTransition(p_);
  ASSERT_TRUE(d.ok());
  // The destination is now the plugin and the active native install is the other mode. There is no
  // plugin to remove in this direction, so PluginTargets stays empty.
  EXPECT_EQ(d->Kind, kNativeToPlugin);
  EXPECT_TRUE(d->PluginTargets.empty());

  // Both modes are active from here on. With the switch option off the destination is native
  // again, so the enabled plugin is what has to go.
  Enabled();
  p_.capabilityOptions.PluginDelivery.SwitchToPlugin = false;
  d = DetectPendingInstallModeTransition(p_);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Kind, kPluginToNative);
  // The target tells the later removal where to work: project scope, the project itself, and the
  // folder formed from zv- and the kit name.
  ASSERT_EQ(d->PluginTargets.size(), 1u);
  EXPECT_EQ(d->PluginTargets[0].Scope, "project");
  EXPECT_EQ(d->PluginTargets[0].ProjectDir, project_);
  EXPECT_EQ(d->PluginTargets[0].PluginDir, project_ + "/zv-demo");

  // Never for a build-only run or without the claude-code target.
  p_.buildOnly = true;
  // The plugin is still enabled and the destination is still native, so without the build-only
  // flag this call would report plugin to native again.
  EXPECT_EQ(DetectPendingInstallModeTransition(p_)->Kind, "");
  p_.buildOnly = false;
  p_.targets = {"codex"};
  EXPECT_EQ(DetectPendingInstallModeTransition(p_)->Kind, "");
}

TEST_F(ProjectDetection, ANativeInstallWithoutAValidManifestIsNotReplaced) {
  // A manifest lies at the right path but names another kit, so it does not vouch for the files of
  // demo.
  WriteFile(project_ + "/.zolvane/adapters/claude-code/demo/.zolvane/install-manifest.json",
            "{\"version\": 1, \"kit\": \"other\", \"files\": []}\n");
  p_.capabilityOptions.PluginDelivery.SwitchToPlugin = true;
  // Switch and approval are both given, which leaves the manifest as the reason for the refusal.
  p_.modeTransitionApproved = true;
  auto d = DetectPendingInstallModeTransition(p_);
  ASSERT_TRUE(d.ok());
  // Detection still reports the native install; rejecting its manifest is the task of the
  // precondition check, which runs on the detector's result.
  ASSERT_EQ(d->Kind, kNativeToPlugin);
  // The destination is resolved from the same request fields the detector was given, so both
  // describe one and the same run.
  auto dest = ResolveInstallDestination(p_.targets, p_.global, p_.buildOnly,
                                        p_.capabilityOptions.PluginDelivery.SwitchToPlugin);
  ASSERT_TRUE(dest.ok());
  Error err = ValidateInstallModeTransitionPreconditions(p_, *d, *dest);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "init: cannot switch demo to plugin mode because its same-scope native install lacks "
            "a valid Zolvane install manifest at " +
                project_ +
                "/.zolvane/adapters/claude-code/demo/.zolvane/install-manifest.json; repair or "
                "reinstall native mode, then retry");
}

TEST(InstallModeCoexistence, WarnsWhenTheOtherScopeHasTheKit) {
  PendingInstallModeTransition pt;
  // With no mode active in either scope there is nothing to warn about.
  EXPECT_TRUE(InstallModeCoexistenceWarnings(runtimeinfo::Destination::kNativeGlobal, pt).empty());
  pt.ProjectModes.PluginEnabled = true;
  // A user-scope destination is compared with the modes of the project.
  auto w = InstallModeCoexistenceWarnings(runtimeinfo::Destination::kPluginGlobal, pt);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0],
            "the same kit is also installed in the current Claude Code project; project "
            "commands/rules may shadow user entries and hooks from both scopes may run");
  // The enabled plugin is in the project, the scope being installed to, so this is a matter for a
  // mode switch and not for a coexistence warning.
  EXPECT_TRUE(InstallModeCoexistenceWarnings(runtimeinfo::Destination::kNativeProject, pt).empty());
  // The reverse case: for a project destination it is the user-scope state that leads to the
  // warning.
  pt.Modes.GlobalNativeActive = true;
  w = InstallModeCoexistenceWarnings(runtimeinfo::Destination::kNativeProject, pt);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].rfind("the same kit is also installed in Claude Code user scope", 0), 0u);
}

}  // namespace
}  // namespace zv::kitengine

namespace zv::kitengine {
namespace {

// Install runs of a small kit into a project, the Claude home pinned so the
// claude program is not used (a plugin is enabled in the settings only).
class SwitchRun : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[PATH_MAX];
    // Warnings and directory listings are matched by full path, so the root is resolved through
    // links before proj_ and kits_ are derived from it.
    ASSERT_NE(::realpath(tmp_.path().c_str(), buf), nullptr);
    proj_ = std::string(buf) + "/proj";
    // The kit sources lie beside the project and not in it, so snapshots of proj_ hold just what
    // the install runs put there.
    kits_ = std::string(buf) + "/kits";
    fs::create_directories(proj_);
    env_.Set("ZOLVANE_CLAUDE_HOME", home_.home() + "/.claude");
    env_.Unset("ZOLVANE_PLUGIN_DIR");
    // The kit has a skill and a rule because the two fare differently: the tests find the skill
    // again in the plugin folder, while the rule file under .claude/rules is used to tell that
    // native delivery is gone.
    WriteFile(kits_ + "/demo/kit.yaml",
              "name: demo\nversion: \"1.0.0\"\ndescription: demo kit\nexports:\n"
              "  skills:\n    - {path: skills/hello/, name: hello}\n"
              "  rules:\n    - {path: rules/style.md}\n");
    WriteFile(kits_ + "/demo/skills/hello/SKILL.md",
              "---\nname: hello\ndescription: hi\n---\nHello.\n");
    WriteFile(kits_ + "/demo/rules/style.md", "Be terse.\n");
  }
  // Adds a session hook to the kit: a script and the manifest naming it.
  void WithHook() {
    // Overwrites the whole manifest, since the hooks belong in the same exports block. The tests
    // call this before their first install, so both delivery modes see the same kit.
    WriteFile(kits_ + "/demo/kit.yaml",
              "name: demo\nversion: \"1.0.0\"\ndescription: demo kit\nexports:\n"
              "  skills:\n    - {path: skills/hello/, name: hello}\n"
              "  rules:\n    - {path: rules/style.md}\n"
              "  hooks:\n    - {path: hooks/hooks.json}\n    - {path: hooks/session.cjs}\n");
    // The command reaches its script through the plugin root variable. After a native install the
    // tests look for the script under .claude/hooks in settings.json instead, so the path has to
    // be rewritten on the way.
    WriteFile(kits_ + "/demo/hooks/hooks.json",
              "{\"hooks\":{\"SessionStart\":[{\"hooks\":[{\"type\":\"command\",\"command\":"
              "\"node\",\"args\":[\"${CLAUDE_PLUGIN_ROOT}/hooks/session.cjs\"]}]}]}}");
    WriteFile(kits_ + "/demo/hooks/session.cjs", "console.log('start')\n");
  }
  InstallRequest Params(bool plugin) {
    InstallRequest p;
    p.kitName = "demo";
    p.kitsDir = kits_;
    p.targets = {"claude-code"};
    p.baseDir = proj_;
    // The one difference between the two modes: true asks for plugin delivery, false for native.
    p.capabilityOptions.PluginDelivery.SwitchToPlugin = plugin;
    // No prompt runs in these tests, so approval is given up front. The approved kind is left
    // empty, which lets one helper serve both directions.
    p.modeTransitionApproved = true;
    return p;
  }
  // The same run in user scope.
  InstallRequest GlobalParams(bool plugin) {
    InstallRequest p = Params(plugin);
    p.global = true;
    // A user-scope run has no project, so the project path set by Params is cleared.
    p.baseDir.clear();
    return p;
  }
  // The Claude home (with the plugins root inside it) and the kit records of
  // a user-scope install; not the snapshots and journals the runs keep.
  std::map<std::string, std::string> GlobalState() const {
    const std::string claude = home_.home() + "/.claude";
    const std::string records = home_.zolvane_home() + "/adapters/claude-code";
    // The listing covers the whole home, keyed by full path, and is then cut down to the two roots
    // a switch must restore.
    auto all = TreeContents(home_.home());
    for (auto it = all.begin(); it != all.end();) {
      const std::string& k = it->first;
      // A plain text prefix test, so an entry beside the folder, such as .claude.json, would be
      // kept too.
      bool keep = k.compare(0, claude.size(), claude) == 0 ||
                  k.compare(0, records.size(), records) == 0;
      // Erasing invalidates the current iterator, so the loop goes on from the one erase returns;
      // advancing in the loop header as well would skip entries.
      it = keep ? std::next(it) : all.erase(it);
    }
    return all;
  }
  ScopedHome home_;
  ScopedEnv env_;
  TempDir tmp_;
  std::string proj_, kits_;
};

struct FailCase {
  const char* fault;
};

TEST_F(SwitchRun, AFailedSwitchToPluginLeavesTheNativeInstallAsItWas) {
  auto first = RunInstall(ctx::Context::Background(), Params(false));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(fs::exists(proj_ + "/.claude/rules/style.md"));
  // Taken after the native install, so it covers the kit's files, its records and the settings
  // together.
  const auto before = TreeContents(proj_);
  // The two points lie on either side of the removal: the first fails before the commit, the
  // second when the native files have already gone and must be brought back.
  for (const char* fault : {"kitcmd.install.before-commit=fail",
                            "kitcmd.transition.native-removed=fail"}) {
    SCOPED_TRACE(fault);
    // The result has to outlive the fault's block, so it starts as a placeholder error. Its text
    // lacks the word looked for below, so it could not pass for an injected failure.
    Result<InstallOutcome> r = Error::New("not run");
    {
      // The fault ends with this block, before the checks and the next round.
      zv::testing::ScopedFault f(fault);
      r = RunInstall(ctx::Context::Background(), Params(true));
    }
    ASSERT_FALSE(r.ok());
    // Tells the injected failure from an ordinary refusal, which would also leave the tree
    // unchanged and make the comparison worthless.
    EXPECT_NE(r.error().Message().find("injected"), std::string::npos) << r.error().Message();
    // The next round depends on this as well: it starts its switch from the restored native
    // install.
    EXPECT_EQ(TreeContents(proj_), before) << r.error().Message();
  }
  // Without a fault the same switch goes through.
  auto ok = RunInstall(ctx::Context::Background(), Params(true));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  // Both halves are checked: the native rule is gone and the skill is now in the plugin folder.
  EXPECT_FALSE(fs::exists(proj_ + "/.claude/rules/style.md"));
  EXPECT_TRUE(fs::exists(proj_ + "/zv-demo/skills/hello/SKILL.md"));
}

TEST_F(SwitchRun, AFailedSwitchBackToNativeLeavesThePluginInstallAsItWas) {
  auto first = RunInstall(ctx::Context::Background(), Params(true));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(fs::exists(proj_ + "/zv-demo/skills/hello/SKILL.md"));
  // The starting point is the plugin install this time, so the snapshot includes the plugin folder
  // and the settings entry that enables it.
  const auto before = TreeContents(proj_);
  {
    zv::testing::ScopedFault f("kitcmd.install.before-commit=fail");
    auto r = RunInstall(ctx::Context::Background(), Params(false));
    ASSERT_FALSE(r.ok());
  }
  EXPECT_EQ(TreeContents(proj_), before);
  // An unapproved switch is refused before anything is written.
  InstallRequest unapproved = Params(false);
  unapproved.modeTransitionApproved = false;
  auto refused = RunInstall(ctx::Context::Background(), unapproved);
  ASSERT_FALSE(refused.ok());
  // This error kind says the run stopped before attempting the install, and the snapshot, still
  // valid after the failed run above, confirms that nothing changed.
  EXPECT_TRUE(errors::Is(refused.error(), kitengine::ErrInstallNotAttempted()))
      << refused.error().Message();
  EXPECT_EQ(TreeContents(proj_), before);
}

// The switch back to native removes the plugin's files through the
// uninstall's planner, which never plans a folder reached through a link:
// what the link points at stays whole, and the plugin leaves the settings.
TEST_F(SwitchRun, ASwitchBackToNativeRemovesNothingThroughALinkedPluginFolder) {
  auto first = RunInstall(ctx::Context::Background(), Params(true));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  const std::string elsewhere = tmp_.path() + "/elsewhere";
  // The real folder moves out of the project and a link takes its name. The settings still enable
  // the plugin, so the switch is detected as usual and the removal meets the link.
  fs::rename(proj_ + "/zv-demo", elsewhere);
  fs::create_directory_symlink(elsewhere, proj_ + "/zv-demo");
  const auto linked = TreeContents(elsewhere);
  // Guards the comparison below: two empty listings would be equal whatever the switch had done.
  ASSERT_FALSE(linked.empty());

  auto native = RunInstall(ctx::Context::Background(), Params(false));
  // A kept link does not fail the switch; the run succeeds and reports it as a warning.
  ASSERT_TRUE(native.ok()) << native.error().Message();
  EXPECT_EQ(TreeContents(elsewhere), linked);
  EXPECT_TRUE(fs::exists(proj_ + "/.claude/skills/hello/SKILL.md"));
  // The search is for the bare plugin name, so no trace of it may be left in the settings,
  // whatever key it stood under.
  EXPECT_EQ(zv::testing::ReadFile(proj_ + "/.claude/settings.json").find("zv-demo"),
            std::string::npos);
  bool warned = false;
  for (const std::string& w : native->Warnings)
    warned = warned || w.find("kit uninstall: kept " + proj_ + "/zv-demo, which is a link") !=
                           std::string::npos;
  EXPECT_TRUE(warned) << ::testing::PrintToString(native->Warnings);
}

// The same switch for a kit installed in user scope: its native files live
// in the Claude home, its records under the product home, and the plugin in
// the plugins root.
TEST_F(SwitchRun, AGlobalInstallSwitchesToPluginAndBackInsideThePrivateHome) {
  const std::string claude = home_.home() + "/.claude";
  const std::string records = home_.zolvane_home() + "/adapters/claude-code";
  auto native = RunInstall(ctx::Context::Background(), GlobalParams(false));
  ASSERT_TRUE(native.ok()) << native.error().Message();
  ASSERT_TRUE(fs::exists(claude + "/skills/hello/SKILL.md"));
  // The manifest has to be valid for this kit, because a switch to plugin mode is refused without
  // one.
  ASSERT_TRUE(HasZolvaneInstallManifestForKit(records + "/demo", "demo"));
  // A snapshot of the filtered state and not of the whole home, because the runs also keep
  // snapshots and journals there that differ after a failed run.
  const auto before = GlobalState();

  // A failure after the plugin was written, or after the native files went,
  // leaves the native install exactly as it was.
  for (const char* fault : {"kitcmd.install.before-commit=fail",
                            "kitcmd.transition.native-removed=fail"}) {
    SCOPED_TRACE(fault);
    Result<InstallOutcome> r = Error::New("not run");
    {
      zv::testing::ScopedFault f(fault);
      r = RunInstall(ctx::Context::Background(), GlobalParams(true));
    }
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find("injected"), std::string::npos) << r.error().Message();
    EXPECT_EQ(GlobalState(), before) << r.error().Message();
  }

  auto plugin = RunInstall(ctx::Context::Background(), GlobalParams(true));
  ASSERT_TRUE(plugin.ok()) << plugin.error().Message();
  // The outcome lists the mode changes it carried out; the wording names the scope and shows that
  // removal follows activation.
  const auto& changes = plugin->Result.ModeTransitions;
  EXPECT_NE(std::find(changes.begin(), changes.end(),
                      "removed Claude Code global-native install after user plugin activation"),
            changes.end());
  EXPECT_FALSE(fs::exists(claude + "/skills/hello/SKILL.md"));
  // The record folder has to go as well: a manifest left behind would make the next detection see
  // a native install that no longer exists.
  EXPECT_FALSE(fs::exists(records + "/demo"));
  // The baseline for the failed switch back, taken after the successful switch since the earlier
  // one describes the native install.
  auto after = GlobalState();
  EXPECT_TRUE(fs::exists(claude + "/plugins/zv-demo/skills/hello/SKILL.md"));

  // A failed switch back leaves the plugin install as it was.
  {
    zv::testing::ScopedFault f("kitcmd.install.before-commit=fail");
    auto r = RunInstall(ctx::Context::Background(), GlobalParams(false));
    ASSERT_FALSE(r.ok());
  }
  EXPECT_EQ(GlobalState(), after);

  // And back: the plugin goes, the native files return.
  auto back = RunInstall(ctx::Context::Background(), GlobalParams(false));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_TRUE(fs::exists(claude + "/skills/hello/SKILL.md"));
  EXPECT_TRUE(HasZolvaneInstallManifestForKit(records + "/demo", "demo"));
  EXPECT_FALSE(fs::exists(claude + "/plugins/zv-demo/skills/hello/SKILL.md"));
  // The way back has to be reported too; the wording is left open here.
  EXPECT_FALSE(back->Result.ModeTransitions.empty());
}

}  // namespace
}  // namespace zv::kitengine

namespace zv::kitengine {
namespace {

// The settings file's hook entries, each as compact JSON under its event.
std::vector<std::string> HookEntries(const std::string& settings_path) {
  // Flattens event, groups and hooks into one list, in which an entry reads as its event, a space
  // and the JSON. The matcher of a group is not included.
  std::vector<std::string> out;
  auto doc = json::Decode(zv::testing::ReadFile(settings_path));
  // An expectation does not end the function, so the next line returns an empty list for a file
  // that cannot be parsed, and the caller's own checks go on.
  EXPECT_TRUE(doc.ok()) << settings_path;
  if (!doc.ok() || !doc->is_object()) return out;
  const json::Value* hooks = doc->Get("hooks");
  if (hooks == nullptr) return out;
  for (const auto& [event, groups] : hooks->as_object())
    for (const auto& g : groups.as_array())
      for (const auto& e : g.Get("hooks")->as_array()) out.push_back(event + " " + json::Compact(e));
  return out;
}

// Counts entries and not occurrences: an entry that names the text twice adds one. A result of 1
// therefore means a single registration.
size_t Mentioning(const std::vector<std::string>& entries, const std::string& what) {
  return std::count_if(entries.begin(), entries.end(), [&](const std::string& e) {
    return e.find(what) != std::string::npos;
  });
}

// The theme key has nothing to do with hooks; it is there to show that rewriting the settings
// leaves unrelated keys alone.
const char* const kUserHook =
    "{\"theme\": \"dark\", \"hooks\": {\"Stop\": [{\"hooks\": [{\"type\": \"command\", "
    "\"command\": \"echo mine\"}]}]}}\n";
// What HookEntries gives for the hook above. The command stands before the type although the
// settings text has them the other way round, so the comparison does not depend on the order in
// the file.
const char* const kUserEntry = "Stop {\"command\":\"echo mine\",\"type\":\"command\"}";

// A project install whose kit registers a hook, next to a hook of the
// user's own: the switch to plugin delivery takes the kit's registration out
// of settings.json and leaves the user's; a failure at any step leaves the
// project byte for byte as it was; the switch back registers the hook again
// once.
TEST_F(SwitchRun, AKitWithAHookSwitchesToPluginAndBackInAProject) {
  WithHook();
  const std::string settings = proj_ + "/.claude/settings.json";
  // Written before the first install, so the kit's hook has to be merged into a file that already
  // belongs to the user.
  WriteFile(settings, kUserHook);
  auto native = RunInstall(ctx::Context::Background(), Params(false));
  ASSERT_TRUE(native.ok()) << native.error().Message();
  ASSERT_EQ(Mentioning(HookEntries(settings), "/.claude/hooks/session.cjs"), 1u)
      << zv::testing::ReadFile(settings);
  const auto before = TreeContents(proj_);

  // The middle point is the one a kit without hooks has no use for: the registrations are out of
  // settings.json while the removal is not finished, so the settings have to be restored along
  // with the files.
  for (const char* fault : {"kitcmd.install.before-commit=fail",
                            "kitcmd.transition.native-registrations-removed=fail",
                            "kitcmd.transition.native-removed=fail"}) {
    SCOPED_TRACE(fault);
    Result<InstallOutcome> r = Error::New("not run");
    {
      zv::testing::ScopedFault f(fault);
      r = RunInstall(ctx::Context::Background(), Params(true));
    }
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find("injected"), std::string::npos) << r.error().Message();
    EXPECT_EQ(TreeContents(proj_), before) << r.error().Message();
  }

  auto plugin = RunInstall(ctx::Context::Background(), Params(true));
  ASSERT_TRUE(plugin.ok()) << plugin.error().Message();
  std::vector<std::string> entries = HookEntries(settings);
  // Equality covers both demands at once: the kit's entry is gone and the user's is the one that
  // remains, unchanged.
  EXPECT_EQ(entries, std::vector<std::string>{kUserEntry}) << zv::testing::ReadFile(settings);
  auto doc = json::Decode(zv::testing::ReadFile(settings));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->GetString("theme"), "dark");
  // Enabling the plugin and removing the hook edit the same file, so neither edit may overwrite
  // the other.
  ASSERT_NE(doc->Get("enabledPlugins"), nullptr) << zv::testing::ReadFile(settings);
  // The folder itself has to go, not just the script, since the kit was the one that put files
  // there.
  EXPECT_FALSE(fs::exists(proj_ + "/.claude/hooks"));
  EXPECT_FALSE(fs::exists(proj_ + "/.zolvane/adapters/claude-code/demo"));
  // The plugin carries the hook now.
  EXPECT_NE(zv::testing::ReadFile(proj_ + "/zv-demo/hooks/hooks.json").find("session.cjs"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(proj_ + "/zv-demo/hooks/session.cjs"));
  // Nothing was edited by hand in this test, so the cleanup of registrations has nothing to tell
  // the user.
  for (const auto& w : plugin->Warnings)
    EXPECT_EQ(w.find("claude-code native hooks"), std::string::npos) << w;

  const auto after = TreeContents(proj_);
  {
    zv::testing::ScopedFault f("kitcmd.install.before-commit=fail");
    auto r = RunInstall(ctx::Context::Background(), Params(false));
    ASSERT_FALSE(r.ok());
  }
  EXPECT_EQ(TreeContents(proj_), after);

  auto back = RunInstall(ctx::Context::Background(), Params(false));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  entries = HookEntries(settings);
  // Exactly one: a second registration would make the hook run twice per session start.
  EXPECT_EQ(Mentioning(entries, "/.claude/hooks/session.cjs"), 1u)
      << zv::testing::ReadFile(settings);
  EXPECT_EQ(Mentioning(entries, "echo mine"), 1u);
  // One entry of the kit and one of the user; a leftover or a duplicate would make it three.
  EXPECT_EQ(entries.size(), 2u) << zv::testing::ReadFile(settings);
  EXPECT_TRUE(fs::exists(proj_ + "/.claude/hooks/session.cjs"));
  EXPECT_FALSE(fs::exists(proj_ + "/zv-demo/hooks/hooks.json"));
  doc = json::Decode(zv::testing::ReadFile(settings));
  ASSERT_TRUE(doc.ok());
  const json::Value* enabled = doc->Get("enabledPlugins");
  // Either form is fine: the key may be gone altogether or may remain without this plugin.
  EXPECT_TRUE(enabled == nullptr || enabled->Get("zv-demo@zolvane-local") == nullptr)
      << zv::testing::ReadFile(settings);
}

// The user changed the kit's registration after the install: one that
// still ends in the kit's script is taken out, one that names the script
// inside a longer command stays; both are named in the run's warnings. A
// hook script changed by hand stays as well.
TEST_F(SwitchRun, RegistrationsTheUserChangedAreNamedNotDroppedQuietly) {
  WithHook();
  const std::string settings = proj_ + "/.claude/settings.json";
  auto native = RunInstall(ctx::Context::Background(), Params(false));
  ASSERT_TRUE(native.ok()) << native.error().Message();
  // Two variants of the kit's command. The first swaps the program for bun but still ends in the
  // script path; the second has --verbose after the path. The install is expected to claim the
  // first and leave the second.
  const std::string edited =
      "{\"hooks\": {\"SessionStart\": [{\"hooks\": ["
      "{\"type\": \"command\", \"command\": \"bun \\\"${CLAUDE_PROJECT_DIR}\\\"'/.claude/hooks/"
      "session.cjs'\"},"
      "{\"type\": \"command\", \"command\": \"node \\\"${CLAUDE_PROJECT_DIR}\\\"'/.claude/hooks/"
      "session.cjs' --verbose\"}]}]}}\n";
  // Replaces the whole file, so these two entries are the only registrations the switch finds.
  WriteFile(settings, edited);
  // The hook script changed by hand too: it stays, the kit's unchanged hook
  // runtime files go.
  WriteFile(proj_ + "/.claude/hooks/session.cjs", "console.log('mine')\n");

  auto plugin = RunInstall(ctx::Context::Background(), Params(true));
  ASSERT_TRUE(plugin.ok()) << plugin.error().Message();
  // The content matters, not just the presence: a file restored from the kit would pass an
  // existence check.
  EXPECT_EQ(zv::testing::ReadFile(proj_ + "/.claude/hooks/session.cjs"), "console.log('mine')\n");
  EXPECT_FALSE(fs::exists(proj_ + "/.claude/hooks/hooks.json"));
  EXPECT_FALSE(fs::exists(proj_ + "/.claude/hooks/.zolvane-runtime.json"));
  // The count is 1 because the script is the one native file whose content was changed; the
  // untouched files beside it are removed.
  EXPECT_NE(std::find(plugin->Warnings.begin(), plugin->Warnings.end(),
                      "claude-code project native cleanup preserved 1 user-modified file(s) under " +
                          proj_ + "/.claude"),
            plugin->Warnings.end())
      << ::testing::PrintToString(plugin->Warnings);
  const std::vector<std::string> entries = HookEntries(settings);
  // Two entries went in, the bun one was taken out, and the one with --verbose is left.
  ASSERT_EQ(entries.size(), 1u) << zv::testing::ReadFile(settings);
  EXPECT_NE(entries[0].find("session.cjs' --verbose"), std::string::npos) << entries[0];
  size_t kept = 0, removed = 0;
  for (const auto& w : plugin->Warnings) {
    if (w.rfind("claude-code native hooks: kept settings.json registration SessionStart", 0) == 0)
      ++kept;
    // The edited group has no matcher, and the message shows that as "*". The program name is part
    // of the prefix, so the warning has to be about the bun entry.
    if (w.rfind("claude-code native hooks: removed settings.json registration SessionStart "
                "[matcher \"*\"]: bun ",
                0) == 0)
      ++removed;
  }
  // One warning for each of the two entries: a missing one would hide a decision from the user, a
  // second would report it twice.
  EXPECT_EQ(kept, 1u) << ::testing::PrintToString(plugin->Warnings);
  EXPECT_EQ(removed, 1u) << ::testing::PrintToString(plugin->Warnings);
}

// Another kit of the project registers its own hook: switching one kit to
// plugin delivery leaves the other kit's registration and script alone.
TEST_F(SwitchRun, AnotherKitsHookStaysWhenOneKitSwitches) {
  WithHook();
  WriteFile(kits_ + "/other/kit.yaml",
            "name: other\nversion: \"1.0.0\"\ndescription: other kit\nexports:\n"
            "  hooks:\n    - {path: hooks/hooks.json}\n    - {path: hooks/other.cjs}\n");
  WriteFile(kits_ + "/other/hooks/hooks.json",
            "{\"hooks\":{\"SessionStart\":[{\"hooks\":[{\"type\":\"command\",\"command\":"
            "\"node\",\"args\":[\"${CLAUDE_PLUGIN_ROOT}/hooks/other.cjs\"]}]}]}}");
  WriteFile(kits_ + "/other/hooks/other.cjs", "console.log('other')\n");
  const std::string settings = proj_ + "/.claude/settings.json";
  // Same project and same native delivery, with just the kit name changed, so both kits share one
  // settings file and one hooks folder.
  InstallRequest other = Params(false);
  other.kitName = "other";
  auto installed_other = RunInstall(ctx::Context::Background(), other);
  ASSERT_TRUE(installed_other.ok()) << installed_other.error().Message();
  auto native = RunInstall(ctx::Context::Background(), Params(false));
  ASSERT_TRUE(native.ok()) << native.error().Message();
  ASSERT_EQ(Mentioning(HookEntries(settings), "/.claude/hooks/other.cjs"), 1u)
      << zv::testing::ReadFile(settings);
  // Both registrations have to be there before the switch; otherwise finding one afterwards would
  // say nothing about what the switch left alone.
  ASSERT_EQ(Mentioning(HookEntries(settings), "/.claude/hooks/session.cjs"), 1u)
      << zv::testing::ReadFile(settings);

  auto plugin = RunInstall(ctx::Context::Background(), Params(true));
  ASSERT_TRUE(plugin.ok()) << plugin.error().Message();
  const auto entries = HookEntries(settings);
  EXPECT_EQ(Mentioning(entries, "/.claude/hooks/session.cjs"), 0u) << zv::testing::ReadFile(settings);
  EXPECT_EQ(Mentioning(entries, "/.claude/hooks/other.cjs"), 1u) << zv::testing::ReadFile(settings);
  // With the counts of 0 and 1 above, this rules out an entry that names neither script.
  EXPECT_EQ(entries.size(), 1u) << zv::testing::ReadFile(settings);
  EXPECT_EQ(zv::testing::ReadFile(proj_ + "/.claude/hooks/other.cjs"), "console.log('other')\n");
  // The other kit's record has to survive and stay valid, since its own later switch depends on
  // it.
  EXPECT_TRUE(HasZolvaneInstallManifestForKit(proj_ + "/.zolvane/adapters/claude-code/other",
                                              "other"));
}

// The same for a kit installed in user scope: the registration lives in the
// Claude home's settings.json.
TEST_F(SwitchRun, AGlobalInstallWithAHookLeavesNoRegistrationBehind) {
  WithHook();
  const std::string claude = home_.home() + "/.claude";
  const std::string settings = claude + "/settings.json";
  WriteFile(settings, kUserHook);
  auto native = RunInstall(ctx::Context::Background(), GlobalParams(false));
  ASSERT_TRUE(native.ok()) << native.error().Message();
  // The search uses the full path of the Claude home, so a user-scope registration has to hold
  // that path; the project tests match on the tail of the path alone.
  ASSERT_EQ(Mentioning(HookEntries(settings), claude + "/hooks/session.cjs"), 1u)
      << zv::testing::ReadFile(settings);
  const auto before = GlobalState();
  // Both points come after the registration has been taken out, so the user-scope settings file
  // has to be put back each time.
  for (const char* fault : {"kitcmd.transition.native-registrations-removed=fail",
                            "kitcmd.transition.native-removed=fail"}) {
    SCOPED_TRACE(fault);
    Result<InstallOutcome> r = Error::New("not run");
    {
      zv::testing::ScopedFault f(fault);
      r = RunInstall(ctx::Context::Background(), GlobalParams(true));
    }
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find("injected"), std::string::npos) << r.error().Message();
    EXPECT_EQ(GlobalState(), before) << r.error().Message();
  }
  auto plugin = RunInstall(ctx::Context::Background(), GlobalParams(true));
  ASSERT_TRUE(plugin.ok()) << plugin.error().Message();
  // The user's own hook, in the same file since before the first install, is the one entry left.
  EXPECT_EQ(HookEntries(settings), std::vector<std::string>{kUserEntry})
      << zv::testing::ReadFile(settings);
  EXPECT_FALSE(fs::exists(claude + "/hooks/session.cjs"));
  EXPECT_TRUE(fs::exists(claude + "/plugins/zv-demo/hooks/session.cjs"));

  auto back = RunInstall(ctx::Context::Background(), GlobalParams(false));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  const auto entries = HookEntries(settings);
  EXPECT_EQ(Mentioning(entries, claude + "/hooks/session.cjs"), 1u)
      << zv::testing::ReadFile(settings);
  // The user's hook and the kit's: the round trip adds no duplicate and loses neither.
  EXPECT_EQ(entries.size(), 2u) << zv::testing::ReadFile(settings);
  EXPECT_FALSE(fs::exists(claude + "/plugins/zv-demo/hooks/session.cjs"));
}

}  // namespace
}  // namespace zv::kitengine

