#include "kits/kitengine/uninstall.h"

#include <fmt/format.h>

#include <algorithm>

#include "adapters/framework/behaviour.h"
#include "adapters/framework/contracts.h"
#include "adapters/framework/emit.h"
#include "adapters/framework/homes.h"
#include "adapters/framework/installmarker.h"
#include "adapters/framework/registry.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "kits/kitengine/modeservices.h"
#include "kits/kitengine/movedproject.h"
#include "kits/kitengine/run.h"
#include "kits/kitengine/skill_store_journal_guard.h"
#include "core/remote_registry/cache.h"
#include "core/remote_registry/registry.h"
#include "kits/kitagentmodels/kitagentmodels.h"
#include "kits/kitengine/coexistence.h"
#include "kits/kitengine/paths.h"
#include "kits/kitengine/projectroute.h"
#include "platform/fsutil/file.h"
#include "platform/runtimeinfo/ids.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::kitengine {

namespace {

// The setup writers as the manifest uninstall sees them.
class InstallableView : public kitinstall::Installable {
 public:
  explicit InstallableView(std::shared_ptr<framework::Installable> a) : a_(std::move(a)) {}
  std::string ID() const override { return a_->ID(); }
  std::vector<kitinstall::ContentPath> KitContentTargets() const override {
    std::vector<kitinstall::ContentPath> out;
    for (const auto& t : a_->KitContentTargets()) out.push_back({t.Adapter, t.Kind, t.Path});
    return out;
  }

 private:
  std::shared_ptr<framework::Installable> a_;
};

template <typename T>
const T* As(const std::string& id) {
  return dynamic_cast<const T*>(framework::GetEmitter(id).get());
}

// The files of a kit's plugin tree as a build from a kits folder writes
// them, each with the digest of its bytes: declared by the plugin row's
// emitter from the kit alone. Nothing is written; the build's usual folder
// only names the tree's root (force: whatever an old build left there
// does not matter to a plan).
Result<std::map<std::string, std::string>> DeclarePluginFilesOffline(const ctx::Context& ctx,
                                                                     const std::string& kit,
                                                                     const std::string& kits_dir,
                                                                     bool verified) {
  InstallRequest p;
  p.kitName = kit;
  p.kitsDir = kits_dir;
  p.buildOnly = true;
  p.PluginTreePlanOnly = true;
  p.force = true;
  ZV_ASSIGN_OR_RETURN(PluginRow row, PluginRowOf());
  p.targets = {std::string(row.Id)};
  p.verifiedRemoteSource = verified;
  auto declared = RunInstall(ctx, p);
  if (!declared.ok()) return declared.error();
  if (!declared->DeclaredPluginTree)
    return Error::New(fmt::format("the build of {} declared no plugin tree", kit));
  return std::move(*declared->DeclaredPluginTree);
}

Result<std::map<std::string, std::string>> BuildExpectedPluginFiles(const ctx::Context& ctx,
                                                                    const std::string& kit,
                                                                    const std::string& kits_dir) {
  return DeclarePluginFilesOffline(ctx, kit, kits_dir, false);
}

// A sibling kit can be built from the kits folder of the run when it holds
// the kit, then from the newest verified cached version of each channel.
std::vector<kituninstall::SiblingSource> OfflineSiblingKitSources(const std::string& kit,
                                                                  const std::string& kits_dir) {
  std::vector<kituninstall::SiblingSource> out;
  if (!strutil::TrimSpace(kits_dir).empty()) {
    auto fi = fsutil::Stat(pathx::Join({kits_dir, kit, "kit.yaml"}));
    if (fi.ok() && fi->IsRegular()) out.push_back({kits_dir, false});
  }
  const remote_registry::PublicKeys keys = remote_registry::PublicKeysFromEnv();
  for (const char* channel : {"stable", "beta", "dev"}) {
    auto cached = remote_registry::VerifiedCachedKitRuntimeVersionRoot(
        kit, PluginRowId(), "", channel, keys, 67108864);
    if (cached.ok() && cached->Found && !cached->Root.empty()) out.push_back({cached->Root, true});
  }
  return out;
}

// The agent models recorded for the files the run removed go; and since
// Pi reads the Codex skills root too, its exclusions of the duplicates
// follow whenever a Pi or Codex install went. Both only warn.
std::vector<std::string> ForgetUninstalledKitRecords(const kituninstall::Params& p,
                                                     const kituninstall::UninstallReport& r) {
  kitagentmodels::UninstallScope scope{p.kitName, p.global, p.projectDir, p.pluginMode};
  std::vector<std::string> out =
      kitagentmodels::ForgetUninstalledAgentModels(r.RemovedPaths, scope);
  const bool pi_or_codex =
      std::any_of(r.RemovedPaths.begin(), r.RemovedPaths.end(), [](const std::string& path) {
        return strutil::Contains(path, "/adapters/codex/") ||
               strutil::Contains(path, "/zolvane-hooks-");
      });
  if (!pi_or_codex) return out;
  kitengine::PiExclusionReconcileResult rec = kitengine::ReconcilePiAgentsSkillExclusions({}, {});
  out.insert(out.end(), rec.warnings.begin(), rec.warnings.end());
  return out;
}

}  // namespace

