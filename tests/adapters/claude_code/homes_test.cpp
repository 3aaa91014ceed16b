/*
 * Exercises how a kit's install state is read back from disk: resolving the home directories,
 * detecting native, plugin and project installs, and discovering kit names. Tests lay out marker
 * files, settings and directories under a temporary home, then query them, mostly with empty home
 * arguments so that the environment prepared by the fixture decides where to look. Some tests
 * change that layout between calls, so the order of their steps matters.
 */
#include "adapters/claude_code/installmodes.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "adapters/framework/homes.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// A marker that parses as JSON, which detection requires: a malformed one makes the whole call
// fail rather than report no install.
const char* kMarker =
    "{\"version\":1,\"installed_at\":\"2026-01-02T03:04:05Z\",\"kit_hash\":\"\",\"install_id\":"
    "\"i\"}";

// Members are destroyed in reverse order, so env goes before home and must stay declared after it.
class HomesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points empty home arguments at the temporary tree instead of the Claude home of whoever runs
    // the tests.
    env.Set("ZOLVANE_CLAUDE_HOME", home.home() + "/.claude");
    env.Unset("ZOLVANE_PLUGIN_DIR");
    claude = home.home() + "/.claude";
    product = home.zolvane_home();
  }
  // The members text is pasted in as raw JSON, so callers supply quoted keys, values and
  // separating commas themselves. Calling again for the same path is meant to replace the earlier
  // settings.
  void Enable(const std::string& settings, const std::string& members) {
    WriteFile(settings, "{\"enabledPlugins\":{" + members + "}}");
  }
  ScopedHome home;
  ScopedEnv env;
  std::string claude, product;
};

TEST_F(HomesTest, ResolvesTheHomes) {
  EXPECT_EQ(*framework::ResolveZolvaneHome(""), product);
  // An explicit relative path comes back as given, not made absolute.
  EXPECT_EQ(*framework::ResolveZolvaneHome("rel/home"), "rel/home");
  EXPECT_EQ(*framework::ResolveClaudeHome(""), claude);
  EXPECT_EQ(*framework::ResolvePluginsRoot(""), claude + "/plugins");
  EXPECT_EQ(*framework::ResolvePluginsRoot("/c"), "/c/plugins");
  EXPECT_EQ(*framework::NativeMetadataDir("", "demo"), product + "/adapters/claude-code/demo");
  // With an empty argument and these three variables gone, there is nothing left to derive a home
  // from, so resolving must fail.
  env.Unset("ZOLVANE_HOME");
  env.Unset("HOME");
  env.Unset("USERPROFILE");
  auto none = framework::ResolveZolvaneHome("");
  ASSERT_FALSE(none.ok());
  // Searching backwards from position 0 can match nowhere but the start, so this is a prefix test.
  EXPECT_EQ(none.error().Message().rfind("resolve Zolvane home: ", 0), 0u);
}

TEST_F(HomesTest, NativeGlobalInstall) {
  WriteFile(claude + "/.zolvane-managed", kMarker);
  WriteFile(product + "/adapters/claude-code/demo/.zolvane/install-manifest.json", "{}");
  // The blanks around the name are trimmed before it is used, giving demo and the reference
  // zv-demo@zolvane-local.
  auto m = DetectInstallModes("", "", " demo ");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->KitName, "demo");
  EXPECT_EQ(m->PluginRef, "zv-demo@zolvane-local");
  EXPECT_TRUE(m->NativeActive);
  EXPECT_TRUE(m->GlobalNativeActive);
  EXPECT_FALSE(m->PluginEnabled);
  EXPECT_FALSE(m->PluginTreePresent);
  EXPECT_EQ(m->Evidence, (std::vector<std::string>{
                             "Zolvane marker " + claude + "/.zolvane-managed",
                             "native metadata " + product + "/adapters/claude-code/demo"}));
}

TEST_F(HomesTest, PluginInstallAndStringTrueDoesNotEnable) {
  ::mkdir(claude.c_str(), 0750);
  // The value here is the JSON string "true", not the boolean, and must not count as enabled.
  Enable(claude + "/settings.json", "\"zv-demo@zolvane-local\":\"true\"");
  auto m = DetectInstallModes("", "", "demo");
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->PluginEnabled);
  Enable(claude + "/settings.json", "\"zv-demo@zolvane-local\":true");
  ::mkdir((claude + "/plugins").c_str(), 0750);
  ::mkdir((claude + "/plugins/zv-demo").c_str(), 0750);
  m = DetectInstallModes("", "", "demo");
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->PluginEnabled);
  // An empty zv-demo directory is enough for the tree to count as present.
  EXPECT_TRUE(m->PluginTreePresent);
  EXPECT_FALSE(m->NativeActive);
}

