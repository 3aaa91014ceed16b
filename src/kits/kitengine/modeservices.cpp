/*
 * Wires the install-mode transaction to the adapters: homes are gathered from the behaviour table,
 * path rules are handed over as callbacks, and an install request is copied into the parameters
 * the transaction takes. The callbacks capture nothing and do their lookups when the transaction
 * calls them, so building the services resolves no plugin row or install path.
 */
#include "kits/kitengine/modeservices.h"

#include "adapters/framework/behaviour.h"
#include "adapters/framework/homes.h"
#include "kits/kitengine/paths.h"
#include "platform/runtimeinfo/ids.h"

namespace zv::kitengine {

installtxn::RowHomes RuntimeHomesOfRows() {
  installtxn::RowHomes homes;
  // A row without a runtime home rule gets no entry at all, so a lookup must allow for a missing
  // row.
  for (const framework::BehaviourEntry& e : framework::BehaviourEntries())
    if (const auto home = framework::BehaviourOf(e.id).runtime_home)
      homes.ByRow.emplace(std::string(e.id), home);
  return homes;
}

installtxn::RowHomes UserSkillsRootsOfRows() {
  installtxn::RowHomes roots;
  for (const auto& row : framework::RowsOffering(&framework::Behaviour::outside_outputs))
    roots.ByRow.emplace(std::string(row.Id), row.Caps->UserSkillsRoot);
  return roots;
}

installtxn::InstallModeServices InstallModeServicesFromAdapters() {
  installtxn::InstallModeServices svc;
  svc.runtime_homes = RuntimeHomesOfRows();
  svc.native_metadata_dir = [](const std::string& kit) {
    return framework::NativeMetadataDir("", kit);
  };
  svc.project_runtime_ownership_dir = [](const std::string& project,
                                         const std::string& plugin) -> Result<std::string> {
    // The row is looked up on each call, and a failed lookup becomes this call's error instead of
    // failing the setup.
    ZV_ASSIGN_OR_RETURN(PluginRow row, PluginRowOf());
    return row.Caps->ProjectRuntimeOwnershipDir(project, plugin);
  };
  svc.global_install_path = [](const std::string& kit, const std::string& target,
                               const std::string& base_dir) {
    return kitengine::ResolveAdapterInstallPath(kit, target, /*global=*/true, base_dir);
  };
  return svc;
}

installtxn::InstallModeParams InstallModeParamsOf(const InstallRequest& p) {
  installtxn::InstallModeParams out;
  out.kitName = p.kitName;
  out.targets = p.targets;
  out.global = p.global;
  out.baseDir = p.baseDir;
  out.buildOnly = p.buildOnly;
  out.noBackup = p.noBackup;
  out.switchToPlugin = p.capabilityOptions.PluginDelivery.SwitchToPlugin;
  return out;
}

}  // namespace zv::kitengine
