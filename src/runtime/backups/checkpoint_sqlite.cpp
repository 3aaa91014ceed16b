/*
 * Recognises SQLite files by name and header, and copies databases into a checkpoint directory as
 * single consistent files. snapshotCheckpointDatabases splits its items into operational and other
 * ones and copies the first group under the operational lease. Each copy goes through
 * snapshotSQLite, which runs VACUUM INTO over a read-only connection and then has inspectSQLite
 * check the result. A database that fails to copy is recorded in its own entry, while a cancelled
 * context ends the run.
 */
#include "runtime/backups/checkpoint_sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "runtime/backups/store.h"
#include "runtime/fsutil/file.h"

namespace zv::backups {

namespace {

constexpr const char* kDatabaseSuffixes[] = {".db", ".sqlite", ".sqlite3", ".db3"};
constexpr const char* kSidecarSuffixes[] = {"-wal", "-shm", "-journal"};
constexpr char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                              'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

// Expects a name already in lower case, as the suffixes are compared exactly.
bool HasDatabaseSuffix(std::string_view lower) {
  for (const char* s : kDatabaseSuffixes)
    if (strutil::HasSuffix(lower, s)) return true;
  return false;
}

// Percent-encodes byte by byte; only a path keeps '/' and ':'. "a b?.db" becomes "a%20b%3F.db", so
// a question mark in a file name cannot start the query part of the URI.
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

// One connection, closed on every path.
class Conn {
 public:
  ~Conn() {
    // sqlite3_open_v2 usually hands back a handle even when it fails, so closing depends on db_
    // and not on Open having succeeded.
    if (db_) sqlite3_close_v2(db_);
  }
  Error Open(const std::string& path) {
    std::string uri = sqliteReadURI(path, true);
    int rc = sqlite3_open_v2(uri.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK) return Errorf("backups: open {}: {}", pathx::Base(path), Msg(rc));
    sqlite3_busy_timeout(db_, 5000);
    return {};
  }
  Error Exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    if (rc == SQLITE_OK) return {};
    // The message is copied before sqlite3_free releases it; freeing a null pointer does nothing.
    std::string m = err ? err : Msg(rc);
    sqlite3_free(err);
    return Error::New(m);
  }
  // The first column of the first row as text.
  Result<std::string> QueryText(const char* sql) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql, -1, &st, nullptr);
    if (rc != SQLITE_OK) return Errorf("backups: {}: {}", sql, Msg(rc));
    rc = sqlite3_step(st);
    std::string out;
    if (rc == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      // The text belongs to the statement and must be copied before it is finalized; an SQL NULL
      // gives an empty string.
      if (t) out = reinterpret_cast<const char*>(t);
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_ROW) return Errorf("backups: {}: {}", sql, Msg(rc));
    return out;
  }
  Result<int64_t> QueryInt(const char* sql) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql, -1, &st, nullptr);
    if (rc != SQLITE_OK) return Errorf("backups: {}: {}", sql, Msg(rc));
    rc = sqlite3_step(st);
    int64_t v = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
    sqlite3_finalize(st);
    // rc still holds the result of the step, so a query that yields no row counts as a failure and
    // not as 0.
    if (rc != SQLITE_ROW) return Errorf("backups: {}: {}", sql, Msg(rc));
    return v;
  }

 private:
  std::string Msg(int rc) const {
    return db_ ? std::string(sqlite3_errmsg(db_)) : std::string(sqlite3_errstr(rc));
  }
  sqlite3* db_ = nullptr;
};

}  // namespace

bool isSQLiteSidecar(std::string_view name) {
  std::string lower = strutil::ToLower(name);
  for (const char* s : kSidecarSuffixes) {
    if (!strutil::HasSuffix(lower, s)) continue;
    // What is left after cutting the sidecar suffix must itself be a database name: "State.DB-wal"
    // matches, "notes-wal" does not.
    if (HasDatabaseSuffix(std::string_view(lower).substr(0, lower.size() - std::strlen(s))))
      return true;
  }
  return false;
}

bool looksLikeSQLite(const std::string& path) {
  if (!HasDatabaseSuffix(strutil::ToLower(path))) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[16];
  size_t got = 0;
  // read may return fewer bytes than asked for, hence the loop. A file under 16 bytes or a read
  // error leaves got short, and the answer is false.
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return got == sizeof buf && std::memcmp(buf, kHeader, sizeof buf) == 0;
}

