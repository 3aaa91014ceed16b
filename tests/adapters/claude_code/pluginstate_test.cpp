/*
 * Checks how the inspection functions classify a Claude home, using files written to temporary
 * folders and a plugin listing that comes from a canned lambda, a fake program or, if an
 * environment variable names one, the real program. The fixture points the environment at a
 * temporary home and holds one Install, whose Write lays down the files on disk and whose ListJSON
 * renders the listing that agrees with them. A test breaks that agreement on one side, calls
 * Inspect, and compares the State and Detail that come back. Further tests call the registry,
 * settings and version drift functions directly. Environment variables must be set before an
 * inspection, since program lookup and folders are steered through them.
 */
#include "adapters/claude_code/pluginstate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "adapters/claude_code/claudecli_fake.h"
#include "adapters/claude_code/claudecli_runner.h"
#include "adapters/claude_code/plugindrift.h"
#include "base/json/json.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using testfixture::FakeClaude;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

constexpr const char* kRef = "zv-demo@zolvane-local";

// Returns the path unresolved when realpath fails, for instance because nothing exists there.
// Expected paths are compared as plain strings, so a temporary folder that lies behind a symbolic
// link has to be resolved first.
std::string Real(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// A user-scope install of kit "demo" as Claude Code leaves it: enabled in
// settings, recorded in the registry, cached under its version, with our
// marketplace and emitted plugin beside it.
struct Install {
  std::string claude;  // the Claude home
  // Goes into the registry record, the cached manifest and the listing, so those three agree until
  // a test edits a copy of the struct.
  std::string version = "1.0.0+abc";
  // Version in the plugin.json beside the marketplace. A value other than version models a new
  // emission that the installed copy does not have yet.
  std::string emitted = "1.0.0+abc";
  // Folder name in the cache: the default version with '+' turned into '-'. It is a separate field
  // and does not follow when version is changed.
  std::string cache_leaf = "1.0.0-abc";
  std::string plugins_root;  // empty: <claude>/plugins

  // Needs claude to be set first. plugins_root has no influence here: the cache stays under the
  // Claude home.
  std::string cache_dir() const {
    return claude + "/plugins/cache/zolvane-local/zv-demo/" + cache_leaf;
  }
  // Builds the files from the current fields, so a test can change a field and call it again to
  // bring the disk in line. Only the marketplace document and the emitted plugin move with
  // plugins_root.
  void Write() const {
    const std::string root = plugins_root.empty() ? claude + "/plugins" : plugins_root;
    WriteFile(claude + "/settings.json", R"({"enabledPlugins":{"zv-demo@zolvane-local":true}})");
    // The JSON is pieced together without escaping, so the path and the version must not contain
    // quotes or backslashes.
    WriteFile(claude + "/plugins/installed_plugins.json",
              R"({"version":2,"plugins":{"zv-demo@zolvane-local":[{"scope":"user","installPath":")" +
                  cache_dir() + R"(","version":")" + version + R"("}]}})");
    WriteFile(cache_dir() + "/.claude-plugin/plugin.json",
              R"({"name":"zv-demo","version":")" + version + R"("})");
    WriteFile(root + "/.claude-plugin/marketplace.json",
              R"({"name":"zolvane-local","owner":{"name":"Zolvane"},"plugins":[{"name":"zv-demo","source":"./zv-demo"}]})");
    WriteFile(root + "/zv-demo/.claude-plugin/plugin.json",
              R"({"name":"zv-demo","version":")" + emitted + R"("})");
  }
  // The unrelated other@x comes first, so the inspection has to search by id instead of taking the
  // first element. extra is inserted as it stands before the closing brace and must begin with a
  // comma, as in ,"errors":["manifest broken"].
  std::string ListJSON(bool enabled = true, const std::string& extra = "") const {
    return R"([{"id":"other@x","scope":"user","enabled":true},{"id":"zv-demo@zolvane-local","scope":"user","enabled":)" +
           std::string(enabled ? "true" : "false") + R"(,"installPath":")" + cache_dir() +
           R"(","version":")" + version + R"(")" + extra + "}]";
  }
};

// Makes a runner that answers with the same text whatever it is asked and counts its calls. The
// text is copied into the lambda, but calls is a plain pointer, so the counter must outlive the
// runner.
PluginListRunner Fixed(std::string out, int* calls) {
  return [out, calls](const ctx::Context&, const std::string&, const std::string&)
             -> Result<std::string> {
    ++*calls;
    return out;
  };
}

