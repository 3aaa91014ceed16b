/*
 * Works out which targets take part in user-level work, and what the runtime owning a lifecycle
 * folder may change outside it, from the tables and callbacks of a LifecycleRegistry. The target
 * lists start from the installables and add further runtimes. The boundary functions read the
 * runtime from the folder's path alone, confirm that it is a registered emitter, then ask the
 * registry for its paths and anchors. An unfit folder or an empty callback gives found=false; a
 * failing path or anchor callback gives its error.
 */
#include "install/installtxn/lifecycletargets.h"

#include <algorithm>

#include "base/pathx/pathx.h"
#include "install/installtxn/emittxn.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::installtxn {
namespace {

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

bool Registered(const LifecycleRegistry& reg, const std::string& name) {
  return Contains(reg.emitters, name);
}

}  // namespace

std::vector<std::string> RegisteredInstallableTargets(const LifecycleRegistry& reg) {
  return reg.installables;
}

// The installables, and every registered runtime whose user-level install
// is an extension in its own agent folder (Pi) rather than a lifecycle
// folder an installable keeps.
std::vector<std::string> GlobalRefreshTargetIDs(const LifecycleRegistry& reg) {
  std::vector<std::string> out = reg.installables;
  for (const runtimeinfo::Descriptor& d : runtimeinfo::Table()) {
    const std::string id(d.id);
    if (d.global == runtimeinfo::GlobalLayout::kPiAgent && Registered(reg, id) &&
        !Contains(out, id))
      out.push_back(id);
  }
  // Sorted by ID at the end, because the installables come ordered by registered name and the
  // additions were appended.
  std::sort(out.begin(), out.end());
  return out;
}

// An emitter joins only when has_global_paths says yes, so with that callback empty the result is
// just the sorted installables.
std::vector<std::string> RegisteredGlobalLifecycleTargets(const LifecycleRegistry& reg) {
  std::vector<std::string> out = reg.installables;
  std::vector<std::string> emitters = reg.emitters;
  std::sort(emitters.begin(), emitters.end());
  for (const std::string& e : emitters) {
    if (reg.has_global_paths && reg.has_global_paths(e) && !Contains(out, e)) out.push_back(e);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Goes by the shape of the path: for /h/adapters/x/k the parent is /h/adapters/x, the folder above
// it is named adapters, and the target is x. Whether x is registered is left to the caller.
FoundTarget LifecycleEmitterTargetForGlobalRoot(const std::string& dir,
                                                const LifecycleRegistry& reg) {
  const std::string clean = pathx::Clean(dir);
  const std::string parent = pathx::Dir(clean);
  if (pathx::Base(pathx::Dir(parent)) == "adapters") return {pathx::Base(parent), true};
  if (pathx::Base(parent) == "extensions" && pathx::Base(clean).rfind("zolvane-hooks-", 0) == 0 &&
      reg.pi_global_profile_path) {
    // An error from the callback counts as no match.
    auto inside = reg.pi_global_profile_path(clean);
    if (inside.ok() && *inside) return {std::string(runtimeinfo::kPi), true};
  }
  return {};
}

Result<MutationBoundary> LifecycleRootExternalMutationBoundary(const std::string& dir,
                                                               const LifecycleRegistry& reg) {
  FoundTarget t = LifecycleEmitterTargetForGlobalRoot(dir, reg);
  if (!t.found || !Registered(reg, t.target) || !reg.has_global_paths ||
      !reg.has_global_paths(t.target) || !reg.global_paths || !reg.global_anchors)
    return MutationBoundary{};
  auto paths = reg.global_paths(t.target);
  if (!paths.ok()) return paths.error();
  auto anchors = reg.global_anchors(t.target);
  if (!anchors.ok()) return anchors.error();
  return MutationBoundary{MinimalEmitPaths(*paths), MinimalEmitPaths(*anchors), true};
}

Result<MutationBoundary> LifecycleRootProjectMutationBoundary(const std::string& dir,
                                                              const LifecycleRegistry& reg) {
  // For /p/.zolvane/adapters/x/k the steps up give runtime x, and /p, the folder above .zolvane,
  // becomes the project handed to the callbacks.
  const std::string clean = pathx::Clean(dir);
  const std::string runtime_dir = pathx::Dir(clean);
  const std::string adapters = pathx::Dir(runtime_dir);
  const std::string meta = pathx::Dir(adapters);
  const std::string runtime = pathx::Base(runtime_dir);
  if (pathx::Base(adapters) != "adapters" || pathx::Base(meta) != ".zolvane" ||
      !Registered(reg, runtime) || !reg.has_project_paths || !reg.has_project_paths(runtime) ||
      !reg.project_paths || !reg.project_anchors)
    return MutationBoundary{};
  const std::string project = pathx::Dir(meta);
  auto paths = reg.project_paths(runtime, project);
  if (!paths.ok()) return paths.error();
  auto anchors = reg.project_anchors(runtime, project);
  if (!anchors.ok()) return anchors.error();
  return MutationBoundary{MinimalEmitPaths(*paths), MinimalEmitPaths(*anchors), true};
}

}  // namespace zv::installtxn