std::vector<std::string> ProjectNativeUninstallTargets(const installtxn::LifecycleRegistry& reg) {
  // The runtimes whose project install keeps its records in the project's
  // lifecycle folder. Those whose emitter announces no project paths come
  // first, then those that do, each in table order: the roots, and with them
  // the folders the report lists, keep the order they have always had.
  std::vector<std::string> unannounced, announced;
  for (const runtimeinfo::Descriptor& d : runtimeinfo::Table()) {
    if (!runtimeinfo::ProjectLifecycleFolder(d)) continue;
    const std::string id(d.id);
    (reg.has_project_paths && reg.has_project_paths(id) ? announced : unannounced).push_back(id);
  }
  unannounced.insert(unannounced.end(), announced.begin(), announced.end());
  return unannounced;
}

installtxn::LifecycleRegistry LifecycleRegistryFromAdapters() {
  installtxn::LifecycleRegistry reg;
  for (const auto& i : framework::ListInstallables()) reg.installables.push_back(i->ID());
  std::sort(reg.installables.begin(), reg.installables.end());
  reg.emitters = framework::DefaultRegistry().ListEmitters();
  reg.has_global_paths = [](const std::string& id) {
    return As<framework::GlobalMutationPathsEmitter>(id) != nullptr;
  };
  reg.has_project_paths = [](const std::string& id) {
    return As<framework::ProjectMutationPathsEmitter>(id) != nullptr;
  };
  reg.global_paths = [](const std::string& id) -> Result<std::vector<std::string>> {
    const auto* e = As<framework::GlobalMutationPathsEmitter>(id);
    if (e == nullptr) return std::vector<std::string>{};
    return e->GlobalMutationPaths();
  };
  reg.global_anchors = [](const std::string& id) -> Result<std::vector<std::string>> {
    const auto* e = As<framework::GlobalMutationPathsEmitter>(id);
    if (e == nullptr) return std::vector<std::string>{};
    return e->GlobalMutationAnchors();
  };
  reg.project_paths = [](const std::string& id,
                         const std::string& project) -> Result<std::vector<std::string>> {
    const auto* e = As<framework::ProjectMutationPathsEmitter>(id);
    if (e == nullptr) return std::vector<std::string>{};
    return e->ProjectMutationPaths(project);
  };
  reg.project_anchors = [](const std::string& id,
                           const std::string& project) -> Result<std::vector<std::string>> {
    const auto* e = As<framework::ProjectMutationPathsEmitter>(id);
    if (e == nullptr) return std::vector<std::string>{};
    return e->ProjectMutationAnchors(project);
  };
  return reg;
}

