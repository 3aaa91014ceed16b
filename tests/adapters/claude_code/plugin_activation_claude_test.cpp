// Activation with Claude Code's own claude program: after ActivatePlugin,
// at user and at project scope, `claude plugin list --json` reports the
// kit's plugin enabled at the emitted version. Runs only where the program
// is installed; ZV_TEST_CLAUDE_BIN may name it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "adapters/claude_code/claudecli_runner.h"
#include "adapters/claude_code/plugin_activation.h"
#include "adapters/claude_code/plugin_activation_files.h"
#include "adapters/claude_code/plugin_package.h"
#include "adapters/claude_code/pluginstate.h"
#include "base/ctx/context.h"
#include "base/json/json.h"
#include "support/agent_programs.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;

class ActivationWithClaude : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string program = zv::testing::ClaudeProgram();
    if (program.empty())
      GTEST_SKIP() << "the claude program is not installed (ZV_TEST_CLAUDE_BIN names one)";
    env_.Set("ZOLVANE_CLAUDE_BIN", program);
    env_.Unset("ZOLVANE_CLAUDE_HOME");
    env_.Unset("ZOLVANE_PLUGIN_DIR");
    env_.Set("DISABLE_TELEMETRY", "1");
    env_.Set("DISABLE_AUTOUPDATER", "1");
    env_.Set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    ClaudeCLILimits limits = CurrentClaudeCLILimits();
    limits.list_timeout = std::chrono::seconds(90);
    limits.command_timeout = std::chrono::seconds(90);
    prev_ = SetClaudeCLILimits(limits);
  }
  void TearDown() override { SetClaudeCLILimits(prev_); }

  // Emits the plugin zv-greeter into the marketplace root; answers its version.
  std::string Emit(const std::string& market, const std::string& body = "Say hello.\n") {
    const std::string plugin = market + "/zv-greeter";
    auto tree = PluginTree::Open(plugin);
    EXPECT_TRUE(tree.ok()) << tree.error().Message();
    if (!tree.ok()) return {};
    const std::string skill = plugin + "/skills/hello/SKILL.md";
    EXPECT_FALSE(tree->MkdirParent(skill));
    EXPECT_FALSE(WriteRootFileAtomicWithPolicy(
        tree->AnchoredRoot(), "skills/hello/SKILL.md",
        "---\nname: hello\ndescription: Says hello\n---\n" + body, 0600, true));
    auto digest = tree->ContentDigest({skill}, {});
    EXPECT_TRUE(digest.ok());
    kitloader::Kit kit;
    kit.Name = "greeter";
    kit.Version = "1.2.0";
    kit.Description = "Greets";
    auto manifest = BuildPluginManifestWithContentDigest(kit, *digest);
    EXPECT_TRUE(manifest.ok());
    EXPECT_FALSE(tree->MkdirParent(plugin + "/.claude-plugin/plugin.json"));
    EXPECT_FALSE(WriteRootFileAtomicWithPolicy(tree->AnchoredRoot(), ".claude-plugin/plugin.json",
                                               *manifest, 0600, true));
    return PluginManifestVersion("1.2.0", *digest);
  }

  void ExpectListed(const std::string& claude_dir, const std::string& project,
                    const std::string& version, const std::string& id = "zv-greeter@zolvane-local") {
    auto out = RunClaudePluginList(ctx::Context::Background(), claude_dir, project);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    auto list = json::Decode(*out);
    ASSERT_TRUE(list.ok()) << *out;
    ASSERT_TRUE(list->is_array()) << *out;
    const json::Value* found = nullptr;
    for (const auto& p : list->as_array())
      if (p.GetString("id") == id) found = &p;
    ASSERT_NE(found, nullptr) << *out;
    EXPECT_EQ(found->GetString("version"), version) << *out;
    ASSERT_NE(found->Get("enabled"), nullptr) << *out;
    EXPECT_TRUE(found->Get("enabled")->as_bool()) << *out;
  }

  ScopedHome home_;
  ScopedEnv env_;
  ClaudeCLILimits prev_;
};

TEST_F(ActivationWithClaude, UserScope) {
  const std::string claude = home_.home() + "/.claude";
  const std::string version = Emit(claude + "/plugins");
  Error err = ActivatePlugin(ctx::Context::Background(), "zv-greeter", ActivationConfig{});
  ASSERT_FALSE(err) << err.Message();
  ExpectListed(claude, "", version);
  // A second activation of the same version changes nothing and succeeds.
  err = ActivatePlugin(ctx::Context::Background(), "zv-greeter", ActivationConfig{});
  ASSERT_FALSE(err) << err.Message();
  ExpectListed(claude, "", version);
  // New content is a new version, which the activation has Claude Code update to.
  const std::string next = Emit(claude + "/plugins", "Say hello twice.\n");
  ASSERT_NE(next, version);
  err = ActivatePlugin(ctx::Context::Background(), "zv-greeter", ActivationConfig{});
  ASSERT_FALSE(err) << err.Message();
  ExpectListed(claude, "", next);
}

TEST_F(ActivationWithClaude, ProjectScope) {
  TempDir project;
  const std::string version = Emit(project.path());
  ActivationConfig cfg;
  cfg.Scope = "project";
  cfg.ProjectDir = project.path();
  Error err = ActivatePlugin(ctx::Context::Background(), "zv-greeter", cfg);
  ASSERT_FALSE(err) << err.Message();
  // Claude Code records it in the user's config folder, under the project's
  // own marketplace name, and keeps nothing of its state in the project.
  ExpectListed(home_.home() + "/.claude", project.path(), version, "zv-greeter@zolvane-project");
  EXPECT_FALSE(std::filesystem::exists(project.path() + "/.claude/plugins"));
  EXPECT_FALSE(std::filesystem::exists(project.path() + "/.claude/.claude.json"));
}

}  // namespace
}  // namespace zv::claude_code
