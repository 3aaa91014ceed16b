#include "adapters/opencode/behaviour.h"

#include "adapters/adapter/observers.h"
#include "adapters/opencode/coexistence.h"
#include "adapters/opencode/installable.h"
#include "adapters/opencode/uninstallplan.h"

namespace zv::opencode {

namespace {

ctx::Context InstallObservers(const ctx::Context& ctx,
                              const std::shared_ptr<adapter::InstallSink>& sink) {
  return adapter::SinkObservers(ctx, "opencode", sink);
}

// A project install's folder, else the user's plugins folder when there is
// one.
Result<std::vector<std::string>> NativeMutationRoots(const installtxn::InstallTargetRoute& r, bool,
                                                     const std::string&) {
  if (!r.ProjectDir.empty()) return std::vector<std::string>{r.RuntimeDir};
  auto plugins = GlobalPluginsDir();
  if (!plugins.ok()) return plugins.error();
  if (plugins->empty()) return std::vector<std::string>{};
  return std::vector<std::string>{*plugins};
}

}  // namespace

adapter::Behaviour Behaviour() {
  adapter::Behaviour b;
  b.install_observers = InstallObservers;
  b.native_mutation_roots = NativeMutationRoots;
  b.fresh_reset_as_refresh = true;
  b.uninstall_augmenter = PlanUninstall;
  b.coexistence_warnings = CoexistenceWarnings;
  b.coexistence_rank = 3;
  return b;
}

}  // namespace zv::opencode
