// Which row plans a lifecycle root, and which ownership index each row
// keeps: the uninstall picks both from the runtime table, so a folder of
// one runtime is never planned (or finished from its kept index) by
// another's rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "adapters/framework/behaviour.h"
#include "base/ctx/context.h"
#include "kits/kitengine/run.h"
#include "kits/kitengine/uninstall.h"
#include "kits/kituninstall/kituninstall.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "support/testenv.h"

namespace zv::kituninstall {
namespace {

TEST(UninstallRootRuntime, TheAdaptersFolderOrTheOwningRowNamesIt) {
  struct Case {
    const char* root;
    const char* want;
  } cases[] = {
      {"/home/u/.zolvane/adapters/codex/demo", "codex"},
      {"/p/.zolvane/adapters/opencode/demo", "opencode"},
      {"/p/.zolvane/adapters/omp/demo/", "omp"},
      {"/home/u/.pi/agent/extensions/zolvane-hooks-demo", "pi"},
      {"/p/.pi/extensions/zolvane-hooks-demo", "pi"},
      // A hook extension's name outside an extensions folder, and another
      // extension, are no Pi lifecycle folders.
      {"/p/.pi/zolvane-hooks-demo", "claude-code"},
      {"/p/.pi/extensions/other-demo", "claude-code"},
      {"/home/u/.claude/plugins/zv-demo", "claude-code"},
      {"/p/zv-demo", "claude-code"},
  };
  for (const Case& c : cases) EXPECT_EQ(UninstallRootRuntime(c.root), c.want) << c.root;
}

TEST(KeptOwnershipIndex, EachRowNamesItsOwnIndexAndDshOnlyWithItsConfiguration) {
  framework::UninstallIntent plain;
  framework::UninstallIntent dsh_config;
  dsh_config.configProviders = framework::kDshConfig;
  struct Case {
    const char* runtime;
    const framework::UninstallIntent* intent;
    const char* index;
    const char* companion;
  } cases[] = {
      {"omp", &plain, "omp-ownership.json", ""},
      {"opencode", &plain, "opencode-ownership.json", "opencode-mcp-ownership.json"},
      {"dsh", &dsh_config, "dsh-ownership.json", ""},
      {"dsh", &plain, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtime);
    const auto hook = framework::BehaviourOf(c.runtime).kept_index;
    ASSERT_NE(hook, nullptr);
    const framework::KeptIndex kept = hook(*c.intent);
    EXPECT_EQ(kept.name, c.index);
    EXPECT_EQ(kept.companion, c.companion);
    EXPECT_EQ(kept.live_file != nullptr, !kept.name.empty());
  }
}

// Every row whose project install keeps a lifecycle folder: the folders
// below which its uninstall plan removes what the records name, relative to
// the project. A row whose emitter declares its project boundary is held
// to it; one that declares none to its own folder in the project; a row with
// a planner of its own answers itself.
TEST(ProjectUninstallFolders, EachRowsPlanKeepsToItsOwnFolders) {
  const std::map<std::string, std::vector<std::string>> want = {
      {"claude-code", {".claude"}},
      {"codex", {".codex/agents", ".codex/hooks", ".codex/scripts", ".agents/skills"}},
      {"cursor",
       {".cursor/agents", ".cursor/hooks", ".cursor/rules", ".cursor/scripts", ".cursor/skills"}},
      {"dsh", {".dsh/skills"}},
      {"grok", {".grok"}},
      {"omp", {".omp", "AGENTS.md"}},
      {"opencode", {".opencode", "AGENTS.md", "opencode.json", "opencode.jsonc"}},
  };
  for (const runtimeinfo::Descriptor& d : runtimeinfo::Table()) {
    if (!runtimeinfo::ProjectLifecycleFolder(d)) continue;
    const std::string id(d.id);
    SCOPED_TRACE(id);
    zv::testing::ScopedHome home;
    const std::string proj =
        std::filesystem::weakly_canonical(home.home() + "/proj").string();
    std::filesystem::create_directories(proj);
    kitengine::InstallRequest ip;
    ip.kitName = "repo-guide";
    ip.kitsDir = zv::testing::SourceDir() + "/examples/kits";
    ip.targets = {id};
    ip.baseDir = proj;
    auto done = kitengine::RunInstall(ctx::Context::Background(), ip);
    ASSERT_TRUE(done.ok()) << done.error().Message();
    const std::string life = proj + "/.zolvane/adapters/" + id + "/repo-guide";
    ASSERT_TRUE(std::filesystem::exists(life + "/.zolvane/install-manifest.json"));
    auto plan = PlanProjectNativeUninstall(ctx::Context::Background(),
                                           kitengine::UninstallServices(), ip.kitName,
                                           ip.kitsDir, life);
    ASSERT_TRUE(plan.ok()) << plan.error().Message();
    std::vector<std::string> got;
    for (const std::string& root : plan->nativeCleanupRoots) {
      ASSERT_EQ(root.rfind(proj + "/", 0), 0u) << root;
      got.push_back(root.substr(proj.size() + 1));
    }
    auto it = want.find(id);
    ASSERT_NE(it, want.end()) << "a row with a project lifecycle folder the table lacks";
    EXPECT_EQ(got, it->second);
  }
}

}  // namespace
}  // namespace zv::kituninstall
