/*
 * Pins down which paths an install captures for a given set of routes, split into shared files,
 * single native files and whole folders. FakeRuntimes answers the lookups with fixed values, so
 * most cases just compare lists of paths under made-up roots, while the last two work on real
 * temporary files. Each path belongs in one list: a file inside a captured folder is not captured
 * again on its own. The final case begins a transaction from the same kind of input and looks for
 * the paths in its two journals and its preimages.
 */
#include "install/installtxn/routepaths.h"

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace zv::installtxn {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

// Services of a machine whose Claude home is /h/.claude.
struct FakeRuntimes {
  // Ids handed to global_mutation_paths, in call order. Read it after the call under test to see
  // which targets were asked.
  std::vector<std::string> asked_global;
  // Environment seen through the getenv service; fill it before the call under test.
  std::map<std::string, std::string> env;
  // Two of the callbacks capture this, so the object must outlive the services it hands out.
  // Copies of the services keep pointing at the same object: they see later changes to env and
  // append to the same asked_global.
  EmitPathServices svc() {
    EmitPathServices s;
    // Any row but claude-code gets an error. The marketplace file is built from root and the cache
    // folder from mkt and plugin, so the expected lists also show which arguments were passed:
    // cache/zolvane-local/zv-k means mkt was zolvane-local and plugin was zv-k.
    s.user_plugin_paths = [](const std::string& row, const std::string& root,
                             const std::string& plugin,
                             const std::string& mkt) -> Result<UserPluginMutationPaths> {
      if (row != "claude-code") return Error::New("no plugins in " + row);
      return UserPluginMutationPaths{"/h/.claude/settings.json",
                                     "/h/.claude.json",
                                     root + "/.claude-plugin/marketplace.json",
                                     "/h/.claude/plugins/installed_plugins.json",
                                     "/h/.claude/plugins/known_marketplaces.json",
                                     "/h/.claude/plugins/cache/" + mkt + "/" + plugin};
    };
    s.runtime_homes.ByRow["claude-code"] = [] { return Result<std::string>(std::string("/h/.claude")); };
    s.runtime_homes.ByRow["codex"] = [] { return Result<std::string>(std::string("/h/.codex")); };
    s.plugins_root = [](const std::string&, const std::string& home) {
      return Result<std::string>(home + "/plugins");
    };
    // settings.json is named here and in user_plugin_paths too, which gives the tests a path that
    // is both native and shared and must end up in only one of the lists.
    s.takeover_paths = [](const std::string& row, const std::string& dir) {
      if (row != "claude-code") return Result<Paths>(Paths{});
      return Result<Paths>(Paths{dir + "/.qm.json", dir + "/settings.json"});
    };
    // The codex project case expects /custom/skills in place of this folder, which shows that the
    // environment variable wins over it.
    s.user_skills_roots.ByRow["codex"] = [] {
      return Result<std::string>(std::string("/h/.agents/skills"));
    };
    s.project_runtime_ownership_dir = [](const std::string& p, const std::string& plugin) {
      (void)p;
      return Result<std::string>("/h/.zolvane/runtime-ownership/abc/" + plugin);
    };
    // An empty optional is a success that announces no paths, distinct from an error. Only grok
    // announces folders here.
    s.global_mutation_paths = [this](const std::string& id)
        -> Result<std::optional<Paths>> {
      asked_global.push_back(id);
      if (id == "grok") return std::optional<Paths>(Paths{"/h/.grok/rules", "/h/.grok/skills"});
      return std::optional<Paths>();
    };
    // The count test keeps a lookup from adding an empty entry to env, which operator[] alone
    // would do.
    s.getenv = [this](const std::string& k) { return env.count(k) ? env[k] : std::string(); };
    return s;
  }
};

using R = InstallTargetRoute;
using runtimeinfo::Destination;
// A native install spans two places: the runtime's home, and a folder under the product home that
// fills the other path fields. The last field is the project, empty for a global route.
const R kNativeGlobal{"claude-code",
                      Destination::kNativeGlobal,
                      "/h/.claude",
                      "/h/.zolvane/adapters/claude-code/k",
                      "/h/.zolvane/adapters/claude-code",
                      "/h/.zolvane/adapters/claude-code/k",
                      ""};
// A plugin install stays in one place: the plugin folder fills three of the path fields and its
// parent the fourth, with nothing under the product home.
const R kPluginGlobal{"claude-code",
                      Destination::kPluginGlobal,
                      "/h/.claude/plugins/zv-k",
                      "/h/.claude/plugins/zv-k",
                      "/h/.claude/plugins",
                      "/h/.claude/plugins/zv-k",
                      ""};

TEST(EmitRoutePaths, NativeGlobalJournalsSettingsAsSharedAndTheMarkerAsNative) {
  FakeRuntimes rt;
  auto svc = rt.svc();
  InstallParams params{"k", "/kits", true, false};
  auto shared = SharedProviderFileMutationPathsForRoutes({kNativeGlobal}, params, nullptr, svc);
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(*shared, Paths{"/h/.claude/settings.json"});
  // Of the declared paths, /h/.claude is the runtime home itself and /elsewhere/x lies outside it,
  // so both drop out. Of the takeover paths, settings.json drops out because the shared list
  // already has it. That leaves .qm.json, the declared agent file and the marker, in that order.
  auto native = NativeManagedFileMutationPathsForRoutes(
      {kNativeGlobal}, {"/h/.claude", "/h/.claude/agents/zv-a.md", "/elsewhere/x"}, svc);
  ASSERT_TRUE(native.ok());
  EXPECT_EQ(*native, (Paths{"/h/.claude/.qm.json", "/h/.claude/agents/zv-a.md",
                            "/h/.claude/.zolvane-managed"}));
}

TEST(EmitRoutePaths, PluginGlobalJournalsExactlyFiveSharedFiles) {
  FakeRuntimes rt;
  // user_plugin_paths yields six paths. The sixth is the cache folder, which is not a shared file
  // and is captured with the folders instead, as the transition case below shows.
  auto shared = SharedProviderFileMutationPathsForRoutes({kPluginGlobal}, {"k", "/kits", true, false},
                                                         nullptr, rt.svc());
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(*shared, (Paths{"/h/.claude/settings.json", "/h/.claude.json",
                            "/h/.claude/plugins/.claude-plugin/marketplace.json",
                            "/h/.claude/plugins/installed_plugins.json",
                            "/h/.claude/plugins/known_marketplaces.json"}));
}

TEST(EmitRoutePaths, OnlyUserScopePluginTargetsOfATransitionAddPaths) {
  FakeRuntimes rt;
  // The project target carries real paths, so /p/zv-k would surface in the results if its scope
  // were ignored. The user target's paths are empty, so its folder has to be worked out:
  // plugins_root gives /h/.claude/plugins, and zv-k is added to it.
  PendingInstallModeTransition t{"plugin-to-native",
                                 {{"project", "/p", "/p/zv-k"}, {"user", "", ""}}};
  InstallParams params{"k", "/kits", true, false};
  auto shared = SharedProviderFileMutationPathsForRoutes({kNativeGlobal}, params, &t, rt.svc());
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(shared->size(), 5u);  // settings.json once, and the four other plugin files
  auto folders = EmitMutationPathsForRoutes(ctx::Context::Background(), {kNativeGlobal}, params,
                                            &t, rt.svc());
  ASSERT_TRUE(folders.ok());
  // The expected order runs from the shortest path to the longest, here 23, 34 and 43 characters,
  // so a folder comes before anything nested in it.
  EXPECT_EQ(*folders, (Paths{"/h/.claude/plugins/zv-k", "/h/.zolvane/adapters/claude-code/k",
                             "/h/.claude/plugins/cache/zolvane-local/zv-k"}));
}

TEST(EmitRoutePaths, BuildOnlyCapturesTheOutputFoldersAlone) {
  FakeRuntimes rt;
  std::vector<R> routes = {
      {"claude-code", Destination::kBuild, "/o/zv-k", "/o/zv-k", "/o", "/o/zv-k", ""},
      {"cursor", Destination::kBuild, "/o/k", "/o/k", "/o", "/o/k", ""},
      {"codex", Destination::kBuild, "/o/k2", "/o/k2", "/o", "/o/k2", ""}};
  InstallParams params{"k", "/kits", false, true};
  // A build writes no runtime settings, so even the claude-code route adds no shared file.
  EXPECT_TRUE(SharedProviderFileMutationPathsForRoutes(routes, params, nullptr, rt.svc())->empty());
  auto folders =
      EmitMutationPathsForRoutes(ctx::Context::Background(), routes, params, nullptr, rt.svc());
  ASSERT_TRUE(folders.ok());
  // Same order by length: 4, 5 and 7 characters, although the routes were given as zv-k, k, k2.
  EXPECT_EQ(*folders, (Paths{"/o/k", "/o/k2", "/o/zv-k"}));
}

// Cursor's home files are its emitter's native files and Pi's agent folder
// is its whole install: neither emitter is asked for global paths. A target
// the runtime table does not know is asked, as any announcing emitter.
TEST(EmitRoutePaths, GlobalEmittersAreAskedExceptCursorAndPi) {
  FakeRuntimes rt;
  std::vector<R> routes = {
      {"cursor", Destination::kNone, "/h/.zolvane/adapters/cursor/k",
       "/h/.zolvane/adapters/cursor/k", "/h/.zolvane/adapters/cursor",
       "/h/.zolvane/adapters/cursor/k", ""},
      {"pi", Destination::kNone, "/h/.pi/agent", "/h/.pi/agent/extensions/zolvane-hooks-k",
       "/h/.pi/agent", "/h/.pi/agent/extensions/zolvane-hooks-k", ""},
      {"grok", Destination::kNone, "/h/.grok", "/h/.zolvane/adapters/grok/k",
       "/h/.zolvane/adapters/grok", "/h/.zolvane/adapters/grok/k", ""},
      {"fake", Destination::kNone, "/h/.zolvane/adapters/fake/k", "/h/.zolvane/adapters/fake/k",
       "/h/.zolvane/adapters/fake", "/h/.zolvane/adapters/fake/k", ""}};
  auto folders = EmitMutationPathsForRoutes(ctx::Context::Background(), routes,
                                            {"k", "/kits", true, false}, nullptr, rt.svc());
  ASSERT_TRUE(folders.ok());
  // One question per announcing target, in route order. The empty optional that "fake" gets back
  // does not fail the call.
  EXPECT_EQ(rt.asked_global, (Paths{"grok", "fake"}));
  EXPECT_NE(std::find(folders->begin(), folders->end(), "/h/.grok/rules"), folders->end());
}

TEST(EmitRoutePaths, CodexProjectCapturesTheSkillsRootFromTheEnvironment) {
  FakeRuntimes rt;
  // The blanks around the value must be trimmed: the expected list has /custom/skills without
  // them.
  rt.env["ZOLVANE_CODEX_SKILLS_ROOT"] = "  /custom/skills ";
  R codex{"codex",     Destination::kNone,
          "/p/.codex", "/p/.zolvane/adapters/codex/k",
          "/p",        "/p/.zolvane/adapters/codex/k",
          "/p"};
  auto folders = EmitMutationPathsForRoutes(ctx::Context::Background(), {codex},
                                            {"k", "/kits", false, false}, nullptr, rt.svc());
  ASSERT_TRUE(folders.ok());
  // The project's .codex holds the user's own config.toml and AGENTS.md:
  // captured whole, like the skills folders.
  EXPECT_EQ(*folders, (Paths{"/p/.codex", "/p/.agents", "/custom/skills",
                             "/p/.zolvane/adapters/codex/k",
                             "/p/.zolvane/adapters/codex/codex-hooks-origin.json"}));
  // What the install declares there is captured with those folders, not
  // as single files inside them, which the transaction would refuse.
  auto native = NativeManagedFileMutationPathsForRoutes(
      {codex}, {"/p/.codex/config.toml", "/p/.codex/agents/a.toml", "/p/.agents/skills/s"},
      rt.svc());
  ASSERT_TRUE(native.ok());
  EXPECT_EQ(*native, Paths{});
}

TEST(EmitRoutePaths, SharedFilesMustBeMissingOrRealFiles) {
  testing::TempDir t;
  fs::create_directories(t.Join("dir"));
  testing::WriteFile(t.Join("file"), "{}");
  // The link points at a regular file, so a check that followed links would accept it.
  fs::create_symlink(t.Join("file"), t.Join("link"));
  FakeRuntimes rt;
  auto svc = rt.svc();
  // The wording for a linked file comes from this service, and its message must come back
  // unchanged, without the "init:" prefix of the general refusal.
  svc.linked_shared_file_error = [](const std::string& p) {
    return Error::New("linked runtime file " + p);
  };
  // A missing path passes because the install may be the one to create it. An error that tests
  // false means there is no error.
  EXPECT_FALSE(CheckSharedProviderFiles({t.Join("missing"), t.Join("file")}, svc));
  EXPECT_EQ(CheckSharedProviderFiles({t.Join("dir")}, svc).Message(),
            "init: shared provider path is not a real regular file: " + t.Join("dir"));
  EXPECT_EQ(CheckSharedProviderFiles({t.Join("link")}, svc).Message(),
            "linked runtime file " + t.Join("link"));
}

TEST(EmitRoutePaths, TheTransactionOfAnInstallHoldsItsSharedAndNativeFiles) {
  testing::ScopedHome home;
  const std::string claude = home.home() + "/.claude";
  testing::WriteFile(claude + "/settings.json", "{}\n");
  R route{"claude-code",
          Destination::kNativeGlobal,
          claude,
          home.zolvane_home() + "/adapters/claude-code/k",
          home.zolvane_home() + "/adapters/claude-code",
          home.zolvane_home() + "/adapters/claude-code/k",
          ""};
  FakeRuntimes rt;
  auto svc = rt.svc();
  // With no takeover paths, what the journals hold must come from the route, the declared file and
  // the marker.
  svc.takeover_paths = [](const std::string&, const std::string&) { return Result<Paths>(Paths{}); };
  auto txn = BeginEmitTransactionForRoutes(ctx::Context::Background(), home.zolvane_home(), {route},
                                           {claude + "/agents/zv-a.md"}, {"k", "/kits", true, false},
                                           nullptr, svc);
  ASSERT_TRUE(txn.ok()) << txn.error().Message();
  // The fake's own paths all start with /h, so finding the file under the temporary home shows
  // that its path follows the route's folder.
  EXPECT_TRUE((*txn)->SharedFileJournal()->Holds(claude + "/settings.json"));
  EXPECT_TRUE((*txn)->ExactMutations()->Holds(claude + "/agents/zv-a.md"));
  EXPECT_TRUE((*txn)->ExactMutations()->Holds(claude + "/.zolvane-managed"));
  // Only the record folder is captured whole. The runtime home holds the user's other files, so it
  // is covered file by file through the journals. The size is asserted first because the next line
  // indexes the list.
  ASSERT_EQ((*txn)->Preimages().size(), 1u);
  EXPECT_EQ((*txn)->Preimages()[0]->target, route.LifecycleDir);
  (*txn)->Cleanup();
}

}  // namespace
}  // namespace zv::installtxn