std::string sqliteReadURI(std::string_view path, bool read_only) {
  std::string p(path);
  // A drive path needs forward slashes and a leading one to form a file URI: C:\data\a.db becomes
  // file:/C:/data/a.db before the query.
  if (p.size() > 1 && p[1] == ':') {
    for (char& c : p)
      if (c == '\\') c = '/';
    p = "/" + p;
  }
  std::string query = "_pragma=" + Escape("busy_timeout(5000)", true);
  if (read_only) query += "&mode=ro";
  return "file:" + Escape(p, false) + "?" + query;
}

Result<sqliteSnapshotInfo> inspectSQLite(const ctx::Context& ctx, const std::string& path) {
  ZV_TRY_STATUS(ctx.Err());
  Conn c;
  ZV_TRY_STATUS(c.Open(path));
  sqliteSnapshotInfo info;
  ZV_ASSIGN_OR_RETURN(info.ApplicationID, c.QueryInt("PRAGMA application_id"));
  ZV_ASSIGN_OR_RETURN(info.SchemaVersion, c.QueryInt("PRAGMA user_version"));
  // quick_check answers with the single row "ok" when it finds no problem, so reading the first
  // row is enough.
  auto check = c.QueryText("PRAGMA quick_check");
  if (!check.ok() || *check != "ok")
    return Errorf("backups: sqlite quick_check failed for {}", pathx::Base(path));
  return info;
}

Result<sqliteSnapshotInfo> snapshotSQLite(const ctx::Context& ctx, const std::string& src,
                                          const std::string& dst) {
  ZV_TRY_STATUS(ctx.Err());
  {
    // The inner scope closes the source connection before the copy is opened for checking.
    Conn c;
    ZV_TRY_STATUS(c.Open(src));
    std::string quoted;
    // The file name goes into an SQL literal, so each single quote is doubled: it's.db becomes
    // it''s.db.
    for (char ch : dst) {
      quoted.push_back(ch);
      if (ch == '\'') quoted.push_back('\'');
    }
    // VACUUM INTO also captures committed pages still in the WAL, which copying the main file
    // alone would miss. It fails if dst is a non-empty file, and dst is deleted on failure, so dst
    // must not name a file worth keeping.
    if (Error e = c.Exec("VACUUM INTO '" + quoted + "'")) {
      ::unlink(dst.c_str());
      return Errorf("backups: snapshot {}: {}", pathx::Base(src), e);
    }
  }
  return inspectSQLite(ctx, dst);
}

Result<std::map<size_t, checkpointDBSnapshot>> snapshotCheckpointDatabases(
    const ctx::Context& ctx, const std::vector<checkpointDBItem>& items, const std::string& dir) {
  std::map<size_t, checkpointDBSnapshot> out;
  std::vector<const checkpointDBItem*> operational, others;
  for (const checkpointDBItem& it : items) {
    // Matches the folder itself or anything below it; "operational-old/x.db" belongs to the
    // others.
    bool op = it.root == "zolvane-home" &&
              (it.rel == "operational" || strutil::HasPrefix(it.rel, "operational/"));
    (op ? operational : others).push_back(&it);
  }
  if (operational.empty() && others.empty()) return out;
  ZV_TRY_STATUS(fsutil::MkdirAll(dir, 0700));
  auto snap = [&](const checkpointDBItem& it) -> Error {
    ZV_TRY_STATUS(ctx.Err());
    checkpointDBSnapshot s;
    s.path = pathx::Join({dir, fmt::format("{}.db", it.index)});
    auto info = snapshotSQLite(ctx, it.abs, s.path);
    if (info.ok()) {
      s.info = *info;
    } else {
      // A cancelled context ends the whole capture; any other failure is kept in the entry, so the
      // remaining databases are still copied.
      if (Error e = ctx.Err()) return e;
      s.err = info.error();
    }
    out[it.index] = std::move(s);
    return {};
  };
  if (!operational.empty()) {
    ZV_ASSIGN_OR_RETURN(std::function<void()> release, holdOperationalLease(ctx, false));
    Error err;
    // The error is held until release() has run; returning from inside the loop would leave the
    // lease taken.
    for (const checkpointDBItem* it : operational)
      if ((err = snap(*it))) break;
    release();
    ZV_TRY_STATUS(err);
  }
  for (const checkpointDBItem* it : others) ZV_TRY_STATUS(snap(*it));
  return out;
}

// The operational store that owns the lease is not part of this build: there
// is no lease file to share, which is the case where the capture goes on
// without the lease.
Result<std::function<void()>> holdOperationalLease(const ctx::Context& ctx, bool) {
  ZV_TRY_STATUS(ctx.Err());
  // The home is looked up only so that a failure to find it is reported. The function returned
  // does nothing but has to be callable, because the caller invokes it unconditionally.
  ZV_ASSIGN_OR_RETURN(std::string home, zolvaneHome());
  (void)home;
  return std::function<void()>([] {});
}

}  // namespace zv::backups
