#include "adapters/grok/behaviour.h"

#include "adapters/framework/observer.h"
#include "adapters/grok/roots.h"
#include "adapters/grok/uninstallplan.h"

namespace zv::grok {

namespace {

ctx::Context InstallObservers(const ctx::Context& ctx,
                              const std::shared_ptr<framework::InstallSink>& sink) {
  return framework::SinkObservers(ctx, kTarget, sink);
}

}  // namespace

framework::Behaviour Behaviour() {
  framework::Behaviour b;
  b.install_observers = InstallObservers;
  b.native_mutation_roots = framework::ProjectRuntimeFolderOnly;
  b.fresh_reset_as_refresh = true;
  b.uninstall_augmenter = PlanUninstall;
  return b;
}

}  // namespace zv::grok
