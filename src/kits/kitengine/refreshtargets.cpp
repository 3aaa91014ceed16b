/*
 * Works out from what is on disk which runtimes hold a kit in a project, and whether an install
 * found is a plugin one. Detection gathers runtime ids from several kinds of evidence in turn, and
 * each later kind adds only ids not yet in the list. The plugin checks look for signs of a plugin
 * install and, where a native install would change the answer, for the native marker too. They
 * differ on failure: those returning a bool answer false when a path cannot be resolved, while the
 * others pass the error on.
 */
#include "kits/kitengine/refreshtargets.h"

#include <algorithm>

#include "adapters/framework/behaviour.h"
#include "adapters/framework/installmarker.h"
#include "adapters/framework/manifest.h"
#include "adapters/framework/runtimes.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "kits/kitengine/paths.h"
#include "platform/fsutil/file.h"
#include "platform/runtimeinfo/ids.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::kitengine {

namespace {

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Any Stat failure counts as absent, not just a missing file.
bool Exists(const std::string& path) { return fsutil::Stat(path).ok(); }

std::string PluginRuleText() {
  return "refresh: Claude Code user plugin refresh requires explicit plugin mode; re-run with "
         "--global --switch-to-plugin";
}

}  // namespace

std::vector<std::string> AppendSharedDirRefreshTargets(std::vector<std::string> targets,
                                                       const std::string& dir) {
  // A runtime zv installs plugins into shows by its plugin manifest there,
  // or by its install markers.
  for (const runtimeinfo::Descriptor& d : runtimeinfo::Table()) {
    // A runtime without a plugin manifest folder is passed over even if it has install markers.
    if (d.plugin_manifest_folder.empty() || Contains(targets, d.id)) continue;
    bool found =
        Exists(pathx::Join({dir, std::string(d.plugin_manifest_folder), "plugin.json"}));
    for (std::string_view m : d.install_markers) {
      // One hit is enough: once the plugin manifest or a marker is found, the remaining markers
      // are not looked up.
      if (found) break;
      found = Exists(pathx::Join({dir, std::string(m)}));
    }
    if (found) targets.push_back(std::string(d.id));
  }
  return targets;
}

Result<std::vector<std::string>> DetectProjectRuntimeInstallsAmong(
    const std::string& project, const std::string& kit, const std::vector<std::string>& candidates) {
  // Used only by the last step, but resolved first, so a path that cannot be resolved fails the
  // call before any detection.
  auto shared = kitengine::ResolveInstallPathWithBase(kit, candidates, false, project);
  if (!shared.ok()) return shared.error();
  std::vector<std::string> found;
  for (const std::string& t : candidates) {
    if (framework::HasRefreshInstallMarker(
            kitengine::ResolveProjectAdapterLifecyclePath(project, t, kit), t))
      found.push_back(t);
  }
  // And the evidence a runtime keeps elsewhere in the project.
  for (const framework::Runtime& rt : framework::Runtimes()) {
    const std::string id(rt.info.id);
    const auto evidence = framework::BehaviourOf(id).project_install_evidence;
    // This loop runs over all known runtimes, so it can add an id that is not among the
    // candidates.
    if (evidence != nullptr && !Contains(found, id) && evidence(project, kit)) found.push_back(id);
  }
  // A project older releases installed into a runtime in the nested
  // layout: the refresh migrates it.
  for (const std::string& t : candidates) {
    const framework::LegacyLayoutCapability* legacy_layouts =
        framework::BehaviourOf(t).legacy_layouts;
    if (legacy_layouts == nullptr || Contains(found, t)) continue;
    auto legacy = legacy_layouts->NestedLayout(project, kit);
    // A failed layout check counts as no nested layout and does not fail the detection.
    if (legacy.ok() && *legacy) found.push_back(t);
  }
  return AppendSharedDirRefreshTargets(std::move(found), *shared);
}

// Answers true only if every test passes: the plugin marker is there, no native marker is found,
// and the manifest's provenance describes a global plugin delivery.
bool IdentifiedGlobalPluginDestination(const std::string& kit) {
  const std::string row = PluginRowId();
  auto plugin = kitengine::ResolveInstallPath(kit);
  if (!plugin.ok() || !framework::HasRefreshInstallMarker(*plugin, row)) return false;
  auto native = kitengine::ResolveAdapterInstallPath(kit, row, true, "");
  // Only a native marker actually found rules the plugin out; a native path that cannot be
  // resolved does not.
  if (native.ok() && framework::HasRefreshInstallMarker(*native, row)) return false;
  auto m = framework::ReadInstallManifest(*plugin);
  if (!m.ok() || !m->has_value() || !(*m)->Provenance) return false;
  const auto& pv = *(*m)->Provenance;
  // The origin need only be non-blank, while scope and delivery mode must match exactly after
  // trimming: " global " passes, "Global" does not.
  return !strutil::TrimSpace(pv.Origin).empty() &&
         runtimeinfo::OffersPluginDelivery(strutil::TrimSpace(pv.Runtime)) &&
         strutil::TrimSpace(pv.Scope) == "global" &&
         strutil::TrimSpace(pv.DeliveryMode) == "plugin";
}

// The marker alone is enough here; neither the provenance nor a native install is consulted, so
// this also refuses installs that IdentifiedGlobalPluginDestination leaves undecided.
Error RequireExplicitUserPluginRefresh(const std::string& kit) {
  auto plugin = kitengine::ResolveInstallPath(kit);
  if (!plugin.ok()) return plugin.error();
  if (framework::HasRefreshInstallMarker(*plugin, PluginRowId()))
    return Error::New(PluginRuleText());
  return {};
}

bool ProjectPluginInstalledWithoutNativeAt(const std::string& dir_in, const std::string& kit) {
  std::string dir(strutil::TrimSpace(dir_in));
  if (dir.empty()) {
    auto wd = kitengine::ResolveInstallProjectDir("");
    // With no working project folder to look in, the answer is false, so false does not prove that
    // no plugin is installed.
    if (!wd.ok()) return false;
    dir = *wd;
  }
  for (const auto& row : framework::RowsOffering(&framework::Behaviour::plugin_delivery)) {
    const std::string id(row.Id);
    // Both halves must hold for the same runtime: its plugin manifest exists and its native folder
    // has no marker. A runtime with both moves the search on to the next row.
    if (Exists(pathx::Join(
            {dir, row.Caps->PluginFolderName(kit), std::string(row.Caps->PluginManifestRel)})) &&
        !framework::HasRefreshInstallMarker(
            kitengine::ResolveProjectAdapterLifecyclePath(dir, id, kit), id))
      return true;
  }
  return false;
}

}  // namespace zv::kitengine
