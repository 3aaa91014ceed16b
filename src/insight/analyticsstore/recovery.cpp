#include "insight/analyticsstore/recovery.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"

namespace zv::analyticsstore {

namespace {

constexpr char kSQLiteHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                    'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

Verdict V(State s, Error e = {}) { return Verdict{s, std::move(e)}; }

uint64_t RandomNumber() {
  uint64_t v = 0;
  if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v))
    v = static_cast<uint64_t>(::getpid()) * 2654435761u ^
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return v;
}

// Reserves a free name in dir by creating it exclusively and removing it.
Result<std::string> ReserveName(const std::string& dir, const std::string& prefix,
                                const std::string& suffix, const char* wrap) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = prefix + std::to_string(RandomNumber()) + suffix;
    std::string path = pathx::Join({dir, name});
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      Error e = fsutil::NewPathError("create", path, fsutil::Errno(errno));
      return wrap ? Errorf("{}: {}", wrap, e) : e;
    }
    if (::close(fd) != 0) return fsutil::NewPathError("close", path, fsutil::Errno(errno));
    if (::unlink(path.c_str()) != 0) return fsutil::NewPathError("remove", path, fsutil::Errno(errno));
    return name;
  }
  return Error::New("analyticsstore: no free recovery name");
}

Error CopyPrivateFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0)
    return Errorf("analyticsstore: copy store file: {}",
                  fsutil::NewPathError("open", from, fsutil::Errno(errno)));
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return Errorf("analyticsstore: copy store file: {}",
                  fsutil::NewPathError("create", to, fsutil::Errno(err)));
  }
  Error failed;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = Errorf("analyticsstore: copy store file: {}",
                      fsutil::NewPathError("read", from, fsutil::Errno(errno)));
      break;
    }
    if (n == 0) break;
    if (::write(out, buf, static_cast<size_t>(n)) != n) {
      failed = Errorf("analyticsstore: copy store file: {}",
                      fsutil::NewPathError("write", to, fsutil::Errno(errno)));
      break;
    }
  }
  if (!failed && ::fsync(out) != 0)
    failed = Errorf("analyticsstore: flush store copy: {}",
                    fsutil::NewPathError("sync", to, fsutil::Errno(errno)));
  if (::close(out) != 0 && !failed) failed = fsutil::NewPathError("close", to, fsutil::Errno(errno));
  ::close(in);
  return failed;
}

Error RestoreCopy(const StorePaths& paths, const std::string& copy, const std::string& name) {
  ZV_TRY_STATUS(EnsureStoreDir(paths.root));
  std::string target = pathx::Join({paths.root, name});
  ZV_TRY_STATUS(EnsureUnderHome(target, paths));
  if (Error e = fsutil::RenameReplacing(copy, target))
    return Errorf("analyticsstore: restore raw snapshot: {}", e);
  return {};
}

void RestoreCopies(const StorePaths& paths, const std::string& token) {
  (void)EachSidecarCopy(
      token, [&](const std::string& c, const std::string& n) { return RestoreCopy(paths, c, n); },
      paths);
}

Error DiscardCopies(const StorePaths& paths, const std::string& token) {
  return EachSidecarCopy(
      token,
      [](const std::string& c, const std::string&) -> Error {
        if (::unlink(c.c_str()) != 0) return fsutil::NewPathError("remove", c, fsutil::Errno(errno));
        return {};
      },
      paths);
}

// Removes the store folder; already gone is fine.
Error RemoveRoot(const StorePaths& paths) {
  if (::rmdir(paths.root.c_str()) != 0 && errno != ENOENT)
    return fsutil::NewPathError("remove", paths.root, fsutil::Errno(errno));
  return {};
}

Result<std::string> CreateSnapshot(sqlitedb::DB& db, const StorePaths& paths) {
  ZV_TRY_STATUS(EnsureStoreDir(paths.snapshots));
  ZV_ASSIGN_OR_RETURN(std::string name, ReserveName(paths.snapshots, "analytics-", ".db", nullptr));
  std::string path = pathx::Join({paths.snapshots, name});
  ZV_TRY_STATUS(EnsureUnderHome(path, paths));
  if (Error e = sqlitedb::VacuumInto(db, path))
    return Errorf("analyticsstore: consistent recovery snapshot: {}", e);
  ZV_TRY_STATUS(EnsureStoreFiles({path}));
  return path;
}

