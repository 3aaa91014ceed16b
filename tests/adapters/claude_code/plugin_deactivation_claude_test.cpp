// Activation after an emission and then deactivation, at project scope, with
// Claude Code's own claude program: the project's .claude folder ends as it
// was before the activation, apart from what the user changed meanwhile.
// Runs only where the program is installed; ZV_TEST_CLAUDE_BIN may name it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "adapters/claude_code/claudecli_runner.h"
#include "adapters/claude_code/plugin_activation.h"
#include "adapters/claude_code/plugin_activation_files.h"
#include "adapters/claude_code/plugin_deactivation.h"
#include "adapters/claude_code/plugin_package.h"
#include "adapters/claude_code/pluginstate.h"
#include "adapters/claude_code/projectruntime_record.h"
#include "adapters/framework/emit.h"
#include "base/ctx/context.h"
#include "base/json/json.h"
#include "platform/procx/procx.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using zv::testing::ReadFile;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// The variable wins over the search path and is returned as given, without a check that the file
// exists; an empty value counts as unset. An empty result means there is no program to test with.
std::string ClaudeProgram() {
  if (const char* bin = std::getenv("ZV_TEST_CLAUDE_BIN"); bin != nullptr && *bin != '\0')
    return bin;
  auto found = procx::LookPath("claude");
  return found.ok() ? *found : std::string();
}

// lstat looks at the entry itself, so a link whose target is gone still counts as left behind.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Every entry below dir with its mode, and a file's bytes.
std::map<std::string, std::string> Tree(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  // A missing folder gives an empty map, the same as an empty one, so a check that must tell the
  // two apart needs Exists as well.
  if (!Exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // st_mode holds the type bits beside the permissions, so a file replaced by a folder shows up
    // as a difference. A link is compared by its mode only, not by its target.
    std::string v = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) v += ":" + ReadFile(it->path().string());
    out[fs::relative(it->path(), dir).string()] = v;
  }
  return out;
}

class DeactivationWithClaude : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string program = ClaudeProgram();
    if (program.empty())
      GTEST_SKIP() << "the claude program is not installed (ZV_TEST_CLAUDE_BIN names one)";
    env_.Set("ZOLVANE_CLAUDE_BIN", program);
    // A value inherited from the shell that runs the tests would otherwise reach the code under
    // test.
    env_.Unset("ZOLVANE_CLAUDE_HOME");
    env_.Unset("ZOLVANE_PLUGIN_DIR");
    env_.Set("DISABLE_TELEMETRY", "1");
    env_.Set("DISABLE_AUTOUPDATER", "1");
    env_.Set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    ClaudeCLILimits limits = CurrentClaudeCLILimits();
    limits.list_timeout = std::chrono::seconds(90);
    limits.command_timeout = std::chrono::seconds(90);
    // The setter hands back the limits in force until now. They live outside the fixture, so
    // without the reset in TearDown the 90 seconds would stay for later tests in the same process.
    prev_ = SetClaudeCLILimits(limits);
    char buf[PATH_MAX];
    // Resolves links in the temporary path, as on systems where /tmp is one. A failure here is
    // fatal and keeps the test body from running with an empty project_, which would turn its
    // paths into ones below the file system root.
    ASSERT_NE(::realpath(tmp_.path().c_str(), buf), nullptr);
    project_ = buf;
  }
  void TearDown() override { SetClaudeCLILimits(prev_); }

  // Emits the plugin zv-greeter into the project, as the emitter does in
  // plugin mode.
  void Emit() {
    const std::string plugin = project_ + "/zv-greeter";
    auto tree = PluginTree::Open(plugin);
    ASSERT_TRUE(tree.ok()) << tree.error().Message();
    const std::string skill = plugin + "/skills/hello/SKILL.md";
    ASSERT_FALSE(tree->MkdirParent(skill));
    ASSERT_FALSE(WriteRootFileAtomicWithPolicy(tree->AnchoredRoot(), "skills/hello/SKILL.md",
                                               "---\nname: hello\ndescription: Says hello\n---\n",
                                               0600, true));
    // The digest is taken over the skill file alone and before plugin.json exists, because the
    // manifest is built from it. A new package file has to be written and listed here before this
    // step.
    auto digest = tree->ContentDigest({skill}, {});
    ASSERT_TRUE(digest.ok());
    kitloader::Kit kit;
    kit.Name = "greeter";
    kit.Version = "1.2.0";
    kit.Description = "Greets";
    auto manifest = BuildPluginManifestWithContentDigest(kit, *digest);
    ASSERT_TRUE(manifest.ok());
    ASSERT_FALSE(tree->MkdirParent(plugin + "/.claude-plugin/plugin.json"));
    ASSERT_FALSE(WriteRootFileAtomicWithPolicy(tree->AnchoredRoot(), ".claude-plugin/plugin.json",
                                               *manifest, 0600, true));
  }

  // Needs a package from Emit. The Listed check at the end proves that the program knows the
  // plugin, so that a later "not listed" really is the work of the deactivation.
  void Activate() {
    EmittedPluginActivation a;
    a.PluginName = "zv-greeter";
    framework::EmitRequest req;
    req.ProjectDir = project_;
    req.OutDir = project_;
    req.RequireActivation = true;
    auto r = ActivateEmittedPlugin(ctx::Context::Background(), a, req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_TRUE(Listed());
  }

  // The record's path is worked out from the project and the plugin name, not handed over by
  // Activate, so this works after each activation. The function returns a value, which rules out
  // ASSERT macros; hence EXPECT with an empty path as the fallback.
  Error Deactivate() {
    ActivationConfig cfg;
    cfg.Scope = "project";
    cfg.ProjectDir = project_;
    auto record = ProjectRuntimeOwnershipPath(project_, "zv-greeter");
    EXPECT_TRUE(record.ok());
    cfg.RuntimeOwnershipPath = record.ok() ? *record : std::string();
    return DeactivatePlugin(ctx::Context::Background(), "zv-greeter", cfg);
  }

  // A failed call or a reply that is no JSON array is recorded as a test failure before false is
  // returned, so a broken listing can't pass for an uninstalled plugin.
  bool Listed() {
    // Claude Code keeps a project install's record in the user's config folder.
    auto out =
        RunClaudePluginList(ctx::Context::Background(), home_.home() + "/.claude", project_);
    EXPECT_TRUE(out.ok()) << out.error().Message();
    if (!out.ok()) return false;
    auto list = json::Decode(*out);
    EXPECT_TRUE(list.ok() && list->is_array()) << *out;
    if (!list.ok() || !list->is_array()) return false;
    for (const auto& p : list->as_array())
      if (p.GetString("id") == "zv-greeter@zolvane-project") return true;
    return false;
  }

  ScopedHome home_;
  ScopedEnv env_;
  TempDir tmp_;
  std::string project_;
  ClaudeCLILimits prev_;
};

