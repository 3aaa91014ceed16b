// Plugin activation against a stand-in for the claude program that keeps
// Claude Code's registries and cache the way the real one does, and can be
// told to fail, hang or change a registry before failing, per subcommand.

#include "adapters/claude_code/plugin_activation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "adapters/claude_code/claudecli_runner.h"
#include "adapters/claude_code/plugin_activation_files.h"
#include "adapters/claude_code/projectruntime_record.h"
#include "adapters/framework/emit.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using zv::testing::ReadFile;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// lstat does not follow a link in the last path element, so a dangling symlink still counts as
// there. A lookup that fails for another reason, such as a parent folder that is missing, reads as
// absent.
bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// A missing file gives an empty list, so a program that never ran reads as no calls rather than as
// a test error. Blank lines are dropped: "a\n\nb" gives "a" and "b". A call logged as an empty
// line would therefore not be counted.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  if (!Exists(path)) return out;
  std::string text = ReadFile(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A last line without a newline ends at the end of the text; start then moves past the size
    // and the loop stops.
    if (nl == std::string::npos) nl = text.size();
    if (nl > start) out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The stand-in program. Behaviour per subcommand key (marketplace-add,
// marketplace-remove, install, update, uninstall) comes from files in its
// folder: <key>.rc and <key>.out fail with that status and output,
// <key>.hang hangs, <key>.touch rewrites installed_plugins.json first.
class FakeClaudeProgram {
 public:
  // The script logs its arguments, configuration folder and working directory before anything
  // else, so calls that fail or hang are counted too. Then come the hang, the touch and the
  // failure status, in that order: the touch has to precede the exit for a failing command to
  // leave a changed registry behind. Only a call that gets past all three acts on the registries
  // and the cache. The hang uses exec, so the sleeping process takes the place of the shell and
  // stopping that one process ends it.
  FakeClaudeProgram() {
    path_ = dir_.Join("claude");
    // The folder's path is spliced into the script between single quotes, so it must not hold a
    // single quote itself. The rest is a raw string, and the shell's own quotes, dollars and
    // backslashes reach the file unchanged.
    WriteFile(path_, std::string(R"SH(#!/bin/sh
d=')SH") + dir_.path() + R"SH('
printf '%s\n' "$*" >> "$d/argv.log"
printf '%s\n' "${CLAUDE_CONFIG_DIR-<unset>}" >> "$d/config.log"
pwd -P >> "$d/cwd.log"
C="${CLAUDE_CONFIG_DIR:-$HOME/.claude}"
scope=user
prev=
for a in "$@"; do [ "$prev" = "--scope" ] && scope="$a"; prev="$a"; done
# A project install's marketplace has its own name.
m=zolvane-local
[ "$scope" = project ] && m=zolvane-project
case "$1 $2 $3" in
  "plugin marketplace add") k=marketplace-add ;;
  "plugin marketplace remove") k=marketplace-remove ;;
  *) k="$2" ;;
esac
[ -f "$d/$k.hang" ] && exec sleep 30
if [ -f "$d/$k.touch" ]; then mkdir -p "$C/plugins"; printf '{"touched":true}\n' > "$C/plugins/installed_plugins.json"; fi
if [ -f "$d/$k.rc" ]; then cat "$d/$k.out" 2>/dev/null; exit "$(cat "$d/$k.rc")"; fi
mkdir -p "$C/plugins"
pp=""
[ "$scope" = project ] && pp="$(pwd -P)"
put() {
  v="$1"; dir="$C/plugins/cache/$m/zv-demo/$v"
  mkdir -p "$dir/.claude-plugin"
  printf '{"name":"zv-demo","version":"%s"}\n' "$v" > "$dir/.claude-plugin/plugin.json"
  printf '{"version":2,"plugins":{"zv-demo@%s":[{"scope":"%s","projectPath":"%s","installPath":"%s","version":"%s"}]}}\n' "$m" "$scope" "$pp" "$dir" "$v" > "$C/plugins/installed_plugins.json"
}
case "$k" in
  marketplace-add) printf '{"%s":{"source":{"source":"directory","path":"%s"}}}\n' "$m" "$4" > "$C/plugins/known_marketplaces.json" ;;
  marketplace-remove) printf '{}\n' > "$C/plugins/known_marketplaces.json" ;;
  install)
    if grep -q "zv-demo@$m" "$C/plugins/installed_plugins.json" 2>/dev/null; then
      echo "Plugin \"zv-demo@$m\" is already installed"; exit 1
    fi
    put "$(cat "$d/version")" ;;
  update) put "$(cat "$d/update.version" 2>/dev/null || cat "$d/version")" ;;
  uninstall)
    if ! grep -q "zv-demo@$m" "$C/plugins/installed_plugins.json" 2>/dev/null; then
      echo "Plugin \"zv-demo@$m\" not found"; exit 1
    fi
    printf '{"version":2,"plugins":{}}\n' > "$C/plugins/installed_plugins.json"; rm -rf "$C/plugins/cache/$m/zv-demo" ;;
esac
exit 0
)SH");
    ::chmod(path_.c_str(), 0755);
  }

  const std::string& path() const { return path_; }
  // Replaces the command's normal effect for as long as this object lives, since nothing deletes
  // the two files again. The newline after the status is harmless because the shell's command
  // substitution strips it. A status of 0 would also skip the normal effect and look like a
  // success that changed nothing.
  void Fail(const std::string& key, int rc, const std::string& out) {
    WriteFile(dir_.Join(key + ".rc"), std::to_string(rc) + "\n");
    WriteFile(dir_.Join(key + ".out"), out);
  }
  void Hang(const std::string& key) { WriteFile(dir_.Join(key + ".hang"), ""); }
  // Does not make the command fail by itself; a test that wants a failure after the change also
  // calls Fail with the same key.
  void TouchRegistry(const std::string& key) { WriteFile(dir_.Join(key + ".touch"), ""); }
  // Has to be set before a normal install, because the script reads the version from this file and
  // would otherwise record an empty one. An update falls back to the same file when no update
  // version is set.
  void InstallsVersion(const std::string& v) { WriteFile(dir_.Join("version"), v); }
  void UpdatesToVersion(const std::string& v) { WriteFile(dir_.Join("update.version"), v); }
  // One entry per call, with the arguments joined by single spaces, so the boundaries of an
  // argument that contains a space are not visible here.
  std::vector<std::string> Argvs() const { return Lines(dir_.Join("argv.log")); }
  std::vector<std::string> Configs() const { return Lines(dir_.Join("config.log")); }
  // The script logs the physical directory with links resolved, so a comparison holds when the
  // expected path has no symlink in it either.
  std::vector<std::string> Cwds() const { return Lines(dir_.Join("cwd.log")); }

 private:
  TempDir dir_;
  std::string path_;
};