Error RestoreSnapshot(const StorePaths& paths, const std::string& snapshot) {
  ZV_TRY_STATUS(InspectStoreFile(snapshot));
  ZV_TRY_STATUS(RemoveStoreFiles(paths));
  ZV_TRY_STATUS(EnsureStoreDir(paths.root));
  if (Error e = fsutil::RenameReplacing(snapshot, paths.database))
    return Errorf("analyticsstore: restore snapshot: {}", e);
  return EnsureStoreFiles(paths.Sidecars());
}

Error RemoveSnapshot(const std::string& snapshot) {
  if (snapshot.empty()) return {};
  auto look = fsutil::Lstat(snapshot);
  if (!look.ok()) return fsutil::IsNotExist(look.error()) ? Error() : look.error();
  ZV_TRY_STATUS(InspectStoreFile(snapshot));
  if (::unlink(snapshot.c_str()) != 0)
    return fsutil::NewPathError("remove", snapshot, fsutil::Errno(errno));
  return {};
}

Verdict FinalizeDelete(Lease& l, const StorePaths& paths) {
  if (Error e = PurgeRecoverySnapshots(paths)) return V(State::kPermission, e);
  if (Error e = WriteLifecycleWithLease(Lifecycle::kDeleted, &l, paths))
    return V(State::kPermission, e);
  if (Error e = l.Close()) return V(State::kPermission, e);
  return V(State::kDisabled);
}

Verdict DeleteUnreadable(Lease& l, const StorePaths& paths) {
  auto token = CopySidecars(paths);
  if (!token.ok()) return V(State::kPermission, token.error());
  if (Error e = RemoveStoreFiles(paths)) {
    RestoreCopies(paths, *token);
    return V(State::kPermission, e);
  }
  if (Error e = RemoveRoot(paths)) {
    RestoreCopies(paths, *token);
    return V(State::kPermission, e);
  }
  if (Error e = DiscardCopies(paths, *token)) return V(State::kPermission, e);
  return FinalizeDelete(l, paths);
}

Result<Lease> ChangeLease(const ctx::Context& ctx, std::chrono::nanoseconds wait,
                          const StorePaths& paths, Verdict* refused) {
  auto l = ExclusiveLease(ctx, wait, paths);
  if (!l.ok()) {
    *refused = errors::Is(l.error(), ErrStoreBusy()) ? V(State::kBusy)
                                                     : V(State::kPermission, l.error());
    return l.error();
  }
  return l;
}

Verdict Expect(const Lease& l, Lifecycle expected) {
  if (Error e = RequireLifecycle(l, expected)) {
    if (errors::Is(e, ErrLifecycleChanged())) return V(State::kStale, e);
    return V(State::kPermission, e);
  }
  return V(State::kReady);
}

}  // namespace

bool OwnsRawContent(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[16];
  size_t got = 0;
  bool failed = false;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (failed) return false;
  if (got == 0) return true;
  return got == sizeof buf && std::memcmp(buf, kSQLiteHeader, sizeof buf) == 0;
}

bool PristineDatabase(const ctx::Context&, const StorePaths& paths) {
  auto db = OpenDatabase(paths.database, true);
  if (!db.ok()) return false;
  for (const char* q : {"PRAGMA application_id", "PRAGMA user_version",
                        "SELECT count(*) FROM sqlite_master"}) {
    auto v = db->QueryInt(q);
    if (!v.ok() || *v != 0) return false;
  }
  return true;
}

bool DeletableUnreadable(const ctx::Context& ctx, State verdict, const StorePaths& paths) {
  if (ctx.Err()) return false;
  if (verdict == State::kCorruption || verdict == State::kMigrationError)
    return OwnsRawContent(paths.database);
  if (verdict == State::kForeignDatabase)
    return PristineDatabase(ctx, paths) && OwnsRawContent(paths.database);
  return false;
}