class PluginStateTest : public ::testing::Test {
 protected:
  // Clears the two overrides because a value inherited from the shell would change results: a
  // redirected home makes the program lookup fail, and a plugin folder moves the marketplace.
  // CLAUDE_CONFIG_DIR gets the same resolved path that is later inspected, which the drift test
  // relies on.
  void SetUp() override {
    env_.Unset("ZOLVANE_CLAUDE_HOME");
    env_.Unset("ZOLVANE_PLUGIN_DIR");
    env_.Set("ZOLVANE_CLAUDE_BIN", fake_.path());
    inst_.claude = Real(home_.home()) + "/.claude";
    env_.Set("CLAUDE_CONFIG_DIR", inst_.claude);
  }
  // Passes false for the project flag, so this helper covers the user scope; project tests call
  // the function themselves with true.
  PluginActivity Inspect(const PluginListRunner& r) {
    return InspectZolvanePluginActivityWithRunner(ctx::Context::Background(), inst_.claude, "demo",
                                                  false, r);
  }
  // Members are destroyed in reverse order, so the fake goes away before the environment object
  // that names its path, and the home goes last.
  ScopedHome home_;
  ScopedEnv env_;
  FakeClaude fake_;
  Install inst_;
};

// With neither settings nor registry the files alone settle the state, which is why the call
// counter stays at 0. The reference and the registry path are filled in even for an absent plugin.
TEST_F(PluginStateTest, NothingInstalledIsAbsentWithoutRunningClaude) {
  int calls = 0;
  auto a = Inspect(Fixed("[]", &calls));
  EXPECT_EQ(a.State, "absent");
  EXPECT_EQ(a.PluginRef, kRef);
  EXPECT_EQ(a.RegistryPath, inst_.claude + "/plugins/installed_plugins.json");
  EXPECT_EQ(calls, 0);
}

