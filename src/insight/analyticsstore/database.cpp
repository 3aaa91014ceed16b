/*
 * Creates, opens, upgrades and disables the SQLite store of the analytics index, and answers each
 * request with a State that says why it was refused. A request first resolves the paths, then
 * passes lifecycle, file and lease checks before the database itself is opened. An open then goes
 * through the file's identity, its soundness and its schema objects, in that order, and the first
 * failure decides the verdict. A process-wide memo of file fingerprints, shared under one mutex,
 * lets later opens skip SQLite's slow quick check while the files look unchanged. Enabling,
 * disabling and migrating run under a lease held until they return, and a reader's lease moves
 * into the Store it receives.
 */
#include "insight/analyticsstore/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/errors/error.h"
#include "base/fault/fault.h"
#include "base/parallel/parallel.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::analyticsstore {

namespace {

// The tables, then the lookups over the facts (a generation written into a
// fresh file makes both before its rows: the lookups take a quarter of
// them, which is cheaper as they go in than from a read of the whole table).
constexpr const char kTables[] = R"sql(
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY NOT NULL,
  value BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS generations (
  id INTEGER PRIMARY KEY,
  source_config_digest BLOB NOT NULL CHECK(length(source_config_digest) = 32),
  published_at_unix_nano INTEGER NOT NULL,
  is_current INTEGER NOT NULL CHECK(is_current IN (0, 1)),
  complete INTEGER NOT NULL CHECK(complete IN (0, 1))
);
CREATE UNIQUE INDEX IF NOT EXISTS one_current_generation ON generations(is_current) WHERE is_current = 1;
CREATE TABLE IF NOT EXISTS facts (
  generation_id INTEGER NOT NULL REFERENCES generations(id) ON DELETE CASCADE,
  source_hmac BLOB CHECK(source_hmac IS NULL OR length(source_hmac) = 32),
  kind TEXT NOT NULL,
  metric TEXT NOT NULL,
  dimension TEXT NOT NULL,
  bucket TEXT NOT NULL,
  runtime TEXT NOT NULL,
  status TEXT NOT NULL,
  identity_hmac BLOB NOT NULL CHECK(length(identity_hmac) = 32),
  project_hmac BLOB CHECK(project_hmac IS NULL OR length(project_hmac) = 32),
  skill_slug TEXT NOT NULL,
  kit TEXT NOT NULL,
  source TEXT NOT NULL,
  date_bucket TEXT NOT NULL,
  duration_bucket TEXT NOT NULL,
  value INTEGER NOT NULL CHECK(value >= 0),
  occurred_at_unix_nano INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS root_manifests (
  generation_id INTEGER NOT NULL REFERENCES generations(id) ON DELETE CASCADE,
  root_kind TEXT NOT NULL,
  root_hmac BLOB NOT NULL CHECK(length(root_hmac) = 32),
  manifest_hmac BLOB NOT NULL CHECK(length(manifest_hmac) = 32),
  root_state TEXT NOT NULL,
  PRIMARY KEY(generation_id, root_kind)
);
CREATE TABLE IF NOT EXISTS source_checkpoints (
  generation_id INTEGER NOT NULL REFERENCES generations(id) ON DELETE CASCADE,
  identity_hmac BLOB NOT NULL CHECK(length(identity_hmac) = 32),
  manifest_hmac BLOB NOT NULL CHECK(length(manifest_hmac) = 32),
  parser_version INTEGER NOT NULL CHECK(parser_version > 0),
  byte_size INTEGER NOT NULL CHECK(byte_size >= 0),
  modified_at_unix_nano INTEGER NOT NULL,
  PRIMARY KEY(generation_id, identity_hmac)
);
)sql";

// Only the usage facts are looked up by source or by window (the other
// readers take the generation whole), so only they are in the lookups.
constexpr const char kFactIndexes[] = R"sql(
CREATE INDEX IF NOT EXISTS facts_source_lookup ON facts(generation_id, source_hmac) WHERE kind = 'usage';
CREATE INDEX IF NOT EXISTS facts_window_lookup ON facts(generation_id, metric, dimension, bucket, occurred_at_unix_nano) WHERE kind = 'usage';
)sql";

