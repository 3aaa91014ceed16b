#include "adapters/grok/behaviour.h"

#include "adapters/adapter/observers.h"
#include "adapters/grok/roots.h"

namespace zv::grok {

namespace {

ctx::Context InstallObservers(const ctx::Context& ctx,
                              const std::shared_ptr<adapter::InstallSink>& sink) {
  return adapter::SinkObservers(ctx, kTarget, sink);
}

}  // namespace

adapter::Behaviour Behaviour() {
  adapter::Behaviour b;
  b.install_observers = InstallObservers;
  b.native_mutation_roots = adapter::ProjectRuntimeFolderOnly;
  b.fresh_reset_as_refresh = true;
  return b;
}

}  // namespace zv::grok