// Enabled in settings but without a registry record is a contradiction, so the state is invalid
// and not absent.
TEST_F(PluginStateTest, EnabledWithoutRegistryRecordIsInvalid) {
  WriteFile(inst_.claude + "/settings.json", R"({"enabledPlugins":{"zv-demo@zolvane-local":true}})");
  int calls = 0;
  auto a = Inspect(Fixed("[]", &calls));
  EXPECT_EQ(a.State, "invalid");
  EXPECT_EQ(a.Detail,
            "installed plugin registry has no matching user-scope install for zv-demo@zolvane-local");

  // A project's plugin under its own marketplace name, and under the user's
  // name an earlier install gave its marketplace document.
  for (const char* market : {"zolvane-project", "zolvane-local"}) {
    SCOPED_TRACE(market);
    TempDir proj;
    // The name written here becomes the part after '@' in the reference: the first pass expects
    // zv-demo@zolvane-project, the second zv-demo@zolvane-local. The settings below must enable
    // the same reference.
    WriteFile(proj.Join(".claude-plugin/marketplace.json"),
              std::string(R"({"name":")") + market + R"(","plugins":[]})");
    WriteFile(proj.Join(".claude/settings.json"),
              std::string(R"({"enabledPlugins":{"zv-demo@)") + market + R"(":true}})");
    auto p = InspectZolvanePluginActivityWithRunner(ctx::Context::Background(),
                                                    proj.Join(".claude"), "demo", true,
                                                    Fixed("[]", &calls));
    EXPECT_EQ(p.Detail,
              "installed plugin registry has no matching project-scope install for zv-demo@" +
                  std::string(market));
  }
}

TEST_F(PluginStateTest, FakeProgramListingDecidesValidAndAbsent) {
  inst_.Write();
  // Warnings on standard error do not spoil the document on standard output.
  fake_.List(inst_.ListJSON(), "warning: telemetry disabled\n");
  auto a = Inspect(RunClaudePluginList);
  EXPECT_EQ(a.State, "valid") << a.Detail;
  EXPECT_EQ(a.InstallPath, inst_.cache_dir());
  // One entry in both lists: the program ran once for the inspection, and it saw the inspected
  // home as its configuration.
  EXPECT_EQ(fake_.Argvs(), std::vector<std::string>{"plugin list --json"});
  EXPECT_EQ(fake_.Configs(), std::vector<std::string>{inst_.claude});

  // The files still say installed and enabled. The listing overrules them, both when it reports
  // the plugin as disabled and when it does not mention it.
  fake_.List(inst_.ListJSON(false));
  EXPECT_EQ(Inspect(RunClaudePluginList).State, "absent");
  fake_.List("[]");
  EXPECT_EQ(Inspect(RunClaudePluginList).State, "absent");
}

TEST_F(PluginStateTest, InvalidStatesFromTheProgramAndTheFiles) {
  inst_.Write();
  struct Case {
    const char* name;
    // Runs after the loop has set PATH and the program path for this pass, so a case is free to
    // change both.
    std::function<void()> arrange;
    // Compared as a prefix, which leaves the tail of the message open, as in the case whose
    // listing is not JSON.
    std::string detail_prefix;
  };
  // Agrees with the files as Write leaves them, so the cases that use it fail because of the disk
  // state alone.
  const std::string list = inst_.ListJSON();
  const Case cases[] = {
      {"program missing",
       [&] {
         // Closes both ways to a program: no explicit path, and a PATH on which no claude can be
         // found.
         env_.Unset("ZOLVANE_CLAUDE_BIN");
         env_.Set("PATH", "/nonexistent");
       },
       "query effective Claude plugin status: claude CLI not found on PATH"},
      {"program fails", [&] { fake_.List("boom", "bad things", 4); },
       "query effective Claude plugin status: claude plugin list: exit status 4: boom\nbad things"},
      {"not JSON", [&] { fake_.List("plugins: none"); },
       "parse effective Claude plugin status: "},
      {"load errors",
       [&] { fake_.List(inst_.ListJSON(true, R"(,"errors":["manifest broken"])")); },
       "claude reports load errors for zv-demo@zolvane-local"},
      {"version mismatch",
       [&] {
         // The copy changes version but not cache_leaf, so the listing says 0.9.0 for the same
         // install path while registry and cached manifest keep 1.0.0+abc.
         Install other = inst_;
         other.version = "0.9.0";
         fake_.List(other.ListJSON());
       },
       "claude reports mismatched runtime metadata for zv-demo@zolvane-local"},
      {"marketplace source elsewhere",
       [&] {
         // The listing is good here; the marketplace document names ./zv-other where ./zv-demo is
         // expected. The changed document stays on disk until Write runs again.
         fake_.List(list);
         WriteFile(inst_.claude + "/plugins/.claude-plugin/marketplace.json",
                   R"({"name":"zolvane-local","plugins":[{"name":"zv-demo","source":"./zv-other"}]})");
       },
       "Zolvane marketplace does not contain the canonical source for zv-demo"},
      {"cache directory gone",
       [&] {
         // Puts back the marketplace document that the previous case replaced. Without this the
         // pass would start with two faults, and the expected message might not be the one
         // reported.
         inst_.Write();
         fake_.List(list);
         std::string mv = inst_.cache_dir() + ".gone";
         // A failed assertion inside this lambda returns from the lambda, not from the test.
         ASSERT_EQ(::rename(inst_.cache_dir().c_str(), mv.c_str()), 0);
       },
       "claude reports mismatched runtime metadata for zv-demo@zolvane-local"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that its settings belong to one pass; the first case changes the
    // same two variables through env_.
    ScopedEnv local;
    local.Set("PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    local.Set("ZOLVANE_CLAUDE_BIN", fake_.path());
    c.arrange();
    auto a = Inspect(RunClaudePluginList);
    EXPECT_EQ(a.State, "invalid");
    // rfind with position 0 can match only at the very start, so this means "begins with".
    EXPECT_EQ(a.Detail.rfind(c.detail_prefix, 0), 0u) << a.Detail;
  }
}

TEST_F(PluginStateTest, HangingListIsCutOffAtItsTimeLimit) {
  inst_.Write();
  ClaudeCLILimits l;
  // Short enough to keep the test quick, and far below the ten seconds allowed at the end, which
  // leaves room for a slow machine.
  l.list_timeout = std::chrono::milliseconds(300);
  ClaudeCLILimits prev = SetClaudeCLILimits(l);
  fake_.HangList();
  auto start = std::chrono::steady_clock::now();
  auto a = Inspect(RunClaudePluginList);
  // Put back straight after the run, so that later tests get the earlier limits.
  SetClaudeCLILimits(prev);
  EXPECT_EQ(a.State, "invalid");
  EXPECT_EQ(a.Detail.rfind("query effective Claude plugin status: claude plugin list timed out: ", 0),
            0u)
      << a.Detail;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The fake is still named by ZOLVANE_CLAUDE_BIN and has an answer ready, yet the inspection
// reports no program and the argument list stays empty: the refusal comes before a process is
// started.
TEST_F(PluginStateTest, RedirectedHomeGatesTheListLikeEveryRun) {
  inst_.Write();
  fake_.List(inst_.ListJSON());
  env_.Set("ZOLVANE_CLAUDE_HOME", inst_.claude);
  auto a = Inspect(RunClaudePluginList);
  EXPECT_EQ(a.Detail, "query effective Claude plugin status: claude CLI not found on PATH");
  EXPECT_TRUE(fake_.Argvs().empty());
}

// plugins_root has to be set before Write, and the variable must hold the same resolved path
// because MarketplacePath is compared literally. Settings, registry and cache stay in the Claude
// home, so a valid state needs both places.
TEST_F(PluginStateTest, ConfiguredPluginFolderHoldsTheMarketplace) {
  TempDir plugins;
  inst_.plugins_root = Real(plugins.path());
  inst_.Write();
  env_.Set("ZOLVANE_PLUGIN_DIR", inst_.plugins_root);
  int calls = 0;
  auto a = Inspect(Fixed(inst_.ListJSON(), &calls));
  EXPECT_EQ(a.State, "valid") << a.Detail;
  EXPECT_EQ(a.MarketplacePath, inst_.plugins_root + "/.claude-plugin/marketplace.json");
}

TEST_F(PluginStateTest, LocalSettingsDecideForAProject) {
  TempDir proj;
  WriteFile(proj.Join(".claude/settings.json"),
            R"({"enabledPlugins":{"zv-demo@zolvane-local":true}})");
  WriteFile(proj.Join(".claude/settings.local.json"),
            R"({"enabledPlugins":{"zv-demo@zolvane-local":false}})");
  auto e = EffectivePluginEnabled(proj.Join(".claude"), kRef, true);
  ASSERT_TRUE(e.ok());
  EXPECT_FALSE(e->IsEnabled());
  EXPECT_EQ(e->settings_path, proj.Join(".claude/settings.local.json"));
  auto user = EffectivePluginEnabled(proj.Join(".claude"), kRef, false);
  ASSERT_TRUE(user.ok());
  EXPECT_TRUE(user->IsEnabled());

  // A string in the local file is an error and does not fall back to the valid true in
  // settings.json.
  WriteFile(proj.Join(".claude/settings.local.json"),
            R"({"enabledPlugins":{"zv-demo@zolvane-local":"yes"}})");
  auto bad = EffectivePluginEnabled(proj.Join(".claude"), kRef, true);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("enabledPlugins[\"zv-demo@zolvane-local\"] must be a boolean"),
            std::string::npos);
}

// Writes one document after another to the same path and looks up kRef in it. The lookup has three
// outcomes: an error, success without a record, and success with a record.
TEST(InstalledPluginRegistry, Shapes) {
  TempDir t;
  const std::string path = t.Join("installed_plugins.json");
  struct Case {
    std::string doc;
    std::string scope;
    std::string error;  // empty: no error
    // Looked at only when error is empty.
    bool found;
  };
  // The record carries the resolved folder while the lookup is given t.path() as it is, so the two
  // may be spelled differently.
  const std::string proj = Real(t.path());
  // A missing version is reported as 0. Records of other scopes are validated too: a local record
  // with the relative projectPath "rel" fails a user lookup. A managed record is accepted but does
  // not match, and a user record does not satisfy a project lookup.
  const Case cases[] = {
      {R"({"version":1,"plugins":{}})", "user", "unsupported installed plugin registry version 1",
       false},
      {R"({"plugins":{}})", "user", "unsupported installed plugin registry version 0", false},
      {R"({"version":2})", "user", "installed plugin registry plugins field must be an object",
       false},
      {R"({"version":2,"plugins":{"zv-demo@zolvane-local":null}})", "user",
       "installed plugin registry entry for zv-demo@zolvane-local must not be null", false},
      {R"({"version":2,"plugins":{"zv-demo@zolvane-local":[{"scope":"local","projectPath":"rel"}]}})",
       "user", "installed plugin registry entry for zv-demo@zolvane-local has invalid projectPath",
       false},
      {R"({"version":2,"plugins":{"zv-demo@zolvane-local":[{"scope":"weird"}]}})", "user",
       "installed plugin registry entry for zv-demo@zolvane-local has invalid scope \"weird\"",
       false},
      {R"({"version":2,"plugins":{"zv-demo@zolvane-local":[{"scope":"managed"}]}})", "user", "",
       false},
      {R"({"version":2,"plugins":{"zv-demo@zolvane-local":[{"scope":"user","version":"1"}]}})",
       "project", "", false},
      {R"({"version":2,"plugins":{"zv-demo@zolvane-local":[{"scope":"project","projectPath":")" +
           proj + R"("}]}})",
       "project", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    WriteFile(path, c.doc);
    auto r = InspectOptionalInstalledPluginRegistry(path, kRef, c.scope, t.path());
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->has_value(), c.found);
  }
  auto missing = InspectOptionalInstalledPluginRegistry(t.Join("none.json"), kRef, "user", "");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  // The link leads to the last document of the loop, which is valid, so the refusal is due to the
  // link itself. A missing file, by contrast, is success without a record.
  ASSERT_EQ(::symlink(path.c_str(), t.Join("link.json").c_str()), 0);
  auto linked = InspectOptionalInstalledPluginRegistry(t.Join("link.json"), kRef, "user", "");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().Message(), "installed plugin registry is unavailable: " +
                                          t.Join("link.json") + " is not a regular file");
}

