#include "adapters/writefamily/behaviour.h"

namespace zv::writefamily {

ctx::Context InstallObservers(const ctx::Context& ctx, const Member& m,
                              const std::shared_ptr<adapter::InstallSink>& sink) {
  ctx::Context actx = WithMutationObserver(
      ctx, m,
      [sink](const std::string& path) { return sink->BeforeWrite(path); },
      [sink](const std::string& path, const std::string& data, uint32_t mode) -> Error {
        return sink->Written(path, data, mode);
      },
      [sink](const std::string& path) { return sink->AfterRemove(path); });
  return WithMissingStaleObserver(actx, m,
                                  [sink](const std::string& path) { sink->Missing(path); });
}

}  // namespace zv::writefamily