// The reference of a user install, plugin name before the @ and marketplace name after it. Project
// installs use another marketplace name and the tests spell that reference out.
constexpr const char* kRef = "zv-demo@zolvane-local";

// Prepares a user scope that is ready to activate: a plugin emitted as 2.0.0 into the home's
// plugins folder and a program that installs 2.0.0. There is no earlier install, no marketplace
// document and no settings file, so finding one of them afterwards shows that the activation wrote
// it, and finding none after a failure shows that it was taken back.
class PluginActivation : public ::testing::Test {
 protected:
  void SetUp() override {
    // Values from the developer's shell would change the outcome: a set ZOLVANE_CLAUDE_HOME alone
    // turns each activation into one by hand and the program is never called.
    env_.Unset("ZOLVANE_CLAUDE_HOME");
    env_.Unset("ZOLVANE_PLUGIN_DIR");
    env_.Unset("ZOLVANE_ALLOW_PROJECT_CLAUDE_CLI");
    env_.Set("ZOLVANE_CLAUDE_BIN", fake_.path());
    claude_ = home_.home() + "/.claude";
    plugins_ = claude_ + "/plugins";
    EmitPlugin(plugins_, "2.0.0");
    // Matches the emitted version, so a plain activation finds the expected version recorded and
    // ends after the install without an update.
    fake_.InstallsVersion("2.0.0");
  }

  // The emitted plugin folder with its manifest.
  void EmitPlugin(const std::string& root, const std::string& version) {
    // The root is the marketplace folder and the plugin sits one level below it: the user's
    // plugins folder for a user install, the project folder itself for a project install.
    WriteFile(root + "/zv-demo/.claude-plugin/plugin.json",
              "{\"name\":\"zv-demo\",\"version\":\"" + version + "\"}\n");
  }
  // Claude Code's state of an earlier install of version v below claude_dir.
  void InstalledBefore(const std::string& claude_dir, const std::string& v,
                       const std::string& project = "") {
    const std::string dir = claude_dir + "/plugins/cache/zolvane-local/zv-demo/" + v;
    WriteFile(dir + "/.claude-plugin/plugin.json", "{\"name\":\"zv-demo\",\"version\":\"" + v + "\"}\n");
    WriteFile(claude_dir + "/plugins/installed_plugins.json",
              "{\"version\":2,\"plugins\":{\"zv-demo@zolvane-local\":[{\"scope\":\"" +
                  std::string(project.empty() ? "user" : "project") + "\",\"projectPath\":\"" +
                  project + "\",\"installPath\":\"" + dir + "\",\"version\":\"" + v + "\"}]}}\n");
    // The path is a placeholder that a successful marketplace add overwrites. Tests that need the
    // earlier content read the file before they activate.
    WriteFile(claude_dir + "/plugins/known_marketplaces.json",
              "{\"zolvane-local\":{\"source\":{\"source\":\"directory\",\"path\":\"x\"}}}\n");
  }

  // A document that does not parse marks the test as failed but returns an empty value, so callers
  // can go on without reading the value of a failed result.
  json::Value Json(const std::string& path) {
    auto v = json::Decode(ReadFile(path));
    EXPECT_TRUE(v.ok()) << path;
    return v.ok() ? *v : json::Value();
  }
  // Only a JSON true counts. A missing file, a missing key and a value of another type all give
  // false, so expecting false here does not show that the settings file is absent; tests that mean
  // that use Exists.
  bool Enabled(const std::string& settings, const char* ref = kRef) {
    if (!Exists(settings)) return false;
    json::Value v = Json(settings);
    const json::Value* e = v.is_object() ? v.as_object().Find("enabledPlugins") : nullptr;
    const json::Value* k = e && e->is_object() ? e->as_object().Find(ref) : nullptr;
    return k != nullptr && k->is_bool() && k->as_bool();
  }
  // Searches for the name with both quotes, so neither "zv-demo-x" nor a source path like
  // "./zv-demo" is taken for a listed plugin.
  bool Listed(const std::string& root) {
    const std::string p = root + "/.claude-plugin/marketplace.json";
    return Exists(p) && ReadFile(p).find("\"zv-demo\"") != std::string::npos;
  }

  ScopedHome home_;
  ScopedEnv env_;
  FakeClaudeProgram fake_;
  // Filled in SetUp because both paths derive from the temporary home; they are empty until then.
  std::string claude_;
  std::string plugins_;
  ctx::Context ctx_ = ctx::Context::Background();
};

// The default configuration means user scope with the plugins folder below the user's home as the
// marketplace. The marketplace has to be added first, since the install names it after the @.
TEST_F(PluginActivation, UserScopeRegistersInstallsAndEnables) {
  int finalized = 0;
  ActivationConfig cfg;
  cfg.Finalize = [&] {
    ++finalized;
    return Error();
  };
  Error err = ActivatePlugin(ctx_, "zv-demo", cfg);
  ASSERT_FALSE(err) << err.Message();
  // Comparing the whole list also shows what did not run: no update, because the program recorded
  // the emitted version, and no removal.
  EXPECT_EQ(fake_.Argvs(),
            (std::vector<std::string>{"plugin marketplace add " + plugins_ + " --scope user",
                                      std::string("plugin install ") + kRef + " --scope user"}));
  // The user scope inherits the configuration folder unchanged.
  EXPECT_EQ(fake_.Configs(), (std::vector<std::string>{claude_, claude_}));
  EXPECT_TRUE(Listed(plugins_));
  EXPECT_TRUE(Enabled(claude_ + "/settings.json"));
  EXPECT_EQ(finalized, 1);
}

