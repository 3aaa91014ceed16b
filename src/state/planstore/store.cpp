// Opening the plan index: paths, private storage, identity, migrations,
// transactions with a busy retry, recovery snapshots.
#include <errno.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "platform/fsutil/root.h"
#include "platform/privatepath/privatepath.h"
#include "state/planstore/internal.h"
#include "state/planstore/planstore.h"

namespace zv::planstore {

ZV_DEFINE_SENTINEL(ErrIndexUnavailable, "planstore: index unavailable")
ZV_DEFINE_SENTINEL(ErrSchemaNewer, "planstore: on-disk schema is newer than supported")
ZV_DEFINE_SENTINEL(ErrForeignDatabase, "planstore: database file belongs to a different application")
ZV_DEFINE_SENTINEL(ErrUnsafeLocalStorage, "planstore: unsafe local storage path")
ZV_DEFINE_SENTINEL(ErrInvalidValue, "planstore: invalid value")
ZV_DEFINE_SENTINEL(ErrPlanNotFound, "planstore: plan not found")
ZV_DEFINE_SENTINEL(ErrPhaseNotFound, "planstore: phase not found")
ZV_DEFINE_SENTINEL(ErrDuplicatePhaseOrdinal, "phase files share an ordinal")

namespace {

// The sentinel given here is the one EnsurePrivateDir and EnsurePrivateFile test for when they
// turn a refusal into a message from UnsafeWhy.
const privatepath::Policy& Policy() {
  static const privatepath::Policy p{"planstore", ErrUnsafeLocalStorage()};
  return p;
}

// The migrations; step k takes a database from version k-1 to k.
const char* const kMigration1 = R"sql(
CREATE TABLE IF NOT EXISTS plans (
  id TEXT PRIMARY KEY,
  project_slug TEXT NOT NULL,
  repo_url TEXT,
  project_path TEXT,
  branch TEXT,
  worktree TEXT,
  task_title TEXT NOT NULL,
  backend TEXT NOT NULL,
  provenance TEXT NOT NULL DEFAULT 'zolvane',
  issue_number INTEGER,
  root_comment_id INTEGER,
  linked_pr INTEGER,
  current_phase INTEGER,
  status TEXT NOT NULL,
  state TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS plans_project_slug ON plans(project_slug);
CREATE INDEX IF NOT EXISTS plans_state ON plans(state);
CREATE INDEX IF NOT EXISTS plans_repo_url ON plans(repo_url);
CREATE INDEX IF NOT EXISTS plans_project_path ON plans(project_path);
CREATE INDEX IF NOT EXISTS plans_branch ON plans(branch);
CREATE INDEX IF NOT EXISTS plans_worktree ON plans(worktree);
CREATE INDEX IF NOT EXISTS plans_issue_number ON plans(issue_number);
CREATE TABLE IF NOT EXISTS phases (
  plan_id TEXT NOT NULL REFERENCES plans(id) ON DELETE CASCADE,
  n INTEGER NOT NULL,
  title TEXT NOT NULL,
  status TEXT NOT NULL,
  comment_id INTEGER,
  rev INTEGER NOT NULL DEFAULT 0,
  notes TEXT,
  evidence TEXT,
  acceptance TEXT,
  content TEXT,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (plan_id, n)
);
CREATE VIRTUAL TABLE IF NOT EXISTS plan_fts USING fts5(
  plan_id UNINDEXED, phase_n UNINDEXED, title, task_title, content, tokenize = 'porter'
);
)sql";

// Rebuilds the search table from scratch: one row per plan with a NULL phase_n, and one per phase
// with an empty task_title. The coalesce calls matter because joining text with NULL gives NULL,
// which would lose the whole body for one missing column. The trim removes spaces, not the line
// feeds between parts.
const char* const kMigration2 = R"sql(
DELETE FROM plan_fts;
INSERT INTO plan_fts (plan_id, phase_n, title, task_title, content)
  SELECT id, NULL, '', task_title, '' FROM plans;
INSERT INTO plan_fts (plan_id, phase_n, title, task_title, content)
  SELECT plan_id, n, title, '',
         trim(coalesce(content, '') || char(10) || coalesce(notes, '') || char(10) ||
              coalesce(evidence, '') || char(10) || coalesce(acceptance, ''), ' ')
  FROM phases;
)sql";

// ADD COLUMN fails if the column exists, so unlike step 1 this text cannot be run twice. It relies
// on the version check in ApplyMigration. Existing rows get NULL in both columns.
const char* const kMigration3 = R"sql(
ALTER TABLE plans ADD COLUMN plan_dir TEXT;
ALTER TABLE plans ADD COLUMN synced_file_mtime TEXT;
CREATE INDEX IF NOT EXISTS plans_plan_dir ON plans(plan_dir);
)sql";

