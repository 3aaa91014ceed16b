// A whole legacy discovery through the table the adapters fill: the runtime
// rows' scans, Claude Code's settings cleaner and the hook cleaners.
#include "adapters/builtin/legacydiscovery.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "adapters/claude_code/residue.h"
#include "support/testenv.h"

namespace zv::builtin {
namespace {

namespace fs = std::filesystem;

// Runs legacy discovery with the services table that the adapters supply, first checking that the
// table is filled and then scanning a scratch home. SetUp installs the table and a known hook
// script name, and TearDown puts the former services back and clears the name, because both
// settings live outside the fixture object and would reach later tests. The scan test writes
// Claude Code and Codex files, runs DiscoverLegacyKits, and looks up its findings by an ID of the
// form runtime:scope:family.
class LegacyDiscoveryTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = migrate::SetLegacyServices(LegacyDiscoveryServices());
    migrate::SetLegacyDiscoverer(nullptr);
    claude_code::SetShippedHookScriptNamesForTesting({"qm-stop.cjs"});
  }
  void TearDown() override {
    claude_code::SetShippedHookScriptNamesForTesting({});
    migrate::SetLegacyServices(std::move(old_));
  }
  migrate::LegacyDiscoveryServices old_;
  testing::ScopedHome home_;
};

TEST_F(LegacyDiscoveryTableTest, EveryRowWithAScanIsInTheTable) {
  const migrate::LegacyDiscoveryServices s = LegacyDiscoveryServices();
  std::vector<std::string> ids;
  for (const auto& [id, scan] : s.scans) ids.push_back(id);
  // The comparison covers order as well as membership, so a runtime that gains a scan needs its ID
  // added here in the right place.
  EXPECT_EQ(ids, (std::vector<std::string>{"claude-code", "codex"}));
  EXPECT_TRUE(s.cleanClaudeSettings && s.cleanHooksJSON && s.checkCodexConfig &&
              s.inspectPluginActivity && s.defaultPluginList && s.inspectInstallManifest &&
              s.readOwnershipMarker && s.loadAgentModelState && s.ownedUnderFields);
}

TEST_F(LegacyDiscoveryTableTest, FindsResidueInBothRuntimes) {
  const std::string h = home_.home();
  // The hook command names no family; torvik appears only in the plugin key, and the finding ID
  // below ends in it.
  testing::WriteFile(h + "/.claude/settings.json",
                     R"({"hooks":{"Stop":[{"hooks":[{"type":"command",)"
                     R"("command":"node ~/.claude/hooks/qm-stop.cjs"}]}]},)"
                     R"("enabledPlugins":{"quillmere-torvik@market":true}})");
  testing::WriteFile(h + "/.codex/hooks.json",
                     R"({"hooks":{"Stop":[{"hooks":[{"command":"node ~/.codex/hooks/qm-stop.cjs"}]}]}})"
                     "\n");
  // Here the family comes from the server table quillmere-velcana, so this file is reported apart
  // from hooks.json in the same folder.
  testing::WriteFile(h + "/.codex/config.toml",
                     "[hooks]\nStop = [{ hooks = [{ command = \"node ~/.codex/hooks/qm-stop.cjs\" "
                     "}] }]\n[mcp_servers.quillmere-velcana]\ncommand = \"x\"\n");
  migrate::LegacyDiscoverOptions o;
  o.HomeDir = h;
  o.ProjectDir = h + "/project";
  o.ZolvaneHome = home_.zolvane_home();
  o.IncludeGlobal = true;
  auto d = migrate::DiscoverLegacyKits(ctx::Context::Background(), o);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  // The map points into d->Findings, so d must stay alive and unchanged while it is used.
  std::map<std::string, const migrate::LegacyFinding*> by_id;
  for (const auto& f : d->Findings) by_id[f.ID] = &f;
  // The ID is checked first because operator[] would insert a null pointer for a missing one, and
  // the next line would dereference it.
  ASSERT_TRUE(by_id.count("claude-code:global:torvik"));
  const auto& settings = by_id["claude-code:global:torvik"]->Artifacts.at(0);
  EXPECT_EQ(settings.Kind, "settings");
  EXPECT_TRUE(settings.Mutable);
  // hooks.json names no kit but is owned: "unknown", high and known-legacy.
  ASSERT_TRUE(by_id.count("codex:global:unknown"));
  const migrate::LegacyFinding& hooks = *by_id["codex:global:unknown"];
  EXPECT_EQ(hooks.Confidence, "high");
  EXPECT_EQ(hooks.HookRisk, "known-legacy");
  EXPECT_TRUE(hooks.Artifacts.at(0).Mutable);
  // The inline hooks cannot be cleaned by lines: preserved, with the reason.
  ASSERT_TRUE(by_id.count("codex:global:velcana"));
  const auto& config = by_id["codex:global:velcana"]->Artifacts.at(0);
  EXPECT_EQ(config.Kind, "codex-config");
  EXPECT_FALSE(config.Mutable);
  EXPECT_NE(std::find(d->Warnings.begin(), d->Warnings.end(),
                      h + "/.codex/config.toml: config.toml hooks use a layout Zolvane cannot "
                          "clean without rewriting the file; left unchanged for manual review"),
            d->Warnings.end());
}

}  // namespace
}  // namespace zv::builtin
