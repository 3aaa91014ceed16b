// The install-mode repair: a project where a kit is both a native project
// install and an enabled project plugin keeps the native install and loses
// the plugin, under one recovery snapshot that a failure rolls back to.
#include "commands/kitcmd/repairmode.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "adapters/claude_code/claudecli_runner.h"
#include "adapters/claude_code/plugin_activation.h"
#include "adapters/claude_code/plugin_activation_files.h"
#include "adapters/claude_code/plugin_package.h"
#include "adapters/claude_code/pluginstate.h"
#include "adapters/framework/emit.h"
#include "adapters/framework/manifest.h"
#include "base/ctx/context.h"
#include "base/json/json.h"
#include "kits/kitengine/kitengine.h"
#include "kits/kitengine/transition.h"
#include "support/agent_programs.h"
#include "support/faults.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::kitcmd {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Every entry below dir with a file's bytes.
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (!Exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    std::string v = it->is_regular_file() ? ReadFile(it->path().string()) : "<dir>";
    out[fs::relative(it->path(), dir).string()] = v;
  }
  return out;
}

std::string RealDir(const std::string& p) {
  char buf[PATH_MAX];
  EXPECT_NE(::realpath(p.c_str(), buf), nullptr);
  return buf;
}

// A project with the kit "greeter" installed natively (a command file and
// the lifecycle manifest) and emitted as the project plugin zv-greeter with
// its own install manifest.
class MixedProject : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = RealDir(tmp_.path());
    env_.Unset("ZOLVANE_PLUGIN_DIR");
    WriteFile(project_ + "/.claude/commands/greet.md", "Say hello\n");
    const std::string lc = project_ + "/.zolvane/adapters/claude-code/greeter";
    fs::create_directories(lc);
    ASSERT_FALSE(framework::RecordInstallManifestWithOptions(lc, "greeter", {}));
  }

  std::string plugin() const { return project_ + "/zv-greeter"; }

  // Writes the plugin's files and its install manifest.
  void EmitPlugin() {
    auto tree = claude_code::PluginTree::Open(plugin());
    ASSERT_TRUE(tree.ok()) << tree.error().Message();
    ASSERT_FALSE(tree->MkdirParent(plugin() + "/skills/hello/SKILL.md"));
    ASSERT_FALSE(claude_code::WriteRootFileAtomicWithPolicy(
        tree->AnchoredRoot(), "skills/hello/SKILL.md",
        "---\nname: hello\ndescription: Says hello\n---\n", 0600, true));
    auto digest = tree->ContentDigest({plugin() + "/skills/hello/SKILL.md"}, {});
    ASSERT_TRUE(digest.ok());
    kitloader::Kit kit;
    kit.Name = "greeter";
    kit.Version = "1.2.0";
    kit.Description = "Greets";
    auto manifest = claude_code::BuildPluginManifestWithContentDigest(kit, *digest);
    ASSERT_TRUE(manifest.ok());
    ASSERT_FALSE(tree->MkdirParent(plugin() + "/.claude-plugin/plugin.json"));
    ASSERT_FALSE(claude_code::WriteRootFileAtomicWithPolicy(
        tree->AnchoredRoot(), ".claude-plugin/plugin.json", *manifest, 0600, true));
    ASSERT_FALSE(framework::RecordInstallManifestWithOptions(plugin(), "greeter", {}));
  }

  // Enables the plugin in the project settings the way a manual
  // activation leaves it.
  void EnableInSettings() {
    WriteFile(project_ + "/.claude/settings.json",
              "{\n  \"enabledPlugins\": {\n    \"zv-greeter@zolvane-local\": true\n  },\n"
              "  \"model\": \"opus\"\n}\n");
  }

  ScopedHome home_;
  ScopedEnv env_;
  TempDir tmp_;
  std::string project_;
};

// Without the claude program (the Claude home is pinned), so the
// deactivation leaves only the program's own step to the user.
class MixedProjectOffline : public MixedProject {
 protected:
  void SetUp() override {
    MixedProject::SetUp();
    env_.Set("ZOLVANE_CLAUDE_HOME", home_.home() + "/.claude");
  }
};

