// Pieces of the sync state package shared by its files; not for callers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "platform/sqlitedb/sqlitedb.h"
#include "secrets/syncstate/store.h"

namespace zv::syncstate {

// The schema's statements in creation order; a version's statements follow
// the previous versions' ones.
const std::vector<std::string_view>& SchemaDdl();
// How many of schemaDDL() each version has (index 1 to 4).
size_t SchemaStatementsAt(int64_t version);

// Brings the schema of the connection's database to the current version in
// one "BEGIN IMMEDIATE" transaction. *broken is set when a rollback failed.
Error Migrate(const ctx::Context& ctx, sqlitedb::DB& db, bool* broken);
// Refuses a database whose schema is not exactly the current one.
Error RequireCurrentSchema(const ctx::Context& ctx, sqlitedb::DB& db);
// The stored statements must be exactly `expected` (in any order).
Error RequireStoredDdl(const ctx::Context& ctx, sqlitedb::DB& db, int64_t version,
                       std::vector<std::string_view> expected);

// Runs body inside a transaction opened by `begin`. Every way out that has
// not committed rolls back (also when the context is cancelled or body
// throws); a failed rollback sets *broken.
Error RunTx(const ctx::Context& ctx, sqlitedb::DB& db, std::string_view begin, bool* broken,
            const std::function<Error()>& body);

// "<ErrInvalidInput>: detail" and "<ErrRollback>: detail".
Error InvalidInput(std::string_view detail);
Error RollbackErr(std::string_view detail);

// The error of a failed insert: a unique-key clash is invalid input naming
// what, anything else "syncstate: write <what>: ...".
Error InsertErr(std::string_view what, const Error& err);
bool IsUniqueViolation(const Error& err);
bool IsNotADatabase(const Error& err);

// A prepared statement with its arguments bound; a done context fails first
// (with its own error), so nothing runs for a cancelled caller.
Result<sqlitedb::Stmt> PrepareQuery(const ctx::Context& ctx, sqlitedb::DB& db, std::string_view sql,
                                    const std::vector<sqlitedb::Arg>& args);
// The query's first row, ready to read, or none when it gives no row. A
// failure of the query or of the step reads "<failure>: <cause>".
Result<std::optional<sqlitedb::Stmt>> QueryRow(const ctx::Context& ctx, sqlitedb::DB& db,
                                               std::string_view sql,
                                               const std::vector<sqlitedb::Arg>& args,
                                               std::string_view failure);
// Hands every row of the query to row, in order. A failure of the query or
// of the cursor reads "<failure>: <cause>"; an error of row ends the walk and
// comes back as it is.
Error QueryEach(const ctx::Context& ctx, sqlitedb::DB& db, std::string_view sql,
                const std::vector<sqlitedb::Arg>& args, std::string_view failure,
                const std::function<Error(const sqlitedb::Stmt&)>& row);
// The single text column of every row, in the query's order
// ("syncstate: read: ...").
Result<std::vector<std::string>> QueryStrings(const ctx::Context& ctx, sqlitedb::DB& db,
                                              std::string_view sql,
                                              const std::vector<sqlitedb::Arg>& args);

// One to max characters of a-z, 0-9 and "_" (the short codes).
bool IsShortCode(std::string_view text, size_t max);

// The statement helpers of a transaction, for package code that is not a
// method of Tx.
struct txAccess {
  static Result<std::optional<std::string>> SingleText(Tx& tx, const ctx::Context& ctx,
                                                       std::string_view query,
                                                       const std::vector<sqlitedb::Arg>& args) {
    return tx.SingleText(ctx, query, args);
  }
  static Error ExecOne(Tx& tx, const ctx::Context& ctx, std::string_view statement,
                       const std::vector<sqlitedb::Arg>& args) {
    return tx.ExecOne(ctx, statement, args);
  }
};

// A protocol id: strict base64url of 16 bytes ("invalid input: malformed id").
Error ValidateId(std::string_view text);
// A digest: base64url of 32 bytes ("invalid input: malformed digest").
Error ValidateDigest(std::string_view text);

}  // namespace zv::syncstate
