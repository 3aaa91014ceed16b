// Claude Code itself reads the plugin package and the local marketplace as
// emitted: `claude plugin marketplace add` accepts the marketplace folder,
// `claude plugin install` installs the kit's plugin from it, and
// `claude plugin list --json` reports it with the manifest's version. Runs
// only where the claude program is installed; ZV_TEST_CLAUDE_BIN may name it.

#include <gtest/gtest.h>

#include "adapters/claude_code/plugin_activation_files.h"
#include "adapters/claude_code/plugin_package.h"
#include "adapters/claude_code/plugin_settings.h"
#include "base/json/json.h"
#include "support/agent_programs.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using zv::testing::ScopedHome;
using zv::testing::TempDir;

class ClaudeCodePlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = zv::testing::ClaudeProgram();
    if (program_.empty())
      GTEST_SKIP() << "the claude program is not installed (ZV_TEST_CLAUDE_BIN names one)";
  }

  std::string Claude(const std::vector<std::string>& args) {
    return zv::testing::RunClaudeOffline(program_, home_.home(), home_.home() + "/.claude",
                                         dir_.path(), args);
  }

  ScopedHome home_;
  TempDir dir_;
  std::string program_;
};

TEST_F(ClaudeCodePlugin, InstallsTheEmittedPluginFromTheLocalMarketplace) {
  const std::string market = dir_.Join("plugins");
  const std::string plugin = market + "/zv-greeter";
  auto tree = PluginTree::Open(plugin);
  ASSERT_TRUE(tree.ok()) << tree.error().Message();
  const std::string skill = plugin + "/skills/hello/SKILL.md";
  ASSERT_FALSE(tree->MkdirParent(skill));
  ASSERT_FALSE(WriteRootFileAtomicWithPolicy(
      tree->root(), "skills/hello/SKILL.md",
      "---\nname: hello\ndescription: Says hello\n---\nSay hello.\n", 0600, true));
  auto digest = tree->ContentDigest({skill}, {});
  ASSERT_TRUE(digest.ok());
  kitloader::Kit kit;
  kit.Name = "greeter";
  kit.Version = "1.2.0";
  kit.Description = "Greets";
  auto manifest = BuildPluginManifestWithContentDigest(kit, *digest);
  ASSERT_TRUE(manifest.ok());
  ASSERT_FALSE(tree->MkdirParent(plugin + "/.claude-plugin/plugin.json"));
  ASSERT_FALSE(WriteRootFileAtomicWithPolicy(tree->root(), ".claude-plugin/plugin.json", *manifest,
                                             0600, true));
  ASSERT_FALSE(UpsertMarketplaceEntryAt(market, "zv-greeter", "zolvane-local", nullptr));

  Claude({"plugin", "marketplace", "add", market});
  Claude({"plugin", "install", "zv-greeter@zolvane-local"});
  auto list = json::Decode(Claude({"plugin", "list", "--json"}));
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_TRUE(list->is_array());
  const json::Value* found = nullptr;
  for (const auto& p : list->as_array())
    if (p.GetString("id") == "zv-greeter@zolvane-local") found = &p;
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->GetString("version"), PluginManifestVersion("1.2.0", *digest));
  EXPECT_EQ(found->Get("enabled")->as_bool(), true);
}

}  // namespace
}  // namespace zv::claude_code
