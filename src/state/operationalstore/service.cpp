// Opening, creating, upgrading and closing the store, and its one write path.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "base/errors/error.h"
#include "base/fault/fault.h"
#include "platform/fsutil/errors.h"
#include "state/operationalstore/internal.h"

namespace zv::operationalstore {

namespace {

struct Opened {
  sqlitedb::DB db;
  Health health = Health::kIncompatible;
  Error err;
};

Opened Fail(Health h, Error e = {}) {
  Opened o;
  o.health = h;
  o.err = std::move(e);
  return o;
}

std::string DeviceLabel() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "local-device";
  return buf;
}

// Removes the database and its companions; missing ones are fine, the
// first other failure ends it.
// Formerly removeCreatedFiles.
void RemoveCreatedFiles(const StorePaths& paths) {
  for (const std::string& p : paths.DatabaseSet())
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return;
}

// Formerly bootstrapPersonalTenant.
Error BootstrapPersonalTenant(sqlitedb::DB& tx, int64_t now) {
  const auto clock = std::chrono::system_clock::now();
  std::string ids[4];
  for (std::string& id : ids) {
    ZV_ASSIGN_OR_RETURN(id, NewID(clock, CryptoEntropy));
  }
  const std::string &tenant = ids[0], &actor = ids[1], &device = ids[2], &store = ids[3];
  ZV_TRY_STATUS(tx.Exec(
      "INSERT INTO tenants (id, kind, name, created_at_ms, updated_at_ms, revision) VALUES (?, "
      "'personal', 'Personal', ?, ?, 1)",
      {tenant, now, now}));
  ZV_TRY_STATUS(tx.Exec(
      "INSERT INTO actors (id, tenant_id, kind, display_name, created_at_ms, updated_at_ms, "
      "revision, created_by_actor_id, updated_by_actor_id) VALUES (?, ?, 'human', 'Local User', "
      "?, ?, 1, ?, ?)",
      {actor, tenant, now, now, actor, actor}));
  ZV_TRY_STATUS(
      tx.Exec("UPDATE tenants SET created_by_actor_id = ?, updated_by_actor_id = ? WHERE id = ?",
              {actor, actor, tenant}));
  ZV_TRY_STATUS(tx.Exec(
      "INSERT INTO devices (id, tenant_id, actor_id, label, last_seen_at_ms, created_at_ms, "
      "updated_at_ms, revision, created_by_actor_id, updated_by_actor_id) VALUES (?, ?, ?, ?, ?, "
      "?, ?, 1, ?, ?)",
      {device, tenant, actor, DeviceLabel(), now, now, now, actor, actor}));
  ZV_TRY_STATUS(tx.Exec(
      "INSERT INTO store_metadata (key, value) VALUES ('store_id', ?), ('created_at_ms', ?), "
      "('schema_version', ?)",
      {store, std::to_string(now), std::to_string(kCurrentSchemaVersion)}));
  return {};
}

// Formerly initializeFreshDatabase.
Error InitializeFreshDatabase(const ctx::Context& ctx, sqlitedb::DB& db) {
  ZV_TRY_STATUS(ApplyConnectionPragmas(ctx, db));
  ZV_TRY_STATUS(EnableIncrementalAutoVacuum(ctx, db));
  if (Error e = db.Exec(fmt::format("PRAGMA application_id = {}", kApplicationID)))
    return Errorf("operationalstore: set application_id: {}", e);
  {
    ZV_ASSIGN_OR_RETURN(sqlitedb::Tx tx, sqlitedb::Tx::Begin(db));
    const int64_t now = NowMillis();
    ZV_TRY_STATUS(ApplyMigrationsFrom(ctx, db, 0, now));
    // Tests stand in for a creation that fails half-way here.
    ZV_TRY_STATUS(fault::Hit("operationalstore.initialize"));
    if (Error e = BootstrapPersonalTenant(db, now))
      return Errorf("operationalstore: bootstrap personal tenant: {}", e);
    if (Error e = db.Exec(fmt::format("PRAGMA user_version = {}", kCurrentSchemaVersion)))
      return Errorf("operationalstore: set user_version: {}", e);
    ZV_TRY_STATUS(tx.Commit());
  }
  ZV_TRY_STATUS(EnableWAL(ctx, db));
  return VerifyAutoVacuumIncremental(ctx, db);
}

// Formerly createFreshDatabase.
Opened CreateFreshDatabase(const ctx::Context& ctx, const StorePaths& paths) {
  if (Error e = EnsurePrivateHome(paths.home, paths.root)) return Fail(Health::kPermission, e);
  int fd = ::open(paths.database.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return Fail(Health::kPermission,
                fsutil::NewPathError("open", paths.database, fsutil::Errno(errno)));
  ::close(fd);
  if (Error e = EnsureStoreFilesPrivate({paths.database})) return Fail(Health::kPermission, e);
  auto db = OpenDatabase(paths.database, false);
  if (!db.ok()) {
    RemoveCreatedFiles(paths);
    return Fail(ClassifyDBError(db.error()), db.error());
  }
  if (Error e = InitializeFreshDatabase(ctx, *db)) {
    (void)db->Close();
    RemoveCreatedFiles(paths);
    return Fail(ClassifyDBError(e), e);
  }
  if (Error e = EnsureStoreFilesPrivate(paths.DatabaseSet())) {
    (void)db->Close();
    return Fail(Health::kPermission, e);
  }
  Opened o;
  o.db = std::move(db).value();
  o.health = Health::kReady;
  return o;
}

// Formerly upgradeIfNeeded.
Error UpgradeIfNeeded(const ctx::Context& ctx, sqlitedb::DB& db) {
  ZV_ASSIGN_OR_RETURN(int64_t app, db.QueryInt("PRAGMA application_id"));
  if (app != kApplicationID) return {};
  ZV_ASSIGN_OR_RETURN(int64_t version, db.QueryInt("PRAGMA user_version"));
  if (version >= kCurrentSchemaVersion) return {};
  if (version < 0) return Errorf("operationalstore: negative schema version {}", version);
  ZV_TRY_STATUS(VerifyAppliedMigrationPrefix(ctx, db, version));
  ZV_ASSIGN_OR_RETURN(sqlitedb::Tx tx, sqlitedb::Tx::Begin(db, "BEGIN IMMEDIATE"));
  ZV_TRY_STATUS(ApplyMigrationsFrom(ctx, db, version, NowMillis()));
  if (Error e = db.Exec(fmt::format("PRAGMA user_version = {}", kCurrentSchemaVersion)))
    return Errorf("operationalstore: bump user_version: {}", e);
  if (Error e = db.Exec(
          "INSERT INTO store_metadata (key, value) VALUES ('schema_version', ?) ON CONFLICT(key) "
          "DO UPDATE SET value = excluded.value",
          {std::to_string(kCurrentSchemaVersion)}))
    return Errorf("operationalstore: update schema_version metadata: {}", e);
  return tx.Commit();
}

// Formerly openForWrite.
Opened OpenForWrite(const ctx::Context& ctx, const StorePaths& paths) {
  auto look = fsutil::Lstat(paths.database);
  if (!look.ok()) {
    if (fsutil::IsNotExist(look.error())) return CreateFreshDatabase(ctx, paths);
    return Fail(Health::kPermission, look.error());
  }
  // A writer never repairs an existing database's permissions: a loose or
  // foreign file is refused as it is.
  if (Error e = InspectStoreFile(paths.database)) return Fail(Health::kPermission, e);
  // quick_check reads every page, so an open that ran it on every command
  // cost as much as the store is large (every secrets ledger write among
  // them). A store its last writer closed cleanly is not read whole here:
  // damage met in use is classified as corrupt by SQLite's own error, and
  // `zv data status` (Inspect) still checks every page.
  const bool whole = EndedUncleanly(paths);
  auto db = OpenDatabase(paths.database, false);
  if (!db.ok()) return Fail(ClassifyDBError(db.error()), db.error());
  // Opening is lazy: the first read is the ping.
  if (auto ping = db->QueryInt("PRAGMA schema_version"); !ping.ok())
    return Fail(ClassifyDBError(ping.error()), ping.error());
  if (Error e = ApplyConnectionPragmas(ctx, *db)) return Fail(Health::kPermission, e);
  if (Error e = UpgradeIfNeeded(ctx, *db)) return Fail(ClassifyDBError(e), e);
  auto [health, err] = FastCompatibility(ctx, *db, whole);
  if (health != Health::kReady) return Fail(health, err);
  if (Error e = VerifyJournalModeWAL(ctx, *db)) return Fail(Health::kCorrupt, e);
  if (Error e = VerifyAutoVacuumIncremental(ctx, *db)) return Fail(Health::kCorrupt, e);
  Opened o;
  o.db = std::move(db).value();
  o.health = Health::kReady;
  return o;
}

OpenResult Result3(Health h, Error e = {}) {
  OpenResult r;
  r.health = h;
  r.err = std::move(e);
  return r;
}

}  // namespace

// ---- Service ----

Service::Service(sqlitedb::DB db, StorePaths paths, lockhome::Lock lease, bool read_only)
    : db_(std::move(db)), paths_(std::move(paths)), lease_(std::move(lease)),
      read_only_(read_only) {}

Service::~Service() { (void)Close(ctx::Context::Background()); }

Error Service::Close(const ctx::Context&) {
  cached_.clear();  // a connection closes only once its statements are gone
  if (!db_.open()) return lease_.Unlock();
  if (!read_only_) {
    // Folding the log back into the file keeps the store one file at rest;
    // the outcome does not matter, so it waits at most 2 seconds.
    db_.SetBusyTimeout(2000);
    (void)db_.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  Error closed = db_.Close();
  Error released = lease_.Unlock();
  return closed ? closed : released;
}

Result<sqlitedb::Stmt*> Service::CachedStatement(std::string_view sql) {
  if (!db_.open()) return ErrStoreClosed();
  auto it = cached_.find(sql);
  if (it == cached_.end()) {
    ZV_ASSIGN_OR_RETURN(sqlitedb::Stmt st, db_.Prepare(sql));
    it = cached_.emplace(std::string(sql), std::move(st)).first;
  }
  // Reset reports the last step's failure again; that one was reported.
  (void)it->second.Reset();
  return &it->second;
}

operationalstore::Readers Service::Readers() { return operationalstore::Readers(&db_); }

Error Service::Mutate(const ctx::Context& ctx,
                      const std::function<Error(const ctx::Context&, DBTX&)>& fn) {
  if (!db_.open()) return ErrStoreClosed();
  if (read_only_) return Error::New("operationalstore: Mutate called on a read-only store");
  auto tx = sqlitedb::Tx::Begin(db_, "BEGIN IMMEDIATE");
  if (!tx.ok()) return Errorf("operationalstore: begin mutate transaction: {}", tx.error());
  // A statement still running when the command is cancelled stops there.
  // The scope ends before the transaction does, so the rollback itself is
  // never interrupted.
  sqlitedb::CancelScope cancel(db_, ctx);
  DBTX d(&db_);
  if (Error e = fn(ctx, d)) return cancel.Explain(e);
  if (Error e = tx->Commit()) return Errorf("operationalstore: commit mutate transaction: {}", e);
  return {};
}

const Error& ErrStoreClosed() {
  static const Error e = Error::Sentinel("operationalstore: store is closed");
  return e;
}

Result<int64_t> DBTX::Exec(std::string_view sql, sqlitedb::Args args) {
  if (args.size() == 0) {
    ZV_TRY_STATUS(db_->Exec(sql));
    return db_->Changes();
  }
  ZV_TRY_STATUS(db_->Exec(sql, args));
  return db_->Changes();
}

Result<sqlitedb::Stmt> DBTX::Query(std::string_view sql, sqlitedb::Args args) {
  return db_->Query(sql, args);
}

// ---- entry points ----

OpenResult Open(const ctx::Context& ctx, const std::string& home, std::chrono::nanoseconds wait) {
  auto paths = ResolvePaths(home);
  if (!paths.ok()) return Result3(Health::kPermission, paths.error());
  auto lease = ExclusiveLease(ctx, EffectiveWait(wait), *paths);
  if (!lease.ok()) {
    if (errors::Is(lease.error(), ErrStoreBusy())) return Result3(Health::kBusy);
    return Result3(Health::kPermission, lease.error());
  }
  Opened o = OpenForWrite(ctx, *paths);
  if (o.err || o.health != Health::kReady) return Result3(o.health, o.err);
  OpenResult r;
  r.service = std::make_unique<Service>(std::move(o.db), std::move(paths).value(),
                                        std::move(lease).value(), false);
  r.health = Health::kReady;
  return r;
}

namespace {

// The read side's checks of the home, the folder and the database: missing
// is reported as such, anything unsafe as permission; nothing is changed.
std::optional<OpenResult> CheckReadPaths(const StorePaths& paths) {
  const std::pair<const std::string*, Error (*)(const std::string&)> steps[] = {
      {&paths.home, InspectStoreHome},
      {&paths.root, InspectStoreDir},
      {&paths.database, InspectStoreFile},
  };
  for (const auto& [path, check] : steps) {
    auto look = fsutil::Lstat(*path);
    if (!look.ok()) {
      if (fsutil::IsNotExist(look.error())) return Result3(Health::kMissing);
      return Result3(Health::kPermission, look.error());
    }
    if (Error e = check(*path)) return Result3(Health::kPermission, e);
  }
  return std::nullopt;
}

}  // namespace

OpenResult OpenReadOnly(const ctx::Context& ctx, const StorePaths& paths,
                        std::chrono::nanoseconds wait, bool check_compat) {
  if (auto refused = CheckReadPaths(paths)) return std::move(*refused);
  auto lease = AcquireLease(ctx, false, EffectiveWait(wait), false, paths);
  if (!lease.ok()) {
    if (errors::Is(lease.error(), ErrStoreBusy())) return Result3(Health::kBusy);
    return Result3(Health::kPermission, lease.error());
  }
  const bool whole = EndedUncleanly(paths);
  auto db = OpenDatabase(paths.database, true);
  if (!db.ok()) return Result3(ClassifyDBError(db.error()), db.error());
  if (auto ping = db->QueryInt("PRAGMA schema_version"); !ping.ok())
    return Result3(ClassifyDBError(ping.error()), ping.error());
  if (Error e = ApplyConnectionPragmas(ctx, *db)) return Result3(Health::kPermission, e);
  OpenResult r;
  if (check_compat) {
    auto [health, err] = FastCompatibility(ctx, *db, whole);
    if (health != Health::kReady) return Result3(health, err);
  }
  r.service = std::make_unique<Service>(std::move(db).value(), paths, std::move(lease).value(),
                                        true);
  r.health = Health::kReady;
  return r;
}

OpenResult OpenRead(const ctx::Context& ctx, const std::string& home,
                    std::chrono::nanoseconds wait) {
  auto paths = ResolvePaths(home);
  if (!paths.ok()) return Result3(Health::kPermission, paths.error());
  return OpenReadOnly(ctx, *paths, wait, true);
}

}  // namespace zv::operationalstore