// Rows that exist before this step get a null source_hmac. The lookup made here covers facts of
// every kind; the step from 3 replaces it with the narrower one. The deletes drop rows whose
// generation no longer exists.
constexpr const char kUpgradeFrom1[] = R"sql(
ALTER TABLE facts ADD COLUMN source_hmac BLOB;
CREATE INDEX IF NOT EXISTS facts_source_lookup ON facts(generation_id, source_hmac);
DELETE FROM facts WHERE generation_id NOT IN (SELECT id FROM generations);
DELETE FROM source_checkpoints WHERE generation_id NOT IN (SELECT id FROM generations);
DELETE FROM root_manifests WHERE generation_id NOT IN (SELECT id FROM generations);
)sql";

// Builds the window lookup over facts of every kind, which the step from 3 narrows to usage facts.
constexpr const char kUpgradeFrom2[] = R"sql(
CREATE INDEX IF NOT EXISTS facts_window_lookup ON facts(generation_id, metric, dimension, bucket, occurred_at_unix_nano);
)sql";

// The drops are needed because the new lookups keep their old names: CREATE INDEX IF NOT EXISTS
// would find the name taken and leave the wide index in place.
constexpr const char kUpgradeFrom3[] = R"sql(
DROP INDEX IF EXISTS facts_source_lookup;
DROP INDEX IF EXISTS facts_window_lookup;
CREATE INDEX facts_source_lookup ON facts(generation_id, source_hmac) WHERE kind = 'usage';
CREATE INDEX facts_window_lookup ON facts(generation_id, metric, dimension, bucket, occurred_at_unix_nano) WHERE kind = 'usage';
)sql";

// The lookup by generation, metric, dimension and bucket is the window
// lookup's first columns: a store that still has it as an index of its own
// loses it (every generation wrote each fact into both).
constexpr const char kRestoreIndexes[] =
    "CREATE INDEX IF NOT EXISTS facts_source_lookup ON facts(generation_id, source_hmac) WHERE "
    "kind = 'usage';\n"
    "CREATE INDEX IF NOT EXISTS facts_window_lookup ON facts(generation_id, metric, dimension, "
    "bucket, occurred_at_unix_nano) WHERE kind = 'usage';\n"
    "DROP INDEX IF EXISTS facts_generation_lookup;";

// One row to look for in sqlite_master: kind is compared with its type column, name with its name
// column.
struct SchemaObject {
  const char* kind;
  const char* name;
};
// Presence is tested by name alone; columns and index conditions are not compared. A table or
// lookup added to the schema has to be listed here for an open to notice its absence.
constexpr SchemaObject kRequired[] = {
    {"table", "settings"},         {"table", "generations"},
    {"table", "facts"},            {"table", "root_manifests"},
    {"table", "source_checkpoints"}, {"index", "facts_source_lookup"},
    {"index", "facts_window_lookup"},
};

// The database file and its log as they were when a quick check passed.
struct Fingerprint {
  // Compared as a whole by the defaulted equality, so a difference in any one field makes the
  // database due for a new check.
  int64_t databaseSize = 0, databaseModNano = 0, databaseIno = 0;
  int64_t walSize = 0, walModNano = 0;
  bool walPresent = false;
  bool operator==(const Fingerprint&) const = default;
};

// Guarded by g_memo_mu. The map lives in a function-local static: at namespace
// scope its destructor would make it run an initialiser at every start-up.
std::mutex g_memo_mu;
// The caller must hold g_memo_mu for as long as it uses the returned reference or an iterator into
// it.
std::map<std::string, Fingerprint>& Memo() {
  static std::map<std::string, Fingerprint> m;
  return m;
}