TEST_F(MixedProjectOffline, KeepsNativeRemovesOwnedPluginFilesAndReportsTheSnapshot) {
  EmitPlugin();
  EnableInSettings();
  // The user changed one plugin file: it stays.
  WriteFile(plugin() + "/skills/hello/SKILL.md", "my own words\n");
  const auto native_before = Tree(project_ + "/.zolvane");

  InstallModeRepairResult r;
  Error err = RepairMixedInstallModes(ctx::Context::Background(), project_, &r);
  ASSERT_FALSE(err) << err.Message();

  EXPECT_EQ(r.Repaired, std::vector<std::string>{"greeter"});
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.ProjectDir, project_);
  ASSERT_EQ(r.Snapshots.size(), 1u);
  ASSERT_EQ(r.Recovery.size(), 1u);
  EXPECT_EQ(r.Recovery[0].ID, r.Snapshots[0]);
  EXPECT_FALSE(r.Recovery[0].VerifyCommand.empty());

  // Native install untouched; plugin no longer enabled; the plugin's own
  // files gone, the changed one kept and reported.
  EXPECT_EQ(ReadFile(project_ + "/.claude/commands/greet.md"), "Say hello\n");
  EXPECT_EQ(Tree(project_ + "/.zolvane"), native_before);
  EXPECT_EQ(ReadFile(project_ + "/.claude/settings.json").find("zv-greeter"), std::string::npos)
      << ReadFile(project_ + "/.claude/settings.json");
  EXPECT_NE(ReadFile(project_ + "/.claude/settings.json").find("opus"), std::string::npos);
  EXPECT_FALSE(Exists(plugin() + "/.claude-plugin/plugin.json"));
  EXPECT_FALSE(Exists(plugin() + "/.zolvane/install-manifest.json"));
  EXPECT_EQ(ReadFile(plugin() + "/skills/hello/SKILL.md"), "my own words\n");

  auto has = [&](const std::string& needle) {
    return std::any_of(r.Warnings.begin(), r.Warnings.end(),
                       [&](const std::string& w) { return w.find(needle) != std::string::npos; });
  };
  EXPECT_TRUE(has("claude-code plugin cleanup preserved 1 user-modified file(s) under " + plugin()));
  EXPECT_TRUE(has(kitengine::kModeSwitchRestartWarning));
  EXPECT_TRUE(has("deactivate manually: claude plugin uninstall zv-greeter@zolvane-local --scope "
                  "project"));

  // A second run finds nothing left to repair and takes no snapshot.
  InstallModeRepairResult again;
  ASSERT_FALSE(RepairMixedInstallModes(ctx::Context::Background(), project_, &again));
  EXPECT_TRUE(again.Repaired.empty());
  EXPECT_TRUE(again.Snapshots.empty());
}

TEST_F(MixedProjectOffline, PluginTreeWithoutProvenanceIsDeactivatedButKept) {
  WriteFile(plugin() + "/skills/hello/SKILL.md", "hand made\n");
  EnableInSettings();
  const auto plugin_before = Tree(plugin());

  InstallModeRepairResult r;
  Error err = RepairMixedInstallModes(ctx::Context::Background(), project_, &r);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(r.Repaired, std::vector<std::string>{"greeter"});
  EXPECT_EQ(Tree(plugin()), plugin_before);
  EXPECT_NE(std::find(r.Warnings.begin(), r.Warnings.end(),
                      "preserved legacy plugin source tree because install provenance is "
                      "unavailable: " +
                          plugin()),
            r.Warnings.end());
  EXPECT_EQ(ReadFile(project_ + "/.claude/settings.json").find("zv-greeter"), std::string::npos);
}

TEST_F(MixedProjectOffline, OnlyOneModeActiveIsLeftAlone) {
  // Native only, and a plugin tree that is present but not enabled.
  EmitPlugin();
  const auto before = Tree(project_);
  InstallModeRepairResult r;
  ASSERT_FALSE(RepairMixedInstallModes(ctx::Context::Background(), project_, &r));
  EXPECT_TRUE(r.Repaired.empty());
  EXPECT_TRUE(r.Snapshots.empty());
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(Tree(project_), before);
}

TEST_F(MixedProjectOffline, AFailureAfterThePluginWasRemovedRestoresTheMixedStateExactly) {
  EmitPlugin();
  EnableInSettings();
  const auto before = Tree(project_);

  InstallModeRepairResult r;
  Error err;
  {
    zv::testing::ScopedFault fault("kitcmd.transition.plugin-removed=fail");
    err = RepairMixedInstallModes(ctx::Context::Background(), project_, &r);
  }
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("injected"), std::string::npos) << err.Message();
  // The error names the snapshot to restore from.
  ASSERT_EQ(r.Recovery.size(), 1u);
  EXPECT_NE(err.Message().find(r.Recovery[0].ID), std::string::npos) << err.Message();
  EXPECT_EQ(err.Message().find("automatic rollback refused"), std::string::npos) << err.Message();
  EXPECT_TRUE(r.Repaired.empty());
  EXPECT_EQ(Tree(project_), before);
}