TEST_F(PluginStateTest, VersionDriftAfterReEmission) {
  inst_.Write();
  auto same = InspectUserPluginVersionDrift(inst_.claude, "demo");
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->Drifted());
  EXPECT_EQ(same->RecordedVersion, "1.0.0+abc");

  // Only the emitted manifest moves to 1.0.0+def; the registry record keeps 1.0.0+abc, and that
  // difference is the drift.
  inst_.emitted = "1.0.0+def";
  inst_.Write();
  auto d = InspectUserPluginVersionDrift(inst_.claude, "demo");
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->Drifted());
  EXPECT_EQ(d->String(),
            "zv-demo@zolvane-local [user]: Claude Code records 1.0.0+abc, Zolvane emitted 1.0.0+def");
  EXPECT_EQ(d->UpdateCommand(), "claude plugin update zv-demo@zolvane-local --scope user");
  // CLAUDE_CONFIG_DIR names the inspected home: the remedy needs no folder.
  EXPECT_EQ(d->ConfigDir, "");

  // With the variable naming another folder, a plain update command would act on the wrong home,
  // so the inspected home has to be reported.
  env_.Set("CLAUDE_CONFIG_DIR", "/somewhere/else");
  EXPECT_EQ(InspectUserPluginVersionDrift(inst_.claude, "demo")->ConfigDir, inst_.claude);
  // Without the variable, .claude under the home folder is the default and gives an empty string,
  // while another folder is returned as it was passed.
  env_.Unset("CLAUDE_CONFIG_DIR");
  EXPECT_EQ(RemedyConfigDir(home_.home() + "/.claude"), "");
  EXPECT_EQ(RemedyConfigDir(home_.home() + "/other"), home_.home() + "/other");

  // The registry record is still there, but the settings no longer enable the plugin, so no
  // recorded version is reported and the differing emitted version is not drift.
  WriteFile(inst_.claude + "/settings.json", "{}");
  auto native = InspectUserPluginVersionDrift(inst_.claude, "demo");
  ASSERT_TRUE(native.ok());
  EXPECT_EQ(native->RecordedVersion, "");
  EXPECT_FALSE(native->Drifted());
}

