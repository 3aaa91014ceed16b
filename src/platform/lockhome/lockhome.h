// Cross-process locks on lock files, exclusive or shared.
//
// zv's processes (several terminals, the desktop window, the dashboard
// server, the background update pass) coordinate through locks on files, not
// in memory. A lock belongs to one open handle of the file: two acquisitions
// conflict even inside one process, so locks are not re-entrant, and a lock
// ends when its holder closes the file or dies. AcquirePath tries once, then
// every 25 ms until the time limit or the context ends. A shared lock
// coexists with other shared locks and excludes exclusive ones (readers of a
// store beside each other, a writer alone).
//
//   auto lock = lockhome::AcquirePath(ctx, path, std::chrono::seconds(5));
//   if (!lock.ok()) return lock.error();   // errors::Is(err, ErrLocked()) ...
//   ... the lock is released when `lock` goes out of scope, or by Unlock().
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::lockhome {

// "lockhome: home directory is locked by another Zolvane process": the lock
// was still held when the time limit passed (for every lock file).
const Error& ErrLocked();
// "lockhome: filesystem does not support locking". A caller that goes on
// without protection may hold an empty Lock and release it as usual.
const Error& ErrUnsupported();

// A held lock, or an empty one. Released by Unlock() or when destroyed.
class Lock {
 public:
  Lock() = default;
  Lock(Lock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Lock& operator=(Lock&& o) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();

  bool held() const { return fd_ >= 0; }
  // Releases the lock and closes the file; returns the close error. An empty
  // Lock, or a second call, does nothing and succeeds.
  Error Unlock();

 private:
  explicit Lock(int fd) : fd_(fd) {}
  int fd_ = -1;
  friend struct Acquirer;
};

enum class LockMode { kExclusive, kShared };

struct AcquireOptions {
  LockMode mode = LockMode::kExclusive;
  // Create the lock file (mode 0600) and its folder (0750) when missing;
  // without it a missing file fails with the open error.
  bool create = true;
  // Refuse a lock file that is a link (the open fails with ELOOP).
  bool no_follow = false;
  // Lock byte 0 of the file with an open-file-description record lock
  // (fcntl F_OFD_SETLK) instead of flock: the one-byte range lock that
  // Windows' LockFileEx gives, which the executable update lock shares with
  // its Windows form. Still per open handle, and released on close.
  bool byte_range = false;
  // Runs on every attempt after the file is opened and before it is locked
  // (a store checks the lock file's privacy here); its error ends the
  // acquisition with the handle closed, and is returned unchanged.
  std::function<Error(const std::string& path)> check;
};

// The home lock: <home>/.zolvane/.zv-home.lock.
Result<Lock> Acquire(const ctx::Context& ctx, const std::string& home,
                     std::chrono::nanoseconds limit);
// Locks the file at path (creating its directory with mode 0750 and the file
// with mode 0600 when missing). A limit of zero or less makes one attempt.
// Failures: ErrLocked, ErrUnsupported, the context's own error when it ends
// while waiting, "lockhome: empty lock path", "lockhome: mkdir: ...",
// "lockhome: open: ...", "lockhome: acquire: ...".
Result<Lock> AcquirePath(const ctx::Context& ctx, const std::string& path,
                         std::chrono::nanoseconds limit);
// The same with a mode and options. The open error is "lockhome: open: "
// around the path error.
Result<Lock> AcquirePath(const ctx::Context& ctx, const std::string& path,
                         std::chrono::nanoseconds limit, const AcquireOptions& opts);

// Locks a lock file the caller opened itself (through an anchored folder,
// say, refusing links), one attempt, and takes over its descriptor: the
// Lock closes it, and a failure closes it at once. A lock held elsewhere is
// ErrLocked; the other failures are those of AcquirePath.
Result<Lock> TryLockDescriptor(int fd, LockMode mode);

std::string HomeLockPath(const std::string& home);
// <home>/locks/kit-lifecycle.lock
std::string KitLifecycleLockPath(const std::string& home);

// Marks a context whose work runs while this process holds the kit lifecycle
// lock, so that code needing the lock neither waits for itself nor refuses.
ctx::Context WithKitLifecycleLockHeld(const ctx::Context& ctx);
bool KitLifecycleLockHeld(const ctx::Context& ctx);

// How long an acquirer of the kit lifecycle lock that finds it held may keep
// waiting, and how it tells the user once that it waits.
struct KitLifecycleLockPatience {
  ctx::Clock::time_point Deadline;
  std::function<void(const std::string&)> Notify;  // may be empty
};
// The stored Notify delivers only its first call; later ones are dropped.
ctx::Context WithKitLifecycleLockPatience(const ctx::Context& ctx, ctx::Clock::time_point deadline,
                                          std::function<void(const std::string&)> notify);
std::optional<KitLifecycleLockPatience> KitLifecycleLockPatienceFrom(const ctx::Context& ctx);

}  // namespace zv::lockhome
