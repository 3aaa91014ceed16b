#include "state/migrate/legacy.h"

#include <mutex>

namespace zv::migrate {

namespace {
std::mutex g_mu;
LegacyDiscoverer& Slot() {
  static LegacyDiscoverer d;
  return d;
}
}  // namespace

Result<LegacyDiscovery> DiscoverLegacyKits(const ctx::Context& ctx,
                                           const LegacyDiscoverOptions& opts) {
  LegacyDiscoverer d;
  {
    std::lock_guard<std::mutex> l(g_mu);
    d = Slot();
  }
  if (!d) return LegacyDiscovery{};
  return d(ctx, opts);
}

LegacyDiscoverer SetLegacyDiscoverer(LegacyDiscoverer d) {
  std::lock_guard<std::mutex> l(g_mu);
  LegacyDiscoverer old = std::move(Slot());
  Slot() = std::move(d);
  return old;
}

}  // namespace zv::migrate
