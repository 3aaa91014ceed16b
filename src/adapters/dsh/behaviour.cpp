#include "adapters/dsh/behaviour.h"

#include "adapters/adapter/observers.h"
#include "adapters/dsh/roots.h"

namespace zv::dsh {

namespace {

ctx::Context InstallObservers(const ctx::Context& ctx,
                              const std::shared_ptr<adapter::InstallSink>& sink) {
  return adapter::SinkObservers(ctx, kTarget, sink);
}

// A project install's folder (the project itself, to validate); a global
// install's folders are its emitter's.
Result<std::vector<std::string>> NativeMutationRoots(const installtxn::InstallTargetRoute& r,
                                                     bool validation, const std::string&) {
  if (r.ProjectDir.empty()) return std::vector<std::string>{};
  return std::vector<std::string>{validation ? r.ProjectDir : r.RuntimeDir};
}

}  // namespace

adapter::Behaviour Behaviour() {
  adapter::Behaviour b;
  b.install_observers = InstallObservers;
  b.native_mutation_roots = NativeMutationRoots;
  b.fresh_reset_as_refresh = true;
  return b;
}

}  // namespace zv::dsh