// Whole seconds and the nanosecond rest in one number: 2 s and 5 ns give 2,000,000,005.
int64_t ModNano(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Gives nothing when the state of the files cannot be told, which callers treat as not known to be
// sound. It reads only file metadata, so it costs two stat calls and no database access.
std::optional<Fingerprint> FingerprintStore(const std::string& database) {
  struct stat st;
  if (::stat(database.c_str(), &st) != 0) return std::nullopt;
  Fingerprint f;
  f.databaseSize = st.st_size;
  f.databaseModNano = ModNano(st);
  // A file renamed into the database's place is another file.
  f.databaseIno = static_cast<int64_t>(st.st_ino);
  struct stat wal;
  if (::stat((database + "-wal").c_str(), &wal) == 0) {
    // An empty log holds no changes, so it gives the same fingerprint as a log that is not there;
    // its creation alone does not force a new check.
    if (wal.st_size > 0) {
      f.walPresent = true;
      f.walSize = wal.st_size;
      f.walModNano = ModNano(wal);
    }
  } else if (errno != ENOENT) {
    // Only a missing log is a normal answer. After any other failure the log could have changed
    // unseen, so no fingerprint is given.
    return std::nullopt;
  }
  return f;
}

Verdict V(State s, Error e = {}) { return Verdict{s, std::move(e)}; }

// True when the database looks as it did when a quick check passed in this
// process.
bool KnownSound(const std::string& database) {
  std::optional<Fingerprint> print = FingerprintStore(database);
  if (!print) return false;
  std::lock_guard<std::mutex> l(g_memo_mu);
  const auto& m = Memo();
  auto it = m.find(database);
  return it != m.end() && it->second == *print;
}

// For a query that fails on an already opened file: what is not a passing lock or an ended context
// counts as damage. ClassifyDbError draws finer distinctions.
State ReadFailure(const Error& e) { return TransientError(e) ? State::kBusy : State::kCorruption; }

Error RandomBytes(void* out, size_t n) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fsutil::NewPathError("open", "/dev/urandom", fsutil::Errno(errno));
  size_t got = 0;
  // One read may return fewer bytes than asked for, so it goes on until n bytes have arrived; a
  // caller never gets a partly filled buffer reported as success.
  while (got < n) {
    ssize_t r = ::read(fd, static_cast<char*>(out) + got, n - got);
    if (r <= 0) {
      // Kept before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return fsutil::NewPathError("read", "/dev/urandom", fsutil::Errno(err));
    }
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  return {};
}

// The exclusive lease of a change, or its verdict.
Result<Lease> ChangeLease(const ctx::Context& ctx, std::chrono::nanoseconds wait,
                          const StorePaths& paths, Verdict* refused) {
  // The verdict in refused is written only on failure, so callers look at the result first. A busy
  // store is reported without an error, since the state says it all.
  auto l = ExclusiveLease(ctx, wait, paths);
  if (!l.ok()) {
    *refused = errors::Is(l.error(), ErrStoreBusy()) ? V(State::kBusy)
                                                     : V(State::kPermission, l.error());
    return l.error();
  }
  return l;
}

// Takes the lease as proof that the lifecycle is compared while the change is already under way.
// Without an expectation any lifecycle passes; a different one is stale, and a failure to read it
// is a permission verdict.
Verdict CheckExpected(const Lease& l, std::optional<Lifecycle> expected) {
  if (!expected) return V(State::kReady);
  if (Error e = RequireLifecycle(l, *expected)) {
    if (errors::Is(e, ErrLifecycleChanged())) return V(State::kStale, e);
    return V(State::kPermission, e);
  }
  return V(State::kReady);
}

}  // namespace

std::string_view StateText(State s) {
  switch (s) {
    case State::kReady: return "ready";
    case State::kMissing: return "missing";
    case State::kDisabled: return "disabled";
    case State::kBusy: return "busy";
    case State::kPermission: return "permission";
    case State::kCorruption: return "corruption";
    case State::kForeignDatabase: return "foreign-database";
    case State::kMigrationError: return "migration-error";
    case State::kNewerSchema: return "newer-schema";
    case State::kDiskFull: return "disk-full";
    case State::kStale: return "stale";
  }
  // Reached only by a value outside the listed states. The switch has no default, so a compiler
  // that warns about unhandled enumerators can point out a new state.
  return "migration-error";
}

// The joined text is a static because the returned view must stay valid after the call. The tables
// come first, as the lookups refer to facts.
std::string_view SchemaScript() {
  static const std::string whole = std::string(kTables) + kFactIndexes;
  return whole;
}
std::string_view TablesScript() { return kTables; }
std::string_view FactIndexesScript() { return kFactIndexes; }

// Each step lifts the schema by exactly one version. Versions without a step give nothing, which
// ApplyUpgrades turns into an error.
std::optional<std::string_view> UpgradeStep(int64_t from) {
  if (from == 1) return std::string_view(kUpgradeFrom1);
  if (from == 2) return std::string_view(kUpgradeFrom2);
  if (from == 3) return std::string_view(kUpgradeFrom3);
  return std::nullopt;
}

// Records the files as they are now without checking them, so it may be called only when the
// database is known to be sound. If no fingerprint can be taken, an earlier entry stays as it is.
void RememberSound(const std::string& database) {
  std::optional<Fingerprint> print = FingerprintStore(database);
  std::lock_guard<std::mutex> l(g_memo_mu);
  if (print) Memo()[database] = *print;
}

// After this the next open of each database runs its quick check again.
void ResetIntegrityMemo() {
  std::lock_guard<std::mutex> l(g_memo_mu);
  Memo().clear();
}

