/*
 * Takes advisory file locks by polling: open the file, try the lock without blocking, and on a
 * conflict close it, sleep and try again until the deadline passes or the context's sleep reports
 * an error. The Acquire functions all end in the AcquirePath overload with options, and a
 * successful one hands the descriptor to a Lock, which releases it on Unlock or destruction. The
 * context helpers at the end take no lock themselves; they carry a marker that the kit lifecycle
 * lock is held, and how long to wait for it, to code further down the call chain.
 */
#include "platform/lockhome/lockhome.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "base/fault/fault.h"
#include "base/pathx/pathx.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::lockhome {
namespace {

constexpr auto kRetryInterval = std::chrono::milliseconds(25);

// Private context keys: the addresses are the identities.
char kHeldKey;
char kPatienceKey;

// Separates a conflict, which AcquirePath retries, from the two failures that end the attempt at
// once.
enum class Attempt { kAcquired, kBusy, kUnsupported, kFailed };

// Makes one non-blocking try and leaves fd open whatever the result. On local Linux file systems
// flock and fcntl locks do not see each other, so users of one path must agree on byte_range.
Attempt TryLock(int fd, LockMode mode, int* err, bool byte_range = false) {
  const int op = (mode == LockMode::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  for (;;) {
    if (byte_range) {
      // The braces zero l_pid, which Linux demands for open file description locks. Byte 0 can be
      // locked even in an empty file.
      struct flock fl {};
      fl.l_type = mode == LockMode::kShared ? F_RDLCK : F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = 0;
      fl.l_len = 1;
      if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return Attempt::kAcquired;
    } else if (::flock(fd, op) == 0) {
      return Attempt::kAcquired;
    }
    *err = errno;
    switch (*err) {
      case EINTR:
        continue;
      case EACCES:
      case EWOULDBLOCK:
        return Attempt::kBusy;
      case ENOLCK:
      case EOPNOTSUPP:
      case EINVAL:
      case ENOSYS:
        return Attempt::kUnsupported;
      default:
        return Attempt::kFailed;
    }
  }
}

}  // namespace

const Error& ErrLocked() {
  static const Error e =
      Error::Sentinel("lockhome: home directory is locked by another Zolvane process");
  return e;
}

const Error& ErrUnsupported() {
  static const Error e = Error::Sentinel("lockhome: filesystem does not support locking");
  return e;
}

Lock& Lock::operator=(Lock&& o) noexcept {
  if (this != &o) {
    (void)Unlock();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Lock::~Lock() { (void)Unlock(); }

Error Lock::Unlock() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before closing, so a second call does nothing and a failed close is not repeated on a
  // number that may since have been reused.
  fd_ = -1;
  (void)::flock(fd, LOCK_UN);
  if (::close(fd) != 0) return fsutil::NewPathError("close", "lock file", fsutil::Errno(errno));
  return {};
}

Result<Lock> Acquire(const ctx::Context& ctx, const std::string& home,
                     std::chrono::nanoseconds limit) {
  if (home.empty()) return Error::New("lockhome: empty home dir");
  return AcquirePath(ctx, HomeLockPath(home), limit);
}

Result<Lock> AcquirePath(const ctx::Context& ctx, const std::string& path,
                         std::chrono::nanoseconds limit) {
  return AcquirePath(ctx, path, limit, AcquireOptions{});
}

// The one place that builds a held Lock from a descriptor.
struct Acquirer {
  static Lock Held(int fd) { return Lock(fd); }
};

Result<Lock> AcquirePath(const ctx::Context& ctx, const std::string& path,
                         std::chrono::nanoseconds limit, const AcquireOptions& opts) {
  if (path.empty()) return Error::New("lockhome: empty lock path");
  if (opts.create)
    if (Error e = fsutil::MkdirAll(pathx::Dir(path), 0750)) return Errorf("lockhome: mkdir: {}", e);
  // The deadline is tested after a failed try, so a limit of 0 still gives one attempt. With 60
  // ms, tries fall at about 0, 25, 50 and 75 ms, and the last one gives up.
  const auto deadline = ctx::Clock::now() + limit;
  // O_CLOEXEC keeps a program started by exec from inheriting the descriptor, which would hold the
  // lock after this process closed its own.
  const int flags = O_RDWR | O_CLOEXEC | (opts.create ? O_CREAT : 0) |
                    (opts.no_follow ? O_NOFOLLOW : 0);
  for (;;) {
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0)
      return Errorf("lockhome: open: {}", fsutil::NewPathError("open", path, fsutil::Errno(errno)));
    // Runs on each attempt, after the open, so a file made by O_CREAT already exists when it is
    // checked. Its error is returned unwrapped.
    if (opts.check) {
      if (Error e = opts.check(path)) {
        ::close(fd);
        return e;
      }
    }
    int err = 0;
    Attempt a = TryLock(fd, opts.mode, &err, opts.byte_range);
    // Tests stand in for file systems without locks here.
    if (a == Attempt::kAcquired && fault::Hit("lockhome.flock")) a = Attempt::kUnsupported;
    if (a == Attempt::kAcquired) return Acquirer::Held(fd);
    ::close(fd);
    if (a == Attempt::kUnsupported) return ErrUnsupported();
    if (a == Attempt::kFailed)
      return Errorf("lockhome: acquire: {}",
                    fsutil::NewPathError("flock", path, fsutil::Errno(err)));
    if (ctx::Clock::now() >= deadline) return ErrLocked();
    if (Error e = ctx.SleepFor(kRetryInterval)) return e;
  }
}

// Takes over a valid fd: it ends up in the Lock or is closed on failure, so the caller must not
// close it. Makes a single try with flock, without waiting.
Result<Lock> TryLockDescriptor(int fd, LockMode mode) {
  if (fd < 0) return Error::New("lockhome: lock file is not open");
  int err = 0;
  Attempt a = TryLock(fd, mode, &err);
  if (a == Attempt::kAcquired) return Acquirer::Held(fd);
  ::close(fd);
  if (a == Attempt::kBusy) return ErrLocked();
  if (a == Attempt::kUnsupported) return ErrUnsupported();
  return Errorf("lockhome: acquire: {}", fsutil::NewPathError("flock", "lock file", fsutil::Errno(err)));
}

std::string HomeLockPath(const std::string& home) {
  return pathx::Join({home, ".zolvane", ".zv-home.lock"});
}

std::string KitLifecycleLockPath(const std::string& home) {
  return pathx::Join({home, "locks", "kit-lifecycle.lock"});
}

// Records a claim and locks nothing, so the caller must really hold the lock.
ctx::Context WithKitLifecycleLockHeld(const ctx::Context& ctx) {
  return ctx.WithValue(&kHeldKey, std::make_shared<const bool>(true));
}

bool KitLifecycleLockHeld(const ctx::Context& ctx) {
  std::shared_ptr<const bool> v = ctx.Value<bool>(&kHeldKey);
  return v != nullptr && *v;
}

ctx::Context WithKitLifecycleLockPatience(const ctx::Context& ctx, ctx::Clock::time_point deadline,
                                          std::function<void(const std::string&)> notify) {
  KitLifecycleLockPatience p{deadline, nullptr};
  if (notify) {
    // Shared, so copies of the callback use one flag. The atomic exchange lets the first call
    // alone through, even from several threads. Without a notify function, Notify stays empty and
    // must be tested before use.
    auto delivered = std::make_shared<std::atomic<bool>>(false);
    p.Notify = [delivered, notify = std::move(notify)](const std::string& msg) {
      if (!delivered->exchange(true)) notify(msg);
    };
  }
  return ctx.WithValue(&kPatienceKey, std::make_shared<const KitLifecycleLockPatience>(p));
}

std::optional<KitLifecycleLockPatience> KitLifecycleLockPatienceFrom(const ctx::Context& ctx) {
  auto v = ctx.Value<KitLifecycleLockPatience>(&kPatienceKey);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace zv::lockhome
