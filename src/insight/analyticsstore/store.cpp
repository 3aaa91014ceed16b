/*
 * Works out where the store lives under a home, guards it with a file lock, and keeps the
 * lifecycle state in the locked file itself. ResolvePaths turns a home into the path set that the
 * lease and lifecycle functions share. A change starts at ExclusiveLease, which makes the private
 * directories before AcquireLease locks the marker and fills in a blank one; the holder then
 * checks and rewrites the state through separate descriptors. ReadLifecycle serves callers without
 * a lease and takes a brief shared lock of its own. Marker content that cannot be understood reads
 * as deleted.
 */
#include "insight/analyticsstore/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::analyticsstore {

namespace {

constexpr size_t kMarkerSize = 64;

// Overwrites the file in place instead of renaming a new one over it: the lock belongs to the open
// file, so a replacement file would not carry the lock that others test.
Error WriteMarker(int fd, const std::string& path, const std::string& bytes) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return fsutil::NewPathError("seek", path, fsutil::Errno(errno));
  ssize_t n = ::write(fd, bytes.data(), bytes.size());
  if (n < 0) return fsutil::NewPathError("write", path, fsutil::Errno(errno));
  // A short count leaves a mix of new and old bytes, so it is reported as an error even though
  // write itself did not fail.
  if (static_cast<size_t>(n) != bytes.size())
    return fsutil::NewPathError("write", path, Error::New("short write"));
  // Cuts off what a longer earlier content left behind; the bytes past the new end would otherwise
  // spoil the JSON.
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0)
    return fsutil::NewPathError("truncate", path, fsutil::Errno(errno));
  if (::fsync(fd) != 0) return fsutil::NewPathError("sync", path, fsutil::Errno(errno));
  return {};
}

bool IsBlank(std::string_view s) { return strutil::TrimSpace(s).empty(); }

// A handle of the marker beside the lease's own: flock locks are advisory,
// so the holder reads and writes the locked file through a second handle.
class Handle {
 public:
  Handle(const std::string& path, int flags) : fd_(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600)) {}
  ~Handle() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice, and the second close could hit a number already
  // reused by another open.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

Result<std::string> ReadMarker(const std::string& path) {
  fsutil::File f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC), path);
  if (!f.is_open()) return fsutil::NewPathError("open", path, fsutil::Errno(errno));
  return f.ReadAll();
}

}  // namespace

const Error& ErrUnsafeStoragePath() {
  static const Error e = Error::Sentinel("analyticsstore: unsafe local storage path");
  return e;
}
const Error& ErrStoreBusy() {
  static const Error e = Error::Sentinel("analyticsstore: analytics store is busy");
  return e;
}
const Error& ErrLifecycleChanged() {
  static const Error e = Error::Sentinel("analyticsstore: lifecycle changed");
  return e;
}
const Error& ErrLeaseBusy() {
  static const Error e = Error::Sentinel("analyticsstore: advisory lease busy");
  return e;
}
const Error& ErrInvalidFact() {
  static const Error e = Error::Sentinel("analyticsstore: invalid analytics fact");
  return e;
}

std::string_view LifecycleText(Lifecycle l) {
  switch (l) {
    case Lifecycle::kUninitialized: return "uninitialized";
    case Lifecycle::kEnabled: return "enabled";
    case Lifecycle::kDisabled: return "disabled";
    case Lifecycle::kDeleted: return "deleted";
  }
  return "deleted";
}

// The suffixes are the ones SQLite itself appends to the database path, so these names must follow
// the database name.
std::vector<std::string> StorePaths::Sidecars() const {
  return {database, database + "-wal", database + "-shm", database + "-journal", Building()};
}

Result<StorePaths> ResolvePaths(const std::string& home) {
  StorePaths p;
  ZV_ASSIGN_OR_RETURN(p.home, privatepath::AbsoluteHome(StoragePolicy(), home));
  p.root = pathx::Join({p.home, "analytics"});
  p.database = pathx::Join({p.root, "analytics.db"});
  p.marker = pathx::Join({p.home, "analytics-state.json"});
  // Lock and state are one file, so whoever reads the state under the lease sees no half-written
  // marker from another lease holder. It lies beside the analytics directory, not in it, and so
  // outlives that directory's removal.
  p.lease = p.marker;
  p.snapshots = pathx::Join({p.home, "analytics-recovery"});
  return p;
}

Result<std::string> StorePath(const std::string& home) {
  ZV_ASSIGN_OR_RETURN(StorePaths p, ResolvePaths(home));
  return p.database;
}

