// The statement helpers every table operation runs on its transaction, and
// the checks of ids and digests they share.
#include <fmt/format.h>

#include "base/errors/error.h"
#include "runtime/syncstate/errors.h"
#include "runtime/syncstate/internal.h"
#include "runtime/syncstate/store.h"
#include "runtime/zvv1/cjson.h"
#include "runtime/zvv1/readers.h"

namespace zv::syncstate {

// The test is on SQLite's message text, so any wrapping of the error on its way here has to keep
// that phrase. An unset error gives false.
bool isUniqueViolation(const Error& err) {
  return err && err.Message().find("UNIQUE constraint failed") != std::string::npos;
}

bool isNotADatabase(const Error& err) {
  return err && err.Message().find("file is not a database") != std::string::npos;
}

// Separates a caller's duplicate from a storage failure: the first carries the ErrInvalidInput
// text, the second a plain write error. Call it only with a set error, since the last line builds
// a failure whatever err holds.
Error insertErr(std::string_view what, const Error& err) {
  if (isUniqueViolation(err))
    return Errorf("{}: {} conflicts with a stored row", ErrInvalidInput(), what);
  return Errorf("syncstate: write {}: {}", what, err);
}

Result<sqlitedb::Stmt> prepareQuery(const ctx::Context& ctx, sqlitedb::DB& db, std::string_view sql,
                                    const std::vector<sqlitedb::Arg>& args) {
  // A context that has already ended stops here, before any SQL is compiled.
  ZV_TRY_STATUS(ctx.Err());
  ZV_ASSIGN_OR_RETURN(sqlitedb::Stmt st, db.Prepare(sql));
  ZV_TRY_STATUS(st.BindAll(args));
  return st;
}

// Collects column 0 of each row in query order. No rows give an empty vector, not an error, and a
// failure midway drops the rows read so far.
Result<std::vector<std::string>> queryStrings(const ctx::Context& ctx, sqlitedb::DB& db,
                                              std::string_view sql,
                                              const std::vector<sqlitedb::Arg>& args) {
  auto st = prepareQuery(ctx, db, sql, args);
  if (!st.ok()) return Errorf("syncstate: read: {}", st.error());
  std::vector<std::string> out;
  Error e = sqlitedb::ForEachRow(*st, [&](sqlitedb::Stmt& row) -> Error {
    out.push_back(row.Text(0));
    return {};
  });
  if (e) return Errorf("syncstate: read: {}", e);
  return out;
}

Error validateID(std::string_view text) {
  // The reader's own reason is dropped, so each malformed id gives the same text.
  if (zvv1::ValidateID(text)) return Errorf("{}: malformed id", ErrInvalidInput());
  return {};
}

Error validateDigest(std::string_view text) {
  if (!zvv1::B64DecodeLength(text, 32, "digest").ok())
    return Errorf("{}: malformed digest", ErrInvalidInput());
  return {};
}

// exec and execOne do not make this check themselves, so a writing operation calls it first.
Error Tx::writeCheck() const {
  if (!writable_) return ErrReadOnly();
  return {};
}

Result<sqlitedb::Stmt> Tx::query(const ctx::Context& ctx, std::string_view sql,
                                 const std::vector<sqlitedb::Arg>& args) {
  return prepareQuery(ctx, conn_, sql, args);
}

Error Tx::exec(const ctx::Context& ctx, std::string_view sql,
               const std::vector<sqlitedb::Arg>& args) {
  ZV_ASSIGN_OR_RETURN(sqlitedb::Stmt st, query(ctx, sql, args));
  return st.Run();
}

// Reads the first row only. An empty optional means no row matched, while a present but empty
// string means the row's text was empty.
Result<std::optional<std::string>> Tx::singleText(const ctx::Context& ctx, std::string_view sql,
                                                  const std::vector<sqlitedb::Arg>& args) {
  auto st = query(ctx, sql, args);
  if (!st.ok()) return Errorf("syncstate: read: {}", st.error());
  auto row = st->Step();
  if (!row.ok()) return Errorf("syncstate: read: {}", row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->Text(0));
}

Error Tx::execOne(const ctx::Context& ctx, std::string_view statement,
                  const std::vector<sqlitedb::Arg>& args) {
  if (Error e = exec(ctx, statement, args)) return Errorf("syncstate: write: {}", e);
  // The count belongs to the connection, so it is read before another statement can run on it. An
  // UPDATE that matches nothing gives 0 and is reported as invalid input.
  int64_t changed = conn_.Changes();
  if (changed != 1) return Errorf("{}: expected one row, changed {}", ErrInvalidInput(), changed);
  return {};
}

}  // namespace zv::syncstate
