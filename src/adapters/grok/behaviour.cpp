#include "adapters/grok/behaviour.h"

#include "adapters/framework/observer.h"
#include "adapters/grok/roots.h"
#include "adapters/grok/uninstallplan.h"
#include "adapters/writefamily/roots.h"

namespace zv::grok {

namespace {

ctx::Context InstallObservers(const ctx::Context& ctx,
                              const std::shared_ptr<framework::InstallSink>& sink) {
  return framework::SinkObservers(ctx, kTarget, sink);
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
  b.native_mutation_roots = framework::ProjectRuntimeFolderOnly;
  b.fresh_reset_as_refresh = true;
  b.uninstall_augmenter = PlanUninstall;
  b.skills_roots = SkillsRoots;
  return b;
}

}  // namespace zv::grok
