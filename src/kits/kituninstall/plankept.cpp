// The later run of an OpenCode, OMP or DSH uninstall whose earlier run left
// the kit's section (or servers) behind: the lifecycle folder then holds
// nothing but the ownership index, the only record of what is still the
// kit's, and this plan finishes the job once the user acted on the warning.
#include <dirent.h>
#include <fmt/format.h>

#include <algorithm>

#include "adapters/framework/behaviour.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "kits/kituninstall/runtimeplans.h"
#include "install/installtxn/lifecycletargets.h"
#include "kits/uninstallplan/evidence.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"

namespace zv::kituninstall {

// Holds when the folder has the index and at most the companion beside it: index alone or index
// plus companion passes, while an empty folder, the companion alone, or one further name fails. A
// failed listing also gives false, so a caller that must tell the two apart has to probe the
// folder first.
bool OnlyKeptRecords(const std::string& folder, const std::string& index,
                     const std::string& companion) {
  auto listed = fsutil::ListDir(folder, {.typed = true});
  if (!listed.ok()) return false;
  bool has_index = false;
  for (const fsutil::ListedEntry& e : *listed) {
    // Only regular files, a link never followed.
    if (e.type != DT_REG) return false;
    const std::string& name = e.name;
    if (name == index) {
      has_index = true;
    } else if (companion.empty() || name != companion) {
      return false;
    }
  }
  return has_index;
}

// False means this plan does not apply, and the caller then keeps every file of the root; true
// means the plan is settled here and the caller only sorts the removals. An error ends the
// planning.
Result<bool> PlanKeptIndexUninstall(const ctx::Context& ctx, const Services& svc, Plan& plan,
                                    const Intent& intent, const std::string& root,
                                    const std::string& runtime) {
  const framework::Behaviour& behaviour = framework::BehaviourOf(runtime);
  if (behaviour.kept_index == nullptr || behaviour.uninstall_augmenter == nullptr) return false;
  const framework::KeptIndex kept = behaviour.kept_index(intent);
  if (kept.name.empty() || kept.live_file == nullptr) return false;
  const std::string& index = kept.name;
  const framework::UninstallShare augmenter = behaviour.uninstall_augmenter;

  const std::string clean_root = pathx::Clean(root);
  // Listed once here for the error alone: OnlyKeptRecords would turn an unreadable root into a
  // plain false, and the uninstall would pass over it without a word.
  if (auto probe = fsutil::ListDirNames(clean_root); !probe.ok())
    return Errorf("kit uninstall: list lifecycle root {}: {}", strutil::Quote(clean_root),
                  fsutil::ErrnoText(probe.error()));
  if (!OnlyKeptRecords(clean_root, index, kept.companion)) return false;

  const std::string index_path = pathx::Join({clean_root, index});
  Result<std::string> live = kept.live_file(clean_root, plan.kitName);
  if (!live.ok())
    return Errorf(
        "kit uninstall: check kept ownership index {}: {}; fix the file this error names (a "
        "readable index is the kit's only owner record of the kept section, so keep it), then "
        "rerun the uninstall",
        strutil::Quote(index_path), live.error());
  // A non-empty result names what the index still owns. The warning stays in the plan although
  // false is returned, so the caller's fallback keeps the index.
  if (!live->empty()) {
    plan.warnings.push_back(fmt::format(
        "kit uninstall: kept {} and the rules section it records because the index still owns "
        "{}; if another installed kit ships that file, uninstall that kit first; otherwise "
        "reinstall {} for this target with zv kit init and uninstall it again; then rerun this "
        "uninstall",
        index_path, *live, plan.kitName));
    return false;
  }

  // Fills the plan's external roots and anchors before the augmenter receives the plan. Whether a
  // boundary was declared makes no difference here; only a failure stops.
  if (auto found = PlanMutationBoundary(intent, clean_root, svc.lifecycle, plan); !found.ok())
    return found.error();
  if (Error e = augmenter(ctx, plan, intent, clean_root, framework::UninstallScope{&svc.lifecycle}))
    return e;
  // The index counts as going only if the augmenter queued a config operation on that very path;
  // otherwise it is reported as kept and the root as skipped.
  const bool removes_index =
      std::any_of(plan.configOps.begin(), plan.configOps.end(),
                  [&](const ConfigStripOp& op) { return pathx::Clean(op.path) == index_path; });
  if (!removes_index) {
    // The augmenter may have listed the index as preserved already, and a second entry would
    // report it twice.
    if (std::find(plan.preserved.begin(), plan.preserved.end(), index_path) == plan.preserved.end())
      plan.preserved.push_back(index_path);
    plan.skipped.push_back(clean_root);
  }
  // Also true when the index stays, since the caller's fallback would list the root and its files
  // again.
  return true;
}

}  // namespace zv::kituninstall
