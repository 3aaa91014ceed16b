// The bridge views that read kit content without installing anything:
// ScriptAuditAPI (the advisory audit of the kits' hook and skill scripts)
// and EffectiveConfigAPI (what one kit would install and where each item
// comes from).
//
// Both ask one shared KitFolders where the kits are, so that whatever
// decides the kits source (a local kits tree, or verified copies of
// registry kits) answers every view alike. A kit no folder serves is not an
// error: the audit reports nothing and the explanation is empty.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/api/dispatch.h"

namespace zv::api {

// Where the kits come from, asked on every call.
struct KitFolders {
  // The kits folder that serves kit_id ("core" when empty); none when no
  // source holds it.
  std::function<std::optional<std::string>(const std::string& kit_id)> DirForKit;
  // The folders an audit without roots of its own scans, in order.
  std::function<std::vector<std::string>()> AuditRoots;
};

// A local kits tree (one with core/kit.yaml) serves every kit and is the
// one audit root; without one nothing is served.
KitFolders LocalKitFolders(std::string kits_dir);

class KitsSourceResolver;
// The window's folders: what the one kits source resolver decides (a local
// tree, else the verified cache copies), asked again after it is invalidated.
KitFolders ResolverKitFolders(std::shared_ptr<KitsSourceResolver> resolver);

// ScriptAuditAPI.AuditScripts({roots, maxFileBytes}).
std::shared_ptr<BoundObject> NewScriptAuditAPI(KitFolders folders);

// EffectiveConfigAPI.GetEffectiveConfig({kitId, projectDir, adapterTarget}).
std::shared_ptr<BoundObject> NewEffectiveConfigAPI(KitFolders folders);

}  // namespace zv::api
