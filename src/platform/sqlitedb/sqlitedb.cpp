/*
 * Wraps SQLite's handles so that failures come back as Error values and destructors free what is
 * left. A DB compiles SQL into Stmt objects, which are bound, stepped and read, and the query
 * helpers run that sequence in one call. A DB and its cached statements share one StmtCache, so a
 * statement can still tell, after the connection closes, that it must finalize itself. CancelScope
 * hangs a context check on the connection, and Tx lifts that check while it rolls back.
 */
#include "platform/sqlitedb/sqlitedb.h"

#include <unordered_map>

#include <sqlite3.h>

#include <fmt/format.h>

namespace zv::sqlitedb {

namespace {

// The connection's own message is the more precise one, but it describes the connection's latest
// error. It is used only when that error has the code rc; otherwise, or without a handle, the
// general text for rc stands in.
Error ErrFrom(sqlite3* db, int rc) {
  std::string msg = db != nullptr && sqlite3_errcode(db) == rc ? sqlite3_errmsg(db)
                                                                : sqlite3_errstr(rc);
  // The low byte of a result code is its primary code (517 & 0xff is 5, for example), so an
  // extended code would match here too.
  if ((rc & 0xff) == SQLITE_INTERRUPT) return Error::Wrapping(std::move(msg), {ErrInterrupted()});
  return Error::New(std::move(msg));
}

}  // namespace

const Error& ErrNoRows() {
  static const Error e = Error::Sentinel("no rows");
  return e;
}

// ErrFrom and DB::Exec wrap this value, so callers find it with errors::Is and need not compare
// message text.
const Error& ErrInterrupted() {
  static const Error e = Error::Sentinel("interrupted");
  return e;
}

// ---- CancelScope ----

// How many virtual-machine steps run between two looks at the context: a
// look is a few loads, and a thousand steps take microseconds, so a cancelled
// statement stops at once while a running one pays nothing worth measuring.
constexpr int kProgressSteps = 1000;

// SQLite holds one progress handler per connection, so a nested scope replaces the outer one's.
// outer_ takes the old db.cancel_ in the initializer list, before the body overwrites it.
CancelScope::CancelScope(DB& db, const ctx::Context& ctx)
    : owner_(&db), db_(db.db_), ctx_(ctx), outer_(db.cancel_) {
  db.cancel_ = this;
  if (db_ != nullptr) sqlite3_progress_handler(db_, kProgressSteps, &CancelScope::Progress, this);
}

// Scopes must end in the reverse order of their start, since each puts back the one it found. The
// handle was copied at construction, so the connection has to stay open until then.
CancelScope::~CancelScope() {
  owner_->cancel_ = outer_;
  if (db_ == nullptr) return;
  if (outer_ != nullptr)
    sqlite3_progress_handler(db_, kProgressSteps, &CancelScope::Progress, outer_);
  else
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
}

// SQLite calls this from inside a running statement; a non-zero result makes that statement fail
// with SQLITE_INTERRUPT.
int CancelScope::Progress(void* self) {
  return static_cast<CancelScope*>(self)->ctx_.Done() ? 1 : 0;
}

// Other errors pass through unchanged, and so does an interruption while the context itself
// reports no error.
Error CancelScope::Explain(Error e) const {
  if (!e || !errors::Is(e, ErrInterrupted())) return e;
  Error why = ctx_.Err();
  if (!why) return e;
  return Errorf("{}: {}", e, why);
}

// ---- Stmt ----

struct StmtCache {
  // Holds only statements that no Stmt is using, at most one for each SQL text; PrepareCached
  // takes the entry out when it lends the statement.
  std::unordered_map<std::string, sqlite3_stmt*> idle;
  bool closed = false;
};

// Keeps the statement only if its cache is open and has no idle one for the same SQL. When two
// Stmts for one text were out together, the first to return is kept and the second is finalized.
void Stmt::release() {
  if (st_ == nullptr) return;
  if (cache_ && !cache_->closed && cache_->idle.count(key_) == 0) {
    // A statement that failed reports that again on reset; it is reset all
    // the same and serves its next use.
    sqlite3_reset(st_);
    // A reset leaves the bindings in place; without this the next user would inherit old values in
    // parameters it does not bind.
    sqlite3_clear_bindings(st_);
    cache_->idle.emplace(std::move(key_), st_);
  } else {
    sqlite3_finalize(st_);
  }
  // A null st_ makes a second release do nothing, which the destructor relies on after a move.
  st_ = nullptr;
  cache_.reset();
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    // The statement held so far goes back to its cache or is finalized before its pointer is
    // overwritten; otherwise it would leak.
    release();
    db_ = o.db_;
    st_ = o.st_;
    cache_ = std::move(o.cache_);
    key_ = std::move(o.key_);
    o.st_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() { release(); }

Error Stmt::Bind(Args args) { return BindRange(args.begin(), args.end()); }

Error Stmt::BindAll(const std::vector<Arg>& args) {
  return BindRange(args.data(), args.data() + args.size());
}

// Binds by position, counting from 1: {7, "a"} puts 7 in the first parameter and "a" in the
// second. Parameters beyond the list keep what they had, and a list that is too long fails with
// SQLite's range error.
Error Stmt::BindRange(const Arg* begin, const Arg* end) {
  int i = 1;
  for (const Arg* it = begin; it != end; ++it) {
    const Arg& a = *it;
    int rc = SQLITE_OK;
    if (const auto* n = std::get_if<int64_t>(&a.v)) {
      rc = sqlite3_bind_int64(st_, i, *n);
    } else if (const auto* d = std::get_if<double>(&a.v)) {
      rc = sqlite3_bind_double(st_, i, *d);
    } else if (const auto* s = std::get_if<std::string>(&a.v)) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes at once. The Args list may be gone before the
      // first Step, as it is when Query returns its statement.
      rc = sqlite3_bind_text64(st_, i, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (const auto* b = std::get_if<Blob>(&a.v)) {
      // A non-null pointer even for no bytes: an empty BLOB, not NULL.
      rc = sqlite3_bind_blob64(st_, i, b->bytes.data(), b->bytes.size(), SQLITE_TRANSIENT);
    } else {
      rc = sqlite3_bind_null(st_, i);
    }
    if (rc != SQLITE_OK) return ErrFrom(db_, rc);
    ++i;
  }
  return {};
}

// A view with a null data pointer binds NULL, not an empty BLOB.
Error Stmt::BindBlob(int i, std::string_view bytes) {
  int rc = sqlite3_bind_blob64(st_, i, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return ErrFrom(db_, rc);
  return {};
}

Error Stmt::BindText(int i, std::string_view text) {
  int rc = sqlite3_bind_text64(st_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return ErrFrom(db_, rc);
  return {};
}

// SQLITE_STATIC stores only the pointer. Rewind keeps that binding, so the bytes must also last
// through any run that follows it.
Error Stmt::BindBlobInPlace(int i, std::string_view bytes) {
  int rc = sqlite3_bind_blob64(st_, i, bytes.data(), bytes.size(), SQLITE_STATIC);
  if (rc != SQLITE_OK) return ErrFrom(db_, rc);
  return {};
}

Error Stmt::BindTextInPlace(int i, std::string_view text) {
  int rc = sqlite3_bind_text64(st_, i, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return ErrFrom(db_, rc);
  return {};
}

Error Stmt::BindInt(int i, int64_t v) {
  int rc = sqlite3_bind_int64(st_, i, v);
  if (rc != SQLITE_OK) return ErrFrom(db_, rc);
  return {};
}

Error Stmt::BindNull(int i) {
  int rc = sqlite3_bind_null(st_, i);
  if (rc != SQLITE_OK) return ErrFrom(db_, rc);
  return {};
}

// Callers should stop at false: SQLite resets a finished statement by itself on the next step, so
// one more call would run it again.
Result<bool> Stmt::Step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return ErrFrom(db_, rc);
}

Error Stmt::Run() {
  for (;;) {
    ZV_ASSIGN_OR_RETURN(bool row, Step());
    if (!row) return {};
  }
}

// sqlite3_reset repeats the error of the last failed step, so an error here can be an old one; the
// statement is reset all the same.
Error Stmt::Reset() {
  sqlite3_clear_bindings(st_);
  int rc = sqlite3_reset(st_);
  if (rc != SQLITE_OK) return ErrFrom(db_, rc);
  return {};
}

Error Stmt::Rewind() {
  int rc = sqlite3_reset(st_);
  if (rc != SQLITE_OK) return ErrFrom(db_, rc);
  return {};
}

// Columns count from 0. SQLite converts as it reads, so NULL comes back as 0; use IsNull or OptInt
// to tell them apart.
int64_t Stmt::Int(int col) const { return sqlite3_column_int64(st_, col); }
double Stmt::Real(int col) const { return sqlite3_column_double(st_, col); }
// The text is fetched before its length, because fetching may convert the value and change its
// byte count. Taking the length from SQLite also keeps embedded NUL bytes.
std::string_view Stmt::View(int col) const {
  const unsigned char* t = sqlite3_column_text(st_, col);
  if (t == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(t),
                          static_cast<size_t>(sqlite3_column_bytes(st_, col)));
}

std::string Stmt::Text(int col) const {
  const unsigned char* t = sqlite3_column_text(st_, col);
  if (t == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(t),
                     static_cast<size_t>(sqlite3_column_bytes(st_, col)));
}
// Ask this before reading the column: SQLite leaves the type undefined once a read has converted
// the value. OptInt and OptText keep that order.
bool Stmt::IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
std::optional<int64_t> Stmt::OptInt(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int(col);
}
std::optional<std::string> Stmt::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

// ---- DB ----

DB& DB::operator=(DB&& o) noexcept {
  if (this != &o) {
    (void)Close();
    db_ = o.db_;
    cache_ = std::move(o.cache_);
    o.db_ = nullptr;
  }
  return *this;
}

DB::~DB() { (void)Close(); }

// Before the first connection of the process: SQLite keeps no memory
// statistics (nothing here reads them, and keeping them takes a global
// mutex on every allocation SQLite makes, from every thread).
namespace {
// SQLite accepts this setting only before it is initialized, so it must precede the first open.
// The static runs it once even when several threads open together.
bool ConfigureOnce() {
  static const bool done = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  return done;
}
}  // namespace

Result<DB> DB::Open(const std::string& path, const OpenOptions& opts) {
  (void)ConfigureOnce();
  int flags = opts.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (!opts.read_only && opts.create) flags |= SQLITE_OPEN_CREATE;
  if (opts.no_follow) flags |= SQLITE_OPEN_NOFOLLOW;
  // Each connection is used by one thread at a time; the stores say so.
  flags |= SQLITE_OPEN_NOMUTEX;
  // SQLite can hand back a handle even when opening fails. out owns it from the start, so every
  // early return closes it, after ErrFrom has copied the message.
  DB out;
  int rc = sqlite3_open_v2(path.c_str(), &out.db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = ErrFrom(out.db_, rc);
    return e;
  }
  sqlite3_extended_result_codes(out.db_, 0);
  if (opts.busy_timeout_ms > 0) sqlite3_busy_timeout(out.db_, opts.busy_timeout_ms);
  if (opts.foreign_keys) ZV_TRY_STATUS(out.Exec("PRAGMA foreign_keys = ON"));
  return out;
}

Error DB::Fail(int rc) const { return ErrFrom(db_, rc); }

Error DB::Exec(std::string_view sql) {
  if (db_ == nullptr) return Error::New("database is closed");
  // sqlite3_exec needs a terminated string, which a string_view does not promise.
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  std::string m = msg != nullptr ? msg : sqlite3_errstr(rc);
  // SQLite allocated the message, so SQLite frees it, after the copy into m. Freeing null does
  // nothing.
  sqlite3_free(msg);
  if ((rc & 0xff) == SQLITE_INTERRUPT) return Error::Wrapping(std::move(m), {ErrInterrupted()});
  return Error::New(m);
}

Error DB::Exec(std::string_view sql, Args args) {
  ZV_ASSIGN_OR_RETURN(Stmt st, Query(sql, args));
  return st.Run();
}

// Compiles only the first statement: for "SELECT 1; SELECT 2" the second is ignored. Blank or
// comment-only text compiles to no statement and is reported as an error.
Result<Stmt> DB::Prepare(std::string_view sql) {
  if (db_ == nullptr) return Error::New("database is closed");
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) return Fail(rc);
  if (st == nullptr) return Error::New("empty statement");
  return Stmt(db_, st);
}

Result<Stmt> DB::PrepareCached(std::string_view sql) {
  if (db_ == nullptr) return Error::New("database is closed");
  if (!cache_) cache_ = std::make_shared<StmtCache>();
  std::string key(sql);
  if (auto it = cache_->idle.find(key); it != cache_->idle.end()) {
    Stmt st(db_, it->second);
    // The entry leaves the cache while st uses it, so no two Stmts share one sqlite3_stmt.
    cache_->idle.erase(it);
    st.cache_ = cache_;
    st.key_ = std::move(key);
    return st;
  }
  ZV_ASSIGN_OR_RETURN(Stmt st, Prepare(sql));
  st.cache_ = cache_;
  st.key_ = std::move(key);
  return st;
}

Result<Stmt> DB::Query(std::string_view sql, Args args) {
  ZV_ASSIGN_OR_RETURN(Stmt st, Prepare(sql));
  ZV_TRY_STATUS(st.Bind(args));
  return st;
}

// Later rows are not looked at, and a NULL in the first column gives 0.
Result<int64_t> DB::QueryInt(std::string_view sql, Args args) {
  ZV_ASSIGN_OR_RETURN(Stmt st, Query(sql, args));
  ZV_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return ErrNoRows();
  return st.Int(0);
}

Result<std::string> DB::QueryText(std::string_view sql, Args args) {
  ZV_ASSIGN_OR_RETURN(Stmt st, Query(sql, args));
  ZV_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return ErrNoRows();
  return st.Text(0);
}

int64_t DB::LastInsertRowID() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

int64_t DB::Changes() const { return db_ ? sqlite3_changes64(db_) : 0; }

void DB::SetBusyTimeout(int ms) {
  if (db_) sqlite3_busy_timeout(db_, ms);
}

// Idle statements are finalized first, while their connection is still open.
Error DB::Close() {
  if (db_ == nullptr) return {};
  if (cache_) {
    // Statements still out finalize themselves when they go.
    cache_->closed = true;
    for (auto& [sql, st] : cache_->idle) sqlite3_finalize(st);
    cache_->idle.clear();
    cache_.reset();
  }
  sqlite3* db = db_;
  db_ = nullptr;
  // sqlite3_close_v2 accepts statements that are still out and frees the connection when the last
  // of them is finalized.
  int rc = sqlite3_close_v2(db);
  if (rc != SQLITE_OK) return Error::New(sqlite3_errstr(rc));
  return {};
}

// ---- Tx ----

Result<Tx> Tx::Begin(DB& db, std::string_view kind) {
  ZV_TRY_STATUS(db.Exec(kind));
  return Tx(&db);
}

Tx::~Tx() { Rollback(); }

Error Tx::Commit() {
  if (db_ == nullptr) return Error::New("transaction is finished");
  Error e = db_->Exec("COMMIT");
  if (e) return e;  // still open: the destructor rolls it back
  db_ = nullptr;
  return {};
}

// Does nothing after a successful Commit. The result of ROLLBACK is dropped, because SQLite may
// already have ended the transaction after an error, and then ROLLBACK itself fails.
void Tx::Rollback() {
  if (db_ == nullptr) return;
  // A cancelled context must not stop the rollback that undoes the work it
  // cancelled: the watch is off while ROLLBACK runs.
  CancelScope* watching = db_->cancel_;
  if (watching != nullptr && db_->db_ != nullptr) sqlite3_progress_handler(db_->db_, 0, nullptr, nullptr);
  (void)db_->Exec("ROLLBACK");
  if (watching != nullptr && db_->db_ != nullptr)
    sqlite3_progress_handler(db_->db_, kProgressSteps, &CancelScope::Progress, watching);
  db_ = nullptr;
}

// ---- identity and copies ----

Result<Identity> ReadIdentity(DB& db) {
  Identity id;
  ZV_ASSIGN_OR_RETURN(id.ApplicationID, db.QueryInt("PRAGMA application_id"));
  ZV_ASSIGN_OR_RETURN(id.SchemaVersion, db.QueryInt("PRAGMA user_version"));
  return id;
}

// A damaged file can give several rows; only the first is returned.
Result<std::string> QuickCheck(DB& db) { return db.QueryText("PRAGMA quick_check"); }

Error VacuumInto(DB& db, const std::string& dst) {
  std::string quoted;
  quoted.reserve(dst.size() + 2);
  // Doubles each single quote so the path stays one SQL literal: it's.db becomes 'it''s.db'.
  for (char ch : dst) {
    quoted.push_back(ch);
    if (ch == '\'') quoted.push_back('\'');
  }
  return db.Exec("VACUUM INTO '" + quoted + "'");
}

}  // namespace zv::sqlitedb
