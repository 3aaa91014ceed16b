// Opening sync.db (the directory and file checks, the connection, the
// migration), the transaction frame and the sync cycle lock.
#include "secrets/syncstate/store.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "base/errors/error.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"
#include "secrets/syncstate/internal.h"

namespace zv::syncstate {

namespace {

constexpr std::string_view kDBName = "sync.db";
constexpr std::string_view kLockName = "sync.lock";
constexpr int kBusyTimeoutMS = 10000;
// How often a transaction waiting for the connection looks at its context.
constexpr auto kConnPoll = std::chrono::milliseconds(20);

Result<std::string> CleanDir(const std::string& dir) {
  if (dir.empty() || !pathx::IsAbs(dir))
    return Errorf("{}: sync state directory must be an absolute path", ErrInvalidInput());
  return pathx::Clean(dir);
}

Error NotADirectory() {
  return Errorf("{}: the sync state directory is a symlink or not a directory", ErrUnsafePath());
}

Error NotRegular(std::string_view name) {
  return Errorf("{}: {} is not a regular file", ErrUnsafePath(), name);
}

Error EnsurePrivateDir(const std::string& dir) {
  if (Error e = fsutil::MkdirAll(dir, 0700))
    return Errorf("syncstate: create sync state directory: {}", e);
  auto info = fsutil::Lstat(dir);
  if (!info.ok()) return Errorf("syncstate: inspect sync state directory: {}", info.error());
  if (!info->IsDir()) return NotADirectory();
  return {};
}

Error CreateEmptyFile(const std::string& dir, std::string_view name) {
  ZV_ASSIGN_OR_RETURN(fsutil::Root root, fsutil::Root::Open(dir));
  ZV_ASSIGN_OR_RETURN(fsutil::File f, root.OpenFile(name, O_RDWR | O_CREAT | O_EXCL, 0600));
  return f.Close();
}

// The database file: created empty (0600) when missing, otherwise it must be
// a regular file, looked at without following a link.
Error PreparePrivateFile(const std::string& dir, std::string_view name) {
  std::string path = pathx::Join({dir, name});
  auto info = fsutil::LstatIfPresent(path);
  if (!info.ok()) return Errorf("syncstate: inspect {}: {}", name, info.error());
  if (!info->has_value()) {
    Error e = CreateEmptyFile(dir, name);
    // Another process creating it meanwhile is fine: it is inspected below.
    if (e && !fsutil::IsExist(e)) return Errorf("syncstate: create {}: {}", name, e);
    if (!e) return {};
    info = fsutil::LstatIfPresent(path);
    if (!info.ok()) return Errorf("syncstate: inspect {}: {}", name, info.error());
    if (!info->has_value())
      return Errorf("syncstate: inspect {}: {}", name,
                    fsutil::NewPathError("lstat", path, fsutil::Errno(ENOENT)));
  }
  if (!(*info)->IsRegular()) return NotRegular(name);
  return {};
}

// A side file of SQLite may be missing; present, it must be a regular file.
Error RequireRegularIfPresent(const std::string& path) {
  std::string name = pathx::Base(path);
  auto info = fsutil::LstatIfPresent(path);
  if (!info.ok()) return Errorf("syncstate: inspect {}: {}", name, info.error());
  if (info->has_value() && !(*info)->IsRegular()) return NotRegular(name);
  return {};
}

Error RefuseUnsafeSidecars(const std::string& db_path) {
  for (const char* suffix : {"-wal", "-shm", "-journal"})
    ZV_TRY_STATUS(RequireRegularIfPresent(db_path + suffix));
  return {};
}

// An entry a read-only open needs: missing is ErrNoDatabase.
Error RequireExisting(const std::string& path, bool want_dir) {
  std::string name = pathx::Base(path);
  auto info = fsutil::LstatIfPresent(path);
  if (!info.ok()) return Errorf("syncstate: inspect {}: {}", name, info.error());
  if (!info->has_value()) return ErrNoDatabase();
  if (want_dir) {
    if (!(*info)->IsDir()) return NotADirectory();
  } else if (!(*info)->IsRegular()) {
    return NotRegular(name);
  }
  return {};
}

// The connection handle. No URI and no link: the path is opened as it is,
// read-only handles through SQLite's read-only flag.
Result<sqlitedb::DB> OpenHandle(const std::string& path, bool read_only) {
  return sqlitedb::DB::Open(path, {.read_only = read_only,
                                   .create = false,
                                   .no_follow = true,
                                   .busy_timeout_ms = kBusyTimeoutMS,
                                   .foreign_keys = false});
}

// The settings every connection gets before its first use.
Error Configure(sqlitedb::DB& db, bool read_only) {
  ZV_TRY_STATUS(db.Exec(fmt::format("PRAGMA busy_timeout = {}", kBusyTimeoutMS)));
  ZV_TRY_STATUS(db.Exec("PRAGMA synchronous = FULL"));
  if (read_only) ZV_TRY_STATUS(db.Exec("PRAGMA query_only = 1"));
  return {};
}

// Errors of the first use of a connection: a file that is not a database
// is an unsupported schema, not a broken connection.
Error MapNotADatabase(const Error& e) {
  if (IsNotADatabase(e))
    return Errorf("{}: sync.db is not a SQLite database", ErrUnsupportedSchema());
  return e;
}

Error OpenConnErr(const Error& e) { return Errorf("syncstate: open connection: {}", e); }

// A connection that could not be readied when the store opens.
Error FirstUseErr(const Error& e) {
  if (IsNotADatabase(e)) return MapNotADatabase(e);
  return OpenConnErr(e);
}

Error EnableWal(const ctx::Context& ctx, sqlitedb::DB& db) {
  ZV_ASSIGN_OR_RETURN(std::optional<sqlitedb::Stmt> row,
                      QueryRow(ctx, db, "PRAGMA journal_mode = WAL", {}, "syncstate: enable WAL"));
  if (!row) return Errorf("syncstate: enable WAL: {}", sqlitedb::ErrNoRows());
  std::string mode = row->Text(0);
  if (strutil::ToLower(mode) != "wal")
    return Errorf("syncstate: journal_mode reported {}, want wal", strutil::Quote(mode));
  return {};
}

// Keeps a counter raised for as long as it lives.
class counterHold {
 public:
  explicit counterHold(std::atomic<int32_t>& c) : c_(c) { c_.fetch_add(1); }
  ~counterHold() { c_.fetch_sub(1); }
  counterHold(const counterHold&) = delete;
  counterHold& operator=(const counterHold&) = delete;