TEST(PluginVersionDrift, ProjectInspections) {
  TempDir t;
  const std::string proj = Real(t.path());
  // An install made when the project marketplace shared the user's name.
  WriteFile(proj + "/.claude-plugin/marketplace.json", R"({"name":"zolvane-local","plugins":[]})");
  WriteFile(proj + "/.claude/settings.json", R"({"enabledPlugins":{"zv-demo@zolvane-local":true}})");
  WriteFile(proj + "/.claude/plugins/installed_plugins.json",
            R"({"version":2,"plugins":{"zv-demo@zolvane-local":[{"scope":"user","version":"1"},{"scope":"project","projectPath":")" +
                proj + R"(","version":"1"}]}})");
  // The padding around 2 is gone in the message below, so the emitted version is trimmed before it
  // is reported.
  WriteFile(proj + "/zv-demo/.claude-plugin/plugin.json", R"({"name":"zv-demo","version":" 2 "})");
  auto d = InspectProjectPluginVersionDrift(proj, "demo");
  EXPECT_TRUE(d.Drifted());
  EXPECT_EQ(d.ConfigDir, proj + "/.claude");
  EXPECT_EQ(d.String(), "zv-demo@zolvane-local [project " + proj +
                            "]: Claude Code records 1, Zolvane emitted 2");
  EXPECT_EQ(d.UpdateCommand(), "claude plugin update zv-demo@zolvane-local --scope project");

  // Only a project-scope record counts for a project.
  WriteFile(proj + "/.claude/plugins/installed_plugins.json",
            R"({"version":2,"plugins":{"zv-demo@zolvane-local":[{"scope":"user","version":"1"}]}})");
  EXPECT_FALSE(InspectProjectPluginVersionDrift(proj, "demo").Drifted());
}

