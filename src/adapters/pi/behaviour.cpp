#include "adapters/pi/behaviour.h"

#include "adapters/framework/observer.h"
#include "adapters/pi/coexistence.h"
#include "adapters/pi/detection.h"
#include "adapters/pi/managed.h"
#include "adapters/pi/nativerules.h"
#include "adapters/pi/paths.h"
#include "adapters/pi/routecollision.h"
#include "adapters/pi/uninstallplan.h"
#include "base/pathx/pathx.h"
#include "platform/runtimeinfo/ids.h"

namespace zv::pi {

namespace {

// Every managed write (skills, rules, agents, the MCP sidecar, sidecars
// and scripts) told to the install's transaction.
ctx::Context InstallObservers(const ctx::Context& ctx,
                              const std::shared_ptr<framework::InstallSink>& sink) {
  return framework::SinkObservers(ctx, runtimeinfo::kPi, sink);
}

void AppendProfileFolders(std::vector<std::string>& out, const std::string& profile) {
  for (const char* leaf : {"skills", "rules", "agents", "prompts", "extensions/zolvane-agent"})
    out.push_back(pathx::Join({profile, leaf}));
}

// A project install's folder and the project profile's folders; a global
// one's lifecycle folder and the active profile's folders, as named and as
// resolved through its links.
Result<std::vector<std::string>> NativeMutationRoots(const installtxn::InstallTargetRoute& r, bool,
                                                     const std::string&) {
  std::vector<std::string> out;
  if (!r.ProjectDir.empty()) {
    out.push_back(r.RuntimeDir);
    AppendProfileFolders(out, pathx::Join({r.ProjectDir, ".pi"}));
    return out;
  }
  if (!r.LifecycleDir.empty()) out.push_back(r.LifecycleDir);
  auto dirs = CodingAgentDirs();
  if (!dirs.ok()) return dirs.error();
  if (dirs->empty()) return out;
  const std::string profile = dirs->front();
  AppendProfileFolders(out, profile);
  auto resolved = ResolveThroughExistingAncestor(profile);
  if (!resolved.ok()) return Errorf("resolve Pi profile mutation root: {}", resolved.error());
  AppendProfileFolders(out, *resolved);
  return out;
}

}  // namespace

framework::Behaviour Behaviour() {
  framework::Behaviour b;
  b.install_observers = InstallObservers;
  b.native_mutation_roots = NativeMutationRoots;
  b.project_route_collision = ProjectRouteCollision;
  b.coexistence_warnings = CoexistenceWarnings;
  b.coexistence_rank = 1;
  b.fresh_reset_as_refresh = true;
  b.native_path_rules = NativePathRules;
  b.message_name = "Pi";
  b.global_install_dir = GlobalInstallDir;
  b.project_install_evidence = ProjectInstallEvidence;
  b.uninstall_planner = PlanUninstall;
  b.owns_lifecycle_folder = IsExtensionLifecycleFolder;
  b.project_lifecycle_folder = ProjectLifecycleFolder;
  b.uninstall_recheck = RecheckPiRemoval;
  b.uninstall_anchored_removal = ExecuteAnchoredRemoval;
  return b;
}

}  // namespace zv::pi