// The database closes before the lease is released, so nobody can obtain the lease while this
// connection is still open. The lease is released even when closing fails, and the database's
// error is the one reported.
Error Store::Close() {
  Error closed = db_.Close();
  Error released = lease_.Close();
  return closed ? closed : released;
}

// True for failures that a later attempt may not meet: an ended context, a lock or an interrupted
// query. Apart from the context errors it goes by words in the lower-cased message, so rewording
// those messages changes the verdict.
bool TransientError(const Error& err) {
  if (errors::Is(err, errors::ErrCanceled()) || errors::Is(err, errors::ErrDeadlineExceeded()))
    return true;
  std::string m = strutil::ToLower(err.Message());
  for (const char* w : {"database is locked", "database table is locked", "sqlite_busy",
                        "sqlite_locked", "interrupted"})
    if (m.find(w) != std::string::npos) return true;
  return false;
}

// Matches SQLite's own wording, such as "database disk image is malformed" and "file is not a
// database".
bool CorruptionError(const Error& err) {
  std::string m = strutil::ToLower(err.Message());
  for (const char* w : {"malformed", "corrupt", "not a database"})
    if (m.find(w) != std::string::npos) return true;
  return false;
}

// The order matters: a lock or damage is recognised before the looser words below are tried.
// "database or disk is full" and "disk I/O error" both give disk-full, "attempt to write a
// readonly database" gives permission, and a message with none of the words gives migration-error.
State ClassifyDbError(const Error& err) {
  if (TransientError(err)) return State::kBusy;
  if (CorruptionError(err)) return State::kCorruption;
  std::string m = strutil::ToLower(err.Message());
  if (m.find("full") != std::string::npos || m.find("disk i/o") != std::string::npos)
    return State::kDiskFull;
  if (m.find("permission") != std::string::npos || m.find("readonly") != std::string::npos)
    return State::kPermission;
  return State::kMigrationError;
}

Result<sqlitedb::DB> OpenDatabase(const std::string& path, bool read_only) {
  // A missing file is an error here and is not created, since CreateFresh alone makes one. With no
  // busy timeout a locked database fails at once; waiting is left to the lease. SQLite enforces
  // foreign keys per connection, and the cascading deletes of a generation's rows depend on it.
  ZV_ASSIGN_OR_RETURN(sqlitedb::DB db, sqlitedb::DB::Open(path, {.read_only = read_only,
                                                                 .create = false,
                                                                 .no_follow = true,
                                                                 .busy_timeout_ms = 0,
                                                                 .foreign_keys = true}));
  // Pages are read through a mapping of the file instead of a read each:
  // the quick check and the readers go through most of it. The file is
  // never cut short under a reader: a change holds the exclusive lease and
  // a new generation is a new file.
  ZV_TRY_STATUS(db.Exec("PRAGMA mmap_size = 268435456"));
  return db;
}

// The file is this store's, of this schema.
Verdict Identity(const ctx::Context& ctx, sqlitedb::DB& db) {
  // An ended context is reported as busy, so it is not mistaken for a fault of the file.
  if (Error e = ctx.Err()) return V(State::kBusy, e);
  auto app = db.QueryInt("PRAGMA application_id");
  if (!app.ok()) return V(ReadFailure(app.error()), app.error());
  // Comes before the version, because the version number of another application's file says
  // nothing about this schema.
  if (*app != kApplicationID) return V(State::kForeignDatabase);
  auto version = db.QueryInt("PRAGMA user_version");
  if (!version.ok()) return V(ReadFailure(version.error()), version.error());
  if (*version > kSchemaVersion) return V(State::kNewerSchema);
  // An older schema is refused, not upgraded, on open; Migrate has to run first.
  if (*version < kSchemaVersion) return V(State::kMigrationError);
  return V(State::kReady);
}

// A database that looks as it did when a check passed in this process
// (sizes and times of it and its log) is not checked again, for reading
// or writing: an ingest opens it three times in a row.
Verdict CheckedSound(sqlitedb::DB& db, const StorePaths& paths) {
  if (KnownSound(paths.database)) return V(State::kReady);
  // Taken before the check: if the files change while it runs, the remembered fingerprint no
  // longer matches them and the next open checks again. One taken afterwards would vouch for
  // content the check may not have seen.
  std::optional<Fingerprint> print = FingerprintStore(paths.database);
  auto check = sqlitedb::QuickCheck(db);
  if (!check.ok()) return V(ReadFailure(check.error()), check.error());
  std::lock_guard<std::mutex> l(g_memo_mu);
  // The check ran but found damage, so an earlier good entry must not outlive it. When the check
  // itself could not run, the entry is left alone.
  if (*check != "ok") {
    Memo().erase(paths.database);
    return V(State::kCorruption);
  }
  if (print) Memo()[paths.database] = *print;
  return V(State::kReady);
}