// A project install runs the program in the project with the user's own
// configuration folder, under the project's own marketplace name: Claude
// Code's state goes where the user's sessions read it, and nothing of it
// into the project.
TEST_F(PluginActivation, ProjectScopeRunsInTheProjectWithTheUsersConfigurationFolder) {
  TempDir project;
  EmitPlugin(project.path(), "2.0.0");
  ActivationConfig cfg;
  cfg.Scope = "project";
  cfg.ProjectDir = project.path();
  // For a project the marketplace root has to be the project folder. Leaving it empty works as
  // well, as other project tests do, while a different folder is refused.
  cfg.PluginsRoot = project.path();
  Error err = ActivatePlugin(ctx_, "zv-demo", cfg);
  ASSERT_FALSE(err) << err.Message();
  const std::string ref = "zv-demo@zolvane-project";
  EXPECT_EQ(fake_.Argvs(),
            (std::vector<std::string>{
                "plugin marketplace add " + project.path() + " --scope project",
                "plugin install " + ref + " --scope project"}));
  EXPECT_EQ(fake_.Configs(), (std::vector<std::string>{claude_, claude_}));
  EXPECT_EQ(fake_.Cwds(), (std::vector<std::string>{project.path(), project.path()}));
  EXPECT_TRUE(Listed(project.path()));
  // The search text includes the space after the colon, so this depends on how the document is
  // formatted and not just on its content.
  EXPECT_NE(ReadFile(project.path() + "/.claude-plugin/marketplace.json")
                .find("\"name\": \"zolvane-project\""),
            std::string::npos);
  const std::string settings = project.path() + "/.claude/settings.json";
  auto s = json::Decode(ReadFile(settings));
  // Must stop the test here, since the chained lookups below dereference each step without
  // checking it.
  ASSERT_TRUE(s.ok()) << ReadFile(settings);
  EXPECT_TRUE(s->Get("enabledPlugins")->Get(ref)->as_bool()) << ReadFile(settings);
  // The source is relative to the project, so the settings file carries no path of this machine
  // and stays right when the project is moved or checked out elsewhere.
  EXPECT_EQ(s->Get("extraKnownMarketplaces")->Get("zolvane-project")->Get("source")->GetString(
                "path"),
            ".");
  // The other half of the split: Claude Code's registries stay out of the project, and the user's
  // own settings file is not created for a project install.
  EXPECT_FALSE(Exists(project.path() + "/.claude/plugins"));
  EXPECT_FALSE(Exists(claude_ + "/settings.json"));
}

// The removal command runs even though the add reported an error, because a failed command may
// still have registered something. The install is never tried.
TEST_F(PluginActivation, FailedRegistrationIsTakenBack) {
  fake_.Fail("marketplace-add", 1, "boom");
  Error err = ActivatePlugin(ctx_, "zv-demo", ActivationConfig{});
  ASSERT_TRUE(err);
  // With a start position of 0, rfind can match only at the very beginning, so a result of 0 means
  // "starts with". The tests below use the same form.
  EXPECT_EQ(err.Message().rfind("claude plugin marketplace add: ", 0), 0u) << err.Message();
  EXPECT_NE(err.Message().find(": boom"), std::string::npos);
  EXPECT_EQ(fake_.Argvs(),
            (std::vector<std::string>{"plugin marketplace add " + plugins_ + " --scope user",
                                      "plugin marketplace remove zolvane-local --scope user"}));
  EXPECT_FALSE(Exists(plugins_ + "/.claude-plugin/marketplace.json"));
  EXPECT_FALSE(Exists(claude_ + "/settings.json"));
}

TEST_F(PluginActivation, AlreadyAnswersCountAsDone) {
  // Registration "already" goes on; installation "already" goes on to an update.
  fake_.Fail("marketplace-add", 1, "Marketplace 'zolvane-local' ALREADY exists");
  fake_.Fail("install", 1, "Plugin is already installed");
  Error err = ActivatePlugin(ctx_, "zv-demo", ActivationConfig{});
  ASSERT_FALSE(err) << err.Message();
  // Guards the index below; a shorter list would otherwise be read past its end.
  ASSERT_EQ(fake_.Argvs().size(), 3u);
  EXPECT_EQ(fake_.Argvs()[2], std::string("plugin update ") + kRef + " --scope user");
  EXPECT_TRUE(Enabled(claude_ + "/settings.json"));
}

// The commands are undone in reverse, the plugin before the marketplace it came from. The
// marketplace is removed because this activation registered it and no other plugin is listed in
// it.
TEST_F(PluginActivation, FailedInstallationUninstallsAndRemovesTheFreshRegistration) {
  fake_.Fail("install", 1, "boom");
  fake_.Fail("uninstall", 1, "Plugin not found");
  Error err = ActivatePlugin(ctx_, "zv-demo", ActivationConfig{});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind(std::string("claude plugin install ") + kRef + ": ", 0), 0u)
      << err.Message();
  // A removal that answers "not found" counts as done: no rollback error.
  EXPECT_EQ(err.Message().find("rollback"), std::string::npos) << err.Message();
  EXPECT_EQ(fake_.Argvs(),
            (std::vector<std::string>{"plugin marketplace add " + plugins_ + " --scope user",
                                      std::string("plugin install ") + kRef + " --scope user",
                                      std::string("plugin uninstall ") + kRef + " --scope user",
                                      "plugin marketplace remove zolvane-local --scope user"}));
  EXPECT_FALSE(Exists(plugins_ + "/.claude-plugin/marketplace.json"));
  EXPECT_FALSE(Enabled(claude_ + "/settings.json"));
}