TEST_F(DeactivationWithClaude, ProjectClaudeFolderEndsAsBeforeActivation) {
  WriteFile(project_ + "/.claude/agents/reviewer.md", "review carefully\n");
  WriteFile(project_ + "/.claude/settings.json", "{\n  \"model\": \"opus\"\n}\n");
  const auto before = Tree(project_ + "/.claude");
  Emit();
  Activate();
  Error err = Deactivate();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Tree(project_ + "/.claude"), before);
  EXPECT_FALSE(Exists(project_ + "/.claude-plugin"));
  EXPECT_FALSE(Listed());
  auto record = ProjectRuntimeOwnershipPath(project_, "zv-greeter");
  ASSERT_TRUE(record.ok());
  EXPECT_FALSE(Exists(*record));
}

// No settings file exists at first, so the activation creates it and the deactivation has to
// delete it, not leave an empty document. The second round reuses the package of the single Emit.
TEST_F(DeactivationWithClaude, LifecycleCreatedSettingsGoOnlyWhileTheyHoldWhatZvWrote) {
  Emit();
  Activate();
  ASSERT_TRUE(Exists(project_ + "/.claude/settings.json"));
  Error err = Deactivate();

  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(Exists(project_ + "/.claude/settings.json"));

  // Again, with the user's own setting added after the activation: that
  // stays, and only the plugin's members go.
  Activate();
  auto doc = LoadClaudeSettingsRaw(project_ + "/.claude/settings.json");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  doc->Set("model", json::Value("opus"));
  WriteFile(project_ + "/.claude/settings.json", EncodeClaudeSettings(*doc));
  err = Deactivate();
  ASSERT_FALSE(err) << err.Message();
  // Only the user's member is left: the emptied enabledPlugins and extraKnownMarketplaces objects
  // must go along with the entries they held.
  EXPECT_EQ(ReadFile(project_ + "/.claude/settings.json"), "{\n  \"model\": \"opus\"\n}\n");
  EXPECT_FALSE(Listed());
}

}  // namespace
}  // namespace zv::claude_code