// The pinned Claude Code program, run offline against a temporary home.
std::string RealClaude() {
  // An unset variable and an empty one both come back as an empty string, which SetUp takes as the
  // sign to skip.
  const char* bin = std::getenv("ZV_TEST_CLAUDE_BIN");
  return bin != nullptr ? bin : "";
}

class RealClaudePluginState : public PluginStateTest {
 protected:
  void SetUp() override {
    // Has to come first: it points ZOLVANE_CLAUDE_BIN at the fake, and the real program replaces
    // that value below.
    PluginStateTest::SetUp();
    if (RealClaude().empty()) GTEST_SKIP() << "ZV_TEST_CLAUDE_BIN names the claude program";
    env_.Set("ZOLVANE_CLAUDE_BIN", RealClaude());
    env_.Set("DISABLE_TELEMETRY", "1");
    env_.Set("DISABLE_AUTOUPDATER", "1");
    env_.Set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    ClaudeCLILimits l;
    l.list_timeout = std::chrono::seconds(90);
    prev_ = SetClaudeCLILimits(l);
  }
  void TearDown() override { SetClaudeCLILimits(prev_); }
  // Registers <claude>/plugins as a directory marketplace, which is where Install::Write puts the
  // document while plugins_root is empty. Write does not create this file, so a test must call
  // both.
  void WriteKnownMarketplace() {
    WriteFile(inst_.claude + "/plugins/known_marketplaces.json",
              R"({"zolvane-local":{"source":{"source":"directory","path":")" + inst_.claude +
                  R"(/plugins"},"installLocation":")" + inst_.claude + R"(/plugins"}})");
  }
  ClaudeCLILimits prev_;
};

TEST_F(RealClaudePluginState, InstalledDisabledBrokenAndDrifted) {
  inst_.Write();
  WriteKnownMarketplace();
  auto valid = Inspect(RunClaudePluginList);
  EXPECT_EQ(valid.State, "valid") << valid.Detail;

  // A new emission alone keeps the state valid, because cache and registry still agree; the
  // difference shows in the drift inspection instead.
  inst_.emitted = "1.0.0+new";
  inst_.Write();
  EXPECT_EQ(Inspect(RunClaudePluginList).State, "valid");
  auto d = InspectUserPluginVersionDrift(inst_.claude, "demo");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->String(),
            "zv-demo@zolvane-local [user]: Claude Code records 1.0.0+abc, Zolvane emitted 1.0.0+new");

  WriteFile(inst_.cache_dir() + "/.claude-plugin/plugin.json", R"({"name":"zv-wrong"})");
  auto broken = Inspect(RunClaudePluginList);
  EXPECT_EQ(broken.State, "invalid");
  EXPECT_FALSE(broken.Detail.empty());

  // Repairs the cached manifest first, so that the disabled setting is what decides the result and
  // not the broken name.
  inst_.Write();
  WriteFile(inst_.claude + "/settings.json", R"({"enabledPlugins":{"zv-demo@zolvane-local":false}})");
  auto disabled = Inspect(RunClaudePluginList);
  EXPECT_EQ(disabled.State, "absent") << disabled.Detail;
}

}  // namespace
}  // namespace zv::claude_code
