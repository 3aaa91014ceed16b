#include "adapters/omp/behaviour.h"

#include "adapters/adapter/observers.h"
#include "adapters/omp/coexistence.h"
#include "adapters/omp/guards.h"
#include "adapters/omp/uninstallplan.h"
#include "platform/runtimeinfo/ids.h"

namespace zv::omp {

namespace {

ctx::Context InstallObservers(const ctx::Context& ctx,
                              const std::shared_ptr<adapter::InstallSink>& sink) {
  return adapter::SinkObservers(ctx, runtimeinfo::kOmp, sink);
}

}  // namespace

adapter::Behaviour Behaviour() {
  adapter::Behaviour b;
  b.install_observers = InstallObservers;
  b.native_mutation_roots = adapter::ProjectRuntimeFolderOnly;
  b.fresh_reset_as_refresh = true;
  b.uninstall_augmenter = PlanUninstall;
  b.coexistence_warnings = CoexistenceWarnings;
  b.coexistence_rank = 2;
  return b;
}

}  // namespace zv::omp