// Every table and lookup of the schema is there.
Verdict SchemaObjects(sqlitedb::DB& db) {
  auto st = db.Prepare("SELECT name FROM sqlite_master WHERE type=? AND name=?");
  if (!st.ok()) return V(ReadFailure(st.error()), st.error());
  for (const SchemaObject& o : kRequired) {
    // One prepared statement serves all the names, and SQLite refuses new bindings on a statement
    // that has been stepped and not reset.
    if (Error e = st->Reset()) return V(ReadFailure(e), e);
    if (Error e = st->Bind({o.kind, o.name})) return V(ReadFailure(e), e);
    auto row = st->Step();
    if (!row.ok()) return V(ReadFailure(row.error()), row.error());
    if (!*row) return V(State::kMigrationError);
  }
  return V(State::kReady);
}

// A refusal with what recovery needs to know: whether the file may be set
// aside as unreadable.
OpenedDB Refused(State s, Error e) {
  OpenedDB out;
  out.state = s;
  out.err = e;
  // With an error at hand, the file counts as unreadable only if the message speaks of damage: a
  // migration error saying "no such table" gives false. Without an error these three states give
  // true, as for a foreign database. Other states, such as busy, keep the default.
  if (s == State::kCorruption || s == State::kMigrationError || s == State::kForeignDatabase)
    out.unreadable = e ? CorruptionError(e) : true;
  return out;
}

// The steps every open takes before the soundness and schema checks: the
// file opens, answers, and is this store's, of this schema.
OpenedDB OpenIdentified(const ctx::Context& ctx, bool read_only, const StorePaths& paths) {
  auto db = OpenDatabase(paths.database, read_only);
  if (!db.ok()) return Refused(ClassifyDbError(db.error()), db.error());
  // SQLite can open a file without reading it, so a file that is no database may fail only at this
  // first query. ClassifyDbError then sees the real cause before Identity judges the header
  // values.
  if (auto ping = db->QueryInt("PRAGMA schema_version"); !ping.ok())
    return Refused(ClassifyDbError(ping.error()), ping.error());
  if (Verdict v = Identity(ctx, *db); v.state != State::kReady || v.err)
    return Refused(v.state, v.err);
  OpenedDB out;
  out.db = std::move(db).value();
  out.state = State::kReady;
  return out;
}

// The complete check on a single connection. The schema objects are looked up only in a file found
// sound, and after a refusal the connection is dropped with the local result, so the caller gets
// none.
OpenedDB OpenVerdict(const ctx::Context& ctx, bool read_only, const StorePaths& paths) {
  OpenedDB out = OpenIdentified(ctx, read_only, paths);
  if (out.state != State::kReady) return out;
  Verdict v = CheckedSound(out.db, paths);
  if (v.state == State::kReady) v = SchemaObjects(out.db);
  if (v.state == State::kReady && !v.err) return out;
  return Refused(v.state, v.err);
}