// One removal that fails must not keep the other from being tried, and the error still opens with
// the install that caused it. In the second case the uninstall is not told to fail, but the
// program answers "not found" by itself because nothing was installed, and that counts as done.
TEST_F(PluginActivation, FailedRollbackCommandsAreReportedAfterTheCause) {
  struct Case {
    std::string key, message;
  };
  for (const Case& c : {Case{"uninstall", "rollback plugin uninstall: "},
                        Case{"marketplace-remove", "rollback marketplace remove: "}}) {
    SCOPED_TRACE(c.key);
    // Each case gets its own home and program, so logs and files of the previous case do not count
    // here. The environment has to be pointed at the new program, as SetUp named the fixture's
    // one.
    ScopedHome home;
    FakeClaudeProgram fake;
    env_.Set("ZOLVANE_CLAUDE_BIN", fake.path());
    const std::string plugins = home.home() + "/.claude/plugins";
    EmitPlugin(plugins, "2.0.0");
    fake.InstallsVersion("2.0.0");
    fake.Fail("install", 1, "boom");
    fake.Fail(c.key, 1, "kaboom");
    Error err = ActivatePlugin(ctx_, "zv-demo", ActivationConfig{});
    ASSERT_TRUE(err);
    const std::string text = err.Message();
    EXPECT_EQ(text.rfind(std::string("claude plugin install ") + kRef + ": ", 0), 0u) << text;
    // The search for "kaboom" starts at this position, which ties the output to the rollback part
    // of the message and not to the text before it.
    const size_t at = text.find(c.message);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.find(": kaboom", at), std::string::npos) << text;
    // Both removals were tried, and the marketplace document is back.
    EXPECT_EQ(fake.Argvs().size(), 4u);
    EXPECT_FALSE(Exists(plugins + "/.claude-plugin/marketplace.json"));
  }
}

TEST_F(PluginActivation, FailedInstallationKeepsARegistrationOtherPluginsUse) {
  // Written without spaces and with just the other plugin in it, so the byte comparison at the end
  // tells a true restore from a document that was parsed and written again.
  const std::string before =
      "{\"name\":\"zolvane-local\",\"owner\":{\"name\":\"Zolvane\"},\"plugins\":[{\"name\":\"zv-"
      "other\",\"source\":\"./zv-other\"}]}\n";
  WriteFile(plugins_ + "/.claude-plugin/marketplace.json", before);
  fake_.Fail("install", 1, "boom");
  Error err = ActivatePlugin(ctx_, "zv-demo", ActivationConfig{});
  ASSERT_TRUE(err);
  for (const auto& argv : fake_.Argvs())
    EXPECT_EQ(argv.find("marketplace remove"), std::string::npos) << argv;
  EXPECT_EQ(ReadFile(plugins_ + "/.claude-plugin/marketplace.json"), before);
}

// The program rewrites the installed plugins registry and then fails, so the activation cannot
// tell whose change it sees. It leaves the registry alone and runs no removal, but still takes
// back the marketplace document, which it wrote itself.
TEST_F(PluginActivation, FailedCommandThatChangedARegistryIsAConflict) {
  fake_.TouchRegistry("install");
  fake_.Fail("install", 1, "boom");
  Error err = ActivatePlugin(ctx_, "zv-demo", ActivationConfig{});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("rollback conflict for " + plugins_ +
                               "/installed_plugins.json: provider failed after shared state "
                               "changed; concurrent Claude state was preserved"),
            std::string::npos)
      << err.Message();
  // The two calls are the marketplace add and the failed install.
  ASSERT_EQ(fake_.Argvs().size(), 2u);  // no removal command ran
  EXPECT_EQ(ReadFile(plugins_ + "/installed_plugins.json"), "{\"touched\":true}\n");
  EXPECT_FALSE(Exists(plugins_ + "/.claude-plugin/marketplace.json"));
}

TEST_F(PluginActivation, UpdateDecisionFollowsTheRecordedVersion) {
  struct Case {
    const char* name;
    std::string recorded;
    bool updates;
  };
  // In both cases the program answers the install with "already installed". A record of 2.0.0
  // equals the emitted version and ends there; a record of 1.0.0 differs and leads to the update.
  for (const Case& c : {Case{"same version", "2.0.0", false}, Case{"older", "1.0.0", true}}) {
    SCOPED_TRACE(c.name);
    ScopedHome home;
    FakeClaudeProgram fake;
    env_.Set("ZOLVANE_CLAUDE_BIN", fake.path());
    const std::string claude = home.home() + "/.claude";
    EmitPlugin(claude + "/plugins", "2.0.0");
    fake.InstallsVersion("2.0.0");
    InstalledBefore(claude, c.recorded);
    Error err = ActivatePlugin(ctx_, "zv-demo", ActivationConfig{});
    ASSERT_FALSE(err) << err.Message();
    bool updated = false;
    for (const auto& a : fake.Argvs()) updated |= a.rfind("plugin update ", 0) == 0;
    EXPECT_EQ(updated, c.updates);
  }
}

