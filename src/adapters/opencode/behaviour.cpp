/*
 * Fills the table of hooks through which the shared commands reach OpenCode's own install,
 * uninstall, coexistence and skills code. The local functions choose between a project's folders
 * and the user's global ones, and Behaviour hands out pointers to them without running any.
 */
#include "adapters/opencode/behaviour.h"

#include "adapters/framework/observer.h"
#include "adapters/opencode/coexistence.h"
#include "adapters/opencode/installable.h"
#include "adapters/opencode/uninstallplan.h"

namespace zv::opencode {

namespace {

ctx::Context InstallObservers(const ctx::Context& ctx,
                              const std::shared_ptr<framework::InstallSink>& sink) {
  return framework::SinkObservers(ctx, "opencode", sink);
}

// A project install's folder, else the user's plugins folder when there is
// one.
Result<std::vector<std::string>> NativeMutationRoots(const installtxn::InstallTargetRoute& r, bool,
                                                     const std::string&) {
  // The project folder only decides the form; the path returned is the route's runtime folder.
  if (!r.ProjectDir.empty()) return std::vector<std::string>{r.RuntimeDir};
  auto plugins = GlobalPluginsDir();
  if (!plugins.ok()) return plugins.error();
  // An empty path means there is no plugins folder to name, which gives an empty list and not an
  // error.
  if (plugins->empty()) return std::vector<std::string>{};
  return std::vector<std::string>{*plugins};
}

Result<std::vector<std::string>> SkillsRoots(const std::string& project) {
  // The project form cannot fail, whereas the global one has to resolve a folder and passes on its
  // error.
  if (!project.empty()) return std::vector<std::string>{ProjectSkillsRoot(project)};
  ZV_ASSIGN_OR_RETURN(std::string root, GlobalSkillsRoot());
  return std::vector<std::string>{root};
}

}  // namespace

framework::Behaviour Behaviour() {
  framework::Behaviour b;
  b.install_observers = InstallObservers;
  b.native_mutation_roots = NativeMutationRoots;
  b.fresh_reset_as_refresh = true;
  b.uninstall_augmenter = PlanUninstall;
  b.coexistence_warnings = CoexistenceWarnings;
  b.coexistence_rank = 3;
  b.kept_index = KeptIndex;
  b.skills_roots = SkillsRoots;
  return b;
}

}  // namespace zv::opencode