// MigrateSchema asks for the text before it applies a step, so raising kSchemaVersion without
// adding a case here ends in an error rather than a null statement.
const char* MigrationText(int64_t step) {
  switch (step) {
    case 1: return kMigration1;
    case 2: return kMigration2;
    case 3: return kMigration3;
    default: return nullptr;
  }
}

// ENOTDIR belongs here because EnsurePrivateDir reports it when a plain file sits where the folder
// must be.
bool IsUnwritableFS(const Error& err) {
  int no = fsutil::ErrnoOf(err);
  return no == EACCES || no == EPERM || no == EROFS || no == ENOTDIR;
}

// Tests the message of each error in the chain, since the match is on SQLite's wording and not on
// a result code. A change in that wording would make these errors pass through ClassifyOpenErr
// unclassified.
bool IsUnwritableSQLite(const Error& err) {
  return errors::Walk(err, [](const Error& e) {
    const std::string& m = e.Message();
    return m.find("unable to open database file") != std::string::npos ||
           m.find("attempt to write a readonly database") != std::string::npos ||
           m.find("access permission denied") != std::string::npos ||
           m.find("readonly database") != std::string::npos;
  });
}

// Gives storage that cannot be opened or written the ErrIndexUnavailable identity, which
// IsIndexUnusable looks for. The original message is kept as text. Other errors, and no error,
// pass through unchanged.
Error ClassifyOpenErr(const Error& err) {
  if (!err) return err;
  if (IsUnwritableFS(err) || IsUnwritableSQLite(err))
    return Error::Wrapping(fmt::format("{}: {}", ErrIndexUnavailable().Message(), err.Message()),
                           {ErrIndexUnavailable()});
  return err;
}

// Why a path the index keeps is refused, from its own look.
Error UnsafeWhy(const std::string& path, bool want_dir) {
  auto fi = fsutil::Lstat(path);
  std::string why = "is not a regular file";
  // The link test comes first because Lstat describes the link and not its target. If the look
  // itself fails, the answer is "is not a directory" or "is not a regular file", depending on what
  // was wanted.
  if (fi.ok() && fi->IsSymlink()) {
    why = "is a symlink";
  } else if (want_dir) {
    why = fi.ok() && fi->IsDir() ? "is not private" : "is not a directory";
  } else if (fi.ok() && fi->IsRegular()) {
    why = "is not private";
  }
  return Errorf("planstore: {}: {} {}", ErrUnsafeLocalStorage(), strutil::Quote(path), why);
}

}  // namespace

Error EnsurePrivateDir(const std::string& path) {
  // A file where the folder must be: the folder cannot be made.
  if (auto fi = fsutil::LstatIfPresent(path); fi.ok() && *fi && !(*fi)->IsDir() &&
                                              !(*fi)->IsSymlink())
    return Errorf("planstore: create directory {}: {}", strutil::Quote(path),
                  fsutil::NewPathError("mkdir", path, fsutil::Errno(ENOTDIR)));
  // A symlink gets past the check above and is left to the policy, whose refusal is then explained
  // by UnsafeWhy.
  Error e = privatepath::EnsurePrivateDir(Policy(), path);
  if (!e) return e;
  if (errors::Is(e, ErrUnsafeLocalStorage())) return UnsafeWhy(path, true);
  return e;
}

