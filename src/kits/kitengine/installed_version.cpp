/*
 * Walks the supported runtimes, works out the user-level folders where each may hold the kit, and
 * reads the install manifest in each folder. A manifest has to pass the kit, origin and version
 * checks before it competes for the highest version.
 */
#include "kits/kitengine/installed_version.h"

#include "adapters/framework/manifest.h"
#include "base/strutil/strutil.h"
#include "kits/kitengine/paths.h"
#include "core/remote_registry/registry.h"
#include "platform/runtimeinfo/ids.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "platform/versioncmp/versioncmp.h"

namespace zv::kitengine {
namespace {

// The global lifecycle folders of one runtime.
std::vector<std::string> GlobalLifecycleRoots(const std::string& kit, const std::string& runtime) {
  std::vector<std::string> out;
  if (runtimeinfo::OffersPluginDelivery(runtime)) {
    // Both deliveries are looked up because each has its own root; a root that fails to resolve is
    // left out rather than ending the search.
    for (runtimeinfo::Delivery delivery : {runtimeinfo::Delivery::kNative, runtimeinfo::Delivery::kPlugin})
      if (auto roots = ResolveInstallRoots(kit, runtime, {delivery, runtimeinfo::Scope::kUser}, "");
          roots.ok())
        out.push_back(roots->second);
    return out;
  }
  if (auto dir = ResolveAdapterInstallPath(kit, runtime, true, ""); dir.ok()) out.push_back(*dir);
  return out;
}

}  // namespace

std::string InstalledKitVersion(const std::string& kit) {
  std::string best;
  for (const std::string& runtime : remote_registry::SupportedRuntimes())
    for (const std::string& root : GlobalLifecycleRoots(kit, runtime)) {
      auto m = framework::ReadInstallManifest(root);
      if (!m.ok() || !m->has_value()) continue;
      const framework::InstallManifest& man = **m;
      // An empty Kit field is accepted; only a different name rules the manifest out.
      if (!man.Kit.empty() && man.Kit != kit) continue;
      if (!man.Provenance || man.Provenance->Origin != "remote") continue;
      const std::string v(strutil::TrimSpace(man.KitVersion));
      if (!versioncmp::IsValid(v)) continue;
      // Equal versions keep the text found first, trimmed but otherwise as recorded.
      if (best.empty() || versioncmp::Compare(v, best) > 0) best = v;
    }
  return best;
}

}  // namespace zv::kitengine
