// The operational database's format: its seven migrations, their checksums
// and the ledger checks.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "platform/sqlitedb/sqlitedb.h"

namespace zv::operationalstore {

inline constexpr int64_t kCurrentSchemaVersion = 7;
// "ZVO1" read as a big-endian 32-bit integer.
inline constexpr int64_t kApplicationID = 0x5A564F31;

struct Migration {
  int64_t Version;
  std::string_view Checksum;  // lower-case hex SHA-256 of SQL
  std::string_view SQL;       // statements, each ended by ";" and a line feed
};
// Versions 1 to 7 in order.
const std::vector<Migration>& Migrations();

// Runs every migration above `from` inside the caller's open transaction and
// records each in schema_migrations at applied_ms. The caller sets the user
// version and commits. None above `from`: "operationalstore: no pending
// migrations to apply".
// Formerly applyMigrationsFrom.
Error ApplyMigrationsFrom(const ctx::Context& ctx, sqlitedb::DB& tx, int64_t from,
                          int64_t applied_ms);
// Every built-in migration is in the ledger with its own checksum; rows of
// versions this build does not know are ignored.
// Formerly verifyMigrationLedger.
Result<bool> VerifyMigrationLedger(const ctx::Context& ctx, sqlitedb::DB& db);
// Before an upgrade from `version`: each applied migration up to it is in
// the ledger with its checksum.
// Formerly verifyAppliedMigrationPrefix.
Error VerifyAppliedMigrationPrefix(const ctx::Context& ctx, sqlitedb::DB& db, int64_t version);

// The 38 tables a ready store has, in the order the migrations create them.
const std::vector<std::string_view>& RequiredTables();

}  // namespace zv::operationalstore