// With create false a missing file counts as success, which lets Open run this over sidecars that
// may not exist. With create true the file is made empty first and then goes through the same
// privacy check as an existing one.
Error EnsurePrivateFile(const std::string& path, bool create) {
  auto fi = fsutil::LstatIfPresent(path);
  if (!fi.ok()) return Errorf("planstore: stat file {}: {}", strutil::Quote(path), fi.error());
  if (!*fi) {
    if (!create) return {};
    // SQLite accepts an empty file as a new database, so creating it here fixes mode 0600 from the
    // start instead of leaving the mode to SQLite and the umask.
    if (Error e = fsutil::WriteNewFileAtomicNoFollow(path, "", 0600))
      return Errorf("planstore: create file {}: {}", strutil::Quote(path), e);
  }
  Error e = privatepath::EnsurePrivateFiles(Policy(), {path});
  if (!e) return e;
  if (errors::Is(e, ErrUnsafeLocalStorage())) return UnsafeWhy(path, false);
  return Errorf("planstore: chmod file {}: {}", strutil::Quote(path), e);
}

// The database itself is the first entry, so a loop over this list covers it as well as SQLite's
// companion files.
std::vector<std::string> StorePaths::Sidecars() const {
  return {Database, Database + "-wal", Database + "-shm", Database + "-journal"};
}

// Computes names and creates nothing. For home "/h" the database is "/h/plans/plans.db" and
// snapshots go to "/h/plans/plans-recovery". An empty argument falls back to the product home, and
// it is an error if that is empty too.
Result<StorePaths> ResolvePaths(const std::string& home_in) {
  std::string home = home_in;
  if (home.empty()) home = env::ProductHome();
  if (home.empty()) return Error::New("planstore: resolve home: user home directory is not known");
  auto abs = pathx::Abs(home);
  if (!abs.ok()) return Errorf("planstore: absolute home: {}", abs.error());
  StorePaths p;
  p.Home = pathx::Clean(*abs);
  p.Root = pathx::Join({p.Home, "plans"});
  p.Database = pathx::Join({p.Root, "plans.db"});
  p.Snapshots = pathx::Join({p.Root, "plans-recovery"});
  return p;
}

Result<std::string> StorePath(const std::string& home) {
  ZV_ASSIGN_OR_RETURN(StorePaths p, ResolvePaths(home));
  return p.Database;
}

// A foreign database or an unsafe path is not covered here; those keep their own errors.
bool IsIndexUnusable(const Error& err) {
  return errors::Is(err, ErrIndexUnavailable()) || errors::Is(err, ErrSchemaNewer());
}

// Recognises lock conflicts by SQLite's message text anywhere in the error chain. BeginTx retries
// on these and gives up at once on other errors.
bool IsBusy(const Error& err) {
  return errors::Walk(err, [](const Error& e) {
    const std::string& m = e.Message();
    return m.find("database is locked") != std::string::npos ||
           m.find("database table is locked") != std::string::npos ||
           m.find("database schema is locked") != std::string::npos;
  });
}

