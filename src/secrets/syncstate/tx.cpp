// The statement helpers every table operation runs on its transaction, and
// the checks of ids and digests they share.
#include <fmt/format.h>

#include "base/errors/error.h"
#include "secrets/syncstate/errors.h"
#include "secrets/syncstate/internal.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/readers.h"

namespace zv::syncstate {

// SQLite's wording is matched anywhere in the message, so an error wrapped with more context still
// counts as long as the original text is carried along. An empty Error gives false.
bool IsUniqueViolation(const Error& err) {
  return err && err.Message().find("UNIQUE constraint failed") != std::string::npos;
}

bool IsNotADatabase(const Error& err) {
  return err && err.Message().find("file is not a database") != std::string::npos;
}

Error InvalidInput(std::string_view detail) { return Errorf("{}: {}", ErrInvalidInput(), detail); }

Error RollbackErr(std::string_view detail) { return Errorf("{}: {}", ErrRollback(), detail); }

// A unique conflict is put down to the caller's input and its SQLite text is left out; other
// failures keep their cause at the end of the message.
Error InsertErr(std::string_view what, const Error& err) {
  if (IsUniqueViolation(err))
    return Errorf("{}: {} conflicts with a stored row", ErrInvalidInput(), what);
  return Errorf("syncstate: write {}: {}", what, err);
}

// The statement comes back bound but not yet stepped. A context that has already ended stops the
// call before the connection is touched.
Result<sqlitedb::Stmt> PrepareQuery(const ctx::Context& ctx, sqlitedb::DB& db, std::string_view sql,
                                    const std::vector<sqlitedb::Arg>& args) {
  ZV_TRY_STATUS(ctx.Err());
  // The same few statements run for every replayed entry; each is prepared
  // once per connection.
  ZV_ASSIGN_OR_RETURN(sqlitedb::Stmt st, db.PrepareCached(sql));
  ZV_TRY_STATUS(st.BindAll(args));
  return st;
}

// Steps once. The statement returned stands on its first row, so the caller can read columns at
// once; an empty optional means the query matched nothing, which is not an error.
Result<std::optional<sqlitedb::Stmt>> QueryRow(const ctx::Context& ctx, sqlitedb::DB& db,
                                               std::string_view sql,
                                               const std::vector<sqlitedb::Arg>& args,
                                               std::string_view failure) {
  auto st = PrepareQuery(ctx, db, sql, args);
  if (!st.ok()) return Errorf("{}: {}", failure, st.error());
  auto row = st->Step();
  if (!row.ok()) return Errorf("{}: {}", failure, row.error());
  if (!*row) return std::optional<sqlitedb::Stmt>();
  return std::optional<sqlitedb::Stmt>(std::move(st).value());
}

Error QueryEach(const ctx::Context& ctx, sqlitedb::DB& db, std::string_view sql,
                const std::vector<sqlitedb::Arg>& args, std::string_view failure,
                const std::function<Error(const sqlitedb::Stmt&)>& row) {
  auto st = PrepareQuery(ctx, db, sql, args);
  if (!st.ok()) return Errorf("{}: {}", failure, st.error());
  for (;;) {
    auto more = st->Step();
    if (!more.ok()) return Errorf("{}: {}", failure, more.error());
    if (!*more) return {};
    // An error from the callback ends the loop and goes back as it is, without the failure prefix
    // that prepare and step errors get.
    ZV_TRY_STATUS(row(*st));
  }
}

Result<std::vector<std::string>> QueryStrings(const ctx::Context& ctx, sqlitedb::DB& db,
                                              std::string_view sql,
                                              const std::vector<sqlitedb::Arg>& args) {
  std::vector<std::string> out;
  ZV_TRY_STATUS(QueryEach(ctx, db, sql, args, "syncstate: read", [&](const sqlitedb::Stmt& r) {
    out.push_back(r.Text(0));
    return Error();
  }));
  return out;
}

Error ValidateId(std::string_view text) {
  if (zvv1::ValidateID(text)) return Errorf("{}: malformed id", ErrInvalidInput());
  return {};
}

Error ValidateDigest(std::string_view text) {
  // Asks for a decoded length of 32 bytes and keeps just the outcome; neither the bytes nor the
  // decoder's own detail is passed on.
  if (!zvv1::B64DecodeLength(text, 32, "digest").ok())
    return Errorf("{}: malformed digest", ErrInvalidInput());
  return {};
}

Error Tx::WriteCheck() const {
  if (!writable_) return ErrReadOnly();
  return {};
}

Error Tx::exec(const ctx::Context& ctx, std::string_view sql,
               const std::vector<sqlitedb::Arg>& args) {
  ZV_ASSIGN_OR_RETURN(sqlitedb::Stmt st, PrepareQuery(ctx, conn_, sql, args));
  return st.Run();
}

Result<std::optional<std::string>> Tx::SingleText(const ctx::Context& ctx, std::string_view sql,
                                                  const std::vector<sqlitedb::Arg>& args) {
  ZV_ASSIGN_OR_RETURN(std::optional<sqlitedb::Stmt> row,
                      QueryRow(ctx, conn_, sql, args, "syncstate: read"));
  // No row and a row holding an empty string stay distinct: the first is an empty optional.
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(row->Text(0));
}

Error Tx::ExecOne(const ctx::Context& ctx, std::string_view statement,
                  const std::vector<sqlitedb::Arg>& args) {
  if (Error e = exec(ctx, statement, args)) return Errorf("syncstate: write: {}", e);
  // The count has to be read before anything else writes on this connection. An update that
  // matches nothing gives 0 and one that hits two rows gives 2; both come back as invalid input.
  // The statement has already run by then, and undoing it is left to whoever holds the
  // transaction.
  int64_t changed = conn_.Changes();
  if (changed != 1) return Errorf("{}: expected one row, changed {}", ErrInvalidInput(), changed);
  return {};
}

}  // namespace zv::syncstate
