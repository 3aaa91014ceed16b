// One SQLite connection with its statements, closed on every way out.
//
// The stores (the operational store, the snapshots' database copies, the
// analytics store) talk to SQLite through this small layer: errors come back
// as values carrying SQLite's own message (which the stores classify by its
// words), statements finalize themselves, and a transaction that is not
// committed rolls back when it goes out of scope. SQLite's header stays out of
// this header.
//
//   auto db = sqlitedb::DB::Open(path, {.read_only = true});
//   ZV_ASSIGN_OR_RETURN(int64_t v, db->QueryInt("PRAGMA user_version"));
//
// SQLite is used through platform/sqlitedb, one small RAII layer over the C API
// (a connection, its statements, a transaction that rolls back unless
// committed, VACUUM INTO copies and the identity pragmas). Its errors carry
// SQLite's own message. The checkpoints' database copies (state/backups) and
// the operational store use it; so will the analytics store.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zv::sqlitedb {

// Bytes to bind as a BLOB (a std::string argument binds as text).
struct Blob {
  std::string bytes;
};

// A value bound to a statement's parameter: NULL, an integer, a real, a
// text or a BLOB. Empty optionals bind NULL.
struct Arg {
  std::variant<std::monostate, int64_t, double, std::string, Blob> v;
  Arg() = default;
  Arg(std::nullptr_t) {}
  Arg(int x) : v(static_cast<int64_t>(x)) {}
  Arg(long x) : v(static_cast<int64_t>(x)) {}
  Arg(long long x) : v(static_cast<int64_t>(x)) {}
  Arg(unsigned x) : v(static_cast<int64_t>(x)) {}
  Arg(unsigned long x) : v(static_cast<int64_t>(x)) {}
  Arg(double x) : v(x) {}
  Arg(std::string s) : v(std::move(s)) {}
  Arg(std::string_view s) : v(std::string(s)) {}
  Arg(const char* s) : v(std::string(s)) {}
  Arg(Blob b) : v(std::move(b)) {}
  Arg(const std::optional<std::string>& s) {
    if (s) v = *s;
  }
  Arg(const std::optional<int64_t>& x) {
    if (x) v = *x;
  }
};
using Args = std::initializer_list<Arg>;

// The idle statements of one connection, by their SQL text.
struct StmtCache;

// A prepared statement; finalized when destroyed, or, when it came from
// DB::PrepareCached, reset and kept for the next use of the same SQL.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept
      : db_(o.db_), st_(o.st_), cache_(std::move(o.cache_)), key_(std::move(o.key_)) {
    o.st_ = nullptr;
  }
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  Error Bind(Args args);
  // Binds one parameter (from 1): bytes as a BLOB, text, an integer, NULL.
  Error BindBlob(int i, std::string_view bytes);
  Error BindText(int i, std::string_view text);
  Error BindInt(int i, int64_t v);
  Error BindNull(int i);
  // The same without a copy, for a loop that binds many rows: the bytes must
  // stay as they are until the statement is stepped and reset or rebound.
  Error BindBlobInPlace(int i, std::string_view bytes);
  Error BindTextInPlace(int i, std::string_view text);
  // The same for a list built at run time.
  Error BindAll(const std::vector<Arg>& args);
  // Steps once: true with a row to read, false when done.
  Result<bool> Step();
  // Runs to the end, ignoring rows.
  Error Run();
  Error Reset();
  // Resets for another run keeping the bindings (each is bound again, or
  // kept on purpose).
  Error Rewind();

  int64_t Int(int col) const;
  double Real(int col) const;
  std::string Text(int col) const;  // "" for NULL
  // The same bytes without a copy, valid until the next step, reset or
  // read of the column as another type.
  std::string_view View(int col) const;
  bool IsNull(int col) const;
  std::optional<int64_t> OptInt(int col) const;
  std::optional<std::string> OptText(int col) const;

 private:
  friend class DB;
  Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  Error BindRange(const Arg* begin, const Arg* end);
  // Hands the statement back to its cache, or finalizes it.
  void release();
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  std::shared_ptr<StmtCache> cache_;
  std::string key_;
};

// Steps through every row of st, calling row(st) for each, and stops at the
// first failure, the step's or the one row returned.
template <typename Fn>
Error ForEachRow(Stmt& st, Fn&& row) {
  for (;;) {
    auto more = st.Step();
    if (!more.ok()) return more.error();
    if (!*more) return {};
    if (Error e = row(st)) return e;
  }
}