// Without meanwhile, the Store exists only after every check has passed. With it, the callback may
// read while the quick check still runs, so whatever it gathers is provisional and must be thrown
// away unless the returned state is ready.
OpenResult OpenRead(const ctx::Context& ctx, const std::string& home,
                    std::chrono::nanoseconds wait, const std::function<void(Store&)>& meanwhile) {
  OpenResult r;
  // Moves the result out, so r must not be used again after a call; each use returns at once.
  auto fail = [&](State s, Error e = {}) {
    r.state = s;
    r.err = std::move(e);
    return std::move(r);
  };
  auto paths = ResolvePaths(home);
  if (!paths.ok()) return fail(State::kPermission, paths.error());
  auto life = ReadLifecycle(home);
  if (!life.ok()) return fail(State::kPermission, life.error());
  // Settled before the files are inspected or a lease is taken, so a disabled store is never
  // reported as missing, busy or damaged.
  if (*life == Lifecycle::kDisabled || *life == Lifecycle::kDeleted) return fail(State::kDisabled);
  if (*life == Lifecycle::kUninitialized) return fail(State::kMissing);
  using Check = Error (*)(const std::string&);
  // The directory comes before the file inside it. A missing one of either means there is no store
  // yet, while any other failure is a permission verdict.
  const std::pair<const std::string*, Check> checks[] = {{&paths->root, InspectStoreDir},
                                                         {&paths->database, InspectStoreFile}};
  for (const auto& [path, check] : checks) {
    if (Error e = check(*path)) {
      if (fsutil::IsNotExist(e)) return fail(State::kMissing);
      return fail(State::kPermission, e);
    }
  }
  auto l = AcquireLease(ctx, false, wait, *paths);
  if (!l.ok()) {
    if (errors::Is(l.error(), ErrStoreBusy())) return fail(State::kBusy);
    return fail(State::kPermission, l.error());
  }
  if (!meanwhile) {
    OpenedDB opened = OpenVerdict(ctx, true, *paths);
    if (opened.state != State::kReady) return fail(opened.state, opened.err);
    // The lease moves into the Store with the connection, so it is held for as long as the caller
    // reads.
    r.store = std::make_unique<Store>(std::move(opened.db), *paths, std::move(l).value());
    r.state = State::kReady;
    return r;
  }
  OpenedDB opened = OpenIdentified(ctx, true, *paths);
  if (opened.state != State::kReady) return fail(opened.state, opened.err);
  sqlitedb::DB& db = opened.db;
  // The quick check, when one is due, on a connection of its own while the
  // caller reads on this one; its verdict comes before anything read.
  Verdict checked = V(State::kReady);
  // The task writes checked and reads paths by reference; both are declared earlier and so outlive
  // it.
  std::optional<parallel::Background> checking;
  if (!KnownSound(paths->database)) {
    checking.emplace([&checked, &paths] {
      auto own = OpenDatabase(paths->database, true);
      checked = own.ok() ? CheckedSound(*own, *paths) : V(ClassifyDbError(own.error()), own.error());
    });
    // If the task could not start, the check runs here on the reader's connection, before the
    // caller reads anything.
    if (!checking->Started()) {
      checking.reset();
      checked = CheckedSound(db, *paths);
    }
  }
  // While the check runs beside, its verdict is not looked at before Wait.
  const bool beside = checking.has_value();
  // When the check has already failed on this thread, its verdict is carried over and the schema
  // is not looked at.
  Verdict schema = beside || checked.state == State::kReady ? SchemaObjects(db) : checked;
  if (schema.state == State::kReady && (beside || checked.state == State::kReady)) {
    r.store = std::make_unique<Store>(std::move(db), *paths, std::move(l).value());
    meanwhile(*r.store);
  }
  // Must come before checked is read below: until the wait ends the other thread may still be
  // writing it. It is also reached when the schema was refused.
  if (checking) checking->Wait();
  if (checked.state != State::kReady || schema.state != State::kReady) {
    // The callback may already have used this Store, but the caller must not receive one for a
    // refused database.
    r.store.reset();
    // Soundness outranks the schema, because a damaged file can also seem to lack tables. If the
    // check reports corruption and the lookup a migration error, the caller gets corruption.
    const Verdict& first = checked.state != State::kReady ? checked : schema;
    return fail(first.state, first.err);
  }
  r.state = State::kReady;
  return r;
}

// Each file is confirmed to lie under the home and inspected before it is unlinked. Absent files
// are passed over, but the first refusal stops the loop, so files later in the list then remain.
Error RemoveStoreFiles(const StorePaths& paths) {
  for (const std::string& p : paths.Sidecars()) {
    ZV_TRY_STATUS(EnsureUnderHome(p, paths));
    auto look = fsutil::Lstat(p);
    if (!look.ok()) {
      if (fsutil::IsNotExist(look.error())) continue;
      return look.error();
    }
    ZV_TRY_STATUS(InspectStoreFile(p));
    // A file that vanished since the look above counts as removed.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT)
      return Errorf("analyticsstore: remove store: {}",
                    fsutil::NewPathError("remove", p, fsutil::Errno(errno)));
  }
  return {};
}

