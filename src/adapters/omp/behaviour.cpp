#include "adapters/omp/behaviour.h"

#include "adapters/omp/coexistence.h"
#include "adapters/omp/guards.h"

namespace zv::omp {

namespace {

ctx::Context InstallObservers(const ctx::Context& ctx,
                              const std::shared_ptr<adapter::InstallSink>& sink) {
  ctx::Context actx = WithMutationObserver(
      ctx,
      [sink](const std::string& path) { return sink->BeforeWrite(path); },
      [sink](const std::string& path, const std::string& data, uint32_t mode) -> Error {
        return sink->Written(path, data, mode);
      },
      [sink](const std::string& path) { return sink->AfterRemove(path); });
  return WithMissingStaleObserver(actx, [sink](const std::string& path) { sink->Missing(path); });
}

// A project install's folder; a global install's folders are its
// emitter's.
Result<std::vector<std::string>> NativeMutationRoots(const installtxn::InstallTargetRoute& r, bool,
                                                     const std::string&) {
  if (r.ProjectDir.empty()) return std::vector<std::string>{};
  return std::vector<std::string>{r.RuntimeDir};
}

}  // namespace

adapter::Behaviour Behaviour() {
  adapter::Behaviour b;
  b.install_observers = InstallObservers;
  b.native_mutation_roots = NativeMutationRoots;
  b.fresh_reset_as_refresh = true;
  b.coexistence_warnings = CoexistenceWarnings;
  b.coexistence_rank = 2;
  return b;
}

}  // namespace zv::omp
