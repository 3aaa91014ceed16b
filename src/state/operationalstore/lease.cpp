// The store lease: a whole-file lock on <home>/operational/operational.lock.
// A writer holds it exclusively from Open to Close; readers, inspections and
// checkpoint copies share it. The lock belongs to one open handle, so two
// leases of one process exclude each other like two processes do.
#include "base/errors/error.h"
#include "platform/fsutil/file.h"
#include "state/operationalstore/internal.h"

namespace zv::operationalstore {

const Error& ErrStoreBusy() {
  static const Error e = Error::Sentinel("operationalstore: operational store is busy");
  return e;
}

Result<lockhome::Lock> AcquireLease(const ctx::Context& ctx, bool exclusive,
                                    std::chrono::nanoseconds wait, bool create,
                                    const StorePaths& paths) {
  ZV_TRY_STATUS(InspectStoreHome(paths.home));
  // A link or other entry in the lock file's place is refused before any open.
  if (auto look = fsutil::Lstat(paths.lease); look.ok() && !look->IsRegular())
    return ErrUnsafeStoragePath();
  lockhome::AcquireOptions opts;
  opts.mode = exclusive ? lockhome::LockMode::kExclusive : lockhome::LockMode::kShared;
  opts.create = create;
  opts.no_follow = true;
  // The folder exists (a writer made it private first), so the lock only
  // creates the file itself; its privacy is repaired or checked on every
  // attempt, before the lock is taken.
  if (create) {
    opts.check = [](const std::string& path) { return EnsureStoreFilesPrivate({path}); };
  } else {
    opts.check = [](const std::string& path) { return InspectStoreFile(path); };
  }
  auto lock = lockhome::AcquirePath(ctx, paths.lease, wait, opts);
  if (!lock.ok() && errors::Is(lock.error(), lockhome::ErrLocked())) return ErrStoreBusy();
  return lock;
}

Result<lockhome::Lock> ExclusiveLease(const ctx::Context& ctx, std::chrono::nanoseconds wait,
                                      const StorePaths& paths) {
  ZV_TRY_STATUS(EnsurePrivateHome(paths.home, paths.root));
  return AcquireLease(ctx, true, wait, true, paths);
}

Result<std::function<Error()>> HoldLease(const ctx::Context& ctx, const std::string& home,
                                         std::chrono::nanoseconds wait, bool exclusive) {
  ZV_ASSIGN_OR_RETURN(StorePaths paths, ResolvePaths(home));
  wait = EffectiveWait(wait);
  auto lock = exclusive ? ExclusiveLease(ctx, wait, paths)
                        : AcquireLease(ctx, false, wait, false, paths);
  if (!lock.ok()) return lock.error();
  auto held = std::make_shared<lockhome::Lock>(std::move(lock).value());
  return std::function<Error()>([held] { return held->Unlock(); });
}

}  // namespace zv::operationalstore