Result<std::string> CopySidecars(const StorePaths& paths) {
  ZV_TRY_STATUS(EnsureStoreDir(paths.snapshots));
  ZV_ASSIGN_OR_RETURN(std::string token,
                      ReserveName(paths.snapshots, "unreadable-", "",
                                  "analyticsstore: raw recovery snapshot"));
  for (const std::string& p : paths.Sidecars()) {
    auto look = fsutil::Lstat(p);
    if (!look.ok()) {
      if (fsutil::IsNotExist(look.error())) continue;
      return look.error();
    }
    ZV_TRY_STATUS(InspectStoreFile(p));
    std::string copy = pathx::Join({paths.snapshots, token + "." + pathx::Base(p)});
    ZV_TRY_STATUS(EnsureUnderHome(copy, paths));
    ZV_TRY_STATUS(CopyPrivateFile(p, copy));
  }
  return token;
}

Error EachSidecarCopy(
    const std::string& token,
    const std::function<Error(const std::string& copy, const std::string& name)>& action,
    const StorePaths& paths) {
  if (token.empty()) return {};
  auto listed = fsutil::ListDirNames(paths.snapshots, {.by_name = true, .keep_partial = true});
  if (!listed.ok()) {
    if (fsutil::ErrnoOf(listed.error()) == ENOENT) return {};
    return listed.error();
  }
  std::vector<std::string> names;
  for (std::string& n : *listed)
    if (strutil::HasPrefix(n, token + ".")) names.push_back(std::move(n));
  for (const std::string& n : names) {
    std::string copy = pathx::Join({paths.snapshots, n});
    auto look = fsutil::Lstat(copy);
    if (!look.ok() || look->IsDir()) continue;
    ZV_TRY_STATUS(action(copy, n.substr(token.size() + 1)));
  }
  return {};
}

Error PurgeRecoverySnapshots(const StorePaths& paths) {
  auto look = fsutil::Lstat(paths.snapshots);
  if (!look.ok()) return fsutil::IsNotExist(look.error()) ? Error() : look.error();
  ZV_TRY_STATUS(InspectStoreDir(paths.snapshots));
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> names,
                      fsutil::ListDirNames(paths.snapshots, {.keep_partial = true}));
  for (const std::string& n : names) {
    auto entry = fsutil::Lstat(pathx::Join({paths.snapshots, n}));
    if (!entry.ok()) return entry.error();
    if (entry->IsDir() || entry->IsSymlink()) return ErrUnsafeStoragePath();
  }
  for (const std::string& n : names) {
    std::string p = pathx::Join({paths.snapshots, n});
    ZV_TRY_STATUS(EnsureUnderHome(p, paths));
    ZV_TRY_STATUS(InspectStoreFile(p));
    if (::unlink(p.c_str()) != 0) return fsutil::NewPathError("remove", p, fsutil::Errno(errno));
  }
  if (::rmdir(paths.snapshots.c_str()) != 0)
    return fsutil::NewPathError("remove", paths.snapshots, fsutil::Errno(errno));
  return {};
}