kituninstall::Services UninstallServices() {
  kituninstall::Services svc;
  svc.user_plugin_dir = [](const std::string& kit) { return kitengine::ResolveInstallPath(kit); };
  svc.canonical_user_plugin_dir = [](const std::string& kit) {
    return kitengine::ResolveCanonicalInstallPath(kit);
  };
  svc.runtime_homes = RuntimeHomesOfRows();
  svc.global_lifecycle_dir = [](const std::string& kit,
                                const std::string& target) -> Result<std::string> {
    // A runtime whose user-level install lives in its own folders names
    // that folder; every other keeps its records in the product home.
    if (const auto* own = framework::BehaviourOf(target).own_lifecycle_folders)
      return own->GlobalInstallDir(kit);
    return kitengine::ResolveAdapterInstallPath(kit, target, true, "");
  };
  svc.project_plugin_dir = [](const std::string& kit, const std::string& project,
                              const std::string& row) {
    return kitengine::ResolveAdapterInstallPath(kit, row, false, project);
  };
  svc.project_runtime_ownership_path = [](const std::string& id, const std::string& project,
                                          const std::string& plugin) -> Result<std::string> {
    ZV_ASSIGN_OR_RETURN(PluginRow row, PluginRowOf({&id, 1}));
    return row.Caps->ProjectPluginRecord(project, plugin);
  };
  svc.refuse_project_uninstall = kitengine::RefuseProjectUninstallOnGlobalInstall;
  svc.has_install_marker = framework::HasRefreshInstallMarker;
  // A skill-store transaction that must be recovered by hand fences off
  // the folders it covers: the uninstall stops (exit 6) before any snapshot.
  svc.skill_journal_guard = [](const ctx::Context& ctx, const std::vector<std::string>& removed) {
    return RefuseSkillJournalRemovals(ctx, removed);
  };
  svc.lifecycle = LifecycleRegistryFromAdapters();
  svc.global_lifecycle_targets = installtxn::RegisteredGlobalLifecycleTargets(svc.lifecycle);
  svc.project_native_targets = ProjectNativeUninstallTargets(svc.lifecycle);
  svc.after_commit = ForgetUninstalledKitRecords;
  svc.build_expected_plugin_files = BuildExpectedPluginFiles;
  svc.offline_sibling_sources = OfflineSiblingKitSources;
  svc.build_sibling_payload = [](const ctx::Context& ctx, const std::string& kit,
                                 const std::string& root, bool verified) {
    return DeclarePluginFilesOffline(ctx, kit, root, verified);
  };
  svc.plan_manifest_cleanup = [](const std::string& kit) -> Result<kitinstall::UninstallResult> {
    std::vector<InstallableView> views;
    for (const auto& i : framework::ListInstallables()) views.emplace_back(i);
    std::vector<const kitinstall::Installable*> list;
    for (const auto& v : views) list.push_back(&v);
    kitinstall::UninstallResult out;
    if (Error e = kitinstall::UninstallKitDetailed(list, true, {}, {kit}, &out)) return e;
    return out;
  };
  svc.moved_project_preview = [](const std::string& project, const std::string& kit,
                                 const std::vector<std::string>& dirs)
      -> Result<std::vector<std::string>> {
    auto rebases = RebaseMovedProject(project, dirs, false);
    if (!rebases.ok()) return rebases.error();
    return MovedProjectPreviewNotices(project, kit, *rebases);
  };
  svc.zolvane_home = [] { return framework::ResolveZolvaneHome(""); };
  svc.run_manifest_cleanup = [](const std::string& kit, const kitinstall::Guard& guard)
      -> Result<kitinstall::UninstallResult> {
    std::vector<InstallableView> views;
    for (const auto& i : framework::ListInstallables()) views.emplace_back(i);
    std::vector<const kitinstall::Installable*> list;
    for (const auto& v : views) list.push_back(&v);
    kitinstall::UninstallResult out;
    if (Error e = kitinstall::UninstallKitDetailed(list, false, guard, {kit}, &out)) return e;
    return out;
  };
  svc.rekey_moved_project = [](const std::string& project, const std::string&,
                               const std::vector<std::string>& dirs)
      -> Result<std::vector<std::string>> {
    auto rebases = RebaseMovedProject(project, dirs, true);
    if (!rebases.ok()) return rebases.error();
    return MovedProjectNotices(project, *rebases);
  };
  return svc;
}

}  // namespace zv::kitengine