namespace {

// Runs one step in its own transaction. If a later step fails, the earlier ones stay committed and
// the next open continues from the version they reached.
Error ApplyMigration(sqlitedb::DB& db, int64_t step) {
  auto tx = sqlitedb::Tx::Begin(db, "BEGIN IMMEDIATE");
  if (!tx.ok()) return Errorf("planstore: begin migration {}: {}", step, tx.error());
  // Read again under the write lock: another process may have applied this step after
  // MigrateSchema looked. In that case the step is skipped, which keeps step 3 from adding its
  // columns twice.
  auto v = db.QueryInt("PRAGMA user_version");
  if (!v.ok()) return Errorf("planstore: re-read user_version for migration {}: {}", step, v.error());
  if (*v >= step) return tx->Commit();
  // The id is set together with the first tables, so later opens can tell this database from one
  // of another application.
  if (step == 1) {
    if (Error e = db.Exec(fmt::format("PRAGMA application_id = {}", kApplicationID)))
      return Errorf("planstore: set application_id: {}", e);
  }
  if (Error e = db.Exec(MigrationText(step)))
    return Errorf("planstore: apply migration {}: {}", step, e);
  // user_version is part of the transaction, so the schema change and its version number become
  // visible together or not at all.
  if (Error e = db.Exec(fmt::format("PRAGMA user_version = {}", step)))
    return Errorf("planstore: set user_version: {}", e);
  return tx->Commit();
}

Error MigrateSchema(sqlitedb::DB& db) {
  auto v = db.QueryInt("PRAGMA user_version");
  if (!v.ok()) return Errorf("planstore: read user_version: {}", v.error());
  // A newer database is refused before any step runs, since its layout is unknown here. A database
  // at version 1 would start with step 2.
  if (*v > kSchemaVersion)
    return Errorf("planstore: {}: on-disk version {}, supported {}", ErrSchemaNewer(), *v,
                  kSchemaVersion);
  for (int64_t step = *v + 1; step <= kSchemaVersion; ++step) {
    if (MigrationText(step) == nullptr)
      return Errorf("planstore: missing migration step to schema version {}", step);
    if (Error e = ApplyMigration(db, step)) return e;
  }
  return {};
}

}  // namespace

Result<Store> Store::Open(const std::string& home, StoreOptions opts) {
  ZV_ASSIGN_OR_RETURN(StorePaths paths, ResolvePaths(home));
  // The folder is made private before anything is created in it, and the database file exists with
  // its final mode before SQLite opens it.
  if (Error e = EnsurePrivateDir(paths.Root)) return ClassifyOpenErr(e);
  if (Error e = EnsurePrivateFile(paths.Database, true)) return ClassifyOpenErr(e);
  sqlitedb::OpenOptions o;
  o.busy_timeout_ms = 5000;
  // SQLite leaves foreign keys off unless a connection turns them on; without this, deleting a
  // plan would not cascade to its phases.
  o.foreign_keys = true;
  o.no_follow = true;
  auto db = sqlitedb::DB::Open(paths.Database, o);
  if (!db.ok()) return ClassifyOpenErr(Errorf("planstore: open database: {}", db.error()));
  if (Error e = db->Exec("PRAGMA journal_mode = WAL"))
    return ClassifyOpenErr(Errorf("planstore: open database: {}", e));
  auto app = db->QueryInt("PRAGMA application_id");
  if (!app.ok()) return ClassifyOpenErr(Errorf("planstore: read application_id: {}", app.error()));
  // Zero means no application has claimed the file, as in a new database. The test runs before
  // MigrateSchema so that no tables are added to another application's file.
  if (*app != 0 && *app != kApplicationID) return ErrForeignDatabase();
  if (Error e = MigrateSchema(*db)) return ClassifyOpenErr(e);
  // Checked after the migration because opening in WAL mode and writing can create the companion
  // files. Absent ones are skipped.
  for (const std::string& p : paths.Sidecars())
    if (Error e = EnsurePrivateFile(p, false)) return ClassifyOpenErr(e);
  Store s;
  s.db_ = std::move(*db);
  s.paths_ = std::move(paths);
  s.opts_ = std::move(opts);
  return s;
}

// The error is lost here, so a caller who needs to know whether closing worked must call Close
// first.
Store::~Store() { (void)Close(); }

// May be called again: a store that is not open returns no error. The handle is replaced even when
// closing failed, so the failure is reported once.
Error Store::Close() {
  if (!db_.open()) return {};
  Error e = db_.Close();
  db_ = sqlitedb::DB();
  return e;
}

TimePoint Store::Now() const {
  return opts_.Clock ? opts_.Clock() : std::chrono::system_clock::now();
}