const privatepath::Policy& StoragePolicy() {
  static const privatepath::Policy p{"analyticsstore", ErrUnsafeStoragePath()};
  return p;
}
Error InspectStoreHome(const std::string& p) {
  return privatepath::InspectSafeHome(StoragePolicy(), p);
}
Error InspectStoreDir(const std::string& p) {
  return privatepath::InspectPrivateDir(StoragePolicy(), p);
}
Error InspectStoreFile(const std::string& p) {
  return privatepath::InspectPrivateFile(StoragePolicy(), p);
}
Error EnsureStoreHome(const std::string& p) {
  return privatepath::EnsureSafeHome(StoragePolicy(), p);
}
Error EnsureStoreDir(const std::string& p) {
  return privatepath::EnsurePrivateDir(StoragePolicy(), p);
}
// The home comes first because the root directory lies inside it.
Error EnsurePrivateHome(const StorePaths& paths) {
  ZV_TRY_STATUS(EnsureStoreHome(paths.home));
  return EnsureStoreDir(paths.root);
}
Error EnsureStoreFiles(const std::vector<std::string>& paths) {
  return privatepath::EnsurePrivateFiles(StoragePolicy(), paths);
}

Error EnsureUnderHome(const std::string& path, const StorePaths& paths) {
  // Cleaning folds ".." before the comparison: under home /a/b, the path /a/b/../c becomes /a/c
  // and is refused.
  std::string p = pathx::Clean(path);
  if (!pathx::IsAbs(p)) return ErrUnsafeStoragePath();
  const std::string& home = paths.home;
  if (p == home) return {};
  // The added slash keeps /a/bc from passing as a child of /a/b. A home of "/" needs its own test,
  // since "//" starts no cleaned path.
  if (home == "/" ? p.size() > 1 : strutil::HasPrefix(p, home + "/")) return {};
  return ErrUnsafeStoragePath();
}

// ---- the lease ----

Result<Lease> AcquireLease(const ctx::Context& ctx, bool exclusive, std::chrono::nanoseconds wait,
                           const StorePaths& paths) {
  ZV_TRY_STATUS(InspectStoreHome(paths.home));
  // A link or other entry in the lease's place is refused before any open.
  if (auto look = fsutil::Lstat(paths.lease); look.ok() && !look->IsRegular())
    return ErrUnsafeStoragePath();
  lockhome::AcquireOptions opts;
  opts.mode = exclusive ? lockhome::LockMode::kExclusive : lockhome::LockMode::kShared;
  opts.create = true;
  opts.no_follow = true;
  opts.check = [](const std::string& p) { return EnsureStoreFiles({p}); };
  auto lock = lockhome::AcquirePath(ctx, paths.lease, wait, opts);
  if (!lock.ok()) {
    if (errors::Is(lock.error(), lockhome::ErrLocked())) return ErrStoreBusy();
    return lock.error();
  }
  Lease l{std::move(lock).value(), paths.database, paths.marker};
  if (exclusive) {
    // A marker this lease finds empty (it has just been created, or a
    // writer stopped before its first marker) is given its first state
    // when it reads as uninitialized.
    auto content = ReadMarker(paths.lease);
    if (!content.ok()) return content.error();
    // Both tests are needed: a blank marker beside a database with content reads as deleted, and
    // is left blank instead of being recorded as uninitialized. A shared lease skips this step
    // because it must not write.
    if (IsBlank(*content) &&
        LifecycleFromMarker(*content, paths.database) == Lifecycle::kUninitialized)
      ZV_TRY_STATUS(WriteLifecycleWithLease(Lifecycle::kUninitialized, &l, paths));
  }
  return l;
}

Result<Lease> ExclusiveLease(const ctx::Context& ctx, std::chrono::nanoseconds wait,
                             const StorePaths& paths) {
  // AcquireLease inspects the home but does not make it, so the directories have to exist before
  // the lock is tried.
  if (Error e = EnsurePrivateHome(paths)) return Errorf("analyticsstore: private store root: {}", e);
  return AcquireLease(ctx, true, wait, paths);
}

// ---- the lifecycle ----

std::string MarkerBytes(Lifecycle state) {
  json::Object o;
  o.Append("version", 1);
  o.Append("state", std::string(LifecycleText(state)));
  std::string text = json::Compact(json::Value(std::move(o)));
  // The longest state gives {"version":1,"state":"uninitialized"}, 37 characters, so 27 spaces
  // follow. A state that made the text longer than 64 would be cut here and no longer decode.
  text.resize(kMarkerSize, ' ');
  return text;
}

