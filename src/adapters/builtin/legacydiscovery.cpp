#include "adapters/builtin/legacydiscovery.h"

#include "adapters/agentmodel/models.h"
#include "adapters/agentmodelstate/store.h"
#include "adapters/claude_code/plugin_residue.h"
#include "adapters/claude_code/pluginstate.h"
#include "adapters/claude_code/residue.h"
#include "adapters/framework/behaviour.h"
#include "adapters/framework/manifest.h"
#include "adapters/hookrefs/journal.h"
#include "install/harnessconfig/legacyhooks.h"
#include "install/install/install.h"
#include "platform/runtimeinfo/ids.h"

namespace zv::builtin {

namespace {

bool IsLegacyScript(const std::string& command) {
  return claude_code::IsQuillmereHookCommand(command);
}

class HookFileJournal : public migrate::LegacyFileJournal {
 public:
  explicit HookFileJournal(std::unique_ptr<hookrefs::FileJournal> j) : j_(std::move(j)) {}
  Error Rollback() override { return j_->Rollback(); }
  void Commit() override { j_->Commit(); }

 private:
  std::unique_ptr<hookrefs::FileJournal> j_;
};

json::Value MemberOrNull(const json::Object& o, std::string_view key) {
  const json::Value* v = o.Find(key);
  return v == nullptr ? json::Value() : *v;
}

}  // namespace

migrate::LegacyDiscoveryServices LegacyDiscoveryServices() {
  migrate::LegacyDiscoveryServices s;
  for (const framework::BehaviourEntry& e : framework::BehaviourEntries()) {
    const framework::Behaviour* b = framework::FindBehaviour(e.id);
    if (b == nullptr || b->legacy_scan == nullptr) continue;
    s.scans.emplace(std::string(e.id), b->legacy_scan);
  }
  s.cleanClaudeSettings =
      [](std::string_view text) -> Result<migrate::LegacySettingsCleanup> {
    auto cleaned = claude_code::CleanQuillmereSettingsResidueContent(text);
    if (!cleaned.ok()) return cleaned.error();
    migrate::LegacySettingsCleanup out;
    out.changed = cleaned->second;
    out.hooks = MemberOrNull(cleaned->first, "hooks");
    out.statusLine = MemberOrNull(cleaned->first, "statusLine");
    return out;
  };
  s.cleanHooksJSON = [](std::string_view text) -> Result<migrate::LegacyHooksCleanup> {
    auto cleaned = harnessconfig::CleanLegacyJSONHooksObject(text, IsLegacyScript);
    if (!cleaned.ok()) return cleaned.error();
    migrate::LegacyHooksCleanup out;
    out.changed = cleaned->changed;
    out.hooks = MemberOrNull(cleaned->doc.as_object(), "hooks");
    return out;
  };
  s.checkCodexConfig = [](std::string_view text) {
    migrate::LegacyCodexConfigCheck c;
    if (!harnessconfig::DecodeCodexTOML(text).ok()) return c;
    c.parses = true;
    auto cleaned = harnessconfig::CleanLegacyCodexConfig(text, IsLegacyScript);
    if (!cleaned.ok()) {
      if (errors::Is(cleaned.error(), harnessconfig::ErrCodexHooksLayout()))
        c.layoutRefused = true;
      else
        c.otherFailure = true;
      return c;
    }
    c.changed = cleaned->changed;
    auto expected = harnessconfig::ExpectedLegacyCodexConfig(text, IsLegacyScript);
    if (expected.doc)
      for (const char* key : {"hooks", "mcp_servers"}) {
        auto it = expected.doc->find(key);
        if (it != expected.doc->end() && harnessconfig::LegacySubtreeContainsMarker(&it->second))
          c.markerInHooksOrServers = true;
      }
    return c;
  };
  s.cleanCodexConfig = [](std::string_view text) -> Result<migrate::LegacyCodexConfigCleanup> {
    auto cleaned = harnessconfig::CleanLegacyCodexConfig(text, IsLegacyScript);
    if (!cleaned.ok()) return cleaned.error();
    return migrate::LegacyCodexConfigCleanup{cleaned->changed, std::move(cleaned->text)};
  };
  s.journalFiles = [](const std::string& boundary, const std::vector<std::string>& paths)
      -> Result<std::unique_ptr<migrate::LegacyFileJournal>> {
    auto j = hookrefs::NewFileJournalWithLinkedLeaves(boundary, paths, {});
    if (!j.ok()) return j.error();
    return std::unique_ptr<migrate::LegacyFileJournal>(
        std::make_unique<HookFileJournal>(std::move(j).value()));
  };
  s.inspectPluginActivity = [](const ctx::Context& ctx, const std::string& claude_dir,
                               const std::string& kit, bool project,
                               const migrate::PluginListRunner& runner) {
    claude_code::PluginListRunner run = runner;
    if (!run) run = claude_code::RunClaudePluginList;
    const claude_code::PluginActivity a =
        claude_code::InspectZolvanePluginActivityWithRunner(ctx, claude_dir, kit, project, run);
    return migrate::LegacyPluginActivity{a.State,        a.PluginRef,    a.SettingsPath,
                                         a.RegistryPath, a.InstallPath,  a.ManifestPath,
                                         a.Detail};
  };
  s.defaultPluginList = claude_code::RunClaudePluginList;
  s.inspectInstallManifest = [](const std::string& root, const std::string& kit) {
    const framework::InstallManifestInspection m = framework::InspectInstallManifest(root, kit);
    return migrate::LegacyInstallManifest{m.Status, m.ManifestPath, m.Detail};
  };
  s.readOwnershipMarker = [](const std::string& claude_root) -> Result<bool> {
    auto m = install::ReadMarker(claude_root);
    if (!m.ok()) return m.error();
    return m->has_value();
  };
  s.loadAgentModelState = [](const std::string& home, const std::string& project) {
    migrate::LegacyAgentModelState out;
    agentmodelstate::Store store{home};
    auto loaded = store.Load(std::string(runtimeinfo::kClaudeCode), project);
    if (!loaded.ok() || !loaded->warning.empty()) return out;
    out.usable = true;
    for (const auto& [key, r] : loaded->state.Records)
      out.records.push_back({r.Path, r.EmittedFields.Model, r.EmittedFields.ReasoningEffort});
    return out;
  };
  s.ownedUnderFields = [](std::string_view bytes, const std::string& model,
                          const std::string& effort, const std::string& sha256) {
    return agentmodel::OwnedUnderFields(runtimeinfo::kClaudeCode, bytes, model, effort, sha256);
  };
  return s;
}

void InstallLegacyDiscovery() { migrate::SetLegacyServices(LegacyDiscoveryServices()); }

}  // namespace zv::builtin
