#include "adapters/dsh/behaviour.h"

#include "adapters/dsh/roots.h"
#include "adapters/dsh/uninstallplan.h"
#include "adapters/framework/observer.h"
#include "adapters/writefamily/roots.h"

namespace zv::dsh {

namespace {

ctx::Context InstallObservers(const ctx::Context& ctx,
                              const std::shared_ptr<framework::InstallSink>& sink) {
  return framework::SinkObservers(ctx, kTarget, sink);
}

// A project install's folder (the project itself, to validate); a global
// install's folders are its emitter's.
Result<std::vector<std::string>> NativeMutationRoots(const installtxn::InstallTargetRoute& r,
                                                     bool validation, const std::string&) {
  if (r.ProjectDir.empty()) return std::vector<std::string>{};
  return std::vector<std::string>{validation ? r.ProjectDir : r.RuntimeDir};
}

// Either root's skills folder, from the family's layout.
Result<std::vector<std::string>> SkillsRoots(const std::string& project) {
  auto root = project.empty() ? writefamily::GlobalSkillsRoot(Layout())
                              : writefamily::ProjectSkillsRoot(Layout(), project);
  if (!root.ok()) return root.error();
  return std::vector<std::string>{*root};
}

}  // namespace

framework::Behaviour Behaviour() {
  framework::Behaviour b;
  b.install_observers = InstallObservers;
  b.native_mutation_roots = NativeMutationRoots;
  b.fresh_reset_as_refresh = true;
  b.uninstall_augmenter = PlanUninstall;
  b.kept_index = KeptIndex;
  b.skills_roots = SkillsRoots;
  return b;
}

}  // namespace zv::dsh
