/*
 * Fills the table of callbacks and settings through which the shared command steps reach OMP's own
 * code. The small adapters here fit OMP's functions to the signatures that table expects.
 */
#include "adapters/omp/behaviour.h"

#include "adapters/framework/observer.h"
#include "adapters/omp/coexistence.h"
#include "adapters/omp/roots.h"
#include "adapters/omp/uninstallplan.h"
#include "platform/runtimeinfo/ids.h"

namespace zv::omp {

namespace {

ctx::Context InstallObservers(const ctx::Context& ctx,
                              const std::shared_ptr<framework::InstallSink>& sink) {
  return framework::SinkObservers(ctx, runtimeinfo::kOmp, sink);
}

// A project gives its own skills folder; an empty project means a user-wide run, where failing to
// resolve the global folder is passed on.
Result<std::vector<std::string>> SkillsRoots(const std::string& project) {
  if (!project.empty()) return std::vector<std::string>{ProjectSkillsRoot(project)};
  ZV_ASSIGN_OR_RETURN(std::string root, GlobalSkillsRoot());
  return std::vector<std::string>{root};
}

}  // namespace

framework::Behaviour Behaviour() {
  framework::Behaviour b;
  b.install_observers = InstallObservers;
  b.native_mutation_roots = framework::ProjectRuntimeFolderOnly;
  b.fresh_reset_as_refresh = true;
  b.uninstall_augmenter = PlanUninstall;
  b.coexistence_warnings = CoexistenceWarnings;
  b.coexistence_rank = 2;
  b.kept_index = KeptIndex;
  b.skills_roots = SkillsRoots;
  return b;
}

}  // namespace zv::omp