// Expects an empty database. The identity, tables, key and version are committed together, so no
// store with this schema version exists without its key.
Error Initialize(const ctx::Context& ctx, sqlitedb::DB& db) {
  ZV_TRY_STATUS(ctx.Err());
  {
    ZV_ASSIGN_OR_RETURN(sqlitedb::Tx tx, sqlitedb::Tx::Begin(db));
    ZV_TRY_STATUS(db.Exec(fmt::format("PRAGMA application_id = {}", kApplicationID)));
    ZV_TRY_STATUS(db.Exec(SchemaScript()));
    // Drawn anew for each created store, so keyed values from one store do not match those of
    // another.
    std::string key(32, '\0');
    ZV_TRY_STATUS(RandomBytes(key.data(), key.size()));
    ZV_ASSIGN_OR_RETURN(sqlitedb::Stmt st,
                        db.Prepare("INSERT INTO settings(key, value) VALUES (?, ?)"));
    ZV_TRY_STATUS(st.Bind({"hmac_key_v1"}));
    ZV_TRY_STATUS(st.BindBlob(2, key));
    ZV_TRY_STATUS(st.Run());
    ZV_TRY_STATUS(db.Exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion)));
    // Tests stand in for a creation that fails half-way here.
    ZV_TRY_STATUS(fault::Hit("analyticsstore.initialize"));
    ZV_TRY_STATUS(tx.Commit());
  }
  // Stays outside the block above, because SQLite cannot switch to WAL while a transaction is
  // open.
  ZV_ASSIGN_OR_RETURN(std::string mode, db.QueryText("PRAGMA journal_mode = WAL"));
  // SQLite answers a refused switch with the mode still in force, not with an error, so the answer
  // has to be compared.
  if (strutil::ToLower(mode) != "wal")
    return Errorf("analyticsstore: journal_mode reported {}, want wal", strutil::Quote(mode));
  return {};
}

Verdict CreateFresh(const ctx::Context& ctx, const StorePaths& paths) {
  // O_EXCL makes this fail if anything already has the name, so an existing file is never taken
  // over. The file starts empty, which SQLite accepts as a new database, and is readable and
  // writable by its owner only.
  int fd = ::open(paths.database.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return V(State::kPermission, fsutil::NewPathError("open", paths.database, fsutil::Errno(errno)));
  ::close(fd);
  if (Error e = EnsureStoreFiles({paths.database})) return V(State::kPermission, e);
  if (Error e = InspectStoreFile(paths.database)) return V(State::kPermission, e);
  auto db = OpenDatabase(paths.database, false);
  if (!db.ok()) {
    (void)RemoveStoreFiles(paths);
    return V(ClassifyDbError(db.error()), db.error());
  }
  // A half-made store is closed and then removed; left in place, it would make the next
  // EnableStore treat it as an existing store and refuse it.
  if (Error e = Initialize(ctx, *db)) {
    (void)db->Close();
    (void)RemoveStoreFiles(paths);
    return V(ClassifyDbError(e), e);
  }
  if (Error e = db->Close()) return V(State::kMigrationError, e);
  // Run again over the longer list, since switching to WAL can have created files beside the
  // database.
  if (Error e = EnsureStoreFiles(paths.Sidecars())) return V(State::kPermission, e);
  return V(State::kReady);
}

// The lifecycle is written last, so a store that could not be created or did not pass its checks
// is not marked enabled. Enabling an existing store keeps its data.
Verdict EnableStore(const ctx::Context& ctx, const std::string& home, std::chrono::nanoseconds wait,
                    std::optional<Lifecycle> expected) {
  auto paths = ResolvePaths(home);
  if (!paths.ok()) return V(State::kPermission, paths.error());
  Verdict refused;
  auto l = ChangeLease(ctx, wait, *paths, &refused);
  if (!l.ok()) return refused;
  if (Verdict v = CheckExpected(*l, expected); v.state != State::kReady) return v;
  // Lstat sees a link itself, so even a dangling one counts as something present and goes to
  // inspection, not to creation.
  auto look = fsutil::Lstat(paths->database);
  if (!look.ok()) {
    if (!fsutil::IsNotExist(look.error())) return V(State::kPermission, look.error());
    if (Verdict v = CreateFresh(ctx, *paths); v.state != State::kReady) return v;
  } else {
    if (Error e = InspectStoreFile(paths->database)) return V(State::kPermission, e);
    OpenedDB opened = OpenVerdict(ctx, false, *paths);
    if (opened.state != State::kReady) return V(opened.state, opened.err);
  }
  if (Error e = WriteLifecycleWithLease(Lifecycle::kEnabled, &*l, *paths))
    return V(State::kPermission, e);
  return V(State::kReady);
}

// Changes only the recorded lifecycle and leaves the database files where they are. Success is
// reported as disabled, not ready, so callers must test for that state.
Verdict Disable(const ctx::Context& ctx, const std::string& home, std::chrono::nanoseconds wait,
                std::optional<Lifecycle> expected) {
  auto paths = ResolvePaths(home);
  if (!paths.ok()) return V(State::kPermission, paths.error());
  Verdict refused;
  auto l = ChangeLease(ctx, wait, *paths, &refused);
  if (!l.ok()) return refused;
  if (Verdict v = CheckExpected(*l, expected); v.state != State::kReady) return v;
  if (Error e = WriteLifecycleWithLease(Lifecycle::kDisabled, &*l, *paths))
    return V(State::kPermission, e);
  return V(State::kDisabled);
}

// The steps and the new version number share one transaction, so an upgrade that fails on the way
// does not commit a schema between two versions. Starting from 2, it runs the step from 2, then
// the one from 3, and so on up to the current version.
Error ApplyUpgrades(const ctx::Context& ctx, sqlitedb::DB& db, int64_t from) {
  ZV_TRY_STATUS(ctx.Err());
  ZV_ASSIGN_OR_RETURN(sqlitedb::Tx tx, sqlitedb::Tx::Begin(db));
  for (int64_t v = from; v < kSchemaVersion; ++v) {
    std::optional<std::string_view> step = UpgradeStep(v);
    if (!step) return Errorf("analyticsstore: no upgrade from schema {}", v);
    ZV_TRY_STATUS(db.Exec(*step));
  }
  ZV_TRY_STATUS(db.Exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion)));
  return tx.Commit();
}

