/*
 * Works out where the store lives on disk, checks and creates those places under one shared
 * policy, and sets up and verifies SQLite connections. ResolvePaths derives each path from the
 * home directory, and the Inspect and Ensure wrappers pass StoragePolicy to privatepath so
 * refusals share one sentinel error. OpenDatabase asks for connection settings that
 * ApplyConnectionPragmas reads back, so the two must agree. ClassifyDBError reduces an error to a
 * Health by its message text, and HealthText names a Health.
 */
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "state/operationalstore/internal.h"

namespace zv::operationalstore {

// Built on first use, so StoragePolicy's own static can take it whatever the initialization order
// across source files.
const Error& ErrUnsafeStoragePath() {
  static const Error e = Error::Sentinel("operationalstore: unsafe local storage path");
  return e;
}

std::string_view HealthText(Health h) {
  switch (h) {
    case Health::kReady: return "ready";
    case Health::kMissing: return "missing";
    case Health::kBusy: return "busy";
    case Health::kPermission: return "permission";
    case Health::kCorrupt: return "corrupt";
    case Health::kIncompatible: return "incompatible";
    case Health::kNewerSchema: return "newer-schema";
    case Health::kForeignDatabase: return "foreign-database";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "incompatible";
}

// Zero and negative waits both select kDefaultWait; 1ns is already kept as given.
std::chrono::nanoseconds EffectiveWait(std::chrono::nanoseconds wait) {
  return wait <= std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds(kDefaultWait) : wait;
}

// SQLite names its companion files by appending to the database name, and any of these three may
// be absent at a given moment.
std::vector<std::string> StorePaths::DatabaseSet() const {
  return {database, database + "-wal", database + "-shm", database + "-journal"};
}

// Everything is joined onto the path AbsoluteHome returns, not onto the argument. If that is /h,
// the database is /h/operational/operational.db.
Result<StorePaths> ResolvePaths(const std::string& home) {
  StorePaths p;
  ZV_ASSIGN_OR_RETURN(p.home, privatepath::AbsoluteHome(StoragePolicy(), home));
  p.root = pathx::Join({p.home, "operational"});
  p.database = pathx::Join({p.root, "operational.db"});
  p.lease = pathx::Join({p.root, "operational.lock"});
  return p;
}

Result<std::string> StorePath(const std::string& home) {
  ZV_ASSIGN_OR_RETURN(StorePaths p, ResolvePaths(home));
  return p.database;
}

const privatepath::Policy& StoragePolicy() {
  static const privatepath::Policy p{"operationalstore", ErrUnsafeStoragePath()};
  return p;
}

Error InspectStoreHome(const std::string& path) {
  return privatepath::InspectSafeHome(StoragePolicy(), path);
}
Error InspectStoreDir(const std::string& path) {
  return privatepath::InspectPrivateDir(StoragePolicy(), path);
}
Error InspectStoreFile(const std::string& path) {
  return privatepath::InspectPrivateFile(StoragePolicy(), path);
}
// The home comes first because root lies beneath it; a refused home returns before root is
// touched.
Error EnsurePrivateHome(const std::string& home, const std::string& root) {
  ZV_TRY_STATUS(privatepath::EnsureSafeHome(StoragePolicy(), home));
  return privatepath::EnsurePrivateDir(StoragePolicy(), root);
}
Error EnsureStoreFilesPrivate(const std::vector<std::string>& paths) {
  return privatepath::EnsurePrivateFiles(StoragePolicy(), paths);
}

// ---- connections ----

Result<sqlitedb::DB> OpenDatabase(const std::string& path, bool read_only) {
  // Foreign key enforcement is a per-connection setting in SQLite, so it is requested at each
  // open.
  return sqlitedb::DB::Open(path, {.read_only = read_only,
                                   .create = false,
                                   .no_follow = true,
                                   .busy_timeout_ms = 5000,
                                   .foreign_keys = true});
}

// Changes nothing, only reads back what OpenDatabase requested. The 5000 here must move together
// with busy_timeout_ms there, or connections opened that way fail this check.
Error ApplyConnectionPragmas(const ctx::Context& ctx, sqlitedb::DB& db) {
  ZV_TRY_STATUS(ctx.Err());
  auto fk = db.QueryInt("PRAGMA foreign_keys");
  if (!fk.ok()) return Errorf("operationalstore: verify foreign_keys: {}", fk.error());
  if (*fk != 1)
    return Errorf("operationalstore: foreign_keys pragma reported {}, want 1", *fk);
  auto bt = db.QueryInt("PRAGMA busy_timeout");
  if (!bt.ok()) return Errorf("operationalstore: verify busy_timeout: {}", bt.error());
  if (*bt != 5000)
    return Errorf("operationalstore: busy_timeout pragma reported {}, want {}", *bt, 5000);
  return {};
}

Error VerifyAutoVacuumIncremental(const ctx::Context& ctx, sqlitedb::DB& db) {
  ZV_TRY_STATUS(ctx.Err());
  auto v = db.QueryInt("PRAGMA auto_vacuum");
  if (!v.ok()) return Errorf("operationalstore: verify auto_vacuum: {}", v.error());
  // SQLite reports 0 for none, 1 for full and 2 for incremental.
  if (*v != 2)
    return Errorf("operationalstore: auto_vacuum pragma reported {}, want incremental ({})", *v,
                  2);
  return {};
}

Error EnableIncrementalAutoVacuum(const ctx::Context& ctx, sqlitedb::DB& db) {
  if (Error e = db.Exec("PRAGMA auto_vacuum = INCREMENTAL"))
    return Errorf("operationalstore: set auto_vacuum: {}", e);
  // SQLite does not report an error when it leaves the mode unchanged, as when turning auto_vacuum
  // on after tables exist without a VACUUM, so the mode is read back.
  return VerifyAutoVacuumIncremental(ctx, db);
}

namespace {

Error CheckWAL(const Result<std::string>& mode, std::string_view what) {
  if (!mode.ok()) return Errorf("operationalstore: {}: {}", what, mode.error());
  if (strutil::ToLower(*mode) != "wal")
    return Errorf("operationalstore: journal_mode pragma reported {}, want wal",
                  strutil::Quote(*mode));
  return {};
}

}  // namespace

Error EnableWAL(const ctx::Context& ctx, sqlitedb::DB& db) {
  ZV_TRY_STATUS(ctx.Err());
  return CheckWAL(db.QueryText("PRAGMA journal_mode = WAL"), "enable WAL");
}

Error VerifyJournalModeWAL(const ctx::Context& ctx, sqlitedb::DB& db) {
  ZV_TRY_STATUS(ctx.Err());
  return CheckWAL(db.QueryText("PRAGMA journal_mode"), "verify journal_mode");
}

// The first matching group wins, so the permission words outrank the corruption words. "database
// or disk is full" gives kPermission, "database disk image is malformed" gives kCorrupt, and
// unmatched text falls through to kIncompatible.
Health ClassifyDBError(const Error& err) {
  std::string m = strutil::ToLower(err.Message());
  for (const char* w : {"full", "disk i/o", "permission", "readonly"})
    if (m.find(w) != std::string::npos) return Health::kPermission;
  for (const char* w : {"malformed", "corrupt"})
    if (m.find(w) != std::string::npos) return Health::kCorrupt;
  return Health::kIncompatible;
}

}  // namespace zv::operationalstore
