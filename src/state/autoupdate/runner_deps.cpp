#include "state/autoupdate/runner.h"
#include "platform/env/env.h"
#include "platform/lockhome/lockhome.h"
#include "platform/procx/liveness.h"
#include "platform/projectregistry/projectregistry.h"
#include "state/autoupdate/idle.h"
#include "state/autoupdate/runlock.h"
#include "state/backups/rollback_journal.h"
#include "state/binaryupdate/handoff.h"

namespace zv::autoupdate {

bool KitLifecycleLockBusy(const ctx::Context& ctx, const std::string& home) {
  auto lock = lockhome::AcquirePath(ctx, lockhome::KitLifecycleLockPath(home),
                                    std::chrono::nanoseconds::zero());
  if (lock.ok()) {
    (void)lock->Unlock();
    return false;
  }
  return errors::Is(lock.error(), lockhome::ErrLocked());
}

Deps DefaultDeps() {
  Deps d;
  d.RunChild = ExecChild;
  d.Now = [] { return std::chrono::system_clock::now(); };
  d.ReplacementPending = binaryupdate::WindowsCLIReplacementPending;
  d.LifecycleBusy = KitLifecycleLockBusy;
  d.LiveSession = [](const std::string& heartbeats, const std::string& dir, Time now,
                     std::chrono::nanoseconds max_age) -> Result<bool> {
    auto live = ProjectHasLiveSession(heartbeats, dir, now, max_age);
    if (!live.ok()) return live.error();
    return live->Live;
  };
  d.GitState = [](const ctx::Context& ctx, const std::string& dir) {
    return GitTreeState(ctx, dir);
  };
  d.WaitParent = [](const ctx::Context& ctx, int64_t pid) {
    return WaitForExit(ctx, pid, kParentWaitLimit, kParentPoll, procx::ProcessAlive);
  };
  d.LookupProject = [](const ctx::Context& ctx, const std::string& home,
                       const std::string& dir) -> Error {
    auto entry = projectregistry::GetFrom(ctx, home, dir);
    return entry.ok() ? Error() : entry.error();
  };
  d.Environ = env::Environ;
  d.RollbackJournal = []() -> Result<bool> {
    auto journal = backups::ReadRollbackJournal();
    if (!journal.ok()) return journal.error();
    return journal->has_value();
  };
  return d;
}

}  // namespace zv::autoupdate
