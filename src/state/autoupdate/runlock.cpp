#include "state/autoupdate/runlock.h"

#include <chrono>
#include <memory>

#include "base/pathx/pathx.h"
#include "platform/lockhome/lockhome.h"

namespace zv::autoupdate {

Result<Paths> ResolvePaths(const std::string& product_home) {
  if (product_home.empty()) return Error::New("auto-update: the Zolvane home cannot be resolved");
  Paths p;
  p.StateFile = pathx::Join({product_home, "state", "auto-update.json"});
  p.Log = pathx::Join({product_home, "logs", "auto-update.log"});
  p.RunLock = pathx::Join({product_home, "locks", "auto-update.lock"});
  p.StateLock = pathx::Join({product_home, "locks", "auto-update-state.lock"});
  p.Sessions = pathx::Join({product_home, "state", "auto-update-sessions"});
  return p;
}

const Error& ErrRunLockHeld() {
  static const Error e = Error::Sentinel("auto-update: another background update is running");
  return e;
}

Result<Release> AcquireRunLock(const ctx::Context& ctx, const Paths& paths) {
  auto lock = lockhome::AcquirePath(ctx, paths.RunLock, std::chrono::milliseconds(100));
  if (!lock.ok()) {
    if (errors::Is(lock.error(), lockhome::ErrLocked())) return ErrRunLockHeld();
    if (errors::Is(lock.error(), lockhome::ErrUnsupported())) return Release([] {});
    return Errorf("auto-update: acquire run lock: {}", lock.error());
  }
  auto held = std::make_shared<lockhome::Lock>(std::move(*lock));
  return Release([held] { held->Unlock(); });
}

}  // namespace zv::autoupdate