TEST(RepairMixedInstallModesHome, TheHomeFolderAsProjectFindsNothing) {
  ScopedHome home;
  ScopedEnv env;
  env.Set("ZOLVANE_CLAUDE_HOME", home.home() + "/.claude");
  WriteFile(home.home() + "/.claude/settings.json",
            "{\"enabledPlugins\": {\"zv-greeter@zolvane-local\": true}}\n");
  InstallModeRepairResult r;
  ASSERT_FALSE(RepairMixedInstallModes(ctx::Context::Background(), home.home(), &r));
  EXPECT_TRUE(r.Repaired.empty());
  EXPECT_TRUE(r.Success);
  json::Value v = r.ToJSON();
  EXPECT_TRUE(v.as_object().Find("repaired")->is_null());
  EXPECT_EQ(v.as_object().Find("snapshots"), nullptr);
  EXPECT_EQ(v.as_object().Find("recovery"), nullptr);
}

// With Claude Code's own program: after the repair it no longer lists the
// plugin in the project, while the native files stay.
class MixedProjectWithClaude : public MixedProject {
 protected:
  void SetUp() override {
    program_ = zv::testing::ClaudeProgram();
    if (program_.empty())
      GTEST_SKIP() << "the claude program is not installed (ZV_TEST_CLAUDE_BIN names one)";
    MixedProject::SetUp();
    env_.Set("ZOLVANE_CLAUDE_BIN", program_);
    env_.Unset("ZOLVANE_CLAUDE_HOME");
    env_.Set("DISABLE_TELEMETRY", "1");
    env_.Set("DISABLE_AUTOUPDATER", "1");
    env_.Set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    claude_code::ClaudeCLILimits limits = claude_code::CurrentClaudeCLILimits();
    limits.list_timeout = std::chrono::seconds(90);
    limits.command_timeout = std::chrono::seconds(90);
    prev_ = claude_code::SetClaudeCLILimits(limits);
  }
  void TearDown() override {
    if (!program_.empty()) claude_code::SetClaudeCLILimits(prev_);
  }

  std::vector<std::string> Listed() {
    // Claude Code keeps a project install's record in the user's config folder.
    auto out = claude_code::RunClaudePluginList(ctx::Context::Background(),
                                                home_.home() + "/.claude", project_);
    EXPECT_TRUE(out.ok()) << out.error().Message();
    std::vector<std::string> ids;
    if (!out.ok()) return ids;
    auto list = json::Decode(*out);
    EXPECT_TRUE(list.ok() && list->is_array()) << *out;
    if (!list.ok() || !list->is_array()) return ids;
    for (const auto& p : list->as_array())
      if (p.GetString("scope") != "user") ids.push_back(p.GetString("id"));
    return ids;
  }

  std::string program_;
  claude_code::ClaudeCLILimits prev_;
};

TEST_F(MixedProjectWithClaude, ClaudeListsNoPluginAfterTheRepairAndNativeFilesStay) {
  EmitPlugin();
  claude_code::EmittedPluginActivation a;
  a.PluginName = "zv-greeter";
  framework::EmitRequest req;
  req.ProjectDir = project_;
  req.OutDir = project_;
  req.RequireActivation = true;
  auto act = claude_code::ActivateEmittedPlugin(ctx::Context::Background(), a, req);
  ASSERT_TRUE(act.ok()) << act.error().Message();
  ASSERT_EQ(Listed(), std::vector<std::string>{"zv-greeter@zolvane-project"});

  InstallModeRepairResult r;
  Error err = RepairMixedInstallModes(ctx::Context::Background(), project_, &r);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(r.Repaired, std::vector<std::string>{"greeter"});
  EXPECT_TRUE(Listed().empty());
  EXPECT_EQ(ReadFile(project_ + "/.claude/commands/greet.md"), "Say hello\n");
  EXPECT_TRUE(Exists(project_ + "/.zolvane/adapters/claude-code/greeter/.zolvane/"
                                "install-manifest.json"));
  EXPECT_FALSE(Exists(plugin() + "/skills/hello/SKILL.md"));
  for (const auto& w : r.Warnings) EXPECT_EQ(w.find("deactivate manually"), std::string::npos) << w;
}

}  // namespace
}  // namespace zv::kitcmd
