// Which row plans a lifecycle root, and which ownership index each row
// keeps: the uninstall picks both from the runtime table, so a folder of
// one runtime is never planned (or finished from its kept index) by
// another's rules.
#include <gtest/gtest.h>

#include <string>

#include "adapters/framework/behaviour.h"
#include "kits/kituninstall/kituninstall.h"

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

}  // namespace
}  // namespace zv::kituninstall