 private:
  std::atomic<int32_t>& c_;
};

}  // namespace

// The store's one connection, held for one transaction or one step of
// opening; released when destroyed.
class connHold {
 public:
  // Waits for the connection until the context ends; opens it afresh when
  // the last rollback failed and applies the connection settings on first
  // use. Errors come back bare: the callers name the step.
  static Result<std::unique_ptr<connHold>> Take(const ctx::Context& ctx, Store& s) {
    ZV_TRY_STATUS(ctx.Err());
    // Timed against the system clock: the steady-clock wait locks through
    // pthread_mutex_clocklock, which ThreadSanitizer's runtime here does not
    // see, so every later unlock would look like one of an unlocked mutex.
    // A clock step only shortens or stretches one poll.
    while (!s.mu_.try_lock_until(std::chrono::system_clock::now() + kConnPoll)) {
      ZV_TRY_STATUS(ctx.Err());
    }
    auto hold = std::unique_ptr<connHold>(new connHold(s));
    ZV_TRY_STATUS(hold->Ready());
    return hold;
  }
  ~connHold() {
    s_.holder_.store(std::thread::id());
    s_.mu_.unlock();
  }
  connHold(const connHold&) = delete;
  connHold& operator=(const connHold&) = delete;

  sqlitedb::DB& Db() { return s_.db_; }
  bool* Broken() { return &s_.broken_; }

  // Whether this thread holds the connection of s right now.
  static bool HeldHere(const Store& s) { return s.holder_.load() == std::this_thread::get_id(); }

 private:
  explicit connHold(Store& s) : s_(s) { s_.holder_.store(std::this_thread::get_id()); }

  Error Ready() {
    if (s_.closed_) return Error::New("database is closed");
    if (s_.broken_) {
      (void)s_.db_.Close();
      s_.configured_ = false;
      ZV_ASSIGN_OR_RETURN(s_.db_, OpenHandle(s_.path_, s_.read_only_));
      s_.broken_ = false;
    }
    if (!s_.configured_) {
      ZV_TRY_STATUS(Configure(s_.db_, s_.read_only_));
      s_.configured_ = true;
    }
    return {};
  }

  Store& s_;
};

// Store internals the open steps use.
struct storeAccess {
  static std::unique_ptr<Store> Make(std::string path, bool read_only, sqlitedb::DB db) {
    return std::unique_ptr<Store>(new Store(std::move(path), read_only, std::move(db)));
  }

  static Error run(const ctx::Context& ctx, Store& s, std::string_view begin, bool writable,
                   std::atomic<int32_t>& counter, const TxFunc& fn) {
    // One connection per store: a transaction begun inside another one of
    // this thread would wait for itself forever.
    if (connHold::HeldHere(s)) return Errorf("{}: nested transaction", ErrInvalidInput());
    auto hold = connHold::Take(ctx, s);
    if (!hold.ok()) return OpenConnErr(hold.error());
    counterHold count(counter);
    Tx tx((*hold)->Db(), writable);
    return RunTx(ctx, (*hold)->Db(), begin, (*hold)->Broken(), [&] { return fn(tx); });
  }