// BEGIN IMMEDIATE takes the write lock up front, so what is read inside the transaction cannot be
// changed by another writer before the commit. At least one attempt is made even with a zero
// deadline. The steady clock keeps changes of the system time from stretching or cutting the wait.
Result<sqlitedb::Tx> Store::BeginTx(const ctx::Context& ctx) {
  const auto deadline = std::chrono::steady_clock::now() + opts_.BusyDeadline;
  for (;;) {
    auto tx = sqlitedb::Tx::Begin(db_, "BEGIN IMMEDIATE");
    if (tx.ok()) return tx;
    if (!IsBusy(tx.error()) || std::chrono::steady_clock::now() >= deadline) return tx.error();
    // An error from the wait, such as a cancelled context, ends the retries before the deadline.
    if (Error e = ctx.SleepFor(opts_.BusyPoll)) return e;
  }
}

namespace {

// The newest snapshots of one label stay; every close copies the whole
// index, so an unpruned folder grows without bound.
constexpr size_t kSnapshotsKept = 20;

// Best effort: a folder that cannot be listed or opened is left as it is, and failed removals are
// ignored, so pruning cannot fail the snapshot that was just taken.
void PruneSnapshots(const std::string& dir, const std::string& label) {
  auto names = fsutil::ListDirNames(dir);
  if (!names.ok()) return;
  const std::string prefix = "plans-" + label + "-";
  struct Item {
    std::string Path;
    TimePoint Mtime;
  };
  std::vector<Item> items;
  for (const std::string& n : *names) {
    if (!strutil::HasPrefix(n, prefix) || !strutil::HasSuffix(n, ".db")) continue;
    // Another label that starts with this one ("close" and "close-x").
    std::string mid = n.substr(prefix.size(), n.size() - prefix.size() - 3);
    // For label "close", "plans-close-x-k7.db" leaves "x-k7" and is skipped. This relies on the
    // random token holding no hyphen; a snapshot whose token had one would not be counted or
    // pruned.
    if (mid.find('-') != std::string::npos) continue;
    std::string p = pathx::Join({dir, n});
    auto fi = fsutil::Lstat(p);
    if (!fi.ok() || !fi->IsRegular()) continue;
    items.push_back({p, fi->mtime});
  }
  if (items.size() <= kSnapshotsKept) return;
  // Newest first, with the path breaking ties so that equal times still give a fixed order. With
  // 23 snapshots, indexes 20 to 22 are removed below.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.Mtime != b.Mtime ? a.Mtime > b.Mtime : a.Path > b.Path;
  });
  auto root = fsutil::Root::Open(dir);
  if (!root.ok()) return;
  for (size_t i = kSnapshotsKept; i < items.size(); ++i)
    (void)root->Remove(pathx::Base(items[i].Path));
}

}  // namespace

// Doubles single quotes, as SQL string literals require: it's becomes 'it''s'.
std::string SQLiteLiteral(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// SQLite refuses VACUUM inside a transaction, so this must be called before BeginTx, as
// SyncPlanDir does. Returns the path of the new snapshot.
Result<std::string> Store::SnapshotBeforeDestructive(const std::string& label) {
  if (Error e = EnsurePrivateDir(paths_.Snapshots)) return e;
  std::string path;
  // Looks for an unused name without creating the file. If another process takes the name in
  // between, VACUUM INTO reports an error for a target that already has content.
  for (int attempt = 0; attempt < 100 && path.empty(); ++attempt) {
    std::string cand =
        pathx::Join({paths_.Snapshots, "plans-" + label + "-" + RandomToken(10) + ".db"});
    auto fi = fsutil::LstatIfPresent(cand);
    if (!fi.ok()) return Errorf("planstore: create snapshot placeholder: {}", fi.error());
    if (!*fi) path = cand;
  }
  if (path.empty())
    return Error::New("planstore: create snapshot placeholder: no free snapshot name");
  if (Error e = db_.Exec("VACUUM INTO " + SQLiteLiteral(path)))
    return Errorf("planstore: snapshot before {}: {}", label, e);
  if (Error e = EnsurePrivateFile(path, false)) return e;
  // Pruning comes after the new copy is complete and private, so a failed snapshot does not cost
  // an older one.
  PruneSnapshots(paths_.Snapshots, label);
  return path;
}

}  // namespace zv::planstore
