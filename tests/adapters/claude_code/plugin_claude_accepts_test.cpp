// Claude Code itself reads the plugin package and the local marketplace as
// emitted: `claude plugin marketplace add` accepts the marketplace folder,
// `claude plugin install` installs the kit's plugin from it, and
// `claude plugin list --json` reports it with the manifest's version. Runs
// only where the claude program is installed; ZV_TEST_CLAUDE_BIN may name it.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "adapters/claude_code/emitter.h"
#include "adapters/claude_code/plugin_activation.h"
#include "adapters/claude_code/plugin_settings.h"
#include "base/json/json.h"
#include "plugin_kit_fixture.h"
#include "support/agent_programs.h"
#include "support/claude_fake_node.h"
#include "support/scoped_env.h"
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

// The package is the one the emitter writes for a project install, from a
// kit with one of every export, listed in the project's local marketplace.
TEST_F(ClaudeCodePlugin, InstallsTheEmittedPluginFromTheLocalMarketplace) {
  zv::testing::ScopedEnv env;
  env.Set("ZOLVANE_CLAUDE_HOME", home_.home() + "/.claude");
  env.Set("ZOLVANE_QUIET_EMITTER", "1");
  env.Unset("ZOLVANE_PLUGIN_DIR");
  testfixture::FakeNode node(true);
  const std::string market = dir_.Join("project");
  auto req = testfixture::PluginKitRequest(dir_.Join("kits"), market,
                                           runtimeinfo::Destination::kPluginProject);
  req.ProjectDir = market;
  Emitter emitter;
  auto rep = emitter.Emit(ctx::Context::Background(), req);
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  const std::string version = ReadEmittedPluginVersion(market + "/zv-demo");
  ASSERT_EQ(version.rfind("1.4.0+", 0), 0u) << version;
  ASSERT_FALSE(UpsertMarketplaceEntryAt(market, "zv-demo", "zolvane-local", nullptr));

  Claude({"plugin", "marketplace", "add", market});
  Claude({"plugin", "install", "zv-demo@zolvane-local"});
  const std::string listed = Claude({"plugin", "list", "--json"});
  auto list = json::Decode(listed);
  ASSERT_TRUE(list.ok()) << list.error().Message() << "\n" << listed;
  ASSERT_TRUE(list->is_array());
  const json::Value* found = nullptr;
  for (const auto& p : list->as_array())
    if (p.GetString("id") == "zv-demo@zolvane-local") found = &p;
  ASSERT_NE(found, nullptr) << listed;
  EXPECT_EQ(found->GetString("version"), version);
  EXPECT_EQ(found->Get("enabled")->as_bool(), true);

  // What Claude Code installed is the emitted package, file for file.
  std::map<std::string, std::string> emitted, installed;
  for (const auto& [path, e] : testfixture::SnapshotTree(market + "/zv-demo"))
    if (e.kind == 'f') emitted[path] = e.data;
  ASSERT_FALSE(found->GetString("installPath").empty()) << listed;
  for (const auto& [path, e] : testfixture::SnapshotTree(found->GetString("installPath")))
    if (e.kind == 'f') installed[path] = e.data;
  EXPECT_EQ(installed, emitted);
}

}  // namespace
}  // namespace zv::claude_code
