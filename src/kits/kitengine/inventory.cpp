/*
 * Fills the table of callbacks through which the install inventory finds and reads kit installs.
 * Target lists come from the runtime rows, folders from the engine's path resolvers or the
 * runtime's own behaviour, and receipts from the framework's manifest readers. The callbacks
 * capture nothing, so the table stays usable after this call returns.
 */
#include "kits/kitengine/inventory.h"

#include <optional>
#include <string>

#include "adapters/framework/behaviour.h"
#include "adapters/framework/manifest.h"
#include "adapters/framework/runtimes.h"
#include "kits/kitengine/paths.h"

namespace zv::kitengine {

installtxn::InventoryServices InstallInventoryServices() {
  installtxn::InventoryServices svc;
  for (const framework::Runtime& rt : framework::Runtimes()) {
    // A runtime row without an install entry is left out of both lists, so neither names it as a
    // target.
    if (rt.install == nullptr) continue;
    svc.installable_targets.emplace_back(rt.info.id);
    svc.global_lifecycle_targets.emplace_back(rt.info.id);
  }
  svc.project_lifecycle_path = [](const std::string& project, const std::string& runtime,
                                  const std::string& kit) -> Result<std::string> {
    return ResolveProjectAdapterLifecyclePath(project, runtime, kit);
  };
  svc.global_adapter_path = [](const std::string& kit, const std::string& runtime) {
    return ResolveAdapterInstallPath(kit, runtime, true, "");
  };
  svc.global_plugin_path = [](const std::string& kit) {
    return ResolveInstallPath(kit);
  };
  // A runtime that keeps its user-level installs in its own profile says
  // where through its behaviour.
  svc.global_own_install_path = [](const std::string& kit,
                                   const std::string& runtime) -> Result<std::string> {
    if (const auto* own = framework::BehaviourOf(runtime).own_lifecycle_folders)
      return own->GlobalInstallDir(kit);
    return Errorf("no {} install folder resolver", runtime);
  };
  svc.inspect_manifest = [](const std::string& dir, const std::string& kit) {
    framework::InstallManifestInspection ins = framework::InspectInstallManifest(dir, kit);
    installtxn::InventoryInspection out;
    out.Status = ins.Status;
    out.Reason = ins.Reason;
    // Only kit name and version cross over; the other two members stay empty. Without a manifest,
    // the status and reason still tell the caller why.
    if (ins.Manifest)
      out.Manifest =
          installtxn::InventoryManifest{ins.Manifest->Kit, ins.Manifest->KitVersion, {}, {}};
    return out;
  };
  svc.read_manifest = [](const std::string& dir) -> std::optional<installtxn::InventoryManifest> {
    auto m = framework::ReadInstallManifest(dir);
    // A failed read and an absent manifest look the same here; inspect_manifest is the callback
    // that keeps a reason.
    if (!m.ok() || !*m) return std::nullopt;
    return installtxn::InventoryManifest{(*m)->Kit, (*m)->KitVersion, {}, {}};
  };
  return svc;
}

}  // namespace zv::kitengine