  // The first use of a read-write store: migrate, then switch on WAL
  // (after the migration's commit, on every open).
  static Error Initialize(const ctx::Context& ctx, Store& s) {
    auto hold = connHold::Take(ctx, s);
    if (!hold.ok()) return FirstUseErr(hold.error());
    sqlitedb::DB& db = (*hold)->Db();
    ZV_TRY_STATUS(MapNotADatabase(Migrate(ctx, db, (*hold)->Broken())));
    return EnableWal(ctx, db);
  }

  static Error CheckReadOnlySchema(const ctx::Context& ctx, Store& s) {
    auto hold = connHold::Take(ctx, s);
    if (!hold.ok()) return FirstUseErr(hold.error());
    sqlitedb::DB& db = (*hold)->Db();
    return MapNotADatabase(
        RunTx(ctx, db, "BEGIN", (*hold)->Broken(), [&] { return RequireCurrentSchema(ctx, db); }));
  }
};

Store::~Store() { (void)Close(); }

Error Store::Close() {
  // Waiting for the connection this thread holds would never end.
  if (connHold::HeldHere(*this)) return Errorf("{}: close inside a transaction", ErrInvalidInput());
  std::lock_guard<std::timed_mutex> lock(mu_);
  if (closed_) return {};
  closed_ = true;
  if (Error e = db_.Close()) return Errorf("syncstate: close database: {}", e);
  return {};
}

Error Store::Update(const ctx::Context& ctx, const TxFunc& fn) {
  if (read_only_) return Errorf("{}: the store was opened read-only", ErrReadOnly());
  return storeAccess::run(ctx, *this, "BEGIN IMMEDIATE", true, writers_, fn);
}

Error Store::View(const ctx::Context& ctx, const TxFunc& fn) {
  return storeAccess::run(ctx, *this, "BEGIN", false, readers_, fn);
}

Error RunTx(const ctx::Context& ctx, sqlitedb::DB& db, std::string_view begin, bool* broken,
            const std::function<Error()>& body) {
  if (Error e = ctx.Err()) return Errorf("syncstate: begin transaction: {}", e);
  if (Error e = db.Exec(begin)) return Errorf("syncstate: begin transaction: {}", e);
  // Rolls back on every way out that did not commit, an exception of body
  // included; the rollback runs whatever the context says.
  struct rollbackGuard {
    sqlitedb::DB& db;
    bool* broken;
    bool committed = false;
    ~rollbackGuard() {
      if (committed) return;
      if (db.Exec("ROLLBACK")) *broken = true;
    }
  } guard{db, broken};
  if (Error e = body()) return e;
  if (Error e = ctx.Err()) return Errorf("syncstate: transaction cancelled: {}", e);
  if (Error e = db.Exec("COMMIT")) return Errorf("syncstate: commit: {}", e);
  guard.committed = true;
  return {};
}

Result<std::unique_ptr<Store>> Open(const ctx::Context& ctx, const std::string& dir_in) {
  ZV_ASSIGN_OR_RETURN(std::string dir, CleanDir(dir_in));
  ZV_TRY_STATUS(EnsurePrivateDir(dir));
  ZV_TRY_STATUS(PreparePrivateFile(dir, kDBName));
  std::string path = pathx::Join({dir, kDBName});
  ZV_TRY_STATUS(RefuseUnsafeSidecars(path));
  auto db = OpenHandle(path, false);
  if (!db.ok()) return Errorf("syncstate: open database: {}", db.error());
  auto store = storeAccess::Make(path, false, std::move(db).value());
  // A failed open closes the connection with the store.
  ZV_TRY_STATUS(storeAccess::Initialize(ctx, *store));
  return store;
}

Result<std::unique_ptr<Store>> OpenReadOnly(const ctx::Context& ctx, const std::string& dir_in) {
  ZV_ASSIGN_OR_RETURN(std::string dir, CleanDir(dir_in));
  ZV_TRY_STATUS(RequireExisting(dir, true));
  std::string path = pathx::Join({dir, kDBName});
  ZV_TRY_STATUS(RequireExisting(path, false));
  ZV_TRY_STATUS(RefuseUnsafeSidecars(path));
  auto db = OpenHandle(path, true);
  if (!db.ok()) return Errorf("syncstate: open database: {}", db.error());
  auto store = storeAccess::Make(path, true, std::move(db).value());
  ZV_TRY_STATUS(storeAccess::CheckReadOnlySchema(ctx, *store));
  return store;
}

Result<lockhome::Lock> AcquireCycleLock(const ctx::Context& ctx, const std::string& dir_in,
                                        std::chrono::nanoseconds wait) {
  ZV_ASSIGN_OR_RETURN(std::string dir, CleanDir(dir_in));
  ZV_TRY_STATUS(EnsurePrivateDir(dir));
  auto lock = lockhome::AcquirePath(ctx, pathx::Join({dir, kLockName}), wait);
  if (!lock.ok()) return Errorf("syncstate: acquire sync cycle lock: {}", lock.error());
  return lock;
}

}  // namespace zv::syncstate