struct OpenOptions {
  bool read_only = false;
  // Create the file when it is missing (read-write handles only).
  bool create = false;
  // Refuse to open a path whose last element is a link.
  bool no_follow = true;
  // Set on the connection as it opens; 0 leaves SQLite's default.
  int busy_timeout_ms = 5000;
  bool foreign_keys = false;
};

class CancelScope;

// One connection. Moving hands it over; destruction closes it.
class DB {
 public:
  DB() = default;
  DB(DB&& o) noexcept : db_(o.db_), cache_(std::move(o.cache_)) { o.db_ = nullptr; }
  DB& operator=(DB&& o) noexcept;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();

  // Opens the file at path (a plain name, never a URI). The error is
  // SQLite's message.
  static Result<DB> Open(const std::string& path, const OpenOptions& opts);

  bool open() const { return db_ != nullptr; }
  // Runs every statement of sql in turn.
  Error Exec(std::string_view sql);
  // Runs one statement with arguments, ignoring rows.
  Error Exec(std::string_view sql, Args args);
  Result<Stmt> Prepare(std::string_view sql);
  // Prepare for a statement run again and again: the statement is kept,
  // reset and unbound, when the returned Stmt goes, and handed out again
  // for the same SQL (a second use while one is out prepares afresh).
  // Close finalizes the kept ones.
  Result<Stmt> PrepareCached(std::string_view sql);
  Result<Stmt> Query(std::string_view sql, Args args);
  // The first column of the first row; a query without rows is an error
  // ("no rows").
  Result<int64_t> QueryInt(std::string_view sql, Args args = {});
  Result<std::string> QueryText(std::string_view sql, Args args = {});
  // The row id of the last insert on this connection.
  int64_t LastInsertRowID() const;
  // Rows changed by the last statement.
  int64_t Changes() const;
  void SetBusyTimeout(int ms);
  // Closes the connection; later calls fail. A second Close succeeds.
  Error Close();

 private:
  Error Fail(int rc) const;
  friend class CancelScope;
  friend class Tx;
  sqlite3* db_ = nullptr;
  std::shared_ptr<StmtCache> cache_;
  // The innermost scope watching this connection, if any. A connection is
  // not moved while a scope watches it.
  CancelScope* cancel_ = nullptr;
};

// "no rows": a query that had to give one row gave none.
const Error& ErrNoRows();
// The cause of every failure of a statement that a CancelScope stopped.
const Error& ErrInterrupted();

// Binds a context to a connection while the scope lives: a statement that is
// running when the context ends (cancelled, past its deadline, or the
// process's interrupt flag raised) stops within a few hundred virtual-machine
// steps instead of running to its end, and fails with ErrInterrupted. Explain
// turns such a failure into one that also carries the context's own error,
// so callers see a cancellation and not a database fault. Scopes nest; the
// innermost one watches until it ends.
class CancelScope {
 public:
  CancelScope(DB& db, const ctx::Context& ctx);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  Error Explain(Error e) const;

 private:
  friend class Tx;
  static int Progress(void* self);
  DB* owner_;
  sqlite3* db_;
  const ctx::Context& ctx_;
  CancelScope* outer_;
};

// A transaction: BEGIN at construction by Begin, ROLLBACK when destroyed
// without Commit.
class Tx {
 public:
  static Result<Tx> Begin(DB& db, std::string_view kind = "BEGIN");
  Tx(Tx&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  ~Tx();
  Error Commit();
  void Rollback();

 private:
  explicit Tx(DB* db) : db_(db) {}
  DB* db_ = nullptr;
};

// Database-file identity and the copies checkpoints and stores take.
struct Identity {
  int64_t ApplicationID = 0;
  int64_t SchemaVersion = 0;  // PRAGMA user_version
};
Result<Identity> ReadIdentity(DB& db);
// The first row of PRAGMA quick_check ("ok" for a sound file).
Result<std::string> QuickCheck(DB& db);
// VACUUM INTO a new file at dst: a consistent, compacted copy of the
// database as the connection sees it.
Error VacuumInto(DB& db, const std::string& dst);

}  // namespace zv::sqlitedb