TEST_F(HomesTest, MixedInstallEvidenceInByteOrder) {
  WriteFile(claude + "/.zolvane-managed", kMarker);
  // Any file will do, since the metadata directory just has to be non-empty.
  WriteFile(product + "/adapters/claude-code/demo/x", "");
  Enable(claude + "/settings.json", "\"zv-demo@zolvane-local\":true");
  ::mkdir((claude + "/plugins").c_str(), 0750);
  ::mkdir((claude + "/plugins/zv-demo").c_str(), 0750);
  auto m = DetectInstallModes("", "", "demo");
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->NativeActive && m->PluginEnabled && m->PluginTreePresent);
  // Byte order sorts the uppercase Z (0x5A) ahead of the lowercase e, n and p that start the other
  // three lines.
  ASSERT_EQ(m->Evidence.size(), 4u);
  EXPECT_EQ(m->Evidence[0].rfind("Zolvane marker ", 0), 0u);
  EXPECT_EQ(m->Evidence[1].rfind("enabled plugin ", 0), 0u);
  EXPECT_EQ(m->Evidence[2].rfind("native metadata ", 0), 0u);
  EXPECT_EQ(m->Evidence[3].rfind("plugin source tree ", 0), 0u);
}

TEST_F(HomesTest, NativeStateNeedsMarkerAndMetadata) {
  // Metadata without the marker.
  WriteFile(product + "/adapters/claude-code/demo/x", "");
  EXPECT_FALSE(DetectInstallModes("", "", "demo")->NativeActive);
  // The marker with an empty metadata directory.
  WriteFile(claude + "/.zolvane-managed", kMarker);
  ::unlink((product + "/adapters/claude-code/demo/x").c_str());
  // Unlinking x leaves the demo directory behind, so this shows that its mere existence does not
  // make the install native.
  EXPECT_FALSE(DetectInstallModes("", "", "demo")->NativeActive);
  // A marker that is not JSON fails.
  WriteFile(claude + "/.zolvane-managed", "{");
  // The metadata directory is still empty here, yet the broken marker is reported as an error, not
  // as an inactive install.
  auto bad = DetectInstallModes("", "", "demo");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("install: parse marker: ", 0), 0u);
  // The marker is still malformed at this point, so getting this message shows the kit name is
  // checked before the marker is parsed.
  EXPECT_EQ(DetectInstallModes("", "", "  ").error().Message(),
            "detect install modes: kit name is required");
}

TEST_F(HomesTest, ProjectDetection) {
  TempDir project;
  WriteFile(claude + "/.zolvane-managed", kMarker);
  WriteFile(product + "/adapters/claude-code/demo/x", "");
  Enable(claude + "/settings.json", "\"zv-demo@zolvane-local\":true");
  Enable(project.Join(".claude/settings.json"), "\"zv-demo@zolvane-local\":true");
  ::mkdir(project.Join("zv-demo").c_str(), 0750);
  // At project level the install manifest itself is needed; an arbitrary file, as used for the
  // user's metadata above, is not enough.
  WriteFile(project.Join(".zolvane/adapters/claude-code/demo/.zolvane/install-manifest.json"),
            "{}");
  auto m = DetectProjectInstallModes(project.path(), "", "", "demo");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_TRUE(m->PluginEnabled);
  EXPECT_TRUE(m->PluginTreePresent);
  EXPECT_TRUE(m->ProjectNativeActive);
  EXPECT_TRUE(m->NativeActive);
  EXPECT_TRUE(m->GlobalNativeActive);
  EXPECT_EQ(m->PluginDir, project.Join("zv-demo"));
  EXPECT_EQ(m->NativeMetadataDir, project.Join(".zolvane/adapters/claude-code/demo"));
  // The user's settings enable the same plugin, but a project query must not list that as
  // evidence, so no line may start with the user-level wording.
  for (const auto& e : m->Evidence) {
    EXPECT_NE(e.rfind("enabled plugin ", 0), 0u) << e;
    EXPECT_NE(e.rfind("plugin source tree ", 0), 0u) << e;
  }
  EXPECT_NE(
      std::find(m->Evidence.begin(), m->Evidence.end(),
                "project native metadata " + project.Join(".zolvane/adapters/claude-code/demo")),
      m->Evidence.end());
  // Several project traces point to demo, yet the name is listed once.
  auto names = DiscoverProjectInstallModeKitNames(project.path(), "", "");
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, std::vector<std::string>{"demo"});
}