// A failed update is no failed activation: the old version still works, so the plugin stays
// enabled and Finalize runs, and the caller gets an error of its own type that tells the user what
// to run. Only the cache is put back.
TEST_F(PluginActivation, FailedUpdateRestoresTheCacheAndAsksForAManualUpdate) {
  InstalledBefore(claude_, "1.0.0");
  const std::string old_manifest =
      plugins_ + "/cache/zolvane-local/zv-demo/1.0.0/.claude-plugin/plugin.json";
  const std::string old_bytes = ReadFile(old_manifest);
  fake_.Fail("update", 1, "boom");
  int finalized = 0;
  ActivationConfig cfg;
  cfg.Finalize = [&] {
    ++finalized;
    return Error();
  };
  // A copy of the new version appears in the cache during the update.
  cfg.Runner = [inner = DefaultClaudeRunnerWithConfig("", ""), this](
                   const ctx::Context& c, const std::vector<std::string>& args) {
    // The file is written before the program runs, so the failing update leaves a half-copied
    // 2.0.0 folder for the activation to clean up.
    if (args.size() > 1 && args[1] == "update")
      WriteFile(plugins_ + "/cache/zolvane-local/zv-demo/2.0.0/partial", "x");
    return inner(c, args);
  };
  Error err = ActivatePlugin(ctx_, "zv-demo", cfg);
  const PluginUpdateRequired* u = AsPluginUpdateRequired(err);
  ASSERT_NE(u, nullptr) << err.Message();
  EXPECT_EQ(u->PluginRef, kRef);
  EXPECT_EQ(u->Scope, "user");
  // The text ": boom" has six characters. A Detail shorter than that would make substr throw
  // instead of failing the comparison.
  EXPECT_EQ(u->Detail.substr(u->Detail.size() - 6), ": boom") << u->Detail;
  EXPECT_EQ(err.Message().rfind("claude plugin update failed (", 0), 0u);
  EXPECT_NE(err.Message().find("run: claude plugin update zv-demo@zolvane-local --scope user, "
                               "then restart Claude Code"),
            std::string::npos);
  EXPECT_TRUE(Enabled(claude_ + "/settings.json"));
  EXPECT_EQ(finalized, 1);
  // The folder of the new version did not exist before and has to go, while the old version's
  // manifest must keep its exact bytes because the registry still points at it.
  EXPECT_FALSE(Exists(plugins_ + "/cache/zolvane-local/zv-demo/2.0.0"));
  EXPECT_EQ(ReadFile(old_manifest), old_bytes);
}

// "Already up to date" is accepted as an answer whatever its case, so the exit status is not what
// is reported. The check of the record afterwards finds 1.0.0 where 2.0.0 was emitted, and the
// detail names both instead of quoting the program.
TEST_F(PluginActivation, UpdateThatKeepsTheOldVersionNamesBoth) {
  InstalledBefore(claude_, "1.0.0");
  fake_.Fail("update", 1, "Plugin is Already Up To Date");
  Error err = ActivatePlugin(ctx_, "zv-demo", ActivationConfig{});
  const PluginUpdateRequired* u = AsPluginUpdateRequired(err);
  ASSERT_NE(u, nullptr) << err.Message();
  EXPECT_EQ(u->Detail, "Claude Code records version \"1.0.0\", emitted \"2.0.0\"");
}

// By the time Finalize refuses, the program has updated to 2.0.0 and rewritten both registries. An
// uninstall would destroy the earlier 1.0.0 install as well, so the files are put back from their
// earlier content. Changes made by the activation's own successful commands must not be taken for
// a conflict.
TEST_F(PluginActivation, FailingFinalizeTakesEverythingBackWithoutRemovalCommands) {
  InstalledBefore(claude_, "1.0.0");
  // Both have to be read before the activation, because the marketplace add and the update replace
  // these files.
  const std::string registry_before = ReadFile(plugins_ + "/installed_plugins.json");
  const std::string known_before = ReadFile(plugins_ + "/known_marketplaces.json");
  ActivationConfig cfg;
  cfg.Finalize = [] { return Error::New("commit refused"); };
  Error err = ActivatePlugin(ctx_, "zv-demo", cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("commit refused", 0), 0u) << err.Message();
  EXPECT_EQ(err.Message().find("rollback conflict"), std::string::npos) << err.Message();
  for (const auto& a : fake_.Argvs()) {
    EXPECT_EQ(a.find("uninstall"), std::string::npos);
    EXPECT_EQ(a.find("remove"), std::string::npos);
  }
  EXPECT_EQ(ReadFile(plugins_ + "/installed_plugins.json"), registry_before);
  EXPECT_EQ(ReadFile(plugins_ + "/known_marketplaces.json"), known_before);
  EXPECT_FALSE(Exists(plugins_ + "/.claude-plugin/marketplace.json"));
  EXPECT_FALSE(Exists(claude_ + "/settings.json"));
  EXPECT_FALSE(Exists(plugins_ + "/cache/zolvane-local/zv-demo/2.0.0"));
  EXPECT_TRUE(Exists(plugins_ + "/cache/zolvane-local/zv-demo/1.0.0/.claude-plugin/plugin.json"));
}

TEST_F(PluginActivation, RedirectedClaudeHomeActivatesByHand) {
  // The value equals the default folder: that the variable is set is what counts, not that it
  // points elsewhere. The program named in ZOLVANE_CLAUDE_BIN is not used either, although it
  // exists.
  env_.Set("ZOLVANE_CLAUDE_HOME", claude_);
  Error err = ActivatePlugin(ctx_, "zv-demo", ActivationConfig{});
  const ManualActivationRequired* m = AsManualActivationRequired(err);
  ASSERT_NE(m, nullptr) << err.Message();
  EXPECT_TRUE(fake_.Argvs().empty());
  EXPECT_EQ(err.Message(), "claude CLI not found; run: claude plugin marketplace add \"" +
                               plugins_ + "\" --scope user && claude plugin install " + kRef +
                               " --scope user");
  // The activation still writes its own two documents; what is left to the user is the part that
  // goes through the program.
  EXPECT_TRUE(Listed(plugins_));
  EXPECT_TRUE(Enabled(claude_ + "/settings.json"));
}

