/*
 * Exercises the clean-up of a plugin-mode install whose plugin is no longer there: the marketplace
 * entry, the enablement in settings.json and an empty plugin folder. The fixture seeds a temporary
 * Claude home with both documents, and a test changes one condition before calling
 * RemoveClaudePluginModeResidue. The result carries an error, a changed flag and notices for the
 * user, and the tests compare these with what is left on disk. A plugin.json in the plugin folder
 * means the plugin is present, and then nothing may be touched.
 */
#include "adapters/claude_code/plugin_moderesidue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using zv::testing::ReadFile;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Uses lstat so that a link counts as present even when its target is gone. A failed lstat of
// whatever kind reads as absent.
bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// The demo plugin is the sole entry, so taking it out leaves nothing worth keeping and the whole
// file is expected to go.
constexpr const char* kMarket =
    "{\"name\":\"zolvane-local\",\"owner\":{\"name\":\"Zolvane\"},\"plugins\":[{\"name\":\"zv-"
    "demo\",\"source\":\"./zv-demo\"}]}\n";
// The enablement key joins the plugin and marketplace names with "@". "theme" stands for a user
// setting that has to survive the clean-up.
constexpr const char* kSettings =
    "{\"enabledPlugins\":{\"zv-demo@zolvane-local\":true},\"extraKnownMarketplaces\":{\"zolvane-"
    "local\":{\"source\":{\"source\":\"directory\",\"path\":\"/x\"}}},\"theme\":\"dark\"}\n";

class PluginModeResidue : public ::testing::Test {
 protected:
  void SetUp() override {
    // A value inherited from the developer's shell would move the plugins root away from the
    // seeded home.
    env_.Unset("ZOLVANE_PLUGIN_DIR");
    claude_ = home_.home() + "/.claude";
    env_.Set("ZOLVANE_CLAUDE_HOME", claude_);
    WriteFile(claude_ + "/plugins/.claude-plugin/marketplace.json", kMarket);
    WriteFile(claude_ + "/settings.json", kSettings);
  }
  ScopedHome home_;
  ScopedEnv env_;
  std::string claude_;
};

TEST_F(PluginModeResidue, PresentPluginIsLeftAlone) {
  // An empty JSON object is enough: the content of plugin.json plays no part in this outcome.
  WriteFile(claude_ + "/plugins/zv-demo/.claude-plugin/plugin.json", "{}");
  auto r = RemoveClaudePluginModeResidue("", "demo");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_FALSE(r.changed);
  EXPECT_TRUE(r.notices.empty());
  EXPECT_EQ(ReadFile(claude_ + "/plugins/.claude-plugin/marketplace.json"), kMarket);
  EXPECT_EQ(ReadFile(claude_ + "/settings.json"), kSettings);
}

TEST_F(PluginModeResidue, MissingPluginFolderStillLosesEntryAndEnablement) {
  auto r = RemoveClaudePluginModeResidue("", "demo");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(r.changed);
  // The marketplace held nothing else, so the document goes.
  EXPECT_FALSE(Exists(claude_ + "/plugins/.claude-plugin/marketplace.json"));
  const std::string settings = ReadFile(claude_ + "/settings.json");
  EXPECT_EQ(settings.find("zv-demo"), std::string::npos) << settings;
  // The registration goes too, because no other enablement key refers to that marketplace.
  EXPECT_EQ(settings.find("extraKnownMarketplaces"), std::string::npos) << settings;
  EXPECT_NE(settings.find("\"theme\""), std::string::npos);
}

TEST_F(PluginModeResidue, PluginFolderIsRemovedOnlyWhenEmpty) {
  ::mkdir((claude_ + "/plugins/zv-demo").c_str(), 0750);
  // Naming the home outright reaches the same folder as the empty argument does through
  // ZOLVANE_CLAUDE_HOME.
  auto r = RemoveClaudePluginModeResidue(claude_, "demo");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(r.changed);
  EXPECT_FALSE(Exists(claude_ + "/plugins/zv-demo"));

  WriteFile(claude_ + "/plugins/zv-demo/notes.txt", "mine");
  r = RemoveClaudePluginModeResidue(claude_, "demo");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_FALSE(r.changed);  // entry and enablement are already gone
  ASSERT_EQ(r.notices.size(), 1u);
  // A folder holding user files is reported, not treated as a failure: err stays unset and the
  // notice names the full path.
  EXPECT_EQ(r.notices[0], "claude-code: left non-empty plugin dir \"" + claude_ +
                              "/plugins/zv-demo\" in place (no plugin.json); review manually");
  EXPECT_TRUE(Exists(claude_ + "/plugins/zv-demo/notes.txt"));
}

// A value of false is the user's own choice, so the key stays, and while it stays the marketplace
// it refers to must remain registered.
TEST_F(PluginModeResidue, DisabledEnablementKeepsTheRegistration) {
  const std::string disabled =
      "{\"enabledPlugins\":{\"zv-demo@zolvane-local\":false},\"extraKnownMarketplaces\":{"
      "\"zolvane-local\":{}}}\n";
  WriteFile(claude_ + "/settings.json", disabled);
  auto r = RemoveClaudePluginModeResidue("", "demo");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(r.changed);  // the marketplace entry went
  EXPECT_EQ(ReadFile(claude_ + "/settings.json"), disabled);
}

TEST_F(PluginModeResidue, WronglyTypedEnablementStopsWithTheValidationFailure) {
  WriteFile(claude_ + "/settings.json", "{\"enabledPlugins\":[]}\n");
  auto r = RemoveClaudePluginModeResidue("", "demo");
  ASSERT_TRUE(r.err);
  // The steps are not undone on failure, so a caller has to read changed even when err is set.
  EXPECT_TRUE(r.changed);  // the marketplace step already removed the entry
  EXPECT_NE(r.err.Message().find("enabledPlugins"), std::string::npos) << r.err.Message();
  EXPECT_EQ(ReadFile(claude_ + "/settings.json"), "{\"enabledPlugins\":[]}\n");
}

TEST_F(PluginModeResidue, ConfiguredPluginsRootIsWhereThePluginIsLookedFor) {
  TempDir root;
  // Only the plugins root moves; settings.json is still taken from the Claude home.
  env_.Set("ZOLVANE_PLUGIN_DIR", root.path());
  WriteFile(root.Join(".claude-plugin/marketplace.json"), kMarket);
  ::mkdir(root.Join("zv-demo").c_str(), 0750);
  auto r = RemoveClaudePluginModeResidue("", "demo");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(r.changed);
  EXPECT_FALSE(Exists(root.Join(".claude-plugin/marketplace.json")));
  EXPECT_FALSE(Exists(root.Join("zv-demo")));
  // The Claude home's own marketplace is not this root's.
  EXPECT_EQ(ReadFile(claude_ + "/plugins/.claude-plugin/marketplace.json"), kMarket);
  EXPECT_EQ(ReadFile(claude_ + "/settings.json").find("zv-demo"), std::string::npos);
}

}  // namespace
}  // namespace zv::claude_code