Lifecycle LifecycleFromMarker(std::string_view content, const std::string& database) {
  if (IsBlank(content)) {
    struct stat st;
    // Only a database known to be missing counts as uninitialized; another stat failure leaves its
    // content unknown and gives deleted. With a blank marker, a 0-byte database gives
    // uninitialized and a 4096-byte one deleted.
    if (::stat(database.c_str(), &st) != 0)
      return errno == ENOENT ? Lifecycle::kUninitialized : Lifecycle::kDeleted;
    return st.st_size == 0 ? Lifecycle::kUninitialized : Lifecycle::kDeleted;
  }
  auto v = json::Decode(content);
  if (!v.ok() || !v->is_object()) return Lifecycle::kDeleted;
  const json::Value* version = v->Get("version");
  int64_t n = 0;
  // A marker with version 2 is deleted whatever its state says, so raising the number in
  // MarkerBytes requires a change here too.
  if (version == nullptr || !version->GetInt64(&n) || n != 1) return Lifecycle::kDeleted;
  const json::Value* state = v->Get("state");
  if (state == nullptr || !state->is_string()) return Lifecycle::kDeleted;
  for (Lifecycle l : {Lifecycle::kUninitialized, Lifecycle::kEnabled, Lifecycle::kDisabled,
                      Lifecycle::kDeleted})
    if (state->as_string() == LifecycleText(l)) return l;
  return Lifecycle::kDeleted;
}

Result<Lifecycle> ReadLifecycle(const std::string& home) {
  ZV_ASSIGN_OR_RETURN(StorePaths paths, ResolvePaths(home));
  // A missing home or marker answers uninitialized at once, without a lock and without looking at
  // the database. Other look failures are returned as errors.
  if (auto look = fsutil::Lstat(paths.home); !look.ok()) {
    if (fsutil::IsNotExist(look.error())) return Lifecycle::kUninitialized;
    return look.error();
  }
  ZV_TRY_STATUS(InspectStoreHome(paths.home));
  if (auto look = fsutil::Lstat(paths.marker); !look.ok()) {
    if (fsutil::IsNotExist(look.error())) return Lifecycle::kUninitialized;
    return look.error();
  }
  ZV_TRY_STATUS(InspectStoreFile(paths.marker));
  lockhome::AcquireOptions opts;
  opts.mode = lockhome::LockMode::kShared;
  // Reading must not leave a marker behind, so the lock is not allowed to create the file.
  opts.create = false;
  opts.no_follow = true;
  auto lock = lockhome::AcquirePath(ctx::Context::Background(), paths.marker,
                                    std::chrono::nanoseconds(0), opts);
  if (!lock.ok()) {
    // This path does not wait, so a busy lock has its own error, distinct from the ErrStoreBusy
    // that AcquireLease gives once its wait has run out.
    if (errors::Is(lock.error(), lockhome::ErrLocked())) return ErrLeaseBusy();
    return lock.error();
  }
  // The lock variable lives until the return, so both the marker read and the database size check
  // happen under it.
  ZV_ASSIGN_OR_RETURN(std::string content, ReadMarker(paths.marker));
  return LifecycleFromMarker(content, paths.database);
}

// Reads without locking again: a second lock on the same file would collide with the caller's own
// exclusive one.
Result<Lifecycle> LifecycleWithLease(const Lease& l) {
  if (!l.Held()) return ErrInvalidFact();
  ZV_ASSIGN_OR_RETURN(std::string content, ReadMarker(l.marker));
  return LifecycleFromMarker(content, l.database);
}

// Lets a caller that chose its action from an earlier read confirm, now under the lease, that the
// state is still the one it expected.
Error RequireLifecycle(const Lease& l, Lifecycle expected) {
  ZV_ASSIGN_OR_RETURN(Lifecycle got, LifecycleWithLease(l));
  if (got != expected) return ErrLifecycleChanged();
  return {};
}

Error WriteLifecycleWithLease(Lifecycle state, const Lease* l, const StorePaths& paths) {
  // The four states are numbered 0 to 3. A cast value such as 4 is stopped here because
  // LifecycleText would turn it into "deleted".
  if (static_cast<int>(state) < 0 || static_cast<int>(state) > 3) return ErrInvalidFact();
  ZV_TRY_STATUS(EnsureStoreHome(paths.home));
  const std::string bytes = MarkerBytes(state);
  // Through a held lease the lock already covers the write; without one the
  // marker is written unlocked, as the lifecycle service's own steps do.
  (void)l;
  // Opened without O_TRUNC, so the old marker stays whole if the checks before the write fail.
  Handle h(paths.marker, O_RDWR | O_CREAT);
  if (h.Fd() < 0) return fsutil::NewPathError("open", paths.marker, fsutil::Errno(errno));
  ZV_TRY_STATUS(EnsureStoreFiles({paths.marker}));
  ZV_TRY_STATUS(WriteMarker(h.Fd(), paths.marker, bytes));
  return InspectStoreFile(paths.marker);
}

}  // namespace zv::analyticsstore