TEST_F(PluginActivation, ManualActivationWithFailingFinalizeTakesTheSettingsBack) {
  env_.Set("ZOLVANE_CLAUDE_HOME", claude_);
  // The settings exist beforehand, with a space in them that a rewrite could change, so the
  // comparison at the end shows that the original bytes came back.
  WriteFile(claude_ + "/settings.json", "{\"theme\": \"dark\"}\n");
  ActivationConfig cfg;
  // Makes Finalize run on the path by hand too. Its error then replaces the one that asks for
  // manual activation, since nothing is left in place for the user to complete.
  cfg.FinalizeManual = true;
  cfg.Finalize = [] { return Error::New("commit refused"); };
  Error err = ActivatePlugin(ctx_, "zv-demo", cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(AsManualActivationRequired(err), nullptr);
  EXPECT_EQ(ReadFile(claude_ + "/settings.json"), "{\"theme\": \"dark\"}\n");
  EXPECT_FALSE(Exists(plugins_ + "/.claude-plugin/marketplace.json"));
}

// A project install runs the program with the user's own configuration
// folder, which a redirected Claude home does not move: like a user install
// it is then activated by hand, whatever allows a project's program.
TEST_F(PluginActivation, ARedirectedHomeActivatesAProjectByHandToo) {
  TempDir project;
  EmitPlugin(project.path(), "2.0.0");
  env_.Set("ZOLVANE_CLAUDE_HOME", claude_);
  ActivationConfig cfg;
  cfg.Scope = "project";
  cfg.ProjectDir = project.path();
  // Both the empty and the set value must give the same result; the permission does not outweigh
  // the redirected home.
  for (const char* allow : {"", "1"}) {
    env_.Set("ZOLVANE_ALLOW_PROJECT_CLAUDE_CLI", allow);
    Error err = ActivatePlugin(ctx_, "zv-demo", cfg);
    EXPECT_NE(AsManualActivationRequired(err), nullptr) << allow << ": " << err.Message();
  }
  EXPECT_TRUE(fake_.Argvs().empty());
}

// The program would sleep for 30 seconds and the limit is half a second, so finishing within 10
// seconds shows that it was cut off, with ample room for the rollback commands on a slow machine.
TEST_F(PluginActivation, HangingProgramIsCutOffAndNothingIsLeftHalfDone) {
  ClaudeCLILimits limits = CurrentClaudeCLILimits();
  limits.command_timeout = std::chrono::milliseconds(500);
  ClaudeCLILimits prev = SetClaudeCLILimits(limits);
  fake_.Hang("install");
  auto start = std::chrono::steady_clock::now();
  Error err = ActivatePlugin(ctx_, "zv-demo", ActivationConfig{});
  auto took = std::chrono::steady_clock::now() - start;
  // The limits are shared by the whole process. They are put back before the first assertion,
  // because a failing ASSERT returns at once and would leave the short limit to the tests that
  // follow.
  SetClaudeCLILimits(prev);
  ASSERT_TRUE(err);
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(err.Message().rfind(std::string("claude plugin install ") + kRef + ": ", 0), 0u)
      << err.Message();
  EXPECT_FALSE(Exists(plugins_ + "/.claude-plugin/marketplace.json"));
  EXPECT_FALSE(Exists(claude_ + "/settings.json"));
  EXPECT_EQ(ReadFile(plugins_ + "/known_marketplaces.json"), "{}\n");
}

// The install succeeds and the plugin folder counts as replaced right after it. The check after
// the command has to notice this, and the error must be recognisable by its sentinel as well as by
// its text.
TEST_F(PluginActivation, SourceChangedDuringACommandTakesEverythingBack) {
  int checks = 0;
  bool replaced = false;
  ActivationConfig cfg;
  cfg.PreMutationCheck = [&] {
    ++checks;
    return replaced ? Error::New("plugin folder replaced") : Error();
  };
  cfg.Runner = [&, inner = DefaultClaudeRunnerWithConfig("", "")](
                   const ctx::Context& c, const std::vector<std::string>& args) {
    auto a = inner(c, args);
    // Set after the inner run, so the install has already written the registry and the cache and
    // there is something to take back.
    if (args.size() > 1 && args[1] == "install") replaced = true;
    return a;
  };
  Error err = ActivatePlugin(ctx_, "zv-demo", cfg);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrEmittedPluginSourceBoundary())) << err.Message();
  EXPECT_NE(err.Message().find("plugin activation: emitted source boundary changed: plugin "
                               "folder replaced"),
            std::string::npos);
  EXPECT_FALSE(Exists(plugins_ + "/.claude-plugin/marketplace.json"));
  EXPECT_FALSE(Exists(plugins_ + "/installed_plugins.json"));
  // None of these files existed before. A marketplace remove alone would have left "{}" here, so
  // the absence shows that the earlier state of the files was restored.
  EXPECT_FALSE(Exists(plugins_ + "/known_marketplaces.json"));
  EXPECT_FALSE(Exists(plugins_ + "/cache/zolvane-local/zv-demo"));
  EXPECT_FALSE(Exists(claude_ + "/settings.json"));
  // The check is repeated around the commands and not made just once before and once after the
  // activation.
  EXPECT_GT(checks, 2);
}

TEST_F(PluginActivation, ProjectReplacedDuringACommandIsARuntimeChange) {
  TempDir project;
  // A folder inside the temporary one, so it can be renamed to a sibling during the install.
  const std::string dir = project.Join("p");
  EmitPlugin(dir, "2.0.0");
  ActivationConfig cfg;
  cfg.Scope = "project";
  cfg.ProjectDir = dir;
  cfg.Runner = [&, inner = DefaultClaudeRunnerWithConfig(dir + "/.claude", dir)](
                   const ctx::Context& c, const std::vector<std::string>& args) {
    auto a = inner(c, args);
    if (args.size() > 1 && args[1] == "install") {
      // Afterwards the same path names a different directory, so comparing paths would notice
      // nothing; the folder's identity has to be checked. The rollback must also reach the
      // original folder under its new name and leave the new one untouched.
      std::rename(dir.c_str(), project.Join("moved").c_str());
      ::mkdir(dir.c_str(), 0750);
    }
    return a;
  };
  Error err = ActivatePlugin(ctx_, "zv-demo", cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("plugin activation: project runtime changed during installation: ",
                                0),
            0u)
      << err.Message();
  // The original project (now moved) got its marketplace document back.
  EXPECT_FALSE(Exists(project.Join("moved/.claude-plugin/marketplace.json")));
  EXPECT_FALSE(Exists(dir + "/.claude-plugin"));
}