// The caller must hold the exclusive lease. Unlike Identity, this accepts older versions, as those
// are what it upgrades.
Verdict MigrateWithLease(const ctx::Context& ctx, const StorePaths& paths) {
  auto db = OpenDatabase(paths.database, false);
  if (!db.ok()) return V(ClassifyDbError(db.error()), db.error());
  if (auto ping = db->QueryInt("PRAGMA schema_version"); !ping.ok())
    return V(ClassifyDbError(ping.error()), ping.error());
  auto app = db->QueryInt("PRAGMA application_id");
  if (!app.ok()) return V(State::kCorruption, app.error());
  if (*app != kApplicationID) return V(State::kForeignDatabase);
  auto version = db->QueryInt("PRAGMA user_version");
  if (!version.ok()) return V(State::kCorruption, version.error());
  if (*version > kSchemaVersion) return V(State::kNewerSchema);
  // Zero is SQLite's value for a file that was never given a version, and there is no step to
  // start from.
  if (*version <= 0) return V(State::kMigrationError);
  // Damage has to be found before anything is written: an upgrade copies and deletes rows on the
  // strength of what it reads.
  if (!KnownSound(paths.database)) {
    auto check = sqlitedb::QuickCheck(*db);
    if (!check.ok()) return V(State::kCorruption, check.error());
    if (*check != "ok") return V(State::kCorruption);
  }
  if (*version == kSchemaVersion) {
    if (Error e = db->Exec(kRestoreIndexes)) return V(ClassifyDbError(e), e);
    // Restoring the lookups may have changed the files, so the earlier fingerprint would no longer
    // match. The database passed its check above and has only gained or lost indexes since.
    RememberSound(paths.database);
    return V(State::kReady);
  }
  if (Error e = ApplyUpgrades(ctx, *db, *version)) return V(ClassifyDbError(e), e);
  // The step from 1 may have deleted many rows, and this gives their space back. It runs after the
  // commit because SQLite does not allow VACUUM inside a transaction, and its failure is ignored
  // because the upgrade already stands.
  if (*version == 1) (void)db->Exec("VACUUM");
  return V(State::kReady);
}

// With skip_lifecycle the store is upgraded whatever its lifecycle says; the file inspection and
// the lease still apply.
Verdict Migrate(const ctx::Context& ctx, const std::string& home, std::chrono::nanoseconds wait,
                bool skip_lifecycle) {
  auto paths = ResolvePaths(home);
  if (!paths.ok()) return V(State::kPermission, paths.error());
  if (!skip_lifecycle) {
    auto life = ReadLifecycle(home);
    if (!life.ok()) return V(State::kPermission, life.error());
    if (*life == Lifecycle::kDisabled || *life == Lifecycle::kDeleted) return V(State::kDisabled);
    if (*life == Lifecycle::kUninitialized) return V(State::kMissing);
  }
  if (Error e = InspectStoreFile(paths->database)) {
    if (fsutil::IsNotExist(e)) return V(State::kMissing);
    return V(State::kPermission, e);
  }
  // Held in l until MigrateWithLease has returned and closed its connection.
  auto l = AcquireLease(ctx, true, wait, *paths);
  if (!l.ok()) {
    if (errors::Is(l.error(), ErrStoreBusy())) return V(State::kBusy);
    return V(State::kPermission, l.error());
  }
  return MigrateWithLease(ctx, *paths);
}

}  // namespace zv::analyticsstore
