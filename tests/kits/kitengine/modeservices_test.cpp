// The install-mode transaction over the real Claude Code homes and kit
// paths: what it captures follows the environment, and a failed switch is
// undone.
#include "kits/kitengine/modeservices.h"

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "support/backups_fixture.h"

namespace zv::kitengine {
namespace {

namespace fs = std::filesystem;
using backups::testing::Bg;
using backups::testing::Tree;
using zv::testing::WriteFile;

// Starts from a native install in the user's home and a project, lets the transaction capture
// both, imitates a half-done switch by hand and then expects the rollback to restore each tree.
TEST(InstallModeServices, RootsFollowTheHomesAndAFailedSwitchIsUndone) {
  backups::testing::Home home;
  const std::string claude = home.claude();
  const std::string project = home.Join("proj");
  WriteFile(claude + "/settings.json", "{}\n");
  WriteFile(claude + "/skills/demo/SKILL.md", "native\n");
  WriteFile(home.zolvane() + "/adapters/claude-code/demo/.zolvane/install-manifest.json", "{}\n");
  WriteFile(project + "/.claude/settings.json", "{\"a\":1}\n");

  InstallRequest init;
  init.kitName = "demo";
  init.targets = {"claude-code"};
  // The padding is deliberate: the project roots expected below carry no spaces, so they appear
  // only if the path is trimmed.
  init.baseDir = "  " + project + "  ";
  init.capabilityOptions.PluginDelivery.SwitchToPlugin = true;
  init.noBackup = false;
  installtxn::InstallModeTransactionOperation op;
  // The operation is built from the install request through the production mapping, so the checks
  // that follow also guard the fields it carries over.
  op.params = InstallModeParamsOf(init);
  EXPECT_EQ(op.params.kitName, "demo");
  EXPECT_TRUE(op.params.switchToPlugin);
  EXPECT_EQ(op.params.targets, init.targets);
  op.pending.Kind = "native-to-plugin";
  op.parentDir = claude;

  auto txn = installtxn::BeginInstallModeTransaction(Bg(), {op},
                                                     InstallModeServicesFromAdapters());
  ASSERT_TRUE(txn.ok()) << txn.error().Message();
  const std::vector<std::string>& roots = (*txn)->Roots();
  auto has = [&](const std::string& p) {
    return std::find(roots.begin(), roots.end(), p) != roots.end();
  };
  EXPECT_TRUE(has(claude));
  EXPECT_TRUE(has(claude + "/zv-demo"));  // the plugin output under the parent
  EXPECT_TRUE(has(home.zolvane() + "/adapters/claude-code/demo"));
  EXPECT_TRUE(has(project + "/.claude"));  // baseDir trimmed
  EXPECT_TRUE(has(project + "/.claude-plugin"));
  // The folder in the middle has a 32-digit hexadecimal name that the test does not compute, so it
  // checks the form and requires exactly one such root.
  const std::regex ownership(home.zolvane() + "/runtime-ownership/[0-9a-f]{32}/zv-demo");
  EXPECT_EQ(std::count_if(roots.begin(), roots.end(),
                          [&](const std::string& r) { return std::regex_match(r, ownership); }),
            1);

  // Both baselines must be taken before the edits below, as they are what the rollback is measured
  // against.
  const auto claude_before = Tree(claude);
  const auto project_before = Tree(project);
  // The three edits cover the three things a rollback must undo: a deleted folder, a changed file
  // and a file that did not exist before.
  fs::remove_all(claude + "/skills/demo");
  WriteFile(project + "/.claude/settings.json", "{\"enabledPlugins\":{}}\n");
  WriteFile(project + "/.claude-plugin/marketplace.json", "{}\n");
  // The state after the edits is recorded before the rollback is asked for. A true `Error` would
  // mean failure, hence the negated check.
  ASSERT_FALSE((*txn)->RecordPostImages());
  Error err = (*txn)->Rollback(Bg());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Tree(claude), claude_before);
  EXPECT_EQ(Tree(project), project_before);
}

}  // namespace
}  // namespace zv::kitengine
