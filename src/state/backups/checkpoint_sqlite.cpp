/*
 * Copies SQLite databases for a checkpoint by having SQLite write a new file instead of copying
 * bytes. SnapshotCheckpointDatabases sends each item through SnapshotSQLite, which checks its copy
 * with InspectSQLite, and holds the operational store's lease only around that store's databases.
 * A failed copy is recorded as that item's result, while a cancelled context ends the whole run.
 * The name and header tests tell databases and their side files from ordinary files.
 */
#include "state/backups/checkpoint_sqlite.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "state/backups/store.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "state/operationalstore/store.h"
#include "platform/sqlitedb/sqlitedb.h"

namespace zv::backups {

namespace {

constexpr const char* kDatabaseSuffixes[] = {".db", ".sqlite", ".sqlite3", ".db3"};
constexpr const char* kSidecarSuffixes[] = {"-wal", "-shm", "-journal"};
constexpr char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                              'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

// Expects a name already in lower case; both callers lower it first.
bool HasDatabaseSuffix(std::string_view lower) {
  for (const char* s : kDatabaseSuffixes)
    if (strutil::HasSuffix(lower, s)) return true;
  return false;
}

// The bytes are read as unsigned char because std::isalnum is undefined for other negative values,
// and so that a byte above 127 prints as two hex digits.
std::string Escape(std::string_view s, bool query) {
  std::string out;
  for (unsigned char c : s) {
    bool plain = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
                 (!query && (c == '/' || c == ':'));
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

// The side-file ending counts only after a database name: "app.db-wal" leaves "app.db" and is
// true, "notes-wal" leaves "notes" and is false.
bool IsSQLiteSidecar(std::string_view name) {
  std::string lower = strutil::ToLower(name);
  for (const char* s : kSidecarSuffixes) {
    if (!strutil::HasSuffix(lower, s)) continue;
    if (HasDatabaseSuffix(std::string_view(lower).substr(0, lower.size() - std::strlen(s))))
      return true;
  }
  return false;
}

bool LooksLikeSQLite(const std::string& path) {
  if (!HasDatabaseSuffix(strutil::ToLower(path))) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[16];
  size_t got = 0;
  // One read may return fewer bytes than asked for, so the loop runs until 16 bytes, end of file
  // or an error. A shorter file, even an empty one, is not taken for a database.
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return got == sizeof buf && std::memcmp(buf, kHeader, sizeof buf) == 0;
}

// A drive path gets forward slashes and a leading one before escaping: C:\a b.db with read_only
// gives file:/C:/a%20b.db?_pragma=busy_timeout%285000%29&mode=ro.
std::string SqliteReadURI(std::string_view path, bool read_only) {
  std::string p(path);
  if (p.size() > 1 && p[1] == ':') {
    for (char& c : p)
      if (c == '\\') c = '/';
    p = "/" + p;
  }
  std::string query = "_pragma=" + Escape("busy_timeout(5000)", true);
  if (read_only) query += "&mode=ro";
  return "file:" + Escape(p, false) + "?" + query;
}

namespace {

// A read-only connection on a database a checkpoint copies or checks.
Result<sqlitedb::DB> OpenReadOnly(const std::string& path) {
  auto db = sqlitedb::DB::Open(path, {.read_only = true, .no_follow = false});
  if (!db.ok()) return Errorf("backups: open {}: {}", pathx::Base(path), db.error().Message());
  return db;
}

}  // namespace

Result<SqliteSnapshotInfo> InspectSQLite(const ctx::Context& ctx, const std::string& path) {
  ZV_TRY_STATUS(ctx.Err());
  ZV_ASSIGN_OR_RETURN(sqlitedb::DB db, OpenReadOnly(path));
  auto id = sqlitedb::ReadIdentity(db);
  if (!id.ok()) return Errorf("backups: read the identity of {}: {}", pathx::Base(path), id.error());
  auto check = sqlitedb::QuickCheck(db);
  if (!check.ok() || *check != "ok")
    return Errorf("backups: sqlite quick_check failed for {}", pathx::Base(path));
  return SqliteSnapshotInfo{id->ApplicationID, id->SchemaVersion};
}

Result<SqliteSnapshotInfo> SnapshotSQLite(const ctx::Context& ctx, const std::string& src,
                                          const std::string& dst) {
  ZV_TRY_STATUS(ctx.Err());
  {
    // VACUUM INTO reads through SQLite, so committed pages still in the WAL reach the copy. The
    // inner scope ends the source connection before the copy is inspected.
    ZV_ASSIGN_OR_RETURN(sqlitedb::DB db, OpenReadOnly(src));
    if (Error e = sqlitedb::VacuumInto(db, dst)) {
      ::unlink(dst.c_str());
      return Errorf("backups: snapshot {}: {}", pathx::Base(src), e);
    }
  }
  return InspectSQLite(ctx, dst);
}

Result<std::map<size_t, CheckpointDBSnapshot>> SnapshotCheckpointDatabases(
    const ctx::Context& ctx, const std::vector<CheckpointDBItem>& items, const std::string& dir) {
  std::map<size_t, CheckpointDBSnapshot> out;
  std::vector<const CheckpointDBItem*> operational, others;
  for (const CheckpointDBItem& it : items) {
    bool op = it.root == "zolvane-home" &&
              (it.rel == "operational" || strutil::HasPrefix(it.rel, "operational/"));
    (op ? operational : others).push_back(&it);
  }
  if (operational.empty() && others.empty()) return out;
  ZV_TRY_STATUS(fsutil::MkdirAll(dir, 0700));
  auto snap = [&](const CheckpointDBItem& it) -> Error {
    ZV_TRY_STATUS(ctx.Err());
    CheckpointDBSnapshot s;
    // The index both names the file and keys the result, so it must be unique within a call;
    // VACUUM INTO refuses a target that already has content.
    s.path = pathx::Join({dir, fmt::format("{}.db", it.index)});
    auto info = SnapshotSQLite(ctx, it.abs, s.path);
    if (info.ok()) {
      s.info = *info;
    } else {
      // Cancellation may be what made the copy fail, so it is checked before the failure is
      // recorded against this database.
      if (Error e = ctx.Err()) return e;
      s.err = info.error();
    }
    out[it.index] = std::move(s);
    return {};
  };
  if (!operational.empty()) {
    ZV_ASSIGN_OR_RETURN(std::function<void()> release, HoldOperationalLease(ctx, false));
    Error err;
    // The loop breaks instead of returning, so that release runs before the error is passed on.
    for (const CheckpointDBItem* it : operational)
      if ((err = snap(*it))) break;
    release();
    ZV_TRY_STATUS(err);
  }
  for (const CheckpointDBItem* it : others) ZV_TRY_STATUS(snap(*it));
  return out;
}

// The store's lease around its files: shared while a checkpoint copies them
// (writers wait, readers go on), exclusive while a restore replaces them. A
// home where no writer ever ran has no lock file to share and no store to
// protect, so the copy goes on without the lease.
Result<std::function<void()>> HoldOperationalLease(const ctx::Context& ctx, bool exclusive) {
  ZV_TRY_STATUS(ctx.Err());
  ZV_ASSIGN_OR_RETURN(std::string home, ZolvaneHome());
  auto release = operationalstore::HoldLease(ctx, home, std::chrono::seconds(5), exclusive);
  if (!release.ok()) {
    // The empty function lets the caller call release without a check. An exclusive request gets
    // the error instead.
    if (!exclusive && fsutil::IsNotExist(release.error())) return std::function<void()>([] {});
    return Errorf("backups: operational store lease: {}", release.error());
  }
  return std::function<void()>([release = std::move(release).value()] { (void)release(); });
}

}  // namespace zv::backups