// When the project is the home directory itself, its .claude/settings.json is the user's own file.
// It must not be read a second time as project state, so the enabled plugin there yields neither
// enablement nor a discovered name.
TEST_F(HomesTest, ProjectWhoseClaudeFolderIsTheClaudeHome) {
  WriteFile(claude + "/.zolvane-managed", kMarker);
  WriteFile(product + "/adapters/claude-code/demo/x", "");
  Enable(claude + "/settings.json", "\"zv-demo@zolvane-local\":true");
  auto m = DetectProjectInstallModes(home.home(), "", "", "demo");
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->PluginEnabled);
  EXPECT_FALSE(m->ProjectNativeActive);
  EXPECT_TRUE(m->GlobalNativeActive);
  EXPECT_EQ(m->Evidence.size(), 2u);  // the user's native lines stay
  EXPECT_TRUE(DiscoverProjectInstallModeKitNames(home.home(), "", "")->empty());
}

TEST_F(HomesTest, Discovery) {
  // Of these five entries just the first yields a name: the others have an empty kit name, no zv-
  // prefix, a different suffix after the @, and a false value.
  Enable(claude + "/settings.json",
         "\"zv-a@zolvane-local\":true,\"zv-@zolvane-local\":true,\"b@zolvane-local\":true,"
         "\"zv-c@other\":true,\"zv-d@zolvane-local\":false");
  ::mkdir((claude + "/plugins").c_str(), 0750);
  ::mkdir((claude + "/plugins/zv-e").c_str(), 0750);
  TempDir linked;
  // Discovery skips a plugin tree that is a symbolic link, so f is absent from the expected names.
  ASSERT_EQ(::symlink(linked.path().c_str(), (claude + "/plugins/zv-f").c_str()), 0);
  ::mkdir(product.c_str(), 0750);
  ::mkdir((product + "/adapters").c_str(), 0750);
  ::mkdir((product + "/adapters/claude-code").c_str(), 0750);
  ::mkdir((product + "/adapters/claude-code/g").c_str(), 0750);
  auto names = DiscoverInstallModeKitNames("", "");
  ASSERT_TRUE(names.ok());
  // The three names come from different sources: a from settings, e from the plugins directory, g
  // from the native metadata directory. Discovery is looser than detection, as g has neither a
  // marker nor any content.
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "e", "g"}));
  // The linked tree still counts as present for its kit.
  EXPECT_TRUE(DetectInstallModes("", "", "f")->PluginTreePresent);
  // A project lifecycle directory without an install manifest is not discovered.
  TempDir project;
  ::mkdir(project.Join(".zolvane").c_str(), 0750);
  // A non-empty directory would satisfy the user-level metadata check, which makes h a test of the
  // stricter project rule.
  WriteFile(project.Join(".zolvane/adapters/claude-code/h/x"), "");
  EXPECT_TRUE(DiscoverProjectInstallModeKitNames(project.path(), "", "")->empty());
  EXPECT_FALSE(DetectProjectInstallModes(project.path(), "", "", "h")->ProjectNativeActive);
}

TEST_F(HomesTest, PluginEnablementAndReferences) {
  std::string s = claude + "/settings.json";
  Enable(s, "\"zv-demo@zolvane-local\":true");
  EXPECT_TRUE(*ZolvanePluginEnabled(s, " demo"));
  EXPECT_FALSE(*ZolvanePluginEnabled(s, "other"));
  EXPECT_EQ(ZolvanePluginEnabled(s, "").error().Message(),
            "detect plugin enablement: kit name is required");
  // Valid JSON that is not an object is an error, rather than being taken as no plugins enabled.
  WriteFile(s, "null");
  EXPECT_FALSE(ZolvanePluginEnabled(s, "demo").ok());
  EXPECT_EQ(KitNameFromPluginRef("zv-demo@zolvane-local"), "demo");
  // A reference yields a name when prefix, suffix and a non-empty middle are all there; otherwise
  // the result is an empty string, not an error.
  for (const char* no : {"zv-@zolvane-local", "demo@zolvane-local", "zv-demo@other", "zv-demo"})
    EXPECT_EQ(KitNameFromPluginRef(no), "") << no;
}

}  // namespace
}  // namespace zv::claude_code
