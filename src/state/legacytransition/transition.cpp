#include "state/legacytransition/transition.h"

#include <mutex>

#include "state/migrate/paths.h"

namespace zv::legacytransition {

namespace {
std::mutex g_mu;
Preparer& Slot() {
  static Preparer p;
  return p;
}
}  // namespace

const Error& ErrReplacementRootNotOwned() {
  static const Error e = Error::Sentinel("replacement skill root is not owned by Zolvane");
  return e;
}

const Error& ErrUnresolvedConflict() { return migrate::ErrUnresolvedConflict(); }

Result<std::shared_ptr<PreparedLegacyTransition>> PrepareLegacyDirectoryTransition(
    const ctx::Context& ctx, const PrepareRequest& req) {
  Preparer p;
  {
    std::lock_guard<std::mutex> l(g_mu);
    p = Slot();
  }
  if (!p) return std::shared_ptr<PreparedLegacyTransition>();
  return p(ctx, req);
}

Preparer SetLegacyTransitionPreparer(Preparer p) {
  std::lock_guard<std::mutex> l(g_mu);
  Preparer old = std::move(Slot());
  Slot() = std::move(p);
  return old;
}

}  // namespace zv::legacytransition