TEST_F(PluginActivation, UnsafeProjectRuntimeIsRefusedBeforeAnyWrite) {
  TempDir project;
  TempDir elsewhere;
  EmitPlugin(project.path(), "2.0.0");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string plugins_root;
    std::string message;
  };
  // The lambdas only describe the links and run inside the loop, one case at a time. The links are
  // removed at the end of each round, so the next case is refused for its own reason and not for a
  // link left behind.
  const std::vector<Case> cases = {
      {"linked .claude",
       [&] { ::symlink(elsewhere.path().c_str(), project.Join(".claude").c_str()); }, "",
       "plugin activation: unsafe project runtime: "},
      {"linked .claude-plugin",
       [&] { ::symlink(elsewhere.path().c_str(), project.Join(".claude-plugin").c_str()); }, "",
       "plugin activation: unsafe project runtime: "},
      {"marketplace root outside the project", [] {}, elsewhere.path(),
       "plugin activation: project marketplace root must equal the project directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    ActivationConfig cfg;
    cfg.Scope = "project";
    cfg.ProjectDir = project.path();
    cfg.PluginsRoot = c.plugins_root;
    Error err = ActivatePlugin(ctx_, "zv-demo", cfg);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(c.message, 0), 0u) << err.Message();
    EXPECT_TRUE(fake_.Argvs().empty());
    // Only the last element is not followed, so with a linked .claude-plugin this path leads into
    // the other folder and would show a file written there.
    EXPECT_FALSE(Exists(project.Join(".claude-plugin/marketplace.json")));
    EXPECT_FALSE(Exists(elsewhere.Join("settings.json")));
    EXPECT_FALSE(Exists(elsewhere.Join("marketplace.json")));
    ::unlink(project.Join(".claude").c_str());
    ::unlink(project.Join(".claude-plugin").c_str());
  }
}

TEST_F(PluginActivation, ScopeAndProjectFolderAreChecked) {
  struct Case {
    std::string scope, project, message;
  };
  // The scope is compared with its case, so "Project" is unknown, and a project folder of nothing
  // but spaces counts as missing.
  for (const Case& c : {Case{"Project", "", "plugin activation: unsupported scope \"Project\""},
                        Case{"project", "  ",
                             "plugin activation: project directory is required for project scope"}}) {
    ActivationConfig cfg;
    cfg.Scope = c.scope;
    cfg.ProjectDir = c.project;
    Error err = ActivatePlugin(ctx_, "zv-demo", cfg);
    EXPECT_EQ(err.Message(), c.message);
  }
  EXPECT_TRUE(fake_.Argvs().empty());
}

// The names come from the last element of the install path, the recorded version and the emitted
// version, each also with "+" turned into "-". Here the path and the record both give 1.0.0+abc,
// which the set merges, so two versions in two spellings make four names.
TEST(PluginActivationParts, ProviderCacheContentChildren) {
  InstalledPluginRecord r;
  r.InstallPath = "/h/.claude/plugins/cache/zolvane-local/zv-demo/1.0.0+abc/";
  r.Version = "1.0.0+abc";
  EXPECT_EQ(ProviderCacheContentChildren(r, "2.0.0+def"),
            (std::set<std::string>{"1.0.0+abc", "1.0.0-abc", "2.0.0+def", "2.0.0-def"}));
  EXPECT_EQ(ProviderCacheContentChildren(std::nullopt, ""), std::set<std::string>{});
  // The root has no last element and "." would name the cache folder itself, so both are left out
  // and only the emitted version remains.
  r.InstallPath = "/";
  r.Version = ".";
  EXPECT_EQ(ProviderCacheContentChildren(r, "3"), std::set<std::string>{"3"});
}

// A missing manifest, invalid JSON, a document that is no object and a version that is no string
// all give an empty string and no error. Spaces around the version are trimmed, while a suffix
// after "+" is kept.
TEST(PluginActivationParts, ReadEmittedPluginVersion) {
  TempDir dir;
  EXPECT_EQ(ReadEmittedPluginVersion(dir.path()), "");
  struct Case {
    std::string manifest, version;
  };
  for (const Case& c : {Case{"{\"version\":\"  1.2.3+x \"}", "1.2.3+x"},
                        Case{"{\"version\":3}", ""}, Case{"[\"version\"]", ""},
                        Case{"not json", ""}}) {
    WriteFile(dir.Join(".claude-plugin/plugin.json"), c.manifest);
    EXPECT_EQ(ReadEmittedPluginVersion(dir.path()), c.version) << c.manifest;
  }
}

// A snapshot of a file that did not exist holds no plugin. A byte order mark before the JSON is
// accepted, and a document that does not parse counts as empty instead of raising an error.
TEST(PluginActivationParts, SnapshotHasAnyPlugin) {
  ActivationFileSnapshot s;
  EXPECT_FALSE(ActivationSnapshotHasAnyPlugin(s));
  s.exists = true;
  s.data = "\xEF\xBB\xBF{\"name\":\"m\",\"owner\":{\"name\":\"o\"},\"plugins\":[{\"name\":\"a\","
           "\"source\":\"./a\"}]}";
  EXPECT_TRUE(ActivationSnapshotHasAnyPlugin(s));
  s.data = "{\"name\":\"m\",\"plugins\":[]}";
  EXPECT_FALSE(ActivationSnapshotHasAnyPlugin(s));
  s.data = "{";
  EXPECT_FALSE(ActivationSnapshotHasAnyPlugin(s));
}