Verdict DeleteStore(const ctx::Context& ctx, const std::string& home,
                    std::chrono::nanoseconds wait, std::optional<Lifecycle> expected) {
  auto paths = ResolvePaths(home);
  if (!paths.ok()) return V(State::kPermission, paths.error());
  Verdict refused;
  auto l = ChangeLease(ctx, wait, *paths, &refused);
  if (!l.ok()) return refused;
  if (expected)
    if (Verdict v = Expect(*l, *expected); v.state != State::kReady) return v;
  if (auto root = fsutil::Lstat(paths->root); !root.ok()) {
    if (fsutil::IsNotExist(root.error())) return FinalizeDelete(*l, *paths);
    return V(State::kPermission, root.error());
  }
  if (Error e = InspectStoreDir(paths->root)) return V(State::kPermission, e);
  if (auto db = fsutil::Lstat(paths->database); !db.ok()) {
    if (!fsutil::IsNotExist(db.error())) return V(State::kPermission, db.error());
    if (Error e = RemoveStoreFiles(*paths)) return V(State::kPermission, e);
    if (::rmdir(paths->root.c_str()) != 0)
      return V(State::kPermission, fsutil::NewPathError("remove", paths->root, fsutil::Errno(errno)));
    return FinalizeDelete(*l, *paths);
  }
  if (Error e = InspectStoreFile(paths->database)) return V(State::kPermission, e);
  OpenedDB opened = OpenVerdict(ctx, false, *paths);
  if (opened.state == State::kReady) {
    auto snap = CreateSnapshot(opened.db, *paths);
    if (!snap.ok()) return V(ClassifyDbError(snap.error()), snap.error());
    if (Error e = opened.db.Close()) return V(State::kMigrationError, e);
    if (Error e = RemoveStoreFiles(*paths)) {
      (void)RestoreSnapshot(*paths, *snap);
      return V(State::kPermission, e);
    }
    if (Error e = RemoveRoot(*paths)) {
      (void)RestoreSnapshot(*paths, *snap);
      return V(State::kPermission, e);
    }
    if (Error e = RemoveSnapshot(*snap)) return V(State::kPermission, e);
    return FinalizeDelete(*l, *paths);
  }
  if (DeletableUnreadable(ctx, opened.state, *paths)) return DeleteUnreadable(*l, *paths);
  return V(opened.state, opened.err);
}

Verdict RebuildUnreadableIfLifecycle(const ctx::Context& ctx, const std::string& home,
                                     std::chrono::nanoseconds wait, Lifecycle expected) {
  auto paths = ResolvePaths(home);
  if (!paths.ok()) return V(State::kPermission, paths.error());
  Verdict refused;
  auto l = ChangeLease(ctx, wait, *paths, &refused);
  if (!l.ok()) return refused;
  if (Verdict v = Expect(*l, expected); v.state != State::kReady) return v;
  if (auto db = fsutil::Lstat(paths->database); !db.ok()) {
    if (fsutil::IsNotExist(db.error())) return CreateFresh(ctx, *paths);
    return V(State::kPermission, db.error());
  }
  if (Error e = InspectStoreFile(paths->database)) return V(State::kPermission, e);
  OpenedDB opened = OpenVerdict(ctx, false, *paths);
  if (opened.state == State::kReady) return V(State::kReady);
  if (!opened.unreadable || !DeletableUnreadable(ctx, opened.state, *paths))
    return V(opened.state, opened.err);
  auto token = CopySidecars(*paths);
  if (!token.ok()) return V(State::kPermission, token.error());
  if (Error e = RemoveStoreFiles(*paths)) {
    RestoreCopies(*paths, *token);
    return V(State::kPermission, e);
  }
  Verdict fresh = CreateFresh(ctx, *paths);
  if (fresh.state != State::kReady) {
    (void)RemoveStoreFiles(*paths);
    RestoreCopies(*paths, *token);
    return fresh;
  }
  if (Error e = DiscardCopies(*paths, *token)) return V(State::kPermission, e);
  return V(State::kReady);
}

Error DiscardInterruptedSetup(const ctx::Context& ctx, const std::string& home,
                              std::chrono::nanoseconds wait) {
  ZV_ASSIGN_OR_RETURN(StorePaths paths, ResolvePaths(home));
  if (auto db = fsutil::Lstat(paths.database); !db.ok()) {
    if (fsutil::IsNotExist(db.error())) return {};
    return db.error();
  }
  ZV_ASSIGN_OR_RETURN(Lease l, ExclusiveLease(ctx, wait, paths));
  ZV_TRY_STATUS(RequireLifecycle(l, Lifecycle::kUninitialized));
  ZV_TRY_STATUS(InspectStoreFile(paths.database));
  ZV_ASSIGN_OR_RETURN(fsutil::FileInfo look, fsutil::Lstat(paths.database));
  if (look.size != 0) return {};
  return RemoveStoreFiles(paths);
}

}  // namespace zv::analyticsstore