TEST(PluginActivationParts, SourceBoundaryRunnerChecksAroundEveryRun) {
  int runs = 0;
  bool fail_after = false;
  ActivationConfig cfg;
  // Without a check set, the boundary holds.
  EXPECT_FALSE(ValidateActivationSourceBoundary(cfg));
  cfg.PreMutationCheck = [&] {
    bool fail = fail_after && runs > 0;
    return fail ? Error::New("moved") : Error();
  };
  ClaudeCLIRunner inner = [&](const ctx::Context&, const std::vector<std::string>&) {
    ++runs;
    return ClaudeCLIResult{"out", Error::New("inner failed")};
  };
  // The runner keeps a pointer to the configuration, which must outlive it. This is also why the
  // check assigned further down takes effect without building a new runner.
  ClaudeCLIRunner r = ActivationSourceBoundaryRunner(&cfg, inner);
  auto a = r(ctx::Context::Background(), {"x"});
  EXPECT_EQ(a.err.Message(), "inner failed");
  fail_after = true;
  // One run is already counted and fail_after is set, so the check fails before the inner runner
  // is reached: the count stays at 1 and the output is empty.
  a = r(ctx::Context::Background(), {"x"});
  EXPECT_EQ(runs, 1);  // the before-check stopped the run
  EXPECT_TRUE(errors::Is(a.err, ErrEmittedPluginSourceBoundary()));
  EXPECT_EQ(a.output, "");
  runs = 0;
  fail_after = false;
  // Passes before the run, when the count is 0, and fails after it, when the count is 1. The
  // output is kept, and the boundary error is added on a new line after the inner one, so neither
  // is lost.
  cfg.PreMutationCheck = [&] { return runs > 0 ? Error::New("moved") : Error(); };
  a = r(ctx::Context::Background(), {"x"});
  EXPECT_EQ(a.output, "out");
  EXPECT_EQ(a.err.Message().rfind("inner failed\n", 0), 0u) << a.err.Message();
  EXPECT_TRUE(errors::Is(a.err, ErrEmittedPluginSourceBoundary()));
}

}  // namespace
}  // namespace zv::claude_code

namespace zv::claude_code {
namespace {

class EmittedActivation : public PluginActivation {
 protected:
  // The callbacks read the fixture's fields when they are called, so a test can change
  // root_changed_ or commit_error_ after building the step. They hold a pointer to the fixture and
  // must not outlive it.
  EmittedPluginActivation Step(bool user) {
    EmittedPluginActivation a;
    a.PluginName = "zv-demo";
    a.UserScope = user;
    a.RootCheck = [this] { return root_changed_ ? Error::New("root replaced") : Error(); };
    a.Commit = [this] {
      ++commits_;
      return commit_error_;
    };
    return a;
  }
  bool root_changed_ = false;
  int commits_ = 0;
  Error commit_error_;
};

TEST_F(EmittedActivation, UserScopeCommitsAtTheCommitPoint) {
  framework::EmitRequest req;
  req.OutDir = plugins_;
  auto r = ActivateEmittedPlugin(ctx_, Step(true), req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The value of a successful result is the warning text; it is empty when nothing is left for the
  // user to do.
  EXPECT_EQ(*r, "");
  EXPECT_EQ(commits_, 1);
  EXPECT_TRUE(Enabled(claude_ + "/settings.json"));
}

// The root is checked before the first command and the first write, so there is nothing to take
// back.
TEST_F(EmittedActivation, ChangedRootStopsBeforeAnything) {
  root_changed_ = true;
  framework::EmitRequest req;
  req.OutDir = plugins_;
  auto r = ActivateEmittedPlugin(ctx_, Step(true), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "claude-code emitter: emitted plugin root changed before activation: root replaced");
  EXPECT_TRUE(fake_.Argvs().empty());
  EXPECT_FALSE(Exists(plugins_ + "/.claude-plugin/marketplace.json"));
}

TEST_F(EmittedActivation, MissingProgramIsAWarningUnlessActivationIsRequired) {
  env_.Set("ZOLVANE_CLAUDE_HOME", claude_);
  framework::EmitRequest req;
  req.OutDir = plugins_;
  auto r = ActivateEmittedPlugin(ctx_, Step(true), req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "claude-code: claude CLI not found; activate manually: claude plugin marketplace "
                "add \"" + plugins_ + "\" --scope user && claude plugin install " + kRef +
                " --scope user");
  // Without RequireActivation an activation left to the user still counts as a success, so the
  // commit runs along with the warning.
  EXPECT_EQ(commits_, 1);

  req.RequireActivation = true;
  int undone = 0;
  EmittedPluginActivation a = Step(true);
  // The undo step itself answers that the deactivation must be done by hand. The result must still
  // open with the reason the activation was refused, and the step is called exactly once.
  a.Deactivate = [&](const ctx::Context&, const std::string& plugin, const ActivationConfig& cfg) {
    ++undone;
    EXPECT_EQ(plugin, "zv-demo");
    EXPECT_EQ(cfg.Scope, "user");
    return ManualDeactivationRequired{kRef, "user"}.ToError();
  };
  auto required = ActivateEmittedPlugin(ctx_, a, req);
  ASSERT_FALSE(required.ok());
  EXPECT_EQ(required.error().Message().rfind(
                "claude-code emitter: user activation must complete before replacing native "
                "mode: claude CLI not found; run: ",
                0),
            0u)
      << required.error().Message();
  EXPECT_EQ(undone, 1);
  EXPECT_EQ(commits_, 1);  // no commit without FinalizeManual
}

// The same project is used twice, first with a commit that refuses and then with one that
// succeeds. This shows that the failed attempt leaves neither an ownership record nor a
// marketplace document, and that it does not stand in the way of the next attempt.
TEST_F(EmittedActivation, ProjectScopeWritesTheOwnershipRecordOnlyOnCommit) {
  TempDir project;
  EmitPlugin(project.path(), "2.0.0");
  framework::EmitRequest req;
  req.OutDir = project.path();
  req.ProjectDir = project.path();
  auto path = ProjectRuntimeOwnershipPath(project.path(), "zv-demo");
  // Has to stop the test on failure, because the path is dereferenced below.
  ASSERT_TRUE(path.ok());

  commit_error_ = Error::New("commit refused");
  auto failed = ActivateEmittedPlugin(ctx_, Step(false), req);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message().rfind(
                "claude-code emitter: project plugin activation failed: commit refused", 0),
            0u)
      << failed.error().Message();
  EXPECT_FALSE(Exists(*path));
  EXPECT_FALSE(Exists(project.Join(".claude-plugin/marketplace.json")));

  // A default error means success, so the commit now goes through.
  commit_error_ = Error();
  auto ok = ActivateEmittedPlugin(ctx_, Step(false), req);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_TRUE(Exists(*path));
  EXPECT_TRUE(Enabled(project.Join(".claude/settings.json"), "zv-demo@zolvane-project"));
}

}  // namespace
}  // namespace zv::claude_code
